#include "PalvexDrv/host/queued_packet.h"

#include <netinet/in.h>

#include <cstring>

namespace {

constexpr size_t kIpv4MinHeader = 20, kIpv6Header = 40, kAddress6 = 16;
constexpr uint8_t kRoutingMobileHome = 2, kRoutingSegments = 4;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The final destination a routing header names while segments are left:
// for type 2 its one address, for segment routing segment 0 (the list
// runs backwards). Other types are not sent by Linux sockets and leave
// the fixed header's destination.
void TakeRoutingDestination(const uint8_t* header, size_t size, std::array<uint8_t, 16>& destination) {
  uint8_t type = header[2], segmentsLeft = header[3];
  if (segmentsLeft == 0 || size < 8 + kAddress6) return;
  if (type == kRoutingMobileHome || type == kRoutingSegments) std::memcpy(destination.data(), header + 8, kAddress6);
}

// Past the IPv6 extension headers to the upper protocol; false when one is
// cut short or the packet is a later fragment.
bool WalkIpv6Extensions(const uint8_t* packet, size_t length, SQueuedPacketEnds& out) {
  uint8_t next = packet[6];
  size_t offset = kIpv6Header;
  // Each header takes at least eight bytes, so the walk ends with the packet.
  for (;;) {
    if (next != IPPROTO_HOPOPTS && next != IPPROTO_ROUTING && next != IPPROTO_DSTOPTS && next != IPPROTO_AH &&
        next != IPPROTO_FRAGMENT)
      break;
    if (length < offset + 8) return false;
    const uint8_t* header = packet + offset;
    size_t size = 8;
    if (next == IPPROTO_AH)
      size = (size_t(header[1]) + 2) * 4;
    else if (next != IPPROTO_FRAGMENT)
      size = (size_t(header[1]) + 1) * 8;
    else if ((Get16(header + 2) & 0xFFF8) != 0)
      return false;  // a later fragment: its transport header is in the first
    if (length < offset + size) return false;
    if (next == IPPROTO_ROUTING) TakeRoutingDestination(header, size, out.destination);
    next = header[0];
    offset += size;
  }
  out.protocol = next;
  out.ipHeaderSize = static_cast<uint32_t>(offset);
  return true;
}

}  // namespace

bool ParseQueuedPacket(const uint8_t* packet, size_t length, SQueuedPacketEnds& out) {
  out = SQueuedPacketEnds{};
  if (length < kIpv4MinHeader) return false;
  unsigned version = packet[0] >> 4;
  if (version == 4) {
    out.family = AF_INET;
    out.ipHeaderSize = (packet[0] & 0x0F) * 4u;
    if (out.ipHeaderSize < kIpv4MinHeader || (Get16(packet + 6) & 0x1FFF) != 0) return false;  // later fragments carry no ports
    out.protocol = packet[9];
    std::memcpy(out.source.data(), packet + 12, 4);
    std::memcpy(out.destination.data(), packet + 16, 4);
  } else if (version == 6) {
    if (length < kIpv6Header) return false;
    out.family = AF_INET6;
    std::memcpy(out.source.data(), packet + 8, kAddress6);
    std::memcpy(out.destination.data(), packet + 24, kAddress6);
    if (!WalkIpv6Extensions(packet, length, out)) return false;
  } else {
    return false;
  }
  if (out.protocol != IPPROTO_UDP && out.protocol != IPPROTO_TCP) return false;
  size_t transportSize = out.protocol == IPPROTO_TCP ? 20 : 8;
  if (length < out.ipHeaderSize + transportSize) return false;
  const uint8_t* transport = packet + out.ipHeaderSize;
  out.sourcePort = Get16(transport);
  out.destinationPort = Get16(transport + 2);
  if (out.protocol == IPPROTO_TCP) out.tcpFlags = transport[13];
  return true;
}
