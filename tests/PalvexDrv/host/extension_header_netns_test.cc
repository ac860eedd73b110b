// Queries whose IPv6 packets carry extension headers, from real sockets in
// the client namespace: a routing header any user may set, destination
// and hop-by-hop options (root), and a first fragment sent raw. The server
// side takes segment routing, so a query that slipped past palvexdrv would
// be answered there and show.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/PalvexDrv/host/test_program.h"

namespace {

using namespace testsupport;

class ExtensionHeaders : public ::testing::Test, protected CDivertingHost {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    for (const char* scope : {"all", "default"}) {
      std::string key = std::string("net.ipv6.conf.") + scope + ".seg6_enabled=1";
      ASSERT_EQ(m_pair.Run(m_pair.Server(), {"sysctl", "-qw", key}).status, 0);
    }
    // The veth was made before the default changed.
    SRunResult links = m_pair.Run(m_pair.Server(), {"ls", "/proc/sys/net/ipv6/conf"});
    std::istringstream names(links.output);
    for (std::string name; names >> name;)
      m_pair.Run(m_pair.Server(), {"sysctl", "-qw", "net.ipv6.conf." + name + ".seg6_enabled=1"});
  }
};

struct SClientCase {
  const char* name;
  std::vector<std::string> args;
  bool asNobody;
};

// Each query is diverted like any other: the first answered by the
// program, the second passed on to the server, whose answer comes back.
TEST_F(ExtensionHeaders, QueriesAreDivertedAnsweredAndPassedOnLikeAnyOther) {
  const SClientCase cases[] = {
      {"routing_header_as_nobody", {"udp", kServerAddress6, "rthdr"}, true},
      {"destination_options", {"udp", kServerAddress6, "dstopts"}, false},
      {"hop_by_hop_options", {"udp", kServerAddress6, "hopopts"}, false},
      {"first_fragment_sent_raw", {"fragment", kServerAddress6}, false},
  };
  int passedOn = 0;
  for (const SClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t client = StartClient(c.args, c.asNobody);
    auto answered = m_program.NextQuery();
    ASSERT_TRUE(answered.has_value()) << ClientOutput(client) << ReadBytes(Log());
    EXPECT_EQ(answered->header.destinationAddress.family, kRecordFamilyInet6);
    EXPECT_EQ(ntohs(answered->header.destinationAddress.port), 53);
    EXPECT_EQ(m_server.UdpQueries(), passedOn);  // absorbed
    EXPECT_EQ(m_program.InjectUdp(*answered, AnswerPacket(*answered), true), STATUS_SUCCESS);

    auto passed = m_program.NextQuery();
    ASSERT_TRUE(passed.has_value()) << ClientOutput(client);
    EXPECT_EQ(m_program.InjectUdp(*passed, QueryPacket(*passed), false), STATUS_SUCCESS);
    EXPECT_EQ(ClientOutput(client), "192.0.2.99\n192.0.2.53\n");
    EXPECT_EQ(m_server.UdpQueries(), ++passedOn);
    std::optional<SEvent> reply;
    while (auto event = m_program.NextTraffic(milliseconds(1000)))
      if (event->header.eventType == EventUdpDatagram && event->header.inbound) reply = event;
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.flowHandle, passed->header.flowHandle);
  }
}

TEST_F(ExtensionHeaders, ATcpConnectWithARoutingHeaderIsReportedAndBlocked) {
  ASSERT_TRUE(m_program.SetConfig(1, 10));
  pid_t client = StartClient({"tcp", kServerAddress6, "rthdr"}, true);
  auto connect = m_program.NextTraffic();
  ASSERT_TRUE(connect.has_value()) << ClientOutput(client);
  EXPECT_EQ(connect->header.eventType, EventTcpConnect);
  EXPECT_EQ(connect->header.verdict, 2u);
  EXPECT_EQ(ClientOutput(client), "ECONNREFUSED\n");
  EXPECT_EQ(m_server.TcpConnections(), 0);
}

}  // namespace
