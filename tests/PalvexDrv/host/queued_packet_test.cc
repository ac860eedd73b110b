#include "PalvexDrv/host/queued_packet.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 16> kClient = {0xfd, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const std::array<uint8_t, 16> kServer = {0xfd, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::array<uint8_t, 16> kWaypoint = {0xfd, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

// One extension header: its type and its bytes after the next-header byte.
struct SExtension {
  uint8_t type;
  Bytes rest;
};

Bytes Options(uint8_t lengthUnits) {  // hop-by-hop or destination options: PadN to the length
  Bytes rest(size_t(lengthUnits + 1) * 8 - 1, 0);
  rest[0] = lengthUnits;
  rest[1] = 1, rest[2] = uint8_t(rest.size() - 3);
  return rest;
}
Bytes Routing(uint8_t type, uint8_t segmentsLeft, std::vector<std::array<uint8_t, 16>> addresses) {
  Bytes rest = {uint8_t(addresses.size() * 2), type, segmentsLeft, uint8_t(addresses.size() - 1), 0, 0, 0};
  for (const auto& a : addresses) rest.insert(rest.end(), a.begin(), a.end());
  return rest;
}
Bytes Fragment(uint16_t offset, bool more) {
  uint16_t field = uint16_t(offset << 3 | (more ? 1 : 0));
  return {0, uint8_t(field >> 8), uint8_t(field), 0, 0, 0, 7};
}
Bytes Authentication() { return Bytes{4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

Bytes Udp() { return {0x9c, 0x40, 0, 53, 0, 20, 0, 0, 0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}; }
Bytes TcpSyn() {
  Bytes tcp(20, 0);
  tcp[0] = 0x9c, tcp[1] = 0x40, tcp[3] = 53, tcp[12] = 0x50, tcp[13] = 0x02;
  return tcp;
}

// An IPv6 packet from the client to destination with the chain, then the
// upper protocol's bytes.
Bytes Ipv6(std::vector<SExtension> chain, uint8_t upper, const Bytes& transport,
           const std::array<uint8_t, 16>& destination = kServer) {
  Bytes packet(40, 0);
  packet[0] = 0x60, packet[7] = 64;
  std::copy(kClient.begin(), kClient.end(), packet.begin() + 8);
  std::copy(destination.begin(), destination.end(), packet.begin() + 24);
  size_t nextField = 6;
  for (const SExtension& e : chain) {
    packet[nextField] = e.type;
    nextField = packet.size();
    packet.push_back(0);
    packet.insert(packet.end(), e.rest.begin(), e.rest.end());
  }
  packet[nextField] = upper;
  packet.insert(packet.end(), transport.begin(), transport.end());
  size_t payload = packet.size() - 40;
  packet[4] = uint8_t(payload >> 8), packet[5] = uint8_t(payload);
  return packet;
}

struct SParseCase {
  const char* name;
  Bytes packet;
  bool found;
  uint8_t protocol = 0;
  uint32_t ipHeaderSize = 0;
  std::array<uint8_t, 16> destination = kServer;
};

class ParseQueued : public ::testing::TestWithParam<SParseCase> {};

TEST_P(ParseQueued, FindsTheTransportHeaderPastWhatTheKernelWalks) {
  const SParseCase& c = GetParam();
  SQueuedPacketEnds ends;
  ASSERT_EQ(ParseQueuedPacket(c.packet.data(), c.packet.size(), ends), c.found);
  if (!c.found) return;
  EXPECT_EQ(ends.family, AF_INET6);
  EXPECT_EQ(ends.protocol, c.protocol);
  EXPECT_EQ(ends.ipHeaderSize, c.ipHeaderSize);
  EXPECT_EQ(ends.source, kClient);
  EXPECT_EQ(ends.destination, c.destination);
  EXPECT_EQ(ends.sourcePort, 40000);
  EXPECT_EQ(ends.destinationPort, 53);
  EXPECT_EQ(ends.tcpFlags, c.protocol == IPPROTO_TCP ? 0x02 : 0);
}

constexpr uint8_t kHop = IPPROTO_HOPOPTS, kRoute = IPPROTO_ROUTING, kDest = IPPROTO_DSTOPTS,
                  kFrag = IPPROTO_FRAGMENT, kAuth = IPPROTO_AH, kUdp = IPPROTO_UDP, kTcp = IPPROTO_TCP;

INSTANTIATE_TEST_SUITE_P(
    Chains, ParseQueued,
    ::testing::Values(
        SParseCase{"plain", Ipv6({}, kUdp, Udp()), true, kUdp, 40},
        SParseCase{"hop_by_hop", Ipv6({{kHop, Options(0)}}, kUdp, Udp()), true, kUdp, 48},
        SParseCase{"destination_options_long", Ipv6({{kDest, Options(2)}}, kUdp, Udp()), true, kUdp, 64},
        SParseCase{"segment_routing_none_left", Ipv6({{kRoute, Routing(4, 0, {kServer})}}, kUdp, Udp()), true,
                   kUdp, 64},
        // The wire goes to the waypoint; the socket's peer is segment 0.
        SParseCase{"segment_routing_via_waypoint",
                   Ipv6({{kRoute, Routing(4, 1, {kServer, kWaypoint})}}, kUdp, Udp(), kWaypoint), true, kUdp, 80},
        SParseCase{"home_address_routing", Ipv6({{kRoute, Routing(2, 1, {kServer})}}, kUdp, Udp(), kWaypoint),
                   true, kUdp, 64},
        SParseCase{"tcp_syn_behind_routing", Ipv6({{kRoute, Routing(4, 0, {kServer})}}, kTcp, TcpSyn()), true,
                   kTcp, 64},
        SParseCase{"first_fragment", Ipv6({{kFrag, Fragment(0, true)}}, kUdp, Udp()), true, kUdp, 48},
        SParseCase{"whole_chain",
                   Ipv6({{kHop, Options(0)}, {kDest, Options(0)}, {kRoute, Routing(4, 0, {kServer})},
                         {kFrag, Fragment(0, false)}, {kAuth, Authentication()}, {kDest, Options(1)}},
                        kUdp, Udp()),
                   true, kUdp, 40 + 8 + 8 + 24 + 8 + 24 + 16},
        SParseCase{"later_fragment", Ipv6({{kFrag, Fragment(8, false)}}, kUdp, Udp()), false},
        SParseCase{"encrypted_payload", Ipv6({{kDest, Options(0)}}, IPPROTO_ESP, Udp()), false},
        SParseCase{"no_next_header", Ipv6({{kHop, Options(0)}}, IPPROTO_NONE, Udp()), false},
        SParseCase{"extension_longer_than_packet", Ipv6({{kDest, Options(0)}}, kUdp, {}), false},
        SParseCase{"options_length_past_the_end",
                   [] {
                     Bytes p = Ipv6({{kDest, Options(0)}}, kUdp, Udp());
                     p[41] = 200;
                     return p;
                   }(),
                   false},
        SParseCase{"udp_cut_short", Ipv6({{kHop, Options(0)}}, kUdp, {0x9c, 0x40, 0, 53}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseQueuedIpv4, ReadsPastOptionsAndRefusesLaterFragments) {
  Bytes packet = {0x46, 0, 0, 40, 0, 0, 0x20, 0, 64, kUdp, 0, 0, 10, 53, 0, 2, 10, 53, 0, 1, 1, 1, 1, 0};
  Bytes udp = Udp();
  packet.insert(packet.end(), udp.begin(), udp.begin() + 8);
  SQueuedPacketEnds ends;
  ASSERT_TRUE(ParseQueuedPacket(packet.data(), packet.size(), ends));  // a first fragment
  EXPECT_EQ(ends.ipHeaderSize, 24u);
  EXPECT_EQ(ends.destinationPort, 53);
  packet[7] = 1;  // offset 8
  EXPECT_FALSE(ParseQueuedPacket(packet.data(), packet.size(), ends));
}

}  // namespace
