// The palvexdrv executable in a client namespace made by the fixture,
// driven through its control socket as the program drives it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "PalvexDrv/host/rule_chain.h"
#include "shared/driver_records.h"
#include "shared/driver_requests.h"
#include "tests/PalvexDrv/host/control_client.h"
#include "tests/PalvexDrv/host/netns_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace testsupport;

std::vector<uint8_t> Config() {
  DriverConfig config{};
  config.size = sizeof(DriverConfig);
  config.serviceProcessId = static_cast<uint32_t>(getpid());
  config.datagramFlags = kDatagramFlagAbsorb | kDatagramFlagQueryShape;
  config.staleEventSeconds = 10;
  std::vector<uint8_t> bytes(sizeof(config));
  std::memcpy(bytes.data(), &config, sizeof(config));
  return bytes;
}

// The text of an EventLog reply, else empty.
std::string LogText(const SControlReply& reply) {
  if (reply.output.size() < kDriverEventHeaderSize) return {};
  DriverEvent event;
  std::memcpy(&event, reply.output.data(), sizeof(event));
  if (event.eventType != EventLog || event.dataLength == 0 ||
      reply.output.size() != kDriverEventHeaderSize + event.dataLength)
    return {};
  return std::string(reinterpret_cast<const char*>(reply.output.data()) + kDriverEventHeaderSize,
                     event.dataLength - 1);
}

