// palvexdrv finding the owners of new flows while the program holds many
// sockets: the test's own process is the program (the owner hint) and
// holds 2000 TCP sockets to a black-holed server, and a client process
// sends queries from a new socket each. Every query must still be held
// back: none may reach the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/PalvexDrv/host/netns_fixture.h"
#include "tests/PalvexDrv/host/test_program.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace testsupport;

constexpr int kHeldSockets = 2000;
constexpr int kQueries = 1000;
constexpr int kFlowsPerSecond = 400;

// Sends kQueries A queries for "b<i>.blocked.test." to the server at
// kFlowsPerSecond, each from a new socket that stays open a second, as a
// client waiting for its answer would.
const char* const kClient = R"(
import socket, sys, time
count, rate, server = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held, start = [], time.monotonic()
for i in range(count):
    name = b"".join(bytes([len(l)]) + l for l in [b"b%d" % i, b"blocked", b"test"]) + b"\0"
    query = bytes([i >> 8 & 255, i & 255, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0]) + name + b"\0\1\0\1"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(query, (server, 53))
    held.append(s)
    if len(held) > rate:
        held.pop(0).close()
    pause = start + (i + 1) / rate - time.monotonic()
    if pause > 0:
        time.sleep(pause)
print("sent", count, flush=True)
time.sleep(1)
)";

class OwnerLookup : public ::testing::Test, protected CDivertingHost {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartHost()); }
  void TearDown() override {
    for (int fd : m_held) close(fd);
  }
  std::vector<int> m_held;
};

TEST_F(OwnerLookup, BlockedQueriesStayHeldBackWhileTheProgramHoldsThousandsOfSockets) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kHeldSockets + 512) {
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_max, kHeldSockets + 512);
    limit.rlim_max = limit.rlim_cur;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0) << "room for " << kHeldSockets << " sockets";
  }
  // The black hole: the server namespace drops what comes to port 853.
  ASSERT_EQ(m_pair.Run(m_pair.Server(), {"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "853", "-j", "DROP"}).status, 0);
  m_pair.RunIn(m_pair.Client(), [&] {
    sockaddr_in hole{};
    hole.sin_family = AF_INET;
    hole.sin_port = htons(853);
    inet_pton(AF_INET, kServerAddress4, &hole.sin_addr);
    for (int i = 0; i < kHeldSockets; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      m_held.push_back(fd);
      connect(fd, reinterpret_cast<sockaddr*>(&hole), sizeof(hole));
    }
  });
  ASSERT_EQ(m_held.size(), size_t(kHeldSockets));

  std::string output = (m_folder.Path() / "client").string();
  pid_t client = m_pair.Spawn(m_pair.Client(),
                              {"python3", "-c", kClient, std::to_string(kQueries), std::to_string(kFlowsPerSecond),
                               kServerAddress4},
                              output);
  ASSERT_GT(client, 0);
  // Read events as the program would, until the client is done and the
  // events stop; bounded by the client's own pace.
  int queries = 0, unowned = 0, status = -1;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = m_program.NextTraffic(milliseconds(exited ? 1000 : 200));
    if (!event) {
      if (exited) break;
      exited = waitpid(client, &status, WNOHANG) == client;
      continue;
    }
    if (event->header.eventType != EventUdpDatagram || event->header.inbound) continue;
    ++queries;
    if (event->header.processId != uint32_t(client)) ++unowned;
  }
  ASSERT_TRUE(exited) << ReadBytes(output);
  EXPECT_EQ(ReadBytes(output), "sent " + std::to_string(kQueries) + "\n");
  EXPECT_EQ(m_server.UdpQueries(), 0) << "queries that went past the program";
  EXPECT_EQ(queries, kQueries);
  EXPECT_EQ(unowned, 0);
}

}  // namespace
