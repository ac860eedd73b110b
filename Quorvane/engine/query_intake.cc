// Intake of diverted queries: parse, count, decide, and answer in place,
// bypass, drop or route.
#include <cstring>

#include "Quorvane/config/profile.h"
#include "Quorvane/config/rule_processor.h"
#include "Quorvane/engine/dns_engine.h"
#include "Quorvane/engine/server_check.h"
#include "Quorvane/foundation/address_utils.h"
#include "Quorvane/foundation/log.h"
#include "Quorvane/foundation/text_utils.h"

namespace {

constexpr uint32_t kMaxDumpBytes = 1000;

// The machine as rules see it, with routes looked up: at boot a pool member
// may have none yet, and a query sent to it would only fail.
class CRoutedMachine final : public CRuleInterfaceSource {
 public:
  bool HasRoute(const CDnsServer& server) const override {
    // One known by host name is left to its resolution.
    return server.address.empty() || HasRouteToServer(server);
  }
};

const CRoutedMachine kRoutedMachine;

}  // namespace

bool ParseInterceptedTraffic(const uint8_t* data, uint32_t length, SDnsMessageInfo& info, std::string& error,
                             SDnsMessageLayout* layoutOut) {
  std::vector<SDnsAnswerAddress> scratch;
  if (ParseDnsReply(data, length, DnsRequest, info, scratch, error) != DnsParseOk) return false;
  SDnsMessageLayout own;
  SDnsMessageLayout& layout = layoutOut ? *layoutOut : own;
  const char* reason = nullptr;
  if (ReadDnsMessageLayout(data, length, layout, reason)) return true;
  error = reason;
  return false;
}

void LogDnsRequest(int level, const std::wstring& context, const SDnsMessageInfo& info,
                   const sockaddr_storage* server, const std::wstring& program, uint32_t processId) {
  // Its other values are of LogDebug, never written when level is not.
  if (!CLogMessage::Writes(level)) return;
  CLogMessage message;
  message.Append(level, DnsNameToDisplayText(info.name.name) + L" - " + context + L" : type=" +
                            DnsTypeName(info.qtype));
  message.Append(LogDebug, L", id=").Append(LogDebug, info.id);
  if (server) {
    message.Append(level, L", server=" + ToWide(SockaddrToText(*server), false) + L", program=" + program);
    message.Append(LogDebug, L", pid=").Append(LogDebug, processId);
  }
}

std::wstring DnsMessageDetails(const SDnsMessageInfo* info, const uint8_t* data, size_t length,
                               const sockaddr_storage* client) {
  std::wstring text;
  // FillDnsMessageInfo sets the kind once the question was read.
  if (info && info->kind != DnsAnyKind) {
    text = L", name=" + DnsNameToDisplayText(info->name.name) + L", type=" + DnsTypeName(info->qtype) + L", id=" +
           std::to_wstring(info->id);
  } else if (length >= 2) {
    text = L", id=" + std::to_wstring(data[0] << 8 | data[1]);
  }
  if (client) text += L", client=" + ToWide(SockaddrToText(*client), false);
  return text;
}

void LogDnsParserError(const std::string& text, const std::wstring& details, const uint8_t* data, size_t length) {
  CLogMessage message;
  message.SetError().Append(LogError, L"DnsParser error: " + ToWide(text, false) + details);
  message.Append(LogDebug, L". Packet: " + ToWide(BytesToHex(std::vector<uint8_t>(data, data + length), false, 0),
                                                  false));
}

void LogDnsReplyLine(const SDnsMessageInfo& info, const std::vector<SDnsAnswerAddress>& addresses, bool direct,
                     uint64_t internalId) {
  if (!CLogMessage::Writes(LogVerbose)) return;
  CLogMessage message;
  message.Append(LogVerbose, DnsNameToDisplayText(info.name.name) + L" - reply " + (direct ? L"(direct) " : L"") +
                                 L": type=" + DnsTypeName(info.qtype));
  message.Append(LogDebug, L", id=").Append(LogDebug, info.id);
  message.Append(LogDebug, L", intId=").Append(LogDebug, static_cast<unsigned long long>(internalId));
  if (info.qtype == kDnsTypeA || info.qtype == kDnsTypeAaaa) {
    std::vector<sockaddr_storage> list;
    list.reserve(addresses.size());
    for (const SDnsAnswerAddress& address : addresses) list.push_back(address.address);
    message.Append(LogVerbose, L", ips=" + AddressListToText(list, false));
  }
}

bool LogDnsReply(const uint8_t* data, uint32_t length, SDnsMessageInfo& info,
                 std::vector<SDnsAnswerAddress>& addresses, bool direct, uint64_t internalId,
                 const sockaddr_storage* client) {
  std::string text;
  if (ParseDnsReply(data, length, DnsResponse, info, addresses, text) != DnsParseOk) {
    LogDnsParserError(text, DnsMessageDetails(&info, data, length, client), data, length);
    return false;
  }
  LogDnsReplyLine(info, addresses, direct, internalId);
  return true;
}

