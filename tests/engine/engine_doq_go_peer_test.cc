// The started engine against a DNS-over-QUIC peer on another QUIC stack (a
// Go server on quic-go, built at test time), and the project's own DoQ test
// server against that stack's client. The Go server refuses a query whose
// Message ID is not 0, as RFC 9250 lets a server do.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "Quorvane/platform/cert_verify.h"
#include "tests/engine/engine_fixture.h"
#include "tests/ngtcp2/doq_test_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_ca.h"

namespace {

using namespace enginetest;
using testsupport::CChildProcess;
using testsupport::MakeServer;

constexpr int kWaitMs = 10000;
constexpr uint32_t kServerId = 9;

testsupport::CTestCa& Ca() {
  static testsupport::CTestCa* ca = [] {
    auto* made = new testsupport::CTestCa("Tarnwick Go DoQ Peer Test CA");
    std::string error;
    EXPECT_TRUE(platform::AddTrustedCertificates(made->Certificate().certificatePem, error)) << error;
    return made;
  }();
  return *ca;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The Go server's "key=value" field of a line.
std::string Field(const std::string& line, const std::string& key) {
  std::smatch match;
  if (!std::regex_search(line, match, std::regex("\\b" + key + "=([^ ]*)"))) return {};
  return match[1];
}

class EngineDoqGoPeer : public ::testing::Test {
 protected:
  // Starts the Go server on address (port 0) with the extra options, and the
  // engine with one DoQ server record pointing at it.
  void Start(const std::string& address, std::vector<std::string> extra = {}, HashList pins = {}) {
    testsupport::SLeafOptions leafOptions;
    leafOptions.ipAddresses = {"127.0.0.1", "::1"};
    const testsupport::SIssued leaf = Ca().IssueLeaf(leafOptions);
    WriteFile(m_folder.Path() / "leaf.pem", leaf.certificatePem + Ca().Certificate().certificatePem);
    WriteFile(m_folder.Path() / "leaf.key", leaf.keyPem);
    std::vector<std::string> args{TARNWICK_DOQ_GO_PEER, "server", "-listen",
                                  (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":0",
                                  "-cert", (m_folder.Path() / "leaf.pem").string(),
                                  "-key", (m_folder.Path() / "leaf.key").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    m_peer = std::make_unique<CChildProcess>(args);
    ASSERT_TRUE(m_peer->Started());
    const std::string listening = m_peer->WaitForLine("listening ");
    ASSERT_FALSE(listening.empty()) << "the Go server did not start";
    const uint16_t port = static_cast<uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));

    CDnsServer server = MakeServer(kServerId, L"GoQuic", EDnsProtocol::Doq, address.c_str());
    server.port = port;
    server.doq_hashes = std::move(pins);
    m_running = std::make_unique<CRunningConfiguration>(
        std::vector<CDnsServer>{server},
        std::vector<CRule>{MakeRule(ERuleAction::ProcessServer, kServerId, L"*.tarnwick.test"), DefaultRule()});
    m_engine.SetInjectorForTesting(m_injections.Fn());
    ASSERT_TRUE(m_engine.Start());
    m_address = address;
  }
  void TearDown() override {
    EXPECT_TRUE(m_engine.Stop());
    m_peer.reset();
  }

  void Divert(uint16_t id, const std::string& name) { DivertQuery(m_engine, Query(id, name)); }
  bool WaitForLine(const std::wstring& part, int timeoutMs = kWaitMs) {
    return WaitForLogLine(m_log, part, m_seen, timeoutMs);
  }
  // The first query, answered once the certificate has been checked.
  void CheckCertificate() {
    Divert(0x0101, "first.tarnwick.test.");
    ASSERT_TRUE(WaitForLine(L"TLS certificate for " + std::wstring(m_address.begin(), m_address.end()) +
                            L" is valid"));
    ASSERT_TRUE(m_injections.WaitFor(1, kWaitMs));
  }
  // The injected answer to the query with the client's id, or nothing.
  std::optional<SInjected> AnswerTo(uint16_t id) {
    for (const SInjected& injected : m_injections.Items()) {
      if (IdOf(injected.message) == id) return injected;
    }
    return std::nullopt;
  }
  std::vector<std::string> PeerLines(const std::string& kind) {
    std::vector<std::string> lines;
    for (const std::string& line : m_peer->Lines()) {
      if (line.rfind(kind + " ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  testsupport::LogCapture m_log{LogDebug};
  std::vector<std::wstring> m_seen;
  testsupport::TempFolder m_folder;
  std::unique_ptr<CChildProcess> m_peer;
  std::unique_ptr<CRunningConfiguration> m_running;
  std::string m_address;
  CInjections m_injections;
  CDnsEngine m_engine;
};

class EngineDoqGoPeerFamily : public EngineDoqGoPeer, public ::testing::WithParamInterface<const char*> {};

TEST_P(EngineDoqGoPeerFamily, QueriesGoWithMessageIdZeroAndComeBackWithTheClientsId) {
  Start(GetParam());
  CheckCertificate();
  Divert(0x2222, "second.tarnwick.test.");
  ASSERT_TRUE(m_injections.WaitFor(2, kWaitMs));
  const std::optional<SInjected> answer = AnswerTo(0x2222);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(AddressTtls(answer->message).size(), 1u);
  EXPECT_TRUE(PeerLines("refused").empty());
  testsupport::WaitUntil([&] { return PeerLines("query").size() >= 2; });
  const std::vector<std::string> queries = PeerLines("query");
  ASSERT_EQ(queries.size(), 2u);
  for (const std::string& line : queries) EXPECT_EQ(Field(line, "id"), "0") << line;
}

INSTANTIATE_TEST_SUITE_P(Families, EngineDoqGoPeerFamily, ::testing::Values("127.0.0.1", "::1"));

// After a start the certificate cache is empty: the first query waits for
// the check on its connection and is answered within a client's usual wait,
// as over DNS over TLS; the server is never reported as failed.
TEST_F(EngineDoqGoPeer, TheFirstQueryAfterAStartWaitsForTheCheckAndIsAnswered) {
  CMainWindow window;
  Start("127.0.0.1");
  Divert(0x1111, "first.tarnwick.test.");
  ASSERT_TRUE(m_injections.WaitFor(1, CDnsPendingRequests::kTimeoutSeconds * 1000));
  EXPECT_TRUE(AnswerTo(0x1111).has_value());
  EXPECT_TRUE(WaitForLine(L"TLS certificate for 127.0.0.1 will be validated", 0));
  EXPECT_TRUE(WaitForLine(L"TLS certificate for 127.0.0.1 is valid", 0));
  EXPECT_FALSE(Contains(m_seen, L"first.tarnwick.test - error"));
  testsupport::WaitUntil([&] { return !PeerLines("query").empty(); });
  const std::vector<std::string> queries = PeerLines("query");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_NE(queries[0].find("first.tarnwick.test"), std::string::npos) << queries[0];
  for (const platform::SWindowMessage& message : window.Take())
    EXPECT_NE(message.message, WM_SERVER_STATE) << "the server was reported";
}

TEST_F(EngineDoqGoPeer, SeveralQueriesShareOneConnectionOnStreamsOfTheirOwn) {
  Start("127.0.0.1");
  CheckCertificate();
  for (uint16_t id : {0x3001, 0x3002, 0x3003}) Divert(id, "many.tarnwick.test.");
  ASSERT_TRUE(m_injections.WaitFor(4, kWaitMs));
  for (uint16_t id : {0x3001, 0x3002, 0x3003}) EXPECT_TRUE(AnswerTo(id).has_value()) << id;
  // The peer's lines are read on their own thread and may come after the
  // answers, the first query's line among them: only these three count.
  const auto manyQueries = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : PeerLines("query"))
      if (line.find("many.tarnwick.test") != std::string::npos) lines.push_back(line);
    return lines;
  };
  testsupport::WaitUntil([&] { return manyQueries().size() >= 3; });
  const std::vector<std::string> queries = manyQueries();
  ASSERT_EQ(queries.size(), 3u);
  std::set<std::string> connections, streams;
  for (const std::string& line : queries) {
    connections.insert(Field(line, "conn"));
    streams.insert(Field(line, "stream"));
  }
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(streams.size(), 3u);
}

// The server closes the connection under a waiting query: the query fails
// then, not at the engine's time-out, and the close's code and reason are
// logged once.
TEST_F(EngineDoqGoPeer, TheServersCloseFailsTheWaitingQueryAtOnce) {
  Start("127.0.0.1", {"-close-on", "close", "-close-code", "5", "-close-reason", "going away"});
  CheckCertificate();
  const auto sent = std::chrono::steady_clock::now();
  Divert(0x4444, "close.tarnwick.test.");
  ASSERT_FALSE(m_peer->WaitForLine("close conn=").empty());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return m_engine.Requests().Count() == 0; },
                                     std::chrono::milliseconds(kWaitMs)));
  // The engine's own time-out ends a request after 5 s at the earliest.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  WaitForLine(L"going away", 1000);
  int reasons = 0;
  for (const std::wstring& line : m_seen) reasons += line.find(L"going away") != std::wstring::npos;
  EXPECT_EQ(reasons, 1);
  EXPECT_FALSE(Contains(m_seen, L"request timeout"));
  EXPECT_FALSE(AnswerTo(0x4444).has_value());
}

TEST_F(EngineDoqGoPeer, APinThatMatchesNoCertificateFailsTheQueries) {
  Start("127.0.0.1", {}, {ByteString(32, 0x11)});
  Divert(0x5555, "pinned.tarnwick.test.");
  EXPECT_TRUE(WaitForLine(L"pinned.tarnwick.test - error: TLS certificate does not match provided hash"));
  Divert(0x5556, "pinned.tarnwick.test.");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return m_engine.Requests().Count() == 0; },
                                     std::chrono::milliseconds(kWaitMs)));
  EXPECT_TRUE(m_injections.Items().empty());
  EXPECT_TRUE(PeerLines("query").empty());  // nothing was asked of an unpinned server
}

