// DNSSEC against a real named on loopback, with zones signed at test time:
// the engine's checks over the real UDP road, a relay that drops key
// queries, ldns's own sockets, our chain builders against ldns's, the
// engine's verdicts beside those of an unbound validating the same zones,
// and what dig gets through a validating rule beside what it gets from that
// unbound itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <filesystem>
#include <thread>

#include "Quorvane/engine/dnssec/dnssec_chain.h"
#include "Quorvane/engine/dnssec/dnssec_validation.h"
#include "Quorvane/platform/clock.h"
#include "tests/engine/dig_client.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/named_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/bounded_wait.h"

namespace {

using namespace enginetest;
using testsupport::ENamedSigning;

constexpr int kWaitMs = 5000;

// big.secure.test. holds more A records than 512 bytes take, signed within
// the 1232 bytes named answers over UDP.
constexpr size_t kBigRecords = 60;
// huge.secure.test. holds more than named sends over UDP (1232 bytes): it
// comes cut, with TC.
constexpr size_t kHugeRecords = 90;
std::vector<std::string> SecureRecords() {
  std::vector<std::string> records = {"www 300 IN A 192.0.2.1", "alias 300 IN CNAME www"};
  for (size_t i = 1; i <= kBigRecords; ++i) records.push_back("big 300 IN A 192.0.2." + std::to_string(100 + i));
  for (size_t i = 1; i <= kHugeRecords; ++i) records.push_back("huge 300 IN A 198.51.100." + std::to_string(i));
  return records;
}

std::vector<testsupport::SNamedZone> FixtureZones() {
  return {
      {"test.", ENamedSigning::Signed, {}, "", ""},
      {"secure.test.", ENamedSigning::Signed, SecureRecords(), "", ""},
      {"bogus.test.", ENamedSigning::Bogus, {"www 300 IN A 192.0.2.20"}, "192.0.2.20", "192.0.2.21"},
      {"expired.test.", ENamedSigning::Expired, {"www 300 IN A 192.0.2.30"}, "", ""},
      {"insecure.test.", ENamedSigning::Unsigned, {"www 300 IN A 192.0.2.40"}, "", ""},
      // Its DNSKEY answer, which a check asks for itself, comes cut over UDP.
      {"keys.test.", ENamedSigning::Signed, {"www 300 IN A 192.0.2.90"}, "", "", 16},
  };
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Passes queries between its clients and named over UDP. Queries of the
// dropped type get no answer; a query for a name in replays is answered
// with named's answer for the name it maps to, under the asked name (its
// question and the answer records of that name renamed); in named's answer
// for a name in forged, the A records of other names (an alias's target)
// get the address it maps to. Over TCP it refuses connections, or with
// silentTcp takes them and never answers.
class CRelay {
 public:
  CRelay(uint16_t upstreamPort, uint16_t droppedType, std::map<std::string, std::string> replays = {},
         bool silentTcp = false, std::map<std::string, std::string> forged = {})
      : m_upstreamPort(upstreamPort),
        m_droppedType(droppedType),
        m_replays(std::move(replays)),
        m_forged(std::move(forged)) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    if (silentTcp) {
      // The kernel completes connections into the backlog; none is accepted.
      m_tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      EXPECT_EQ(bind(m_tcp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      EXPECT_EQ(listen(m_tcp, 16), 0);
    }
    m_thread = std::thread([this] { Run(); });
  }
  ~CRelay() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
    if (m_tcp >= 0) close(m_tcp);
  }
  uint16_t Port() const { return m_port; }
  int Dropped() const { return m_dropped; }

 private:
  // The wire form of a copy of pkt that edit changed (given the copy's
  // question and answer records).
  template <class Edit>
  static Bytes EditedWire(const ldns_pkt* pkt, Edit edit) {
    dnssec::PktPtr copy(ldns_pkt_clone(pkt));
    edit(ldns_rr_list_rr(ldns_pkt_question(copy.get()), 0), ldns_pkt_answer(copy.get()));
    uint8_t* wire = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&wire, copy.get(), &size) != LDNS_STATUS_OK) return {};
    Bytes out(wire, wire + size);
    std::free(wire);
    return out;
  }

  // The packet's wire form with its question's name, and the owner of the
  // answer records of that name, set to name.
  static Bytes Renamed(const ldns_pkt* pkt, const std::string& name) {
    return EditedWire(pkt, [&](ldns_rr* question, const ldns_rr_list* answers) {
      for (size_t i = 0; answers && i < ldns_rr_list_rr_count(answers); ++i) {
        ldns_rr* rr = ldns_rr_list_rr(answers, i);
        if (ldns_dname_compare(ldns_rr_owner(rr), ldns_rr_owner(question)) != 0) continue;
        ldns_rdf_deep_free(ldns_rr_owner(rr));
        ldns_rr_set_owner(rr, ldns_dname_new_frm_str(name.c_str()));
      }
      ldns_rdf_deep_free(ldns_rr_owner(question));
      ldns_rr_set_owner(question, ldns_dname_new_frm_str(name.c_str()));
    });
  }

