#include "shared/driver_log_line.h"

#include <cstdint>
#include <cstdio>

#include "shared/driver_requests.h"
#include "shared/ntstatus.h"

namespace {

struct SLogRow {
  std::string_view call;   // the record's text after its "NNN:" line number
  std::string_view words;  // what failed, as palvexdrv does it
  std::string_view value;  // what the record's value counts or names
};

constexpr std::string_view kSetUp = "setting up the packet path failed";
constexpr std::string_view kTearDown = "tearing down the packet path failed";

constexpr SLogRow kRows[] = {
    // The datagram road.
    {"FwpsInjectTransport(Receive/Send)Async0 failed", "raw-socket send of the packet failed", "answer"},
    {"FwpsFlowAssociateContext0 failed", "adding the flow to the flow table failed", "pid"},
    {"FwpsFlowRemoveContext0 failed", "removing the flow from the flow table failed", "flow"},
    {"FWPS_METADATA_FIELD_PROCESS_ID missing for layer",
     "no process owns the DNS flow (its socket closed first): passed unfiltered", "count"},
    {"g_TvnFlowListSize is too big", "flow table full: the oldest flows were dropped", "count"},
    {"TvnEventList is too big", "1000 events wait unread: DNS passes unfiltered", "count"},
    {"FWPS_PACKET_INJECTED_BY_OTHER", "a packet injected by another filter (foreign mark)", "param"},
    {"FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF", "a packet palvexdrv injected came round again", "param"},
    {"FWPS_LAYER_DATAGRAM_DATA non UDP protocol", "a DNS datagram of another protocol than UDP", "protocol"},
    {"CalloutFlow no FWPS_METADATA_FIELD_FLOW_HANDLE", "a new flow without a flow id", "param"},
    {"CalloutFlow no FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE", "a new flow without a socket id", "param"},
    {"NET_BUFFER_LIST_FIRST_NB failed", "the queued packet holds no data", "param"},
    {"NdisRetreatNetBufferDataStart failed", "reading the queued packet's headers failed", "bytes"},
    {"NdisGetDataBuffer failed", "reading the queued packet failed", "bytes"},
    {"ExAllocatePoolWithTag failed", "memory allocation failed", "bytes"},
    {"FixedValuesGetProtocol failed", "reading the packet's protocol failed", "param"},
    {"FixedValuesGetPort failed", "reading the packet's port failed", "param"},
    {"FixedValuesGetSockAddr failed", "reading the packet's address failed", "param"},
    {"FixedValuesGetIp failed", "reading the packet's address failed", "param"},
    {"FixedValuesGetAppId failed", "reading the program of the flow failed", "param"},
    {"FixedValuesGetUserId failed", "reading the user of the flow failed", "param"},
    {"FixedValuesGetDirection failed", "reading the packet's direction failed", "param"},
    // Requests of the control socket.
    {"Error at TvnEvtIoDeviceControl", "request on the control socket failed", "request"},
    {"WdfRequestForwardToIoQueue failed", "parking the request failed", "request"},
    // Netfilter rules, queue and raw sockets, at load and unload.
    {"FwpmFilterAdd0 failed", "installing the netfilter rules and NFQUEUE failed", "param"},
    {"FwpmEngineOpen0 failed", kSetUp, "param"},
    {"FwpmProviderAdd0 failed", kSetUp, "param"},
    {"FwpmSubLayerAdd failed", kSetUp, "param"},
    {"FwpmCalloutAdd0 failed", kSetUp, "param"},
    {"FwpsCalloutRegister1 failed", kSetUp, "param"},
    {"FwpsRedirectHandleCreate0 failed", kSetUp, "param"},
    {"FwpsInjectionHandleCreate failed(FWPS_INJECTION_TYPE_TRANSPORT)", kSetUp, "param"},
    {"FwpsInjectionHandleCreate failed(FWPS_INJECTION_TYPE_STREAM)", kSetUp, "param"},
    {"NdisAllocateGenericObject failed", kSetUp, "param"},
    {"NdisAllocateNetBufferListPool failed", kSetUp, "param"},
    {"FwpsCalloutUnregisterByKey", kTearDown, "param"},
    {"FwpsInjectionHandleDestroy(g_InjectionTransportHandle) failed", kTearDown, "param"},
    {"FwpsInjectionHandleDestroy(g_InjectionStreamHandle) failed", kTearDown, "param"},
    // TCP connect redirection and stream inspection.
    {"FWPS_LAYER_ALE_CONNECT_REDIRECT non TCP protocol", "connect redirection of another protocol than TCP",
     "protocol"},
    {"FwpsAcquireClassifyHandle0 failed", "holding a TCP connect for redirection failed", "pid"},
    {"FwpsPendClassify0 failed", "holding a TCP connect for redirection failed", "pid"},
    {"FwpsAcquireWritableLayerDataPointer0 failed", "redirecting a held TCP connect failed", "param"},
    {"FwpsStreamInjectAsync0 failed", "injecting TCP stream data failed", "flow"},
    {"FwpsCopyStreamDataToBuffer0 failed", "reading TCP stream data failed", "bytes"},
    {"FWPS_STREAM_FLAG_EXPEDITED is not supported", "urgent TCP data is not supported", "param"},
    {"dataLength=0 but flags!=FWPS_STREAM_FLAG_*_DISCONNECT", "an empty TCP stream injection without a disconnect",
     "param"},
};

// The text after a leading decimal line number and ":"; the whole text when
// it has none.
std::string_view CallPart(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits == text.size() || text[digits] != ':') return text;
  return text.substr(digits + 1);
}

}  // namespace

std::string DriverLogLine(std::string_view text, uint64_t status, uint64_t value) {
  const std::string_view call = CallPart(text);
  const SLogRow* row = nullptr;
  for (const SLogRow& candidate : kRows)
    if (candidate.call == call) row = &candidate;
  std::string line(text.substr(0, text.size() - call.size()));  // the line number and its ":"
  line += row ? row->words : call;
  const std::string_view valueName = row ? row->value : "param";
  // The record keeps the NTSTATUS zero-extended to 64 bits. STATUS_UNSUCCESSFUL
  // is the driver's placeholder for conditions of its own: the words say them.
  const bool placeholder = status == static_cast<uint32_t>(STATUS_UNSUCCESSFUL);
  const char* meaning =
      status <= UINT32_MAX && !placeholder ? NtStatusMeaning(static_cast<NTSTATUS>(status)) : nullptr;
  if (meaning) line += std::string(": ") + meaning;
  line += " (";
  if (status != 0) {
    char number[40];
    std::snprintf(number, sizeof number, "error = 0x%08llX, ", static_cast<unsigned long long>(status));
    line += number;
  }
  const char* request = valueName == "request" ? DriverRequestName(static_cast<uint32_t>(value)) : nullptr;
  line += std::string(valueName) + " = " + (request ? request : std::to_string(value)) + ")";
  return line;
}
