// Query names with any bytes in their labels through the started engine and
// a UDP upstream on loopback: the rules see the whole name, the upstream gets
// the client's name bytes unchanged, its answer comes back, and every log
// line the name reaches stays one printable line. A name that breaks the
// wire's rules is no name: its query goes on unchanged, and one line says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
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

// The started engine with a block rule for *.evil.test, a bypass rule for
// www.bypass.test and every other name to the echoing upstream.
class WireNames : public ::testing::Test {
 protected:
  WireNames() {
    CDnsServer server = testsupport::MakeServer(1, L"Echo", EDnsProtocol::Plain, "127.0.0.1");
    server.port = m_upstream.Port();
    CRule block = MakeRule(ERuleAction::Block, 0, L"*.evil.test");
    block.block_return_zero_ip = true;
    m_running.emplace(std::vector<CDnsServer>{server},
                      std::vector<CRule>{block, MakeRule(ERuleAction::Bypass, 0, L"www.bypass.test"),
                                         MakeRule(ERuleAction::ProcessServer, 1)});
    g_Configuration.settings.captivePortalDetection = false;
    m_engine.SetInjectorForTesting(m_injections.Fn());
  }
  void SetUp() override { ASSERT_TRUE(m_engine.Start()); }
  void TearDown() override { EXPECT_TRUE(m_engine.Stop()); }

  CEchoUpstream m_upstream;
  std::optional<CRunningConfiguration> m_running;
  testsupport::LogCapture m_log{LogDebug};
  CInjections m_injections;
  CDnsEngine m_engine;
};

TEST_F(WireNames, RulesUpstreamAndLogSeeTheWholeName) {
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
    const size_t injectedBefore = m_injections.Items().size();
    EXPECT_EQ(DivertQuery(m_engine, query), c.verdict);
    if (c.verdict == InterceptAbsorbed) {
      sentUp.push_back(QuestionOf(query));
      // The answer found its request, so the client gets it with its own question.
      ASSERT_TRUE(m_injections.WaitFor(injectedBefore + 1, kWaitMs));
      const Bytes answer = m_injections.Items().back().message;
      EXPECT_EQ(IdOf(answer), id);
      EXPECT_EQ(QuestionOf(answer), QuestionOf(query));
    }
    std::vector<std::wstring> seen;
    EXPECT_TRUE(WaitForLogLine(m_log, c.logged + L" - ", seen, kWaitMs)) << WideToUtf8(c.logged);
    lines.insert(lines.end(), seen.begin(), seen.end());
  }

  std::vector<Bytes> questions;
  for (const Bytes& received : m_upstream.Received()) questions.push_back(QuestionOf(received));
  EXPECT_EQ(questions, sentUp);
  for (const std::wstring& line : lines) EXPECT_TRUE(Printable(line)) << line.size() << " characters";
}

// Length bytes of 0x40..0xBF are no lengths, and a question's name has no
// earlier name to point back to: such a query is not read, under a block
// rule or not. It goes on unchanged to the server it was sent to (never
// upstream, never answered), and one line names it.
TEST_F(WireNames, AQueryWhoseNameBreaksTheWireRulesGoesOnUnchanged) {
  auto label = [](uint8_t lead, size_t size) {
    Bytes out{lead};
    out.insert(out.end(), size, 'q');
    return out;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const Bytes evilTest = WireName(std::vector<std::string>{"evil", "test"});
  const Bytes exampleTest = WireName(std::vector<std::string>{"example", "test"});
  struct {
    const char* what;
    Bytes query;
  } cases[] = {
      {"length_byte_40_under_a_block_rule", QueryOf(0x201, cat({label(0x40, 0x40), evilTest}))},
      {"length_byte_80_for_upstream", QueryOf(0x202, cat({label(0x80, 0x80), exampleTest}))},
      {"length_byte_bf_alone", QueryOf(0x203, cat({label(0xBF, 0xBF), {0}}))},
      {"length_byte_7f_after_a_label", QueryOf(0x204, cat({label(3, 3), label(0x7F, 0x7F), evilTest}))},
      // The question points ahead, at an additional record owned by evil.test.
      {"pointer_ahead_to_a_blocked_name", [&] {
         Bytes query = QueryOf(0x205, {0xC0, 18});
         query[11] = 1;
         return cat({query, evilTest, {0, 1, 0, 1, 0, 0, 0, 0, 0, 0}});
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DivertQuery(m_engine, c.query), InterceptBypass);
    std::vector<std::wstring> seen;
    const std::wstring line = L"Could not parse DNS packet. name is not retrieved, id=" +
                              std::to_wstring(IdOf(c.query)) +
                              L", client=10.0.0.2:40000, server=10.0.0.1:53, program=app, pid=42";
    EXPECT_TRUE(WaitForLogLine(m_log, line, seen, kWaitMs));
    for (std::wstring& more : m_log.TakeTexts()) seen.push_back(std::move(more));
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [&](const std::wstring& text) { return text.find(L"Could not parse") != std::wstring::npos; }),
              1)
        << ::testing::PrintToString(seen);
  }
  EXPECT_TRUE(m_upstream.Received().empty());
  EXPECT_TRUE(m_injections.Items().empty());
  EXPECT_EQ(m_engine.ResolvesProcessed(), 0u);
}

}  // namespace