  // The packet's wire form with address in every A record of the answer
  // section that another name than the question's owns.
  static Bytes Forged(const ldns_pkt* pkt, const std::string& address) {
    return EditedWire(pkt, [&](ldns_rr* question, const ldns_rr_list* answers) {
      for (size_t i = 0; answers && i < ldns_rr_list_rr_count(answers); ++i) {
        ldns_rr* rr = ldns_rr_list_rr(answers, i);
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A ||
            ldns_dname_compare(ldns_rr_owner(rr), ldns_rr_owner(question)) == 0)
          continue;
        ldns_rdf_deep_free(ldns_rr_set_rdf(rr, ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, address.c_str()), 0));
      }
    });
  }

  void Run() {
    // Bounded: the test is over long before.
    for (int i = 0; i < 6000 && !m_stop; ++i) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 10) != 1) continue;
      sockaddr_storage client{};
      socklen_t clientLength = sizeof client;
      uint8_t buffer[4096];
      const ssize_t size = recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &clientLength);
      if (size < 12) continue;
      ldns_pkt* parsed = nullptr;
      if (ldns_wire2pkt(&parsed, buffer, static_cast<size_t>(size)) != LDNS_STATUS_OK) continue;
      dnssec::PktPtr query(parsed);
      const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(parsed), 0);
      if (!question) continue;
      if (ldns_rr_get_type(question) == m_droppedType) {
        ++m_dropped;
        continue;
      }
      char* text = ldns_rdf2str(ldns_rr_owner(question));
      std::string asked = text ? text : "";
      std::free(text);
      for (char& c : asked) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto replay = m_replays.find(asked);
      Bytes out(buffer, buffer + size);
      if (replay != m_replays.end()) out = Renamed(parsed, replay->second);
      const int up = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage to = Ipv4("127.0.0.1", m_upstreamPort);
      sendto(up, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
      pollfd q{up, POLLIN, 0};
      if (poll(&q, 1, 2000) == 1) {
        ssize_t got = recv(up, buffer, sizeof buffer, 0);
        ldns_pkt* answer = nullptr;
        if (got > 0 && replay != m_replays.end() &&
            ldns_wire2pkt(&answer, buffer, static_cast<size_t>(got)) == LDNS_STATUS_OK) {
          dnssec::PktPtr owned(answer);
          const Bytes renamed = Renamed(answer, asked);
          std::copy(renamed.begin(), renamed.end(), buffer);
          got = static_cast<ssize_t>(renamed.size());
        }
        const auto forged = m_forged.find(asked);
        if (got > 0 && forged != m_forged.end() &&
            ldns_wire2pkt(&answer, buffer, static_cast<size_t>(got)) == LDNS_STATUS_OK) {
          dnssec::PktPtr owned(answer);
          const Bytes changed = Forged(answer, forged->second);
          std::copy(changed.begin(), changed.end(), buffer);
          got = static_cast<ssize_t>(changed.size());
        }
        if (got > 0) sendto(m_fd, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&client), clientLength);
      }
      close(up);
    }
  }

  const uint16_t m_upstreamPort;
  const uint16_t m_droppedType;
  const std::map<std::string, std::string> m_replays;
  const std::map<std::string, std::string> m_forged;
  uint16_t m_port = 0;
  int m_fd = -1;
  int m_tcp = -1;
  std::atomic<int> m_dropped{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// A current folder of the test's own whose root.key is anchorFile (named's
// first zone's key), also as the program folder; the old one comes back.
class CAnchorFolder {
 public:
  explicit CAnchorFolder(const std::filesystem::path& anchorFile) : m_oldFolder(std::filesystem::current_path()) {
    std::filesystem::current_path(m_folder.Path());
    std::filesystem::copy_file(anchorFile, m_folder.Path() / "root.key");
    dnssec::SetProgramFolderForTesting(m_folder.Path());
  }
  ~CAnchorFolder() {
    std::filesystem::current_path(m_oldFolder);
    dnssec::SetProgramFolderForTesting(std::nullopt);
  }
  CAnchorFolder(const CAnchorFolder&) = delete;
  CAnchorFolder& operator=(const CAnchorFolder&) = delete;

 private:
  testsupport::TempFolder m_folder;
  std::filesystem::path m_oldFolder;
};

// The engine with a validating rule for *.test (rejecting unsigned answers
// when reject; without validation when not validate) to the plain server on
// port, started.
struct SValidatingEngine {
  SValidatingEngine(const wchar_t* name, uint16_t port, CInjections& injections, bool reject = false,
                    bool validate = true)
      : running({Server(name, port)}, {Rule(reject, validate), DefaultRule()}) {
    engine.SetInjectorForTesting(injections.Fn());
    EXPECT_TRUE(engine.Start());
  }
  static CDnsServer Server(const wchar_t* name, uint16_t port) {
    CDnsServer server = testsupport::MakeServer(1, name, EDnsProtocol::Plain, "127.0.0.1");
    server.port = port;
    return server;
  }
  static CRule Rule(bool reject, bool validate) {
    CRule rule = MakeRule(ERuleAction::ProcessServer, 1, L"*.test");
    rule.dnssec_local_validation = validate;
    rule.dnssec_reject_unsigned = reject;
    return rule;
  }
  CRunningConfiguration running;
  CDnsEngine engine;
};

class DnssecPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_named = new testsupport::CNamedServer(FixtureZones()); }
  static void TearDownTestSuite() {
    delete s_named;
    s_named = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(s_named->Running());
    m_anchor.emplace(s_named->AnchorFile());
  }
  void TearDown() override { m_anchor.reset(); }

  void Divert(CDnsEngine& engine, uint16_t id, const std::string& name) {
    Bytes packet(kInterceptBufferSize, 0);
    const Bytes query = Query(id, name);
    std::copy(query.begin(), query.end(), packet.begin());
    uint32_t length = static_cast<uint32_t>(query.size());
    EXPECT_EQ(engine.ProcessInterceptedQuery(packet.data(), length, DatagramContext{}, Ipv4("10.0.0.2", 40000),
                                             Ipv4("10.0.0.1", 53), L"app", 42),
              InterceptAbsorbed);
  }
  bool WaitForLine(const std::wstring& part, std::vector<std::wstring>& seen, int timeoutMs = kWaitMs) {
    return WaitForLogLine(m_log, part, seen, timeoutMs);
  }

  static testsupport::CNamedServer* s_named;
  std::optional<CAnchorFolder> m_anchor;
  testsupport::LogCapture m_log{LogVerbose};
  CInjections m_injections;
};

