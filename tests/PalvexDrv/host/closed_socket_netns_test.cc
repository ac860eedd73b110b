// An answer the program injects after the client's socket has closed (an
// upstream that answered late), within the second before the flow sweep
// notices: it must not reach the client's kernel, which would tell the
// addressed server, in an ICMP port unreachable quoting the answer, the
// query name and the address given for it. A raw ICMP listener on the
// server's side sees what the server would.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/PalvexDrv/host/test_program.h"

namespace {

using namespace testsupport;

class ClosedSocket : public ::testing::TestWithParam<const char*>, protected CDivertingHost {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    m_pair.RunIn(m_pair.Server(), [&] {
      m_icmp = v6() ? socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                    : socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    });
    ASSERT_GE(m_icmp, 0);
  }
  void TearDown() override {
    if (m_icmp >= 0) close(m_icmp);
  }
  bool v6() const { return std::strchr(GetParam(), ':') != nullptr; }

  // ICMP messages that reach the server within a second and quote the name.
  int IcmpQuoting(const std::string& label) {
    int quoting = 0;
    pollfd poller{m_icmp, POLLIN, 0};
    while (poll(&poller, 1, 1000) == 1) {
      char bytes[2048];
      ssize_t n = recv(m_icmp, bytes, sizeof bytes, 0);
      if (n > 0 && std::search(bytes, bytes + n, label.begin(), label.end()) != bytes + n) ++quoting;
    }
    return quoting;
  }

  int m_icmp = -1;
};

TEST_P(ClosedSocket, AnAnswerAfterTheClientClosedItsSocketIsDroppedWithOneLine) {
  pid_t client = StartClient({"close", GetParam()}, true);
  auto query = m_program.NextQuery();
  ASSERT_TRUE(query.has_value()) << ClientOutput(client) << ReadBytes(Log());
  ASSERT_EQ(ClientOutput(client), "closed\n");
  EXPECT_EQ(m_program.InjectUdp(*query, AnswerPacket(*query), true), STATUS_NOT_FOUND);
  EXPECT_EQ(IcmpQuoting("\4late\4test"), 0);
  EXPECT_EQ(m_server.UdpQueries(), 0);
  // The refusal is the program's one line to tell: the driver adds none.
  while (m_program.NextTraffic(milliseconds(300))) {
  }
  EXPECT_TRUE(m_program.Logs().empty()) << m_program.Logs().front();
}

INSTANTIATE_TEST_SUITE_P(Families, ClosedSocket, ::testing::Values(kServerAddress4, kServerAddress6),
                         [](const auto& info) { return std::string(std::strchr(info.param, ':') ? "v6" : "v4"); });

}  // namespace
