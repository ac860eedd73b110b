#include "Quorvane/engine/server_check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "Quorvane/config/hooks.h"
#include "Quorvane/config/profile.h"
#include "Quorvane/engine/dns_engine.h"
#include "Quorvane/foundation/address_utils.h"
#include "Quorvane/foundation/log.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/platform/clock.h"
#include "Quorvane/platform/net_adapters.h"
#include "Quorvane/platform/system_dns.h"
#include "Quorvane/transports/server_address.h"

std::atomic<uint32_t> g_ServerCheckSequence{1};

namespace {

// A test host typed with its final dot would fail every test: the query
// appends one of its own.
std::string WithoutFinalDots(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// The mnemonics of RFC 6895's registry.
std::wstring RcodeName(uint8_t rcode) {
  static const wchar_t* const kNames[] = {L"NOERROR", L"FORMERR", L"SERVFAIL", L"NXDOMAIN", L"NOTIMP",   L"REFUSED",
                                          L"YXDOMAIN", L"YXRRSET", L"NXRRSET",  L"NOTAUTH",  L"NOTZONE", L"DSOTYPENI"};
  if (rcode < std::size(kNames)) return kNames[rcode];
  return L"RCODE" + std::to_wstring(rcode);
}

// A connect of a datagram socket looks the route up and sends nothing.
bool HasRouteTo(const sockaddr_storage& peer) {
  const socklen_t length = peer.ss_family == AF_INET6  ? sizeof(sockaddr_in6)
                           : peer.ss_family == AF_INET ? sizeof(sockaddr_in)
                                                       : 0;
  if (length == 0) return true;  // nothing to look up; the test will say what is wrong
  const int fd = socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const int result = connect(fd, reinterpret_cast<const sockaddr*>(&peer), length);
  const int error = errno;
  close(fd);
  return result == 0 || (error != ENETUNREACH && error != EHOSTUNREACH && error != EADDRNOTAVAIL);
}

// The system resolver's nameservers, as resolv.conf lists them.
bool HasRouteToNameserver() {
  std::ifstream file(platform::SystemDnsConfig().resolvConf);
  std::ostringstream text;
  text << file.rdbuf();
  const std::vector<sockaddr_storage> nameservers = platform::ParseResolvConf(text.str());
  return std::any_of(nameservers.begin(), nameservers.end(), HasRouteTo);
}

}  // namespace

bool ThroughDnsCryptLibrary(EDnsProtocol protocol) {
  return protocol == EDnsProtocol::DnsCrypt || protocol == EDnsProtocol::Doh || protocol == EDnsProtocol::NextDns ||
         protocol == EDnsProtocol::Relay;
}

bool HasRouteToServer(const CDnsServer& server) {
  // The route does not depend on the port.
  if (!server.address.empty()) return HasRouteTo(ServerSocketAddress(server));
  const sockaddr_storage literal = TextToSockaddr(server.GetHostOrAddress(true));
  return literal.ss_family != 0 ? HasRouteTo(literal) : HasRouteToNameserver();
}

std::wstring TestAnswerVerdict(const std::string& testHost, const SDnsMessageInfo& info, uint8_t rcode,
                               bool hasAddresses) {
  const SDnsName expected(testHost + ".");
  if (info.name.lower != expected.lower || info.qtype != kDnsTypeA) {
    return L"Unexpected reply: name=" + DnsNameToDisplayText(info.name.name) + L", type=" + std::to_wstring(info.qtype);
  }
  constexpr uint8_t kNxDomain = 3;
  if (rcode == kNxDomain) return L"Non-existent domain";
  // A server that refuses or fails is working differently from one that
  // knows the name does not exist.
  if (rcode != 0) return RcodeName(rcode);
  if (!hasAddresses) return L"Non-existent domain";
  return {};
}

bool PostCheckResult(platform::HWND owner, const CDnsServer& server, const std::optional<CDnsServer>& relay, bool ok,
                     uint32_t sequence, const std::wstring& text, bool retryAllowed) {
  auto result = std::make_unique<SServerCheckResult>();
  result->serverId = relay ? relay->id : server.id;
  result->tickMs = platform::GetTickCount64();
  result->ok = ok;
  result->sequence = sequence;
  result->text = text;
  result->retryAllowed = retryAllowed;
  if (!platform::PostWindowMessage(owner, WM_DNSCHECK_RESULT, reinterpret_cast<uintptr_t>(result.get()), 0)) {
    return false;
  }
  result.release();  // the receiver's now
  return true;
}

bool CEngineCheckTarget::SendTestRequest(uint8_t* message, uint32_t& length, const SDnsMessageInfo& info,
                                         const SServerCheck& check) {
  return m_engine.SendTestRequest(message, length, info, check);
}

void CEngineCheckTarget::OnServerChange(int kind, const CDnsServer& server, const CDnsServer& relay, bool check) {
  m_engine.OnServerChange(kind, server, relay, check);
}

std::wstring CEngineCheckTarget::UnsentReason(const SServerCheck& check) {
  const CDnsServer& tested = check.dnsCryptServer.id != 0 ? check.dnsCryptServer : check.server;
  if (!ThroughDnsCryptLibrary(tested.protocol)) return {};
  if (!m_engine.DnsCrypt().Loaded())
    return L"the DNSCrypt library, which " + ToWide(GetProtocolNames(tested.protocol).second, false) +
           L" servers need, is not installed";
  return L"the DNSCrypt library could not set up the server";
}

CDnsServerChecker::CDnsServerChecker(CServerCheckEngine* engine) : m_engine(engine) {
  if (!m_engine) {
    static CEngineCheckTarget s_default(g_DnsEngine);
    m_engine = &s_default;
  }
}

CDnsServerChecker::~CDnsServerChecker() { Stop(); }

void CDnsServerChecker::Add(const CDnsServer& server, const CDnsServer& dnsCryptServer, std::string testHost,
                            int recheckSeconds) {
  SServerCheck& check = m_checks.emplace_back();
  check.server = server;
  check.dnsCryptServer = dnsCryptServer;
  check.testHost = WithoutFinalDots(std::move(testHost));
  check.recheckSeconds = recheckSeconds;
  check.retriesLeft = server.protocol == EDnsProtocol::Doq ? 1 : 0;
}

void CDnsServerChecker::Start(platform::HWND owner, const std::string& defaultTestHost) {
  const std::string host = WithoutFinalDots(defaultTestHost);
  for (SServerCheck& check : m_checks) {
    check.owner = owner;
    check.pending = true;
    check.running = false;
    if (check.testHost.empty()) check.testHost = host;
  }
  const int count = g_Configuration.checkerSettings.testsPerTime;
  for (int i = 0; i < count; ++i) SendNext();
}

const CDnsServer& CDnsServerChecker::TestedServer(const SServerCheck& check) {
  return check.dnsCryptServer.id != 0 ? check.dnsCryptServer : check.server;
}

std::optional<CDnsServer> CDnsServerChecker::TestedRelay(const SServerCheck& check) {
  if (check.dnsCryptServer.id == 0) return std::nullopt;
  return check.server;
}

bool CDnsServerChecker::SendNext() {
  const uint64_t now = platform::GetTickCount64();
  const int64_t wallNow = platform::WallTime();
  SServerCheck* next = nullptr;
  for (SServerCheck& check : m_checks) {
    if (check.running) continue;
    if (check.pending) {
      if (!MayTest(check)) continue;
      next = &check;
      break;
    }
    if (check.recheckSeconds == 0) continue;
    const uint64_t waited = (now - check.startTickMs) / 1000;  // whole seconds
    if (waited > static_cast<uint64_t>(check.recheckSeconds) || (check.nextCheckTime != 0 && wallNow > check.nextCheckTime)) {
      check.pending = true;
      check.nextCheckTime = 0;
      next = &check;
      break;
    }
  }
  if (!next) return false;
  SServerCheck& check = *next;
  check.routeSeen = true;
  check.startTickMs = now;
  check.running = true;
  check.sequence = g_ServerCheckSequence.fetch_add(1);

  std::wstring error;
  uint8_t buffer[kDnsPacketBufferSize];
  SDnsMessageInfo info;
  if (check.dnsCryptServer.id != 0 &&
      !(check.dnsCryptServer.protocol == EDnsProtocol::DnsCrypt && check.server.protocol == EDnsProtocol::Relay)) {
    error = L"Relay can only be tested with DNSCrypt server.";
  } else if (const int size = ComposeDnsRequestPacket(check.testHost, buffer); size < 0) {
    error = L"the test host " + ToWide(check.testHost, false) + L" cannot be put into a query";
  } else {
    uint32_t length = static_cast<uint32_t>(size);
    std::string text;
    if (ParseDNSRequestPacket(buffer, length, info, text) != DnsParseOk) {
      error = L"the test query cannot be read back: " + ToWide(text, false);
    } else if (!m_engine->SendTestRequest(buffer, length, info, check)) {
      error = m_engine->UnsentReason(check);
      // The engine has posted the result with its reason, and its transport
      // has said it.
      if (error.empty()) return false;
    } else {
      return true;
    }
  }
  // Its line, with the server's name, comes when the owner takes the result.
  PostFailure(check, error, false);
  return false;
}

bool CDnsServerChecker::MayTest(SServerCheck& check) {
  if (check.routeSeen || !m_hasRoute) return true;
  // A relay's test goes to the relay, which is the entry's server.
  const CDnsServer& reached = check.server;
  if (m_hasRoute(reached)) return true;
  if (!check.waitLogged) {
    check.waitLogged = true;
    CLogMessage message;
    message.Append(LogNormal, L"DNS Server Checker: ");
    AppendServerText(message, check, LogNormal)
        .Append(LogNormal, L": no route to " + reached.GetHostOrAddressW() + L" yet, its test waits for the network");
  }
  return false;
}

CLogMessage& CDnsServerChecker::AppendServerText(CLogMessage& message, const SServerCheck& check, int level) {
  const int detail = std::max(level, static_cast<int>(LogVerbose));
  if (check.server.protocol == EDnsProtocol::Relay) {
    return message.Append(level, L"Relay " + check.server.name)
        .Append(detail, L" (" + check.server.GetDisplayAddress() + L")");
  }
  return message.Append(level, L"Server " + check.server.name + L" (")
      .Append(level, ToWide(GetProtocolNames(check.server.protocol).second, false))
      .Append(detail, L", " + check.server.GetDisplayAddress())
      .Append(level, L")");
}

void CDnsServerChecker::PostFailure(const SServerCheck& check, const std::wstring& text, bool retryAllowed) {
  // A failed post leaves the entry running; CheckTimeouts posts for it later.
  PostCheckResult(check.owner, TestedServer(check), TestedRelay(check), false, check.sequence, text, retryAllowed);
}

void CDnsServerChecker::CheckTimeouts() {
  const uint64_t now = platform::GetTickCount64();
  for (const SServerCheck& check : m_checks) {
    if (!check.running) continue;
    if (now - check.startTickMs > static_cast<uint64_t>(kTimeoutMs)) {
      PostFailure(check, L"Timeout", true);
    }
  }
}

void CDnsServerChecker::LogResult(const SServerCheck& check, const SServerCheckResult& result, int64_t elapsedMs) {
  CLogMessage message;
  message.Append(LogNormal, L"DNS Server Checker: ");
  AppendServerText(message, check, LogNormal).Append(LogNormal, L": ");
  if (result.ok) {
    message.Append(LogNormal, L"OK, rtt=").Append(LogNormal, static_cast<long long>(elapsedMs)).Append(LogNormal, L" ms");
  } else {
    message.Append(LogNormal, result.text);
  }
}

void CDnsServerChecker::EndTest(const SServerCheck& check) {
  const std::optional<CDnsServer> relay = TestedRelay(check);
  m_engine->OnServerChange(kServerChangeRemoved, TestedServer(check), relay ? *relay : CDnsServer{}, true);
}

bool CDnsServerChecker::OnResult(SServerCheckResult* result) {
  SServerCheck* found = nullptr;
  for (SServerCheck& check : m_checks) {
    if (check.sequence == result->sequence) {
      found = &check;
      break;
    }
  }
  // A test already decided (by a "Timeout", or an answer before a second
  // one) must not be decided again.
  if (!found || !found->running) return false;
  SServerCheck& check = *found;

  if (check.server.id == result->serverId) {
    const int64_t elapsed = static_cast<int64_t>(result->tickMs) - static_cast<int64_t>(check.startTickMs);
    LogResult(check, *result, elapsed);
    if (result->ok) result->rttMs = static_cast<int>(elapsed);
  } else {
    CLogMessage message;
    message.SetError().Append(LogError, L"DNS Server Checker: ");
    AppendServerText(message, check, LogError)
        .Append(LogError, L": the result came for another server (id ")
        .Append(LogError, result->serverId)
        .Append(LogError, L")");
  }

  // One test a cycle: its answer's time is the server's round-trip time.
  if (!result->ok && result->retryAllowed && check.retriesLeft > 0) {
    --check.retriesLeft;
  } else {
    check.pending = false;
    if (check.recheckSeconds == 0) {
      EndTest(check);
      check.done = true;
    }
  }
  check.running = false;
  SendNext();
  return true;
}

void CDnsServerChecker::Stop() {
  for (SServerCheck& check : m_checks) {
    if (check.done) continue;
    EndTest(check);
    check.done = true;
  }
  m_checks.clear();
}