testsupport::CNamedServer* DnssecPeer::s_named = nullptr;

TEST_F(DnssecPeer, SecureAnswersAndDenialsPassBogusAndExpiredOnesAreDroppedAndRepeatsHitTheCache) {
  SValidatingEngine started(L"Named", s_named->Port(), m_injections);
  CDnsEngine& engine = started.engine;
  struct {
    const char* name;
    bool injected;
    const wchar_t* line;
  } cases[] = {
      {"www.secure.test.", true, L"www.secure.test - DNSSEC check passed"},
      {"nx.secure.test.", true, L"nx.secure.test - DNSSEC check passed"},
      {"alias.secure.test.", true, L"alias.secure.test - DNSSEC check passed"},
      {"www.bogus.test.", false, L"www.bogus.test - DNSSEC check failed"},
      {"www.expired.test.", false, L"www.expired.test - DNSSEC check failed"},
      {"www.insecure.test.", true, L"www.insecure.test - DNSSEC check failed (answer is not signed)"},
  };
  uint16_t id = 0x2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = m_injections.Items().size();
    Divert(engine, ++id, c.name);
    std::vector<std::wstring> seen;
    ASSERT_TRUE(WaitForLine(c.line, seen)) << ::testing::PrintToString(seen);
    if (c.injected) {
      ASSERT_TRUE(m_injections.WaitFor(before + 1, kWaitMs));
      EXPECT_EQ(IdOf(m_injections.Items().back().message), id);
    }
    EXPECT_EQ(m_injections.Items().size(), before + (c.injected ? 1 : 0));
    // A reply line only for what the client got, after the verdict.
    for (std::wstring& line : m_log.TakeTexts()) seen.push_back(std::move(line));
    const std::string shown(c.name, std::strlen(c.name) - 1);
    const std::wstring reply = std::wstring(shown.begin(), shown.end()) + L" - reply : type=A";
    const auto verdict = std::find_if(seen.begin(), seen.end(), [&](const std::wstring& line) {
      return line.find(c.line) != std::wstring::npos;
    });
    const auto replied = std::find_if(seen.begin(), seen.end(), [&](const std::wstring& line) {
      return line.find(reply) != std::wstring::npos;
    });
    EXPECT_EQ(replied != seen.end(), c.injected) << ::testing::PrintToString(seen);
    EXPECT_TRUE(replied == seen.end() || replied > verdict) << ::testing::PrintToString(seen);
  }
  // A repeat asks named for the answer only: its keys come from the cache.
  const size_t keyQueries = Occurrences(s_named->QueryLog(), "secure.test IN DNSKEY");
  const size_t before = m_injections.Items().size();
  Divert(engine, 0x3000, "www.secure.test.");
  ASSERT_TRUE(m_injections.WaitFor(before + 1, kWaitMs));
  EXPECT_EQ(Occurrences(s_named->QueryLog(), "secure.test IN DNSKEY"), keyQueries);
  EXPECT_TRUE(engine.Stop());
}

size_t AddressRecords(const SDigRun& run) {
  const std::vector<std::string> records = DigSection(run, "ANSWER");
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [](const std::string& record) {
    return record.find(" IN A ") != std::string::npos;
  }));
}

// named answers over UDP with at most 1232 bytes: the 90 records of
// huge.secure.test. come cut, with TC, and are asked again over TCP of the
// same server, through a validating rule and through one without, as is a
// check's own DNSKEY query (keys.test.). A client that takes 4096 bytes gets
// them all; one that takes 1232 the cut with TC, as before.
TEST_F(DnssecPeer, ATruncatedAnswerIsAskedAgainOverTcpAndTheClientGetsAllItTakes) {
  for (const bool validate : {true, false}) {
    SCOPED_TRACE(validate ? "validating" : "not validating");
    CInjections injections;
    SValidatingEngine started(L"Named", s_named->Port(), injections, false, validate);
    const SDigRun whole = DigThroughEngine(started.engine, injections, {"+bufsize=4096", "huge.secure.test", "A"});
    ASSERT_TRUE(whole.reply);
    EXPECT_EQ(AddressRecords(whole), kHugeRecords) << ::testing::PrintToString(whole.lines);
    EXPECT_FALSE(DigFlag(whole, "tc"));
    const SDigRun cut = DigThroughEngine(started.engine, injections, {"+bufsize=1232", "huge.secure.test", "A"});
    ASSERT_TRUE(cut.reply);
    EXPECT_TRUE(DigFlag(cut, "tc"));
    EXPECT_LT(AddressRecords(cut), kHugeRecords);
    EXPECT_LE(cut.reply->size(), 1232u);
    std::vector<std::wstring> seen = m_log.TakeTexts();
    EXPECT_TRUE(Contains(seen, L"huge.secure.test - truncated answer from Named, asked again over TCP"))
        << ::testing::PrintToString(seen);
    EXPECT_EQ(Contains(seen, L"huge.secure.test - DNSSEC check passed"), validate) << ::testing::PrintToString(seen);
    if (validate) {
      const SDigRun keys = DigThroughEngine(started.engine, injections, {"www.keys.test", "A"});
      ASSERT_TRUE(keys.reply);
      EXPECT_EQ(AddressRecords(keys), 1u);
      seen = m_log.TakeTexts();
      EXPECT_TRUE(Contains(seen, L"keys.test - truncated answer from Named, asked again over TCP"))
          << ::testing::PrintToString(seen);
      EXPECT_TRUE(Contains(seen, L"www.keys.test - DNSSEC check passed")) << ::testing::PrintToString(seen);
    }
    EXPECT_FALSE(Contains(seen, L"DNSSEC check failed")) << ::testing::PrintToString(seen);
    EXPECT_EQ(started.engine.TableSizes().udpQueries, 0u) << "a kept query outlived its answer";
    EXPECT_TRUE(started.engine.Stop());
  }
}

