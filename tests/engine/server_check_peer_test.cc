// The server checker over the real engine and its transports against a
// real unbound on loopback, pumped as an owner window would: a working
// server is asked once and timed, each other verdict is named as the server
// gave it (no such name, no address, a refusal), a server whose host name
// cannot be resolved fails at once with the reason, and a port that never
// answers times out.
#include "Quorvane/engine/server_check.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <map>
#include <memory>

#include "Quorvane/engine/dns_engine.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/platform/system_dns.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/fresh_netns.h"
#include "tests/support/unbound_server.h"

namespace {

using namespace enginetest;
using testsupport::MakeServer;

constexpr int kPumpLimitMs = 8000;

TEST(ServerCheckPeer, EachServerIsAskedOnceAndEveryFailureIsNamed) {
  testsupport::SUnboundOptions options;
  options.localZones = {"tarnwick.test. static"};
  options.localData = {"a.tarnwick.test. 300 IN A 192.0.2.7", "v6.tarnwick.test. 300 IN AAAA 2001:db8::7"};
  testsupport::CUnboundServer unbound(options);
  ASSERT_TRUE(unbound.Running());
  uint16_t silentPort = 0;
  const int silent = BoundLoopbackSocket(SOCK_DGRAM, silentPort);
  testsupport::LogCapture log(LogNormal);
  // Server host names are looked up in unbound, which knows none of them.
  const platform::SSystemDnsConfig system = platform::SystemDnsConfig();
  platform::SSystemDnsConfig own;
  own.resolvConf = unbound.WriteResolvConf();
  own.port = unbound.Port();
  platform::SetSystemDnsConfig(own);

  auto plainOn = [](uint32_t id, const wchar_t* name, uint16_t port) {
    CDnsServer server = MakeServer(id, name, EDnsProtocol::Plain, "127.0.0.1");
    server.port = port;
    return server;
  };
  CDnsServer unresolvable = MakeServer(6, L"Unknown", EDnsProtocol::Dot, "");
  unresolvable.addressKnown = false;
  unresolvable.dot_host_name = "missing.tarnwick.test";
  CDnsEngine engine;
  ASSERT_TRUE(engine.Start());
  CEngineCheckTarget target(engine);
  platform::CMessageQueueWindow window;
  std::map<uint32_t, std::vector<SServerCheckResult>> results;
  {
    CDnsServerChecker checker(&target);
    checker.Add(plainOn(1, L"Up", unbound.Port()), CDnsServer{}, "", 0);
    checker.Add(plainOn(2, L"Missing", unbound.Port()), CDnsServer{}, "none.tarnwick.test", 0);
    checker.Add(plainOn(3, L"Silent", silentPort), CDnsServer{}, "", 0);
    checker.Add(plainOn(4, L"Refusing", unbound.Port()), CDnsServer{}, "refused.tarnwick.example", 0);
    checker.Add(plainOn(5, L"NoAddress", unbound.Port()), CDnsServer{}, "v6.tarnwick.test", 0);
    checker.Add(unresolvable, CDnsServer{}, "", 0);
    checker.Start(window.Handle(), "a.tarnwick.test.");
    auto allDone = [&] {
      for (const SServerCheck& check : checker.m_checks)
        if (!check.done) return false;
      return true;
    };
    for (int waited = 0; waited < kPumpLimitMs && !allDone(); waited += 100) {
      platform::SWindowMessage message;
      if (window.WaitForMessage(message, 100)) {
        std::unique_ptr<SServerCheckResult> result(reinterpret_cast<SServerCheckResult*>(message.wParam));
        if (checker.OnResult(result.get())) results[result->serverId].push_back(*result);
      }
      checker.CheckTimeouts();
    }
    EXPECT_TRUE(allDone());
  }
  EXPECT_TRUE(engine.Stop());
  platform::SetSystemDnsConfig(system);
  close(silent);
  for (const auto& message : window.TakeAll()) delete reinterpret_cast<SServerCheckResult*>(message.wParam);

  const struct {
    uint32_t id;
    const wchar_t* text;
  } failures[] = {{2, L"Non-existent domain"}, {3, L"Timeout"}, {4, L"REFUSED"}, {5, L"Non-existent domain"}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.id);
    ASSERT_EQ(results[f.id].size(), 1u);
    EXPECT_EQ(results[f.id][0].text, f.text);
  }
  // Decided by the resolution's own failure, not by the checker's time-out.
  ASSERT_EQ(results[6].size(), 1u);
  EXPECT_EQ(results[6][0].text.rfind(L"server hostname resolution failed with error 9003. ", 0), 0u)
      << WideToUtf8(results[6][0].text);