// An idle close after answered queries is no failure of theirs.
TEST_F(EngineDoqGoPeer, AnIdleCloseLogsNoErrorForAnsweredQueries) {
  Start("127.0.0.1", {"-idle-ms", "1000"});
  CheckCertificate();
  Divert(0x6666, "idle.tarnwick.test.");
  ASSERT_TRUE(m_injections.WaitFor(2, kWaitMs));
  const size_t ended = PeerLines("ended").size();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return PeerLines("ended").size() > ended; },
                                     std::chrono::milliseconds(kWaitMs)));
  // The client's own idle timer ends its side about when the server's does.
  WaitForLine(L"error (request", 3000);
  EXPECT_FALSE(Contains(m_seen, L"error (request"));
}

// The other way round: the Go client asks the project's DoQ test server.
TEST(DoqTestServerAndGoClient, AnswersSeveralStreamsOnOneConnectionWithMessageIdZero) {
  testsupport::TempFolder folder;
  testsupport::SLeafOptions leafOptions;
  leafOptions.ipAddresses = {"127.0.0.1"};
  const testsupport::SIssued leaf = Ca().IssueLeaf(leafOptions);
  WriteFile(folder.Path() / "ca.pem", Ca().Certificate().certificatePem);
  testsupport::SDoqServerOptions options;
  options.certificatePem = leaf.certificatePem + Ca().Certificate().certificatePem;
  options.keyPem = leaf.keyPem;
  options.answer = [](const Bytes& query) {
    Bytes answer = query;
    if (answer.size() < 12) return answer;
    answer[2] |= 0x80;
    answer[7] = 1;  // one answer record, after the question
    const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 77};
    answer.insert(answer.end(), record, record + sizeof record);
    return answer;
  };
  testsupport::CDoqTestServer server(std::move(options));
  std::string error;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, error)) << error;
  CChildProcess client({TARNWICK_DOQ_GO_PEER, "client", "-server", "127.0.0.1:" + std::to_string(server.Port()),
                        "-ca", (folder.Path() / "ca.pem").string(), "-name", "go.tarnwick.test", "-count", "3"});
  const int status = client.WaitExit(kWaitMs);
  std::string output;
  for (const std::string& line : client.Lines()) output += line + "\n";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  int answers = 0;
  for (const std::string& line : client.Lines()) {
    if (line.rfind("answer ", 0) != 0) continue;
    ++answers;
    EXPECT_EQ(Field(line, "id"), "0") << line;
    EXPECT_EQ(Field(line, "A"), "192.0.2.77") << line;
  }
  EXPECT_EQ(answers, 3);
  const testsupport::SDoqRecords records = server.Records();
  EXPECT_EQ(records.connections, 1u);
  EXPECT_EQ(records.streams.size(), 3u);
  server.Stop();
}

}  // namespace