// A server that refuses TCP, or takes the connection and never answers:
// the client still gets the truncated answer with TC (named's holds no
// records; a validating rule would leave any out, part of an answer cannot
// be checked) well within its own 5-second wait, and the server is not
// reported as failed.
TEST_F(DnssecPeer, AFailedTcpRetryGivesTheTruncatedAnswerInTimeAndFailsNoServer) {
  const struct {
    const char* what;
    bool silentTcp;
    bool validate;
  } cases[] = {
      {"refused", false, false},
      {"never_answered", true, false},
      {"refused_validating", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CRelay relay(s_named->Port(), 0, {}, c.silentTcp);
    CMainWindow window;
    CInjections injections;
    SValidatingEngine started(L"Relay", relay.Port(), injections, false, c.validate);
    const auto before = std::chrono::steady_clock::now();
    const SDigRun run = DigThroughEngine(started.engine, injections, {"+bufsize=4096", "huge.secure.test", "A"});
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(run.reply);
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    EXPECT_TRUE(DigFlag(run, "tc")) << ::testing::PrintToString(run.lines);
    EXPECT_FALSE(DigFlag(run, "ad"));
    const std::vector<std::wstring> seen = m_log.TakeTexts();
    EXPECT_TRUE(Contains(seen, L"huge.secure.test - no answer over TCP (")) << ::testing::PrintToString(seen);
    EXPECT_FALSE(Contains(seen, L"DNSSEC check failed")) << ::testing::PrintToString(seen);
    EXPECT_FALSE(Contains(seen, L"request timeout")) << ::testing::PrintToString(seen);
    for (const platform::SWindowMessage& message : window.Take()) {
      EXPECT_FALSE(message.message == WM_SERVER_STATE && (message.lParam & 0xFF) == 0) << "a server reported failed";
    }
    EXPECT_EQ(started.engine.TableSizes().udpQueries, 0u) << "a kept query outlived its answer";
    EXPECT_TRUE(started.engine.Stop());
  }
}

TEST_F(DnssecPeer, UnderRejectUnsignedAnInsecureAnswerIsDropped) {
  SValidatingEngine started(L"Named", s_named->Port(), m_injections, true);
  CDnsEngine& engine = started.engine;
  Divert(engine, 0x2100, "www.insecure.test.");
  std::vector<std::wstring> seen;
  ASSERT_TRUE(WaitForLine(L"www.insecure.test - DNSSEC check failed (answer is not signed)", seen));
  EXPECT_TRUE(m_injections.Items().empty());
  EXPECT_TRUE(engine.Stop());
}

// A validated answer is cut to what the client takes, after its DNSSEC
// records went where it did not ask for them; dig reads every cut.
TEST_F(DnssecPeer, AValidatedAnswerIsCutToWhatTheClientTakes) {
  SValidatingEngine started(L"Named", s_named->Port(), m_injections);
  CDnsEngine& engine = started.engine;
  struct {
    const char* name;
    std::vector<std::string> args;
    size_t limit;
    bool cut, rrsig;
  } cases[] = {
      {"no_edns", {"+noedns"}, 512, true, false},
      {"edns_700_do", {"+dnssec", "+bufsize=700"}, 700, true, true},
      {"edns_1232_do", {"+dnssec", "+bufsize=1232"}, 1232, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"big.secure.test", "A"});
    const SDigRun run = DigThroughEngine(engine, m_injections, args);
    ASSERT_TRUE(run.reply);
    EXPECT_LE(run.reply->size(), c.limit);
    EXPECT_FALSE(DigSaid(run, "malformed")) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(DigFlag(run, "tc"), c.cut) << ::testing::PrintToString(run.lines);
    const std::vector<std::string> answers = DigSection(run, "ANSWER");
    EXPECT_EQ(answers.size() < kBigRecords, c.cut);
    EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                            [](const std::string& record) { return record.find(" RRSIG ") != std::string::npos; }),
              c.rrsig && !c.cut ? 1 : 0);
  }
  EXPECT_TRUE(engine.Stop());
}

TEST_F(DnssecPeer, KeyQueriesThatNeverGetAnAnswerEndTheCheckAtItsDeadline) {
  CRelay relay(s_named->Port(), LDNS_RR_TYPE_DNSKEY);
  platform::FakeClock clock(1'000'000, std::time(nullptr));
  platform::SetClockSourceForTesting(&clock);
  {
    SValidatingEngine started(L"Named", relay.Port(), m_injections);
    CDnsEngine& engine = started.engine;
    Divert(engine, 0x2200, "www.secure.test.");
    testsupport::WaitUntil([&] { return relay.Dropped() != 0; }, std::chrono::milliseconds(kWaitMs));
    ASSERT_EQ(relay.Dropped(), 1);
    clock.AdvanceMs(CDnsEngine::kDnssecCheckSeconds * 1000);
    std::vector<std::wstring> seen;
    EXPECT_TRUE(WaitForLine(L"www.secure.test - DNSSEC check failed (timeout)", seen)) << ::testing::PrintToString(seen);
    EXPECT_TRUE(engine.Stop());
    EXPECT_TRUE(engine.DnssecChecksForTesting() == 0);
    EXPECT_TRUE(engine.DnssecStore().lock()->answers.empty());
  }
  platform::SetClockSourceForTesting(nullptr);
  EXPECT_TRUE(m_injections.Items().empty());
}