EInterceptResult CDnsEngine::ProcessInterceptedQuery(uint8_t* packet, uint32_t& length,
                                                     const DatagramContext& context, const sockaddr_storage& client,
                                                     const sockaddr_storage& server, const std::wstring& program,
                                                     uint32_t processId) {
  SDnsMessageInfo info;
  std::string error;
  SDnsMessageLayout layout;
  if (!ParseInterceptedTraffic(packet, length, info, error, &layout)) {
    CLogMessage()
        .SetError()
        .Append(LogError, L"Could not parse DNS packet. " + ToWide(error, false) +
                              DnsMessageDetails(&info, packet, length, &client) + L", server=" +
                              ToWide(SockaddrToText(server), false) + L", program=" + program + L", pid=")
        .Append(LogError, processId);
    const uint32_t dump = std::min(length, kMaxDumpBytes);
    CLogMessage()
        .Append(LogDebug, L"Packet size=")
        .Append(LogDebug, length)
        .Append(LogDebug, L", data=" + ToWide(BytesToHex(std::vector<uint8_t>(packet, packet + dump), true, 1), false));
    return InterceptBypass;
  }

  CRuleProcessor rules;
  rules.host = info.name.name;
  TrimRight(rules.host, '.');
  rules.running = CProfile::RunningLists();
  rules.interfaces = &kRoutedMachine;

  std::vector<sockaddr_storage> localAddresses;
  CDnsServer chosen;
  std::optional<CDnsServer> relay;
  CRule rule;
  bool fromRedundancyPool = false;
  bool decidedByHost = false;

  const std::string unresolved = DnsUnresolvedReason(packet, layout);
  if (!unresolved.empty()) {
    // Only a Block rule has a say: nothing else here would apply.
    bool block = false;
    const bool refuse = rules.Process(localAddresses, chosen, relay, rule, block, fromRedundancyPool) && block;
    return PassUnresolved(refuse, packet, length, info, unresolved, server, program, processId);
  }
  ++m_resolvesProcessed;
  LogDnsRequest(LogVerbose, L"request", info, &server, program, processId);
  const std::wstring name = DnsNameToDisplayText(rules.host);

  for (const CDnsServer& candidate : rules.running->servers) {
    if (candidate.GetHostOrAddress(false) != rules.host) continue;
    chosen = candidate;
    int family = 0;
    std::vector<uint8_t> address;
    if (chosen.status == EServerStatus::Failed || !LookupServerAddress(rules.host, family, address)) {
      CLogMessage().Append(LogNormal, name + L" - use system resolver for the server hostname");
      return InterceptBypass;
    }
    chosen.family = static_cast<uint32_t>(family);
    chosen.address = std::move(address);
    CLogMessage().Append(LogNormal, name + L" - resolve server hostname through itself");
    decidedByHost = true;
    break;
  }

  if (!decidedByHost) {
    bool block = false;
    if (!rules.Process(localAddresses, chosen, relay, rule, block, fromRedundancyPool)) return InterceptBypass;
    if (block) {
      if (!rule.block_return_zero_ip) return InterceptAbsorbed;
      sockaddr_storage zero{};
      zero.ss_family = static_cast<sa_family_t>(info.family);
      size_t answerLength = length;
      if (!IncludeAnswerIntoDnsPacket(packet, answerLength, zero)) {
        CLogMessage().SetError().Append(LogError, L"IncludeAnswerIntoDnsPacket failed");
        return InterceptAbsorbed;
      }
      length = static_cast<uint32_t>(answerLength);
      return InterceptAnswered;
    }
  }

  dnsDataType data;
  data.kind = 0;
  data.context = context;
  data.clientAddress = client;
  data.serverAddress = server;
  data.server = chosen;
  data.relay = relay;
  data.localAddresses = localAddresses;
  data.fromRedundancyPool = fromRedundancyPool;
  RouteRequest(packet, length, kInterceptBufferSize, info, rule.dnssec_local_validation, rule.dnssec_reject_unsigned,
               data);
  return InterceptAbsorbed;
}

EInterceptResult CDnsEngine::PassUnresolved(bool refuse, uint8_t* packet, uint32_t& length, const SDnsMessageInfo& info,
                                            const std::string& reason, const sockaddr_storage& server,
                                            const std::wstring& program, uint32_t processId) {
  // A name server on the machine may send these on purpose: worth a line,
  // not an error, and not one each.
  if (m_unresolvedLog.Tell()) {
    LogDnsRequest(LogNormal, ToWide(reason, false) + (refuse ? L", refused" : L", passed on unresolved"), info,
                  &server, program, processId);
  }
  if (!refuse) return InterceptBypass;
  size_t answerLength = length;
  if (!RefuseDnsMessage(packet, answerLength)) return InterceptAbsorbed;
  length = static_cast<uint32_t>(answerLength);
  return InterceptAnswered;
}
