// Truncated answers of plain UDP servers: a server answers over UDP with at
// most its own limit (1232 bytes for most) and sets TC on a larger answer.
// The query is then asked again over TCP of the same server and port, as a
// stub resolver would; the client (or the DNSSEC check) gets the whole
// answer. A retry that fails or takes too long hands on the truncated
// answer: the server did answer, so it is not counted as failed.
#include "Quorvane/engine/dns_engine.h"
#include "Quorvane/foundation/log.h"
#include "Quorvane/platform/clock.h"

void CDnsEngine::KeepUdpQuery(uint64_t requestId, const uint8_t* message, uint32_t length, const SDnsMessageInfo& info,
                              const CDnsServer& server, const std::vector<sockaddr_storage>& localAddresses, bool test,
                              const std::optional<CDnsServer>& relay) {
  SUdpQuery kept;
  kept.message.assign(message, message + length);
  kept.info = info;
  kept.server = server;
  kept.localAddresses = localAddresses;
  kept.test = test;
  kept.relay = relay;
  kept.kept = platform::TickSeconds();
  (*m_udpQueries.lock())[requestId] = std::move(kept);
}

bool CDnsEngine::RetryTruncatedOverTcp(const std::vector<uint8_t>& answer, const SDnsMessageInfo& info,
                                       uint64_t requestId) {
  if (answer.size() < kDnsHeaderSize || (DnsMessageFlags(answer.data()) & kDnsFlagTc) == 0) return false;
  SUdpQuery query;
  {
    auto queries = m_udpQueries.lock();
    auto it = queries->find(requestId);
    if (it == queries->end() || it->second.retryDeadline != 0) return false;
    // Only the answer to this query starts a retry; another is for the
    // pending-request table to refuse.
    const std::vector<uint8_t>& sent = it->second.message;
    if (sent.size() < 2 || answer[0] != sent[0] || answer[1] != sent[1] || info.qtype != it->second.info.qtype ||
        info.name.lower != it->second.info.name.lower) {
      return false;
    }
    it->second.truncatedAnswer = answer;
    it->second.retryDeadline = platform::TickSeconds() + kTcpRetrySeconds;
    query = it->second;
  }
  CLogMessage().Append(LogNormal, DnsNameToDisplayText(query.info.name.name) + L" - truncated answer from " +
                                      query.server.name + L", asked again over TCP");
  auto holder = GetTcpServerProcessor(query.server.id, query.test, query.server.name);
  // A refusal comes back through OnRequestError, which ends the retry.
  holder->SendRequest(query.message.data(), static_cast<uint32_t>(query.message.size()), query.info, query.server,
                      query.localAddresses, m_socketEvents, requestId);
  return true;
}

bool CDnsEngine::EndTcpRetry(uint64_t requestId, const std::wstring& reason) {
  std::vector<uint8_t> truncated;
  SDnsMessageInfo info;
  {
    auto queries = m_udpQueries.lock();
    auto it = queries->find(requestId);
    if (it == queries->end() || it->second.retryDeadline == 0) return false;
    truncated = std::move(it->second.truncatedAnswer);
    info = it->second.info;
    queries->erase(it);
  }
  CLogMessage().Append(LogNormal, DnsNameToDisplayText(info.name.name) + L" - no answer over TCP (" + reason +
                                      L"), the truncated answer is used");
  RemoveRequestProcessor(requestId);
  OnUpstreamAnswer(truncated, requestId);
  return true;
}

void CDnsEngine::ForgetUdpQuery(uint64_t requestId) {
  // A running retry outlives the removal of the UDP socket and of a failed
  // TCP connection; it ends with its request.
  uint16_t upstreamId = 0;
  const bool pending = m_requests.UpstreamId(requestId, upstreamId);
  auto queries = m_udpQueries.lock();
  auto it = queries->find(requestId);
  if (it != queries->end() && (!pending || it->second.retryDeadline == 0)) queries->erase(it);
}

void CDnsEngine::ExpireTcpRetries(int64_t now) {
  std::vector<uint64_t> late;
  {
    auto queries = m_udpQueries.lock();
    for (const auto& [id, query] : *queries) {
      if (query.retryDeadline != 0 && query.retryDeadline <= now) late.push_back(id);
    }
  }
  for (uint64_t id : late) {
    EndTcpRetry(id, L"none within " + std::to_wstring(kTcpRetrySeconds) + L" s");
  }
}

void CDnsEngine::PruneUdpQueries(int64_t now, const std::set<uint64_t>& live) {
  // Kept at now or later: dispatched after the pending table was read.
  std::erase_if(*m_udpQueries.lock(),
                [&](const auto& entry) { return entry.second.kept < now && live.count(entry.first) == 0; });
}