// A resolver of ldns's own, or ours without an exchange function, both on
// named's port.
ldns_resolver* LibraryResolver(uint16_t port) {
  ldns_resolver* resolver = ldns_resolver_new();
  ldns_rdf* address = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, "127.0.0.1");
  ldns_resolver_push_nameserver(resolver, address);
  ldns_rdf_deep_free(address);
  ldns_resolver_set_port(resolver, port);
  ldns_resolver_set_dnssec(resolver, true);
  ldns_resolver_set_retry(resolver, 1);
  ldns_resolver_set_timeout(resolver, timeval{2, 0});
  return resolver;
}

TEST_F(DnssecPeer, WithoutAnExchangeFunctionLdnsOwnSocketsReachNamed) {
  dnssec::DnssecResolverPtr resolver = dnssec::NewDnssecResolver();
  ldns_resolver_deep_free(resolver->resolver);
  resolver->resolver = LibraryResolver(s_named->Port());
  dnssec::RdfPtr name(ldns_dname_new_frm_str("secure.test."));
  dnssec::PktPtr answer;
  auto query = dnssec::ldns_resolver_query_async(&answer, *resolver, name.get(), LDNS_RR_TYPE_DNSKEY,
                                                 LDNS_RR_CLASS_IN, LDNS_RD);
  dnssec::AdvanceAwaiter(query);
  ASSERT_TRUE(query.Done());
  EXPECT_EQ(query.Result(), LDNS_STATUS_OK);
  ASSERT_TRUE(answer);
  EXPECT_GE(ldns_pkt_ancount(answer.get()), 2u);
}