  int okLines = 0;
  const std::vector<std::wstring> lines = log.TakeTexts();
  for (const std::wstring& line : lines) {
    if (line.rfind(L"DNS Server Checker: Server Up (Plain): OK, rtt=", 0) == 0) ++okLines;
  }
  EXPECT_EQ(okLines, 1);
  EXPECT_TRUE(Contains(lines, L"DNS Server Checker: Server Refusing (Plain): REFUSED"));
  // What the upstream saw: one query of the working server's test host.
  EXPECT_EQ(unbound.QueryCount(" a.tarnwick.test. A IN"), 1u) << unbound.QueryLog();
  // Its one answer is timed.
  ASSERT_EQ(results[1].size(), 1u);
  EXPECT_TRUE(results[1][0].ok);
  EXPECT_GE(results[1][0].rttMs, 0);
  EXPECT_LT(results[1][0].rttMs, CDnsServerChecker::kTimeoutMs);
}

// A machine without any route (a network namespace whose loopback is
// down): every transport fails at once or times out, and each result's
// line names its server, with the reason in words where a number stands.
TEST(ServerCheckPeer, EveryLineOfAnUnreachableServerNamesItAndItsReason) {
  testsupport::CFreshNetworkNamespace netns;
  ASSERT_TRUE(netns.Entered()) << netns.Error();
  testsupport::LogCapture log(LogNormal);
  auto server = [](uint32_t id, const wchar_t* name, EDnsProtocol protocol) {
    CDnsServer made = MakeServer(id, name, protocol, "127.0.0.1");
    if (protocol == EDnsProtocol::Doh) made.doh_host_name = "doh.tarnwick.test";
    return made;
  };
  CDnsServer tcp = server(2, L"Tcp", EDnsProtocol::Plain);
  tcp.plain_use_tcp = true;
  const std::vector<CDnsServer> servers = {server(1, L"Udp", EDnsProtocol::Plain), tcp,
                                           server(3, L"Tls", EDnsProtocol::Dot), server(4, L"Quic", EDnsProtocol::Doq),
                                           server(5, L"Https", EDnsProtocol::Doh)};
  CDnsEngine engine;
  ASSERT_TRUE(engine.Start());
  CEngineCheckTarget target(engine);
  platform::CMessageQueueWindow window;
  std::map<uint32_t, std::wstring> results;
  {
    CDnsServerChecker checker(&target);
    for (const CDnsServer& s : servers) checker.Add(s, CDnsServer{}, "", 0);
    checker.Start(window.Handle(), "a.tarnwick.test");
    for (int waited = 0; waited < kPumpLimitMs && results.size() < servers.size(); waited += 100) {
      platform::SWindowMessage message;
      if (window.WaitForMessage(message, 100)) {
        std::unique_ptr<SServerCheckResult> result(reinterpret_cast<SServerCheckResult*>(message.wParam));
        if (checker.OnResult(result.get())) results[result->serverId] = result->text;
      }
      checker.CheckTimeouts();
    }
  }
  EXPECT_TRUE(engine.Stop());
  for (const auto& message : window.TakeAll()) delete reinterpret_cast<SServerCheckResult*>(message.wParam);
  const std::vector<std::wstring> lines = log.TakeTexts();
  for (const CDnsServer& s : servers) {
    SCOPED_TRACE(WideToUtf8(s.name));
    ASSERT_EQ(results.count(s.id), 1u);
    const std::wstring& text = results[s.id];
    const std::wstring reason =
        s.protocol == EDnsProtocol::Doh ? L"the DNSCrypt library" : L"Network is unreachable (";
    EXPECT_NE(text.find(reason), std::wstring::npos) << WideToUtf8(text);
    const std::wstring prefix = L"DNS Server Checker: Server " + s.name + L" (";
    int named = 0;
    for (const std::wstring& line : lines) named += line.rfind(prefix, 0) == 0 && line.ends_with(L": " + text);
    EXPECT_EQ(named, 1) << WideToUtf8(text);
    // A number in brackets follows words of its own: "unreachable (10051)".
    for (size_t open = text.find(L" ("); open != std::wstring::npos; open = text.find(L" (", open + 1)) {
      if (open + 2 < text.size() && iswdigit(text[open + 2])) {
        EXPECT_TRUE(open > 0 && iswalpha(text[open - 1])) << WideToUtf8(text);
      }
    }
  }
  for (const std::wstring& line : lines) {
    if (line.find(L"DNS Server Checker") == std::wstring::npos) continue;
    EXPECT_NE(line.find(L"DNS Server Checker: Server "), std::wstring::npos) << WideToUtf8(line);
  }
}

}  // namespace
