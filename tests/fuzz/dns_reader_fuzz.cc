// Both DNS readers on arbitrary bytes, with every expected kind; the block
// answer is then built from whatever the request reader accepted. A name
// read from the start of the input must be printable text that gives the
// same wire bytes back. The section reader lays out the same bytes, and an
// answer it accepts is shaped for clients that asked in several ways and
// fitted to their size: what comes out must read again, hold no record the
// client did not ask for, and fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Quorvane/foundation/dns_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any over-read is seen.
  std::vector<uint8_t> message(data, data + size);
  for (EDnsMessageKind kind : {DnsAnyKind, DnsRequest, DnsResponse}) {
    SDnsMessageInfo info;
    std::vector<SDnsAnswerAddress> addresses;
    std::string text;
    ParseDnsReply(message.data(), message.size(), kind, info, addresses, text);
  }
  {
    char name[kDnsNameBufferSize] = {};
    size_t pos = 0, nameLength = 0;
    int steps = 0;
    const char* error = nullptr;
    if (ReadDnsName(message.data(), pos, message.size(), nameLength, name, sizeof name, steps, error)) {
      for (size_t i = 0; i < nameLength; ++i)
        if (name[i] < '!' || name[i] > '~') __builtin_trap();
      // Labels of at most 63 bytes and no pointer: the wire bytes are the
      // input's first pos bytes.
      size_t at = 0;
      while (at < pos && message[at] != 0 && message[at] <= 63) at += 1 + message[at];
      if (at + 1 == pos && message[at] == 0) {
        uint8_t wire[300];
        uint8_t* out = wire;
        if (!DnsNameToWire(out, wire + sizeof wire, name) || static_cast<size_t>(out - wire) != pos ||
            std::memcmp(wire, message.data(), pos) != 0)
          __builtin_trap();
      }
    }
  }
  SDnsMessageInfo info;
  std::string text;
  if (ParseDNSRequestPacket(message.data(), message.size(), info, text) == DnsParseOk &&
      size <= kDnsPacketBufferSize) {
    std::vector<uint8_t> packet(kDnsPacketBufferSize);
    std::memcpy(packet.data(), data, size);
    size_t length = size;
    sockaddr_storage address{};
    address.ss_family = static_cast<sa_family_t>(info.family == AF_INET ? AF_INET : AF_INET6);
    IncludeAnswerIntoDnsPacket(packet.data(), length, address);
  }
  SDnsMessageLayout layout;
  const char* error = nullptr;
  if (ReadDnsMessageLayout(message.data(), message.size(), layout, error)) {
    if (DnsClientAsk(message.data(), layout).udpSize < 512) std::abort();
    const size_t question = layout.questionEnd - kDnsHeaderSize;
    std::vector<uint8_t> upper(message.begin() + kDnsHeaderSize, message.begin() + layout.questionEnd);
    for (uint8_t& c : upper) c = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    (void)SameDnsQuestion(message.data() + kDnsHeaderSize, question, upper.data(), upper.size());
    for (size_t limit : {size_t{512}, size_t{size % 1500}}) {
      for (bool keepOpt : {false, true}) {
        std::vector<uint8_t> fitted = message;
        if (!FitDnsAnswer(fitted, layout, limit, keepOpt)) continue;
        SDnsMessageLayout again;
        if (!ReadDnsMessageLayout(fitted.data(), fitted.size(), again, error) || fitted.size() > limit) std::abort();
      }
    }
    const uint16_t qtype = layout.questionEnd >= kDnsHeaderSize + 5
                               ? static_cast<uint16_t>(message[layout.questionEnd - 4] << 8 |
                                                       message[layout.questionEnd - 3])
                               : 0;
    for (unsigned bits = 0; bits < 32; bits += 5) {
      SDnsClientAsk ask;
      ask.edns = bits & 1;
      ask.dnssecOk = bits & 2;
      ask.checkingDisabled = bits & 4;
      ask.authenticData = bits & 8;
      ask.tsig = bits & 16;
      ask.udpSize = ask.edns ? 1232 : 512;
      std::vector<uint8_t> shaped = message;
      SDnsMessageLayout shapedLayout = layout;
      if (!ShapeDnsAnswer(shaped, shapedLayout, ask, error)) continue;
      SDnsMessageLayout again;
      if (!ReadDnsMessageLayout(shaped.data(), shaped.size(), again, error) || again.end != shaped.size() ||
          again.records.size() != shapedLayout.records.size())
        std::abort();
      for (const SDnsRecordSpan& record : again.records) {
        const bool dnssec =
            record.type == kDnsTypeRrsig || record.type == kDnsTypeNsec || record.type == kDnsTypeNsec3;
        if ((record.type == kDnsTypeOpt && (!ask.edns || (!ask.dnssecOk && (record.ttl & 0x8000)))) ||
            (record.type == kDnsTypeTsig && !ask.tsig) || (dnssec && !ask.dnssecOk && record.type != qtype))
          std::abort();
      }
      if (((shaped[3] & 0x10) != 0) != ask.checkingDisabled) std::abort();
      if (FitDnsAnswer(shaped, shapedLayout, ask.udpSize, ask.edns) &&
          (shaped.size() > ask.udpSize || !ReadDnsMessageLayout(shaped.data(), shaped.size(), again, error)))
        std::abort();
    }
  }
  return 0;
}