std::string ListText(const ldns_rr_list* list) {
  if (!list) return "(none)";
  char* text = ldns_rr_list2str(list);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

void ExpectSameChain(const ldns_dnssec_data_chain* ours, const ldns_dnssec_data_chain* theirs, int level = 0) {
  SCOPED_TRACE("level " + std::to_string(level));
  ASSERT_EQ(ours == nullptr, theirs == nullptr);
  if (!ours) return;
  EXPECT_EQ(ListText(ours->rrset), ListText(theirs->rrset));
  EXPECT_EQ(ListText(ours->signatures), ListText(theirs->signatures));
  EXPECT_EQ(ours->parent_type, theirs->parent_type);
  EXPECT_EQ(ours->packet_rcode, theirs->packet_rcode);
  EXPECT_EQ(ours->packet_qtype, theirs->packet_qtype);
  EXPECT_EQ(ours->packet_nodata, theirs->packet_nodata);
  ExpectSameChain(ours->parent, theirs->parent, level + 1);
}

void ExpectSameTree(const ldns_dnssec_trust_tree* ours, const ldns_dnssec_trust_tree* theirs, int level = 0) {
  SCOPED_TRACE("tree level " + std::to_string(level));
  ASSERT_EQ(ours == nullptr, theirs == nullptr);
  if (!ours) return;
  char* a = ours->rr ? ldns_rr2str(ours->rr) : nullptr;
  char* b = theirs->rr ? ldns_rr2str(theirs->rr) : nullptr;
  EXPECT_STREQ(a, b);
  std::free(a);
  std::free(b);
  ASSERT_EQ(ours->parent_count, theirs->parent_count);
  for (size_t i = 0; i < ours->parent_count; ++i) {
    EXPECT_EQ(ours->parent_status[i], theirs->parent_status[i]);
    ExpectSameTree(ours->parents[i], theirs->parents[i], level + 1);
  }
}

TEST_F(DnssecPeer, OurChainAndTrustTreeEqualLdnsOwnLevelByLevel) {
  const std::time_t now = std::time(nullptr);
  for (const char* qname : {"www.secure.test.", "nx.secure.test.", "alias.secure.test.", "www.bogus.test.",
                            "www.expired.test.", "www.insecure.test."}) {
    SCOPED_TRACE(qname);
    ldns_resolver* library = LibraryResolver(s_named->Port());
    dnssec::RdfPtr name(ldns_dname_new_frm_str(qname));
    dnssec::PktPtr pkt(ldns_resolver_query(library, name.get(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD));
    ASSERT_TRUE(pkt);
    dnssec::RrListPtr rrset(
        ldns_pkt_rr_list_by_name_and_type(pkt.get(), name.get(), LDNS_RR_TYPE_A, LDNS_SECTION_ANSWER));
    if (!rrset) {
      rrset.reset(ldns_pkt_rr_list_by_name_and_type(pkt.get(), name.get(), LDNS_RR_TYPE_CNAME, LDNS_SECTION_ANSWER));
    }
    if (!rrset) rrset.reset(ldns_pkt_rr_list_by_type(pkt.get(), LDNS_RR_TYPE_NSEC, LDNS_SECTION_AUTHORITY));
    const bool denial = ldns_pkt_ancount(pkt.get()) == 0;
    auto question = [&] {
      ldns_rr* rr = ldns_rr_new();
      ldns_rr_set_owner(rr, ldns_rdf_clone(name.get()));
      ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
      return rr;
    };
    dnssec::ChainPtr theirs(
        ldns_dnssec_build_data_chain(library, LDNS_RD, rrset.get(), pkt.get(), denial ? question() : nullptr));

    dnssec::DnssecResolverPtr resolver = dnssec::NewDnssecResolver();
    ldns_resolver_deep_free(resolver->resolver);
    resolver->resolver = LibraryResolver(s_named->Port());
    auto build = dnssec::ldns_dnssec_build_data_chain_async(*resolver, LDNS_RD, rrset.get(), pkt.get(),
                                                           dnssec::RrPtr(denial ? question() : nullptr));
    dnssec::AdvanceAwaiter(build);  // ldns's sockets never suspend
    ASSERT_TRUE(build.Done());
    ExpectSameChain(build.Result().get(), theirs.get());
    int levels = 0;
    for (const ldns_dnssec_data_chain* level = theirs.get(); level; level = level->parent) ++levels;
    // Signed names reach test.'s keys: answer, keys, DS, test.'s keys (and the denial's question).
    if (std::string(qname).find(".secure.test.") != std::string::npos) {
      EXPECT_GE(levels, 4);
    }

    dnssec::TreePtr ourTree(ldns_dnssec_derive_trust_tree_time(build.Result().get(), nullptr, now));
    dnssec::TreePtr theirTree(ldns_dnssec_derive_trust_tree_time(theirs.get(), nullptr, now));
    ExpectSameTree(ourTree.get(), theirTree.get());
    ldns_resolver_deep_free(library);
  }
}

}  // namespace

namespace {

using testsupport::CUnboundServer;
using testsupport::SUnboundOptions;

enum class EVerdict { Secure, Insecure, Bogus, Unknown };

std::string VerdictName(EVerdict v) {
  switch (v) {
    case EVerdict::Secure: return "secure";
    case EVerdict::Insecure: return "insecure";
    case EVerdict::Bogus: return "bogus";
    default: return "no verdict";
  }
}

// Signed zones, one shape of each kind; a relay in front of named replays
// nx.secure.test.'s denial as the answer for gone.secure.test., which
// exists, and the genuine wildcard answer for any.wild under the name
// real.wild, which exists beside the wildcard (with NSEC and with NSEC3),
// and s.wild's under sub.wild, which exists as the parent of x.sub.wild;
// it gives the target of the alias forged.secure.test. another address.
class DnssecBesideUnbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::vector<testsupport::SNamedZone> zones = {
        {"test.", ENamedSigning::Signed, {}, "", ""},
        {"secure.test.",
         ENamedSigning::Signed,
         {"www 300 IN A 192.0.2.1", "gone 300 IN A 192.0.2.2", "*.wild 300 IN A 192.0.2.80",
          "real.wild 300 IN A 192.0.2.81", "x.sub.wild 300 IN A 192.0.2.84", "towww 300 IN CNAME www",
          "forged 300 IN CNAME www", "toinsecure 300 IN CNAME www.insecure.test."},
         "",
         ""},
        {"secure3.test.",
         ENamedSigning::SignedNsec3,
         {"www 300 IN A 192.0.2.3", "*.wild 300 IN A 192.0.2.82", "real.wild 300 IN A 192.0.2.83"},
         "",
         ""},
        {"expired.test.", ENamedSigning::Expired, {"www 300 IN A 192.0.2.30"}, "", ""},
        {"wrongds.test.", ENamedSigning::WrongDs, {"www 300 IN A 192.0.2.50"}, "", ""},
        {"stripped.test.", ENamedSigning::Stripped, {"www 300 IN A 192.0.2.60"}, "", ""},
        {"insecure.test.", ENamedSigning::Unsigned, {"www 300 IN A 192.0.2.40"}, "", ""},
        {"optout.test.", ENamedSigning::SignedNsec3OptOut, {"www 300 IN A 192.0.2.70"}, "", ""},
        {"child.optout.test.", ENamedSigning::Unsigned, {"www 300 IN A 192.0.2.71"}, "", ""},
    };
    s_named = new testsupport::CNamedServer(zones);
    if (!s_named->Running()) return;
    s_relay = new CRelay(s_named->Port(), 0,
                         {{"gone.secure.test.", "nx.secure.test."},
                          {"real.wild.secure.test.", "any.wild.secure.test."},
                          {"sub.wild.secure.test.", "s.wild.secure.test."},
                          {"real.wild.secure3.test.", "any.wild.secure3.test."}},
                         false, {{"forged.secure.test.", "192.0.2.66"}});
    SUnboundOptions options;
    options.serverLines = {
        "module-config: \"validator iterator\"",
        "trust-anchor-file: \"" + s_named->AnchorFile().string() + "\"",
        "local-zone: \"test.\" transparent",
        "do-not-query-localhost: no",
        "qname-minimisation: no",
        "val-log-level: 2",
        // No leeway for clock skew: ldns gives none either.
        "val-sig-skew-min: 0",
        "val-sig-skew-max: 0",
    };
    // Every zone at the relay: unbound would follow named's glue to port 53.
    for (const testsupport::SNamedZone& zone : zones) {
      options.clauseLines.insert(options.clauseLines.end(),
                                 {"stub-zone:", "  name: \"" + zone.origin + "\"",
                                  "  stub-addr: 127.0.0.1@" + std::to_string(s_relay->Port())});
    }
    s_unbound = new CUnboundServer(options);
  }
  static void TearDownTestSuite() {
    delete s_unbound;
    delete s_relay;
    delete s_named;
    s_unbound = nullptr;
    s_relay = nullptr;
    s_named = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(s_named->Running());
    ASSERT_TRUE(s_unbound && s_unbound->Running());
    m_anchor.emplace(s_named->AnchorFile());
  }
  void TearDown() override { m_anchor.reset(); }

  // unbound's verdict: SERVFAIL is bogus, AD secure, else insecure.
  static EVerdict Unbound(const std::string& name, uint16_t type) {
    ldns_resolver* resolver = ldns_resolver_new();
    ldns_rdf* address = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, "127.0.0.1");
    ldns_resolver_push_nameserver(resolver, address);
    ldns_rdf_deep_free(address);
    ldns_resolver_set_port(resolver, s_unbound->Port());
    ldns_resolver_set_dnssec(resolver, true);
    ldns_resolver_set_retry(resolver, 1);
    ldns_resolver_set_timeout(resolver, timeval{5, 0});
    dnssec::RdfPtr qname(ldns_dname_new_frm_str(name.c_str()));
    ldns_pkt* answer = nullptr;
    ldns_resolver_query_status(&answer, resolver, qname.get(), static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN,
                               LDNS_RD);
    dnssec::PktPtr owned(answer);
    ldns_resolver_deep_free(resolver);
    if (!answer) return EVerdict::Unknown;
    if (ldns_pkt_get_rcode(answer) == LDNS_RCODE_SERVFAIL) return EVerdict::Bogus;
    return ldns_pkt_ad(answer) ? EVerdict::Secure : EVerdict::Insecure;
  }

  // The engine's verdict from its log line.
  EVerdict Engine(CDnsEngine& engine, uint16_t id, const std::string& name, uint16_t type) {
    Bytes packet(kInterceptBufferSize, 0);
    const Bytes query = Query(id, name, type);
    std::copy(query.begin(), query.end(), packet.begin());
    uint32_t length = static_cast<uint32_t>(query.size());
    EXPECT_EQ(engine.ProcessInterceptedQuery(packet.data(), length, DatagramContext{}, Ipv4("10.0.0.2", 40000),
                                             Ipv4("10.0.0.1", 53), L"app", 42),
              InterceptAbsorbed);
    const std::string shown = name.substr(0, name.size() - 1);
    const std::wstring part = std::wstring(shown.begin(), shown.end()) + L" - DNSSEC check ";
    std::vector<std::wstring> seen;
    if (!WaitForLogLine(m_log, part, seen, kWaitMs)) return EVerdict::Unknown;
    for (const std::wstring& line : seen) {
      if (line.find(part) == std::wstring::npos) continue;
      if (line.find(part + L"passed") != std::wstring::npos) return EVerdict::Secure;
      if (line.find(part + L"failed (answer is not signed)") != std::wstring::npos) return EVerdict::Insecure;
      return EVerdict::Bogus;
    }
    return EVerdict::Unknown;
  }

  static testsupport::CNamedServer* s_named;
  static CRelay* s_relay;
  static CUnboundServer* s_unbound;
  std::optional<CAnchorFolder> m_anchor;
  testsupport::LogCapture m_log{LogVerbose};
  CInjections m_injections;
};