class Palvexdrv : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_pair.CreateAsRoot());
  }
  std::filesystem::path Socket() const { return m_folder.Path() / "PalvexDrv"; }
  pid_t Start() {
    pid_t pid = m_pair.Spawn(m_pair.Client(), {PALVEXDRV_PATH, "--socket-folder", m_folder.Path().string()},
                             (m_folder.Path() / "palvexdrv.log").string());
    EXPECT_GT(pid, 0);
    return pid;
  }
  // Connects once the host answers, within five seconds.
  std::optional<uint32_t> Connect(CControlClient& client) {
    for (int i = 0; i < 250; ++i) {
      client.Close();
      if (auto reply = client.Connect(Socket())) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "palvexdrv did not answer: " << ReadBytes(m_folder.Path() / "palvexdrv.log");
    return std::nullopt;
  }
  SControlReply Call(CControlClient& client, uint32_t code, std::vector<uint8_t> input = {}, uint32_t capacity = 0) {
    EXPECT_TRUE(client.SendRequest(++m_tag, code, std::move(input), capacity));
    auto reply = client.ReadReply();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(SControlReply{});
  }
  int Exit(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  TempFolder m_folder;
  CNetnsPair m_pair;
  uint64_t m_tag = 0;
};

TEST_F(Palvexdrv, ServesTheProgramsRequestSequenceToOneClientAtATime) {
  pid_t pid = Start();
  CControlClient client;
  ASSERT_EQ(Connect(client), 0u);
  auto version = Call(client, IOCTL_PALVEX_GET_DRIVER_VERSION, {}, 4);
  EXPECT_EQ(version.status, STATUS_SUCCESS);
  EXPECT_EQ(version.output, (std::vector<uint8_t>{118, 0, 0, 0}));
  EXPECT_EQ(Call(client, IOCTL_PALVEX_START).status, STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(Call(client, IOCTL_PALVEX_SET_CONFIG, Config()).status, STATUS_SUCCESS);
  EXPECT_EQ(Call(client, IOCTL_PALVEX_START).status, STATUS_SUCCESS);
  auto started = Call(client, IOCTL_PALVEX_GET_EVENT, {}, kMaxRequestOutput);
  EXPECT_EQ(LogText(started), "Tavrin started.");

  CControlClient second;
  EXPECT_EQ(second.Connect(Socket()), ERROR_ACCESS_DENIED);

  // A read parked on the empty queue is completed by the stop's event.
  ASSERT_TRUE(client.SendRequest(100, IOCTL_PALVEX_GET_EVENT, {}, kMaxRequestOutput));
  ASSERT_TRUE(client.SendRequest(101, IOCTL_PALVEX_STOP, {}, 0));
  std::map<uint64_t, SControlReply> replies;
  for (int i = 0; i < 2; ++i)
    if (auto reply = client.ReadReply()) replies[reply->tag] = *reply;
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[100].parked);
  EXPECT_EQ(LogText(replies[100]), "Tavrin stopped.");
  EXPECT_EQ(replies[101].status, STATUS_SUCCESS);

  // The handle closes; the next client gets the device, its configuration kept.
  client.Close();
  CControlClient next;
  ASSERT_EQ(Connect(next), 0u);
  EXPECT_EQ(Call(next, IOCTL_PALVEX_START).status, STATUS_SUCCESS);
  kill(pid, SIGTERM);
  EXPECT_EQ(Exit(pid), 0);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST_F(Palvexdrv, SigtermRemovesSocketAndChainAKilledHostLeavesDnsWorkingAndItsLeftoversGoAtTheNextStart) {
  CStubDnsServer server;
  std::string error;
  ASSERT_TRUE(server.Start(m_pair, error)) << error;
  pid_t pid = Start();
  CControlClient client;
  ASSERT_EQ(Connect(client), 0u);
  client.Close();
  for (const char* tool : {"iptables", "ip6tables"})
    EXPECT_EQ(Count(m_pair.Run(m_pair.Client(), {tool, "-S"}).output, "-j PALVEXDRV"), 3u) << tool;
  kill(pid, SIGTERM);
  EXPECT_EQ(Exit(pid), 0);
  EXPECT_FALSE(std::filesystem::exists(Socket()));
  for (const char* tool : {"iptables", "ip6tables"})
    EXPECT_EQ(m_pair.Run(m_pair.Client(), {tool, "-S"}).output.find("PALVEXDRV"), std::string::npos) << tool;

  pid = Start();
  ASSERT_EQ(Connect(client), 0u);
  client.Close();
  kill(pid, SIGKILL);
  Exit(pid);
  EXPECT_TRUE(std::filesystem::exists(Socket()));  // nobody removed it
  // The chain stayed, and with nobody on the queue DNS still works.
  EXPECT_NE(m_pair.Run(m_pair.Client(), {"iptables", "-S"}).output.find("PALVEXDRV"), std::string::npos);
  for (const char* address : {kServerAddress4, kServerAddress6}) {
    auto dig = m_pair.Run(m_pair.Client(), {"dig", std::string("@") + address, "+tries=1", "+timeout=2", "+short",
                                            "killed.test."});
    EXPECT_EQ(dig.output, "192.0.2.53\n") << address;
  }
  m_pair.Run(m_pair.Client(), {"iptables", "-A", "OUTPUT", "-p", "udp", "--dport", "53", "-j", "PALVEXDRV"});

  pid = Start();
  ASSERT_EQ(Connect(client), 0u);
  EXPECT_EQ(Count(m_pair.Run(m_pair.Client(), {"iptables", "-S"}).output, "-j PALVEXDRV"), 3u);
  kill(pid, SIGTERM);
  EXPECT_EQ(Exit(pid), 0);
}

// Resident memory of a process, in kB; 0 when unknown.
size_t ResidentKb(pid_t pid) {
  std::string status = ReadBytes("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

TEST_F(Palvexdrv, ParkedReadsAreCappedPerClientAndHoldNoOutputBuffer) {
  pid_t pid = Start();
  CControlClient client;
  ASSERT_EQ(Connect(client), 0u);
  ASSERT_EQ(Call(client, IOCTL_PALVEX_SET_CONFIG, Config()).status, STATUS_SUCCESS);
  ASSERT_EQ(Call(client, IOCTL_PALVEX_START).status, STATUS_SUCCESS);
  ASSERT_EQ(LogText(Call(client, IOCTL_PALVEX_GET_EVENT, {}, kMaxRequestOutput)), "Tavrin started.");
  size_t before = ResidentKb(pid);
  ASSERT_GT(before, 0u);

  // Reads of the largest size on an empty queue: each would wait.
  constexpr int kReads = 300;
  for (int i = 0; i < kReads; ++i) ASSERT_TRUE(client.SendRequest(1000 + i, IOCTL_PALVEX_GET_EVENT, {}, kMaxRequestOutput));
  int refused = 0, answered = 0;
  while (auto reply = client.ReadReply(std::chrono::milliseconds(500))) {
    ++answered;
    if (reply->status == STATUS_INSUFFICIENT_RESOURCES) ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LE(kReads - answered, 256);  // still waiting
  EXPECT_GE(kReads - answered, 200);
  EXPECT_LT(ResidentKb(pid), before + 32 * 1024) << "parked reads hold their output buffers";

  // A parked read still gets the whole of what it waited for.
  ASSERT_TRUE(client.SendRequest(2000, IOCTL_PALVEX_STOP, {}, 0));
  std::string stopped;
  while (auto reply = client.ReadReply(std::chrono::milliseconds(1000)))
    if (LogText(*reply) == "Tavrin stopped.") stopped = LogText(*reply);
  EXPECT_EQ(stopped, "Tavrin stopped.");
  kill(pid, SIGTERM);
  EXPECT_EQ(Exit(pid), 0);
}


// The service manager's end of $NOTIFY_SOCKET: a datagram socket the test
// reads, bound in the namespace where it is made.
class CNotifyReader {
 public:
  // name: a path, or "@name" for an abstract socket.
  explicit CNotifyReader(const std::string& name) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
    if (name[0] == '@') address.sun_path[0] = '\0';
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&address), size), 0) << std::strerror(errno);
  }
  ~CNotifyReader() { close(m_fd); }
  // The next datagram within limit, or empty.
  std::string Next(std::chrono::milliseconds limit) {
    pollfd fd{m_fd, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(limit.count())) != 1) return {};
    char buffer[256];
    ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }
  // Every datagram that comes within period.
  std::vector<std::string> During(std::chrono::milliseconds period) {
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + period;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now())
      if (std::string line = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now)); !line.empty())
        got.push_back(line);
    return got;
  }
  // Waits within limit for line, skipping others; false when it did not come.
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
      if (Next(std::chrono::milliseconds(100)) == line) return true;
    return false;
  }

 private:
  int m_fd = -1;
};

