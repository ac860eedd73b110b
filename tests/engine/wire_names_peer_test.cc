// Query names with any bytes in their labels through the started engine and
// a UDP upstream on loopback: the rules see the whole name, the upstream gets
// the client's name bytes unchanged, its answer comes back, and every log
// line the name reaches stays one printable line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Quorvane/foundation/text_utils.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/bounded_wait.h"

namespace {

using namespace enginetest;

constexpr int kWaitMs = 5000;

// A wire name of the given labels.
Bytes WireName(const std::vector<std::string>& labels) {
  Bytes out;
  for (const std::string& label : labels) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

Bytes QueryOf(uint16_t id, const Bytes& name) {
  Bytes out;
  Put16(out, id);
  Put16(out, 0x0100);
  Put16(out, 1);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  out.insert(out.end(), name.begin(), name.end());
  Put16(out, kDnsTypeA);
  Put16(out, kDnsClassIn);
  return out;
}

// The question's bytes (name, type, class) of a message without compression
// in it, or empty.
Bytes QuestionOf(const Bytes& message) {
  size_t pos = 12;
  while (pos < message.size() && message[pos] != 0) pos += 1 + message[pos];
  if (pos + 5 > message.size()) return {};
  return Bytes(message.begin() + 12, message.begin() + static_cast<std::ptrdiff_t>(pos + 5));
}

// Answers every query with one A record 192.0.2.1 for its own question and
// keeps what it received.
class CEchoUpstream {
 public:
  CEchoUpstream() {
    m_fd = BoundLoopbackSocket(SOCK_DGRAM, m_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~CEchoUpstream() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  uint16_t Port() const { return m_port; }
  std::vector<Bytes> Received() {
    std::lock_guard lock(m_mutex);
    return m_received;
  }

 private:
  void Run() {
    // Bounded: at most a minute of polling in 20 ms steps.
    for (int round = 0; round < 3000 && !m_stop; ++round) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      uint8_t buffer[4096];
      sockaddr_storage client{};
      socklen_t clientLength = sizeof client;
      const ssize_t size =
          recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &clientLength);
      if (size < 12) continue;
      const Bytes query(buffer, buffer + size);
      {
        std::lock_guard lock(m_mutex);
        m_received.push_back(query);
      }
      const Bytes question = QuestionOf(query);
      if (question.empty()) continue;
      Bytes answer = {query[0], query[1], 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
      answer.insert(answer.end(), question.begin(), question.end());
      answer.insert(answer.end(), {0xC0, 0x0C});
      Put16(answer, kDnsTypeA);
      Put16(answer, kDnsClassIn);
      Put32(answer, 60);
      answer.insert(answer.end(), {0, 4, 192, 0, 2, 1});
      sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&client), clientLength);
    }
  }

  uint16_t m_port = 0;
  int m_fd = -1;
  std::mutex m_mutex;
  std::vector<Bytes> m_received;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

bool Printable(const std::wstring& line) {
  for (wchar_t c : line)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  return true;
}

struct SNameCase {
  const char* what;
  std::vector<std::string> labels;
  EInterceptResult verdict;  // Answered: blocked; Absorbed: sent upstream
  std::wstring logged;       // the name as the rule line shows it
};

TEST(WireNames, RulesUpstreamAndLogSeeTheWholeName) {
  CEchoUpstream upstream;
  CDnsServer server = testsupport::MakeServer(1, L"Echo", EDnsProtocol::Plain, "127.0.0.1");
  server.port = upstream.Port();
  CRule block = MakeRule(ERuleAction::Block, 0, L"*.evil.test");
  block.block_return_zero_ip = true;
  CRunningConfiguration running(
      {server}, {block, MakeRule(ERuleAction::Bypass, 0, L"www.bypass.test"), MakeRule(ERuleAction::ProcessServer, 1)});
  g_Configuration.settings.captivePortalDetection = false;
  testsupport::LogCapture log(LogDebug);
  CInjections injections;
  CDnsEngine engine;
  engine.SetInjectorForTesting(injections.Fn());
  ASSERT_TRUE(engine.Start());

  const SNameCase cases[] = {
      {"nul_under_a_blocked_zone", {std::string("x\0", 2), "evil", "test"}, InterceptAnswered, L"x\\000.evil.test"},
      {"nul_after_a_bypassed_name",
       {"www", "bypass", std::string("test\0", 5), "example", "test"},
       InterceptAbsorbed,
       L"www.bypass.test\\000.example.test"},
      {"bypassed_name", {"www", "bypass", "test"}, InterceptBypass, L"www.bypass.test"},
      {"dot_inside_a_label", {"a.evil", "test"}, InterceptAbsorbed, L"a\\.evil.test"},
      {"backslash_ends_a_label", {"a\\", "evil", "test"}, InterceptAnswered, L"a\\\\.evil.test"},
      {"cr_lf_forging_a_line",
       {"\r\n[2026.01.01 00:00:00] Tarnwick exit", "evil", "test"},
       InterceptAnswered,
       L"\\013\\010[2026\\.01\\.01\\03200:00:00]\\032Tarnwick\\032exit.evil.test"},
      {"escape_and_bell", {"\x1b[31m\a", "example", "test"}, InterceptAbsorbed, L"\\027[31m\\007.example.test"},
      {"bytes_not_utf8", {"\xff\xfe\xc3", "example", "test"}, InterceptAbsorbed, L"\\255\\254\\195.example.test"},
  };

  std::vector<Bytes> sentUp;
  std::vector<std::wstring> lines;
  uint16_t id = 0x100;
  for (const SNameCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes query = QueryOf(++id, WireName(c.labels));
    const size_t injectedBefore = injections.Items().size();
    EXPECT_EQ(DivertQuery(engine, query), c.verdict);
    if (c.verdict == InterceptAbsorbed) {
      sentUp.push_back(QuestionOf(query));
      // The answer found its request, so the client gets it with its own question.
      ASSERT_TRUE(injections.WaitFor(injectedBefore + 1, kWaitMs));
      const Bytes answer = injections.Items().back().message;
      EXPECT_EQ(IdOf(answer), id);
      EXPECT_EQ(QuestionOf(answer), QuestionOf(query));
    }
    std::vector<std::wstring> seen;
    EXPECT_TRUE(WaitForLogLine(log, c.logged + L" - ", seen, kWaitMs)) << WideToUtf8(c.logged);
    lines.insert(lines.end(), seen.begin(), seen.end());
  }

  std::vector<Bytes> questions;
  for (const Bytes& received : upstream.Received()) questions.push_back(QuestionOf(received));
  EXPECT_EQ(questions, sentUp);
  for (const std::wstring& line : lines) EXPECT_TRUE(Printable(line)) << line.size() << " characters";
  EXPECT_TRUE(engine.Stop());
}

}  // namespace
