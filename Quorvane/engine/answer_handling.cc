// Answers from every transport, their injection, and request failures.
#include <algorithm>
#include <cstring>
#include <functional>

#include "Quorvane/engine/dns_engine.h"
#include "Quorvane/engine/net_filter_processor.h"
#include "Quorvane/engine/server_state.h"
#include "Quorvane/foundation/log.h"
#include "Quorvane/foundation/text_utils.h"

bool CDnsEngine::OnUpstreamAnswer(const std::vector<uint8_t>& answer, uint64_t requestId) {
  std::vector<uint8_t> bytes = answer;
  SDnsMessageInfo info;
  std::vector<SDnsAnswerAddress> addresses;
  // What does not read, every section to its end, cannot have its TTLs
  // clamped nor be trusted: it never reaches the client, and the request
  // keeps waiting for its real answer.
  std::string text;
  SDnsMessageLayout layout;
  const char* error = nullptr;
  if (ParseDnsReply(bytes.data(), bytes.size(), DnsResponse, info, addresses, text) != DnsParseOk) {
    LogAnswerParserError(text, bytes, info, requestId);
    return false;
  }
  if (!ReadDnsMessageLayout(bytes.data(), bytes.size(), layout, error)) {
    LogAnswerParserError(error, bytes, info, requestId);
    return false;
  }
  // Only the message goes on: bytes after it are no part of it.
  bytes.resize(layout.end);
  if (info.kind != DnsResponse) {
    if (m_requests.StrayAnswerLog().Tell()) {
      CLogMessage()
          .SetError()
          .Append(LogError, L"DNS answer processing error: the answer to request ")
          .Append(LogError, static_cast<unsigned long long>(requestId))
          .Append(LogError, L" is not a response" + AnsweredQueryDetails(bytes, info, requestId));
    }
    return false;
  }
  // The engine sends only standard queries upstream (the intake passes the
  // other opcodes on unresolved): an answer of another opcode answers none.
  if (SplitDnsFlags(DnsMessageFlags(bytes.data())).opcode != kDnsOpcodeQuery) {
    LogAnswerParserError("its opcode is not the query's", bytes, info, requestId);
    return false;
  }

  if (RetryTruncatedOverTcp(bytes, info, requestId)) return true;

  std::any any;
  bool rejectUnsigned = false;
  bool localValidation = false;
  if (!m_requests.Complete(bytes.data(), static_cast<uint32_t>(bytes.size()), any, rejectUnsigned, localValidation,
                           info, addresses, requestId)) {
    return false;
  }
  RemoveRequestProcessor(requestId);

  const dnsDataType* data = std::any_cast<dnsDataType>(&any);
  if (!data) return false;

  if (data->owner != 0) {
    LogDnsReplyLine(info, addresses, false, requestId);
    HandleTestAnswer(info, SplitDnsFlags(DnsMessageFlags(bytes.data())).rcode, addresses, *data);
    return true;
  }
  if (data->kind == 1) {
    LogDnsReplyLine(info, addresses, false, requestId);
    uint32_t sequence = 0;
    std::memcpy(&sequence, &data->clientAddress, sizeof sequence);
    OnDnssecSubAnswer(sequence, bytes, info);
    return true;
  }
  if (localValidation) {
    StartDnssecCheck(requestId, std::move(bytes), std::move(layout), *data, info, std::move(addresses),
                     rejectUnsigned);
    return true;
  }
  const CDnsServer& reported = data->relay ? *data->relay : data->server;
  if (reported.status == EServerStatus::Failed) PostServerStateMessage(reported.id, true, data->fromRedundancyPool);
  if (rejectUnsigned && !info.ad) {
    CLogMessage().Append(LogNormal, DnsNameToDisplayText(info.name.name) + L" - reply : type=" +
                                        DnsTypeName(info.qtype) + L" discarded because there is no DNSSEC signature");
    return true;
  }
  InjectAnswer(std::move(bytes), std::move(layout), *data, info, requestId);
  return true;
}

std::wstring CDnsEngine::AnsweredQueryDetails(const std::vector<uint8_t>& answer, const SDnsMessageInfo& info,
                                              uint64_t requestId) {
  // The query it answers, as the client asked it, where it still waits.
  SDnsMessageInfo query;
  std::any any;
  if (m_requests.Find(requestId, query, any)) {
    const dnsDataType* data = std::any_cast<dnsDataType>(&any);
    return DnsMessageDetails(&query, nullptr, 0, data ? data->Client() : nullptr);
  }
  return DnsMessageDetails(&info, answer.data(), answer.size(), nullptr);
}