testsupport::CNamedServer* DnssecBesideUnbound::s_named = nullptr;
CRelay* DnssecBesideUnbound::s_relay = nullptr;
CUnboundServer* DnssecBesideUnbound::s_unbound = nullptr;

// A validating rule asks its upstream (here the validating unbound itself)
// with DO and CD; each client still gets its answer as it asked: its own
// CD, no OPT record when it sent none, DO and DNSSEC records only when it
// set DO, within its size. dig gets from the engine what it gets from
// unbound asked directly, TTLs aside.
TEST_F(DnssecBesideUnbound, AValidatingRuleAnswersEachClientAsUnboundDoes) {
  SValidatingEngine started(L"Unbound", s_unbound->Port(), m_injections);
  CDnsEngine& engine = started.engine;
  const struct {
    const char* what;
    const char* name;
    const char* type;
  } questions[] = {
      {"answer", "www.secure.test", "A"},
      {"nodata", "www.secure.test", "AAAA"},
      {"nxdomain", "nx.secure.test", "A"},
  };
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool opt, dnssecOk;
    size_t limit;
  } clients[] = {
      {"no_edns", {"+noedns", "+noadflag"}, false, false, 512},
      {"edns_do_clear", {}, true, false, 1232},
      {"edns_do_set", {"+dnssec"}, true, true, 1232},
      {"checking_disabled", {"+cdflag"}, true, false, 1232},
  };
  for (const auto& q : questions) {
    for (const auto& c : clients) {
      SCOPED_TRACE(std::string(q.what) + "/" + c.what);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {q.name, q.type});
      const SDigRun ours = DigThroughEngine(engine, m_injections, args);
      const SDigRun theirs = DigDirect(s_unbound->Port(), args);
      ASSERT_TRUE(ours.reply);
      EXPECT_LE(ours.reply->size(), c.limit);
      EXPECT_FALSE(DigSaid(ours, "malformed"));
      EXPECT_EQ(DigLine(ours, ";; ->>HEADER<<-").substr(0, 40), DigLine(theirs, ";; ->>HEADER<<-").substr(0, 40));
      EXPECT_EQ(DigFlags(ours), DigFlags(theirs)) << ::testing::PrintToString(ours.lines);
      EXPECT_EQ(DigLine(ours, "; EDNS:"), DigLine(theirs, "; EDNS:"));
      EXPECT_EQ(!DigLine(ours, "; EDNS:").empty(), c.opt);
      EXPECT_EQ(DigSaid(ours, "flags: do;"), c.dnssecOk);
      for (const char* section : {"ANSWER", "AUTHORITY"}) {
        // unbound may order the sets of a section otherwise from one answer to the next.
        std::vector<std::string> records = DigSection(ours, section);
        std::vector<std::string> reference = DigSection(theirs, section);
        std::sort(records.begin(), records.end());
        std::sort(reference.begin(), reference.end());
        EXPECT_EQ(records, reference) << section;
        const bool dnssecRecords = std::any_of(records.begin(), records.end(), [](const std::string& record) {
          return record.find(" RRSIG ") != std::string::npos || record.find(" NSEC ") != std::string::npos;
        });
        if (!c.dnssecOk) {
          EXPECT_FALSE(dnssecRecords) << section;
        }
      }
    }
  }
  // Every answer passed the engine's own check first.
  std::vector<std::wstring> seen = m_log.TakeTexts();
  EXPECT_FALSE(Contains(seen, L"DNSSEC check failed")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(engine.Stop());
}