// The variables palvexdrv is started with, put back after the start.
class CScopedEnvironment {
 public:
  void Set(const char* name, const std::string& value) {
    const char* before = getenv(name);
    m_saved.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~CScopedEnvironment() {
    for (auto& [name, value] : m_saved)
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
};

// Under a service manager: READY=1 once the socket listens, WATCHDOG=1 from
// the queue's reader twice per interval also while idle and never while the
// host stands still, STOPPING=1 on SIGTERM.
TEST_F(Palvexdrv, TellsTheServiceManagerItIsReadyAliveAndStopping) {
  using namespace std::chrono_literals;
  const std::string notifyPath = (m_folder.Path() / "notify").string();
  CNotifyReader manager(notifyPath);
  pid_t pid;
  {
    CScopedEnvironment environment;
    environment.Set("NOTIFY_SOCKET", notifyPath);
    environment.Set("WATCHDOG_USEC", "400000");
    pid = Start();
  }
  ASSERT_TRUE(manager.WaitFor("READY=1", 5s)) << ReadBytes(m_folder.Path() / "palvexdrv.log");
  CControlClient client;
  EXPECT_EQ(client.Connect(Socket()), 0u);  // at once: no retry
  client.Close();
  for (const char* tool : {"iptables", "ip6tables"})
    EXPECT_EQ(Count(m_pair.Run(m_pair.Client(), {tool, "-S"}).output, "-j PALVEXDRV"), 3u) << tool;

  std::vector<std::string> idle = manager.During(1200ms);
  EXPECT_GE(Count(testing::PrintToString(idle), "WATCHDOG=1"), 4u) << testing::PrintToString(idle);

  kill(pid, SIGSTOP);
  manager.During(100ms);  // sent before the stop took
  EXPECT_TRUE(manager.During(1200ms).empty());
  kill(pid, SIGCONT);
  EXPECT_EQ(manager.Next(1s), "WATCHDOG=1");

  kill(pid, SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 5s));
  EXPECT_EQ(Exit(pid), 0);
}

// An abstract $NOTIFY_SOCKET ('@'), and no watchdog asked for: READY=1 and
// no WATCHDOG=1.
TEST_F(Palvexdrv, WithoutAWatchdogOnlyReadinessIsTold) {
  using namespace std::chrono_literals;
  const std::string name = "@palvexdrv-notify-" + std::to_string(getpid());
  std::unique_ptr<CNotifyReader> manager;
  m_pair.RunIn(m_pair.Client(), [&] { manager = std::make_unique<CNotifyReader>(name); });
  pid_t pid;
  {
    CScopedEnvironment environment;
    environment.Set("NOTIFY_SOCKET", name);
    environment.Set("WATCHDOG_USEC", "");
    pid = Start();
  }
  EXPECT_EQ(manager->Next(5s), "READY=1") << ReadBytes(m_folder.Path() / "palvexdrv.log");
  EXPECT_TRUE(manager->During(700ms).empty());
  kill(pid, SIGTERM);
  EXPECT_EQ(manager->Next(5s), "STOPPING=1");
  EXPECT_EQ(Exit(pid), 0);
}

// Another program removes the rules in the ways a firewall does; each time
// they come back within seconds, queries reach the queue again, the service
// manager's status says so, and a warning names what was gone, until a
// burst of them is held back. A stop removes them for good.
TEST_F(Palvexdrv, PutsBackRulesAnotherProgramRemovedAndSaysSo) {
  using namespace std::chrono_literals;
  struct SRemoval {
    const char* name;
    std::vector<std::string> argv;
    const char* missing;
  };
  const std::string emptyTable = "printf '*filter\\n:INPUT ACCEPT [0:0]\\n:FORWARD ACCEPT [0:0]\\n:OUTPUT ACCEPT [0:0]\\nCOMMIT\\n' | ";
  const std::vector<SRemoval> removals = {
      {"flushed_output", {"iptables", "-F", "OUTPUT"},
       "iptables lacked the jump from OUTPUT for udp to port 53 and the jump from OUTPUT for tcp to port 53"},
      {"reloaded_table", {"sh", "-c", emptyTable + "ip6tables-restore"},
       "ip6tables lacked the chain PALVEXDRV, the jump from OUTPUT for udp to port 53, the jump from OUTPUT for tcp "
       "to port 53 and the jump from INPUT for udp from port 53"},
      {"flushed_chain", {"iptables", "-F", "PALVEXDRV"}, "iptables lacked the rules of the chain PALVEXDRV"},
      {"one_jump_held_back", {"iptables", "-D", "INPUT", "-p", "udp", "--sport", "53", "-j", "PALVEXDRV"},
       "iptables lacked the jump from INPUT for udp from port 53"},
  };
  ASSERT_EQ(removals.size(), size_t(CRestoreWarnings::kBurst) + 1);
  CStubDnsServer server;
  std::string error;
  ASSERT_TRUE(server.Start(m_pair, error)) << error;
  const std::string notifyPath = (m_folder.Path() / "notify").string();
  CNotifyReader manager(notifyPath);
  pid_t pid;
  {
    CScopedEnvironment environment;
    environment.Set("NOTIFY_SOCKET", notifyPath);
    pid = Start();
  }
  ASSERT_TRUE(manager.WaitFor("READY=1", 5s)) << ReadBytes(m_folder.Path() / "palvexdrv.log");
  const auto log = [&] { return ReadBytes(m_folder.Path() / "palvexdrv.log"); };
  // The queue's count of packets, as SIGUSR1 writes it.
  const auto queued = [&] {
    const size_t lines = Count(log(), "packets queued");
    kill(pid, SIGUSR1);
    for (int i = 0; i < 100 && Count(log(), "packets queued") == lines; ++i) std::this_thread::sleep_for(20ms);
    const std::string text = log();
    const size_t end = text.rfind(" packets queued");
    return end == std::string::npos ? -1 : std::stol(text.substr(text.rfind(' ', end - 1) + 1));
  };
  for (size_t i = 0; i < removals.size(); ++i) {
    const SRemoval& removal = removals[i];
    SCOPED_TRACE(removal.name);
    const std::string tool = removal.missing[2] == '6' ? "ip6tables" : "iptables";
    auto removed = m_pair.Run(m_pair.Client(), removal.argv);
    ASSERT_EQ(removed.status, 0) << removed.output;
    const std::string status = manager.Next(4s);
    EXPECT_EQ(status.rfind("STATUS=Netfilter rules last put back at ", 0), 0u) << status;
    EXPECT_NE(status.find(std::string("(") + removal.missing + ")"), std::string::npos) << status;
    const std::string listing = m_pair.Run(m_pair.Client(), {tool, "-S"}).output;
    EXPECT_EQ(MissingRules({"PALVEXDRV", 5353, 0x70640002, 0x70640001}, listing), "") << listing;
    const long before = queued();
    auto dig = m_pair.Run(m_pair.Client(), {"dig", std::string("@") + (tool == "iptables" ? kServerAddress4 : kServerAddress6),
                                            "+tries=1", "+timeout=2", "+short", "back.test."});
    EXPECT_EQ(dig.output, "192.0.2.53\n");
    EXPECT_GT(queued(), before) << "the query went past the queue";
    const bool told = i < size_t(CRestoreWarnings::kBurst);
    EXPECT_EQ(Count(log(), std::string("(a firewall reload?): ") + removal.missing + "; put back"), told ? 1u : 0u)
        << log();
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(Exit(pid), 0);
  std::this_thread::sleep_for(1500ms);  // longer than a check's interval
  for (const char* tool : {"iptables", "ip6tables"})
    EXPECT_EQ(m_pair.Run(m_pair.Client(), {tool, "-S"}).output.find("PALVEXDRV"), std::string::npos) << tool;
}

}  // namespace