void CDnsEngine::LogAnswerParserError(const std::string& text, const std::vector<uint8_t>& answer,
                                      const SDnsMessageInfo& info, uint64_t requestId) {
  if (!m_requests.StrayAnswerLog().Tell()) return;
  LogDnsParserError(text, AnsweredQueryDetails(answer, info, requestId), answer.data(), answer.size());
}

void CDnsEngine::HandleTestAnswer(const SDnsMessageInfo& info, uint8_t rcode,
                                  const std::vector<SDnsAnswerAddress>& addresses, const dnsDataType& data) {
  const std::wstring text = TestAnswerVerdict(data.testHost, info, rcode, !addresses.empty());
  PostCheckResult(data.owner, data.server, data.relay, text.empty(), data.sequence, text, false);
}

void CDnsEngine::OnRequestError(uint64_t requestId, const std::wstring& name, const std::wstring& error) {
  if (EndTcpRetry(requestId, error)) return;
  RemoveRequestProcessor(requestId);
  m_requests.OnError(requestId, name, error);
}

void CDnsEngine::RemoveRequestProcessor(uint64_t requestId) {
  ForEachStreamHolder([this, requestId](CTcpServerProcessorBase& holder) { holder.RemoveRequest(requestId, m_socketEvents); });
  m_udp.RemoveRequestProcessor(requestId, m_socketEvents);
  ForgetUdpQuery(requestId);
}

void CDnsEngine::InjectAnswer(std::vector<uint8_t> message, SDnsMessageLayout layout, const dnsDataType& data,
                              const SDnsMessageInfo& info, uint64_t requestId) {
  if (!data.clientQuestion.empty()) {
    // The question goes back as the process wrote it: a resolver that
    // checks its letter case (0x20) refuses the upstream's own.
    uint8_t* question = message.data() + kDnsHeaderSize;
    const size_t questionSize = layout.questionEnd - kDnsHeaderSize;
    if (!SameDnsQuestion(question, questionSize, data.clientQuestion.data(), data.clientQuestion.size())) {
      CLogMessage().SetError().Append(
          LogError, DnsNameToDisplayText(info.name.name) + L" - reply : its question is not the query's, dropped");
      return;
    }
    std::memcpy(question, data.clientQuestion.data(), questionSize);
  }
  const char* error = nullptr;
  if (!ShapeDnsAnswer(message, layout, data.clientAsk, error)) {
    CLogMessage().SetError().Append(LogError, DnsNameToDisplayText(info.name.name) + L" - reply : " +
                                                  ToWide(error, false) + L", dropped");
    return;
  }
  // A client's EDNS size may exceed what one datagram carries (65535 over
  // IPv4): such an answer could not be sent at all.
  const size_t limit =
      std::min<size_t>(data.clientAsk.udpSize, CNetFilterProcessor::MaxUdpPayload(data.clientAddress.ss_family));
  if (!FitDnsAnswer(message, layout, limit, data.clientAsk.edns)) {
    CLogMessage().SetError().Append(LogError, DnsNameToDisplayText(info.name.name) +
                                                  L" - reply : not even its question fits the client, dropped");
    return;
  }
  std::function<void()> injected;
  if (CLogMessage::Writes(LogVerbose)) {
    // The addresses the client gets: a cut may have left some out.
    SDnsMessageInfo delivered;
    std::vector<SDnsAnswerAddress> addresses;
    std::string text;
    ParseDnsReply(message.data(), message.size(), DnsResponse, delivered, addresses, text);
    injected = [delivered = std::move(delivered), addresses = std::move(addresses), requestId] {
      LogDnsReplyLine(delivered, addresses, false, requestId);
    };
  }
  m_inject(message.data(), static_cast<uint32_t>(message.size()), data.serverAddress, data.clientAddress, data.context,
           true, std::move(injected));
}

bool CDnsEngine::CSink::OnUpstreamAnswer(const std::vector<uint8_t>& answer, uint64_t requestId) {
  return m_engine.OnUpstreamAnswer(answer, requestId);
}

void CDnsEngine::CSink::OnRequestError(uint64_t requestId, const std::wstring& name, const std::wstring& text) {
  m_engine.OnRequestError(requestId, name, text);
}

void CDnsEngine::CSink::RemoveRequestProcessor(uint64_t requestId) { m_engine.RemoveRequestProcessor(requestId); }

void CDnsEngine::CSink::OnPendingRequestError(uint64_t requestId, const std::wstring& name,
                                              const std::wstring& text) {
  if (m_engine.EndTcpRetry(requestId, text)) return;
  m_engine.Requests().OnError(requestId, name, text);
}