// An upstream that does not validate (named, through the relay) never sets
// AD; the engine's own check does, for a client that set AD or DO, where
// unbound sets it: secure answers and denials, not insecure ones.
TEST_F(DnssecBesideUnbound, AValidatedAnswerCarriesAdWhereUnboundSetsIt) {
  SValidatingEngine started(L"Relay", s_relay->Port(), m_injections);
  CDnsEngine& engine = started.engine;
  const struct {
    const char* name;
    bool secure;
  } answers[] = {{"www.secure.test", true}, {"nx.secure.test", true}, {"any.wild.secure3.test", true},
                 {"towww.secure.test", true}, {"www.insecure.test", false}};
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool asksAd;
  } clients[] = {
      {"ad_set", {"+adflag"}, true},
      {"do_set", {"+noadflag", "+dnssec"}, true},
      {"neither", {"+noadflag"}, false},
      {"neither_without_edns", {"+noadflag", "+noedns"}, false},
  };
  for (const auto& a : answers) {
    for (const auto& c : clients) {
      SCOPED_TRACE(std::string(a.name) + "/" + c.what);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {a.name, "A"});
      const SDigRun ours = DigThroughEngine(engine, m_injections, args);
      const SDigRun theirs = DigDirect(s_unbound->Port(), args);
      ASSERT_TRUE(ours.reply);
      EXPECT_EQ(DigFlag(ours, "ad"), DigFlag(theirs, "ad")) << ::testing::PrintToString(ours.lines);
      EXPECT_EQ(DigFlag(ours, "ad"), a.secure && c.asksAd) << ::testing::PrintToString(ours.lines);
    }
  }
  EXPECT_TRUE(engine.Stop());
}

// The check follows an alias to the records that answer: a genuine CNAME
// does not carry a target whose address was changed on the way (unbound
// asks for the target again and never gives that address either), and an
// alias into an unsigned zone, as unbound answers it, is insecure.
TEST_F(DnssecBesideUnbound, TheCheckFollowsAnAliasToTheRecordsThatAnswer) {
  {
    SValidatingEngine started(L"Relay", s_relay->Port(), m_injections);
    EXPECT_EQ(VerdictName(Engine(started.engine, 0x5900, "forged.secure.test.", LDNS_RR_TYPE_A)), "bogus");
    EXPECT_TRUE(m_injections.Items().empty());
    const SDigRun theirs = DigDirect(s_unbound->Port(), {"forged.secure.test", "A"});
    EXPECT_FALSE(DigSaid(theirs, "192.0.2.66")) << ::testing::PrintToString(theirs.lines);
    EXPECT_TRUE(started.engine.Stop());
  }
  SValidatingEngine started(L"Unbound", s_unbound->Port(), m_injections);
  EXPECT_EQ(VerdictName(Unbound("toinsecure.secure.test.", LDNS_RR_TYPE_A)), "insecure");
  EXPECT_EQ(VerdictName(Engine(started.engine, 0x5901, "toinsecure.secure.test.", LDNS_RR_TYPE_A)), "insecure");
  EXPECT_TRUE(started.engine.Stop());
}

TEST_F(DnssecBesideUnbound, TheEngineAndAValidatingUnboundGiveTheSameVerdicts) {
  SValidatingEngine started(L"Relay", s_relay->Port(), m_injections);
  CDnsEngine& engine = started.engine;
  const struct {
    const char* what;
    const char* name;
    uint16_t type;
    EVerdict verdict;
  } cases[] = {
      {"valid", "www.secure.test.", LDNS_RR_TYPE_A, EVerdict::Secure},
      {"expired_signature", "www.expired.test.", LDNS_RR_TYPE_A, EVerdict::Bogus},
      {"wrong_ds", "www.wrongds.test.", LDNS_RR_TYPE_A, EVerdict::Bogus},
      {"stripped_signatures_under_a_ds", "www.stripped.test.", LDNS_RR_TYPE_A, EVerdict::Bogus},
      {"unsigned_child_without_a_ds", "www.insecure.test.", LDNS_RR_TYPE_A, EVerdict::Insecure},
      {"unsigned_child_in_an_nsec3_opt_out_span", "www.child.optout.test.", LDNS_RR_TYPE_A, EVerdict::Insecure},
      {"nsec_nxdomain", "nx.secure.test.", LDNS_RR_TYPE_A, EVerdict::Secure},
      {"nsec_nodata", "www.secure.test.", LDNS_RR_TYPE_TXT, EVerdict::Secure},
      {"nsec3_nxdomain", "nx.secure3.test.", LDNS_RR_TYPE_A, EVerdict::Secure},
      {"nsec3_nodata", "www.secure3.test.", LDNS_RR_TYPE_TXT, EVerdict::Secure},
      {"replayed_denial", "gone.secure.test.", LDNS_RR_TYPE_A, EVerdict::Bogus},
      {"nsec_wildcard", "any.wild.secure.test.", LDNS_RR_TYPE_A, EVerdict::Secure},
      {"nsec_wildcard_replayed_for_an_existing_name", "real.wild.secure.test.", LDNS_RR_TYPE_A, EVerdict::Bogus},
      // s.wild's denial (real.wild to x.sub.wild) covers sub.wild too, but
      // sub.wild exists: it has a name below it.
      {"nsec_wildcard_replayed_for_an_empty_non_terminal", "sub.wild.secure.test.", LDNS_RR_TYPE_A, EVerdict::Bogus},
      {"nsec3_wildcard", "any.wild.secure3.test.", LDNS_RR_TYPE_A, EVerdict::Secure},
      {"cname_and_its_target", "towww.secure.test.", LDNS_RR_TYPE_A, EVerdict::Secure},
      {"nsec3_wildcard_replayed_for_an_existing_name", "real.wild.secure3.test.", LDNS_RR_TYPE_A, EVerdict::Bogus},
  };
  uint16_t id = 0x5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const EVerdict theirs = Unbound(c.name, c.type);
    const EVerdict ours = Engine(engine, ++id, c.name, c.type);
    EXPECT_EQ(VerdictName(ours), VerdictName(theirs));
    EXPECT_EQ(VerdictName(theirs), VerdictName(c.verdict)) << s_unbound->QueryLog();
  }
  EXPECT_TRUE(engine.Stop());
}

}  // namespace
