#include "Quorvane/foundation/dns_codec.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/platform/system_dns.h"

// The system resolver's stand-in names the same wire numbers as DnsQuery does.
static_assert(kDnsTypeA == platform::DNS_TYPE_A && kDnsTypeAaaa == platform::DNS_TYPE_AAAA);

namespace {

constexpr uint32_t kBlockTtl = 5;
constexpr size_t kHeaderSize = kDnsHeaderSize;
constexpr size_t kRrHeaderSize = 10;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxWireName = 255;

const char kWarnLonger[] = "data is longer than necessary";

constexpr uint16_t kQrFlag = 0x8000;
constexpr uint16_t kOpcodeMask = 0x7800;
constexpr uint16_t kRdFlag = 0x0100;
constexpr uint16_t kRaFlag = 0x0080;
constexpr uint16_t kCdFlag = 0x0010;
constexpr uint32_t kDoFlag = 0x8000;  // of an OPT record's TTL
constexpr uint16_t kMinUdpSize = 512;

void PutU16(uint8_t*& out, uint16_t v) {
  *out++ = static_cast<uint8_t>(v >> 8);
  *out++ = static_cast<uint8_t>(v);
}

void PutU32(uint8_t*& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}

bool ReadDnsUInt32(uint32_t& out, const uint8_t* data, size_t& pos, size_t length) {
  uint16_t hi = 0, lo = 0;
  if (!ReadDnsUInt16(hi, data, pos, length) || !ReadDnsUInt16(lo, data, pos, length)) return false;
  out = (static_cast<uint32_t>(hi) << 16) | lo;
  return true;
}

// Steps the name read has taken; above the limit the read fails.
bool CountStep(int& steps, const char*& error) {
  if (++steps > kDnsNameMaxSteps) {
    error = "get name called too many times (deadloop)";
    return false;
  }
  return true;
}

// A name read from its start into a 256-byte field; the inner reason is
// dropped, as the callers report their own.
bool ReadWholeName(const uint8_t* data, size_t& pos, size_t length, char (&out)[kDnsNameBufferSize],
                   size_t& nameLength) {
  out[0] = '\0';
  nameLength = 0;
  int steps = 0;
  const char* inner = nullptr;
  return ReadDnsName(data, pos, length, nameLength, out, kDnsNameBufferSize, steps, inner);
}

}  // namespace

SDnsFlags SplitDnsFlags(uint16_t flags) {
  SDnsFlags f;
  f.qr = flags & 0x8000;
  f.opcode = static_cast<uint8_t>((flags >> 11) & 0x0F);
  f.aa = flags & 0x0400;
  f.tc = flags & 0x0200;
  f.rd = flags & 0x0100;
  f.ra = flags & 0x0080;
  f.z = flags & 0x0040;
  f.ad = flags & 0x0020;
  f.cd = flags & 0x0010;
  f.rcode = static_cast<uint8_t>(flags & 0x0F);
  return f;
}

SDnsName::SDnsName(const std::string& text) : name(text) { MakeLower(); }

void SDnsName::MakeLower() {
  lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

bool ReadDnsUInt16(uint16_t& out, const uint8_t* data, size_t& pos, size_t length) {
  if (pos > length || length - pos < 2) return false;
  out = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
  pos += 2;
  return true;
}

bool ReadDnsHeader(SDnsHeader& h, const uint8_t* data, size_t& pos, size_t length) {
  return ReadDnsUInt16(h.id, data, pos, length) && ReadDnsUInt16(h.flags, data, pos, length) &&
         ReadDnsUInt16(h.qdcount, data, pos, length) && ReadDnsUInt16(h.ancount, data, pos, length) &&
         ReadDnsUInt16(h.nscount, data, pos, length) && ReadDnsUInt16(h.arcount, data, pos, length);
}

bool CheckDnsHeader(size_t length, EDnsMessageKind expected, SDnsHeader& header, const char*& error,
                    const uint8_t* data, size_t& pos) {
  if (!ReadDnsHeader(header, data, pos, length)) {
    error = "data is too short";
    return false;
  }
  if (expected == DnsRequest && (header.flags & 0x8000)) {
    error = "response flag set but request expected";
    return false;
  }
  if (header.qdcount != 1) {
    error = "QDCOUNT is not 1";
    return false;
  }
  if (expected == DnsRequest && (header.ancount != 0 || header.nscount != 0)) {
    error = "One of ANCOUNT, NSCOUNT is non zero and request expected";
    return false;
  }
  return true;
}

namespace {

// Most text one label byte can take ("\DDD").
constexpr size_t kMaxEscapedByte = 4;

const char kNotBack[] = "name pointer does not point back to a name";

// A label in the text form ReadDnsName documents; returns the characters
// written (at most kMaxEscapedByte per byte).
size_t EscapeLabel(const uint8_t* label, size_t length, char* out) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = label[i];
    if (c == '.' || c == '\\') {
      out[n++] = '\\';
      out[n++] = static_cast<char>(c);
    } else if (c < '!' || c > '~') {
      out[n++] = '\\';
      out[n++] = static_cast<char>('0' + c / 100);
      out[n++] = static_cast<char>('0' + c / 10 % 10);
      out[n++] = static_cast<char>('0' + c % 10);
    } else {
      out[n++] = static_cast<char>(c);
    }
  }
  return n;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Walks the name at pos by the rules every name read here keeps, as a
// strict client reads it: labels of at most 63 bytes (0x40..0xBF are no
// lengths), at most 255 wire bytes and kDnsNameMaxSteps steps (the walk,
// each label, each pointer), and compression pointers that lead back past
// the header to a prior occurrence: each before the name's start and before
// the target of the pointer before it, and what it leads to ends before the
// pointer. So no name reads a byte at or after its own last one, and a
// message still reads when what follows a record is cut off or left out.
// onLabel(bytes, size, error) takes each label in order; pos ends after the
// name, or right after its first pointer.
template <class OnLabel>
bool WalkDnsName(const uint8_t* data, size_t& pos, size_t length, int& steps, const char*& error,
                 OnLabel&& onLabel) {
  if (!CountStep(steps, error)) return false;
  size_t at = pos;
  size_t bound = length;  // the bytes read lie before it
  size_t lowest = pos;    // the next pointer leads before it
  size_t wire = 1;        // the final 0 byte
  bool jumped = false;
  for (;;) {
    if (at >= bound) {
      error = jumped ? kNotBack : "pointer is outside of the buffer while read name";
      return false;
    }
    const uint8_t lead = data[at];
    if ((lead & 0xC0) == 0xC0) {
      if (bound - at < 2) {
        error = jumped ? kNotBack : "less than 2 bytes left but reference to the name expected";
        return false;
      }
      const size_t target = (static_cast<size_t>(lead & 0x3F) << 8) | data[at + 1];
      if (target < kHeaderSize || target >= lowest) {
        error = kNotBack;
        return false;
      }
      if (!jumped) pos = at + 2;
      jumped = true;
      bound = at;
      lowest = target;
      at = target;
      if (!CountStep(steps, error)) return false;
      continue;
    }
    if (lead & 0xC0) {
      error = "unknown label type";
      return false;
    }
    if (lead == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    if (lead >= bound - at) {
      error = jumped ? kNotBack : "name length is more than bytes left";
      return false;
    }
    wire += 1 + lead;
    if (wire > kMaxWireName) {
      error = "name is too long";
      return false;
    }
    if (!onLabel(data + at + 1, static_cast<size_t>(lead), error)) return false;
    at += 1 + lead;
    if (!CountStep(steps, error)) return false;
  }
}

bool SkipDnsName(const uint8_t* data, size_t& pos, size_t length, const char*& error) {
  int steps = 0;
  return WalkDnsName(data, pos, length, steps, error, [](const uint8_t*, size_t, const char*&) { return true; });
}

}  // namespace

bool ReadDnsName(const uint8_t* data, size_t& pos, size_t length, size_t& nameLength, char* out,
                 size_t outSize, int& steps, const char*& error) {
  return WalkDnsName(data, pos, length, steps, error, [&](const uint8_t* label, size_t size, const char*& why) {
    char text[kMaxLabel * kMaxEscapedByte];
    const size_t written = EscapeLabel(label, size, text);
    if (nameLength >= outSize || written > outSize - nameLength - 1) {
      why = "buffer for name is too short";
      return false;
    }
    std::memcpy(out + nameLength, text, written);
    nameLength += written;
    if (outSize - nameLength < 2) {
      why = "less than 2 bytes left in name buffer";
      return false;
    }
    out[nameLength++] = '.';
    out[nameLength] = '\0';
    return true;
  });
}

bool ReadDnsNameUnit(std::string_view text, size_t& pos, int& unit) {
  const char c = text[pos++];
  if (c == '.') {
    unit = kDnsNameSeparator;
    return true;
  }
  if (c != '\\') {
    unit = static_cast<uint8_t>(c);
    return true;
  }
  if (pos >= text.size()) return false;
  if (!IsDigit(text[pos])) {
    unit = static_cast<uint8_t>(text[pos++]);
    return true;
  }
  if (text.size() - pos < 3 || !IsDigit(text[pos + 1]) || !IsDigit(text[pos + 2])) return false;
  const int value = (text[pos] - '0') * 100 + (text[pos + 1] - '0') * 10 + (text[pos + 2] - '0');
  if (value > 255) return false;
  pos += 3;
  unit = value;
  return true;
}

bool DnsNameHasSeparator(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    int unit = 0;
    if (!ReadDnsNameUnit(text, pos, unit)) return false;
    if (unit == kDnsNameSeparator) return true;
  }
  return false;
}

bool DnsNameToWire(uint8_t*& out, const uint8_t* end, const std::string& name) {
  // Room for one label past the limit, which is tested after each label.
  uint8_t wire[kMaxWireName + kMaxLabel + 1];
  size_t used = 0;
  size_t pos = name == "." ? 1 : 0;
  while (pos < name.size()) {
    const size_t lengthAt = used++;
    size_t labelLength = 0;
    while (pos < name.size()) {
      int unit = 0;
      if (!ReadDnsNameUnit(name, pos, unit)) return false;
      if (unit == kDnsNameSeparator) break;
      if (labelLength == kMaxLabel) return false;
      wire[used++] = static_cast<uint8_t>(unit);
      ++labelLength;
    }
    // ".a", "a..b" and "a..": an empty label.
    if (labelLength == 0) return false;
    wire[lengthAt] = static_cast<uint8_t>(labelLength);
    // The labels and the final 0 byte must stay within 255.
    if (used + 1 > kMaxWireName) return false;
  }
  wire[used++] = 0;
  if (out > end || static_cast<size_t>(end - out) < used) return false;
  std::memcpy(out, wire, used);
  out += used;
  return true;
}

bool ReadDnsQuestions(const uint8_t* data, size_t& pos, size_t length, const SDnsHeader& header,
                      SDnsQuestion& question, const char*& error) {
  for (unsigned i = 0; i < header.qdcount; ++i) {
    question.offset = static_cast<uint16_t>(pos);
    size_t nameLength = 0;
    if (!ReadWholeName(data, pos, length, question.name, nameLength)) {
      error = "name is not retrieved";
      return false;
    }
    if (length - pos < 4) {
      error = "Incorrect DNS Request";
      return false;
    }
    ReadDnsUInt16(question.qtype, data, pos, length);
    ReadDnsUInt16(question.qclass, data, pos, length);
    if (question.qclass != kDnsClassIn) {
      error = "QCLASS should be 1";
      return false;
    }
  }
  return true;
}

bool ReadDnsRrHeader(SDnsRrHeader& rr, const uint8_t* data, size_t& pos, size_t length) {
  if (pos > length || length - pos < kRrHeaderSize) return false;
  ReadDnsUInt16(rr.type, data, pos, length);
  ReadDnsUInt16(rr.klass, data, pos, length);
  ReadDnsUInt32(rr.ttl, data, pos, length);
  ReadDnsUInt16(rr.rdlength, data, pos, length);
  return true;
}

bool ReadDnsAnswers(const uint8_t* data, size_t& pos, size_t length, const SDnsHeader& header,
                    std::vector<SDnsAnswer>& answers, const char*& error) {
  for (unsigned i = 0; i < header.ancount; ++i) {
    if (pos > length || length - pos < kRrHeaderSize) {
      error = "buffer too small on answer reading";
      return false;
    }
    SDnsAnswer answer;
    answer.recordOffset = static_cast<uint32_t>(pos);
    size_t nameLength = 0;
    if (!ReadWholeName(data, pos, length, answer.name, nameLength)) {
      error = "name is not retrieved";
      return false;
    }
    answer.rrHeaderOffset = static_cast<uint32_t>(pos);
    if (!ReadDnsRrHeader(answer.rr, data, pos, length) || answer.rr.rdlength > length - pos) {
      error = "data is too short";
      return false;
    }
    if (answer.rr.type == kDnsTypeA || answer.rr.type == kDnsTypeAaaa) {
      const bool v4 = answer.rr.type == kDnsTypeA;
      if (answer.rr.rdlength != (v4 ? 4 : 16)) {
        error = v4 ? "payload size mismatch (4)" : "payload size mismatch (6)";
        return false;
      }
      std::memcpy(answer.data, data + pos, answer.rr.rdlength);
      answers.push_back(answer);
    }
    pos += answer.rr.rdlength;
  }
  return true;
}

void FillDnsMessageInfo(const SDnsHeader& header, const SDnsQuestion& question, SDnsMessageInfo& info) {
  info.id = header.id;
  info.ad = header.flags & 0x0020;
  info.kind = (header.flags & 0x8000) ? DnsResponse : DnsRequest;
  info.rrCount = header.ancount + header.nscount + header.arcount;
  info.name = SDnsName(question.name);
  info.qtype = question.qtype;
  info.family = question.qtype == kDnsTypeA ? AF_INET : question.qtype == kDnsTypeAaaa ? AF_INET6 : 0;
}

void CollectAnswerAddresses(const std::vector<SDnsAnswer>& answers, std::vector<SDnsAnswerAddress>& addresses) {
  for (const SDnsAnswer& a : answers) {
    SDnsAnswerAddress entry;
    if (a.rr.type == kDnsTypeA) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&entry.address);
      sin->sin_family = AF_INET;
      std::memcpy(&sin->sin_addr, a.data, 4);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&entry.address);
      sin6->sin6_family = AF_INET6;
      std::memcpy(&sin6->sin6_addr, a.data, 16);
    }
    entry.ttl = a.rr.ttl;
    entry.recordOffset = a.recordOffset;
    entry.rrHeaderOffset = a.rrHeaderOffset;
    addresses.push_back(entry);
  }
}

namespace {

// The steps both parse entries share: header check, then the question.
EDnsParseResult ParseHeaderAndQuestion(const uint8_t* data, size_t length, EDnsMessageKind expected,
                                       SDnsHeader& header, SDnsQuestion& question, size_t& pos, std::string& text) {
  const char* error = nullptr;
  if (!CheckDnsHeader(length, expected, header, error, data, pos)) {
    text = std::string("DNS header check finished with error: ") + error;
    return DnsHeaderError;
  }
  error = nullptr;
  if (!ReadDnsQuestions(data, pos, length, header, question, error)) {
    text = error ? error : "unknown";
    return DnsParseError;
  }
  return DnsParseOk;
}

// Leaves in answers (read from the answer section at answersAt) only the
// records that answer the question: of its type, owned by its name or by a
// name its CNAME chain in that section leads to, in any order. Others (an
// address for another owner slipped in, an AAAA for an A question) are no
// address of the query.
void KeepQuestionAnswers(const uint8_t* data, size_t length, size_t answersAt, const SDnsHeader& header,
                         const SDnsQuestion& question, std::vector<SDnsAnswer>& answers) {
  std::vector<std::pair<std::string, std::string>> cnames;  // owner, target, lower case
  size_t pos = answersAt;
  for (unsigned i = 0; i < header.ancount; ++i) {
    char owner[kDnsNameBufferSize];
    size_t nameLength = 0;
    SDnsRrHeader rr;
    if (!ReadWholeName(data, pos, length, owner, nameLength) || !ReadDnsRrHeader(rr, data, pos, length) ||
        rr.rdlength > length - pos) {
      break;  // ReadDnsAnswers read it all; only a CNAME's target is new here
    }
    size_t target = pos;
    char to[kDnsNameBufferSize];
    if (rr.type == kDnsTypeCname && ReadWholeName(data, target, pos + rr.rdlength, to, nameLength)) {
      cnames.emplace_back(SDnsName(owner).lower, SDnsName(to).lower);
    }
    pos += rr.rdlength;
  }
  std::vector<std::string> chain{SDnsName(question.name).lower};
  auto onChain = [&](const std::string& name) { return std::find(chain.begin(), chain.end(), name) != chain.end(); };
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [owner, to] : cnames) {
      if (onChain(owner) && !onChain(to)) {
        chain.push_back(to);
        grew = true;
      }
    }
  }
  std::erase_if(answers, [&](const SDnsAnswer& answer) {
    return answer.rr.type != question.qtype || !onChain(SDnsName(answer.name).lower);
  });
}

}  // namespace

EDnsParseResult ParseDnsReply(const uint8_t* data, size_t length, EDnsMessageKind expected, SDnsMessageInfo& info,
                              std::vector<SDnsAnswerAddress>& addresses, std::string& text) {
  SDnsHeader header;
  SDnsQuestion question;
  size_t pos = 0;
  EDnsParseResult r = ParseHeaderAndQuestion(data, length, expected, header, question, pos, text);
  if (r != DnsParseOk) return r;
  FillDnsMessageInfo(header, question, info);
  if (!(header.flags & 0x8000)) {
    if (pos < length && header.arcount == 0) text = kWarnLonger;
    return DnsParseOk;
  }
  std::vector<SDnsAnswer> answers;
  const char* error = nullptr;
  const size_t answersAt = pos;
  if (!ReadDnsAnswers(data, pos, length, header, answers, error)) {
    text = error ? error : "unknown";
    return DnsParseError;
  }
  KeepQuestionAnswers(data, length, answersAt, header, question, answers);
  CollectAnswerAddresses(answers, addresses);
  if (pos < length && header.nscount == 0 && header.arcount == 0) text = kWarnLonger;
  return DnsParseOk;
}

EDnsParseResult ParseDNSRequestPacket(const uint8_t* data, size_t length, SDnsMessageInfo& info,
                                      std::string& text) {
  SDnsHeader header;
  SDnsQuestion question;
  size_t pos = 0;
  EDnsParseResult r = ParseHeaderAndQuestion(data, length, DnsRequest, header, question, pos, text);
  if (r != DnsParseOk) return r;
  if (pos < length) text = kWarnLonger;
  FillDnsMessageInfo(header, question, info);
  return DnsParseOk;
}

bool RewriteDnsAnswers(const std::vector<SDnsAnswerAddress>& addresses, uint8_t* message, size_t length) {
  for (const SDnsAnswerAddress& entry : addresses) {
    if (entry.rrHeaderOffset == 0 || entry.rrHeaderOffset >= length || entry.recordOffset >= length) return false;
    size_t pos = entry.rrHeaderOffset;
    SDnsRrHeader rr;
    if (!ReadDnsRrHeader(rr, message, pos, length)) return false;
    // The record data must lie within the message too, not only its header.
    if (rr.rdlength > length - pos) return false;
    const void* bytes = nullptr;
    if (rr.type == kDnsTypeA && rr.rdlength == 4 && entry.address.ss_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(&entry.address)->sin_addr;
    } else if (rr.type == kDnsTypeAaaa && rr.rdlength == 16 && entry.address.ss_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(&entry.address)->sin6_addr;
    } else {
      return false;
    }
    uint8_t* out = message + entry.rrHeaderOffset;
    PutU16(out, rr.type);
    PutU16(out, rr.klass);
    PutU32(out, entry.ttl);
    PutU16(out, rr.rdlength);
    std::memcpy(out, bytes, rr.rdlength);
  }
  return true;
}

namespace {

// The program's own answer to the query in packet, up to its question: a
// resolver's header (it recurses, RA, but proved nothing, no AD, whatever
// bits the query carried) with rcode and ancount; whatever followed the
// question (an EDNS OPT record, a cookie) is left out, as it would sit
// before an answer record and make the message malformed. pos ends after
// the question. False, packet unchanged, without a readable single question.
bool WriteOwnAnswerHeader(uint8_t* packet, size_t length, uint8_t rcode, uint16_t ancount, size_t& pos) {
  SDnsHeader header;
  SDnsQuestion question;
  pos = 0;
  const char* error = nullptr;
  if (!ReadDnsHeader(header, packet, pos, length) || header.qdcount != 1 ||
      !ReadDnsQuestions(packet, pos, length, header, question, error)) {
    return false;
  }
  header.flags =
      static_cast<uint16_t>((header.flags & (kOpcodeMask | kRdFlag | kCdFlag)) | kQrFlag | kRaFlag | (rcode & 0x0F));
  header.ancount = ancount;
  header.nscount = 0;
  header.arcount = 0;
  uint8_t* out = packet;
  WriteDnsHeader(header, out);
  return true;
}

}  // namespace

bool IncludeAnswerIntoDnsPacket(uint8_t* packet, size_t& length, const sockaddr_storage& address) {
  const bool v4 = address.ss_family == AF_INET;
  const size_t recordSize = v4 ? 16 : 28;
  if (length + recordSize > kDnsPacketBufferSize) return false;
  size_t pos = 0;
  if (!WriteOwnAnswerHeader(packet, length, 0, 1, pos)) return false;
  uint8_t* out = packet + pos;
  PutU16(out, 0xC000 | kHeaderSize);
  PutU16(out, v4 ? kDnsTypeA : kDnsTypeAaaa);
  PutU16(out, kDnsClassIn);
  PutU32(out, kBlockTtl);
  PutU16(out, v4 ? 4 : 16);
  if (v4) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
  } else {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, 16);
  }
  length = pos + recordSize;
  return true;
}

bool RefuseDnsMessage(uint8_t* packet, size_t& length) {
  size_t pos = 0;
  if (!WriteOwnAnswerHeader(packet, length, kDnsRcodeRefused, 0, pos)) return false;
  length = pos;
  return true;
}

std::string DnsUnresolvedReason(const uint8_t* message, const SDnsMessageLayout& layout) {
  static const char* const kOpcodeNames[] = {"QUERY", "IQUERY", "STATUS", nullptr, "NOTIFY", "UPDATE", "DSO"};
  const uint8_t opcode = SplitDnsFlags(DnsMessageFlags(message)).opcode;
  if (opcode != kDnsOpcodeQuery) {
    const char* name = opcode < std::size(kOpcodeNames) ? kOpcodeNames[opcode] : nullptr;
    return name ? name : "opcode " + std::to_string(opcode);
  }
  for (const SDnsRecordSpan& record : layout.records) {
    if (record.section != 3) continue;
    if (record.type == kDnsTypeTsig) return "signed with TSIG";
    if (record.type == kDnsTypeSig) return "signed with SIG(0)";
  }
  return {};
}

namespace {

// How a record's data is laid out, for the types whose data holds names:
// fixed bytes, names, character strings, and a rest of any size.
enum class ERdataPart : uint8_t { None, Fixed2, Fixed4, Fixed6, Fixed18, Fixed20, Name, Text, Rest };
using RdataShape = std::array<ERdataPart, 5>;

// The shape of type's data; nullopt for types whose data holds no name.
std::optional<RdataShape> RdataShapeOf(uint16_t type) {
  using P = ERdataPart;
  switch (type) {
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12: case 39:  // NS MD MF CNAME MB MG MR PTR DNAME
      return RdataShape{P::Name};
    case 6:  // SOA
      return RdataShape{P::Name, P::Name, P::Fixed20};
    case 14: case 17:  // MINFO RP
      return RdataShape{P::Name, P::Name};
    case 15: case 18: case 21: case 36:  // MX AFSDB RT KX
      return RdataShape{P::Fixed2, P::Name};
    case 26:  // PX
      return RdataShape{P::Fixed2, P::Name, P::Name};
    case 33:  // SRV
      return RdataShape{P::Fixed6, P::Name};
    case 35:  // NAPTR
      return RdataShape{P::Fixed4, P::Text, P::Text, P::Text, P::Name};
    case 24: case 46:  // SIG RRSIG: the signer's name, then the signature
      return RdataShape{P::Fixed18, P::Name, P::Rest};
    case 30: case 47:  // NXT NSEC: the next name, then the type bitmap
      return RdataShape{P::Name, P::Rest};
    default:
      return std::nullopt;
  }
}

size_t FixedSize(ERdataPart part) {
  switch (part) {
    case ERdataPart::Fixed2: return 2;
    case ERdataPart::Fixed4: return 4;
    case ERdataPart::Fixed6: return 6;
    case ERdataPart::Fixed18: return 18;
    case ERdataPart::Fixed20: return 20;
    default: return 0;
  }
}

// Walks the names in the data [begin, end) of a record of type, each by the
// rules of every name read; onName(start, end) gets where each lies in place.
// False when the data is not what its type lays out, to its last byte.
template <class OnName>
bool WalkRdataNames(uint16_t type, const uint8_t* data, size_t begin, size_t end, const char*& error,
                    OnName&& onName) {
  const std::optional<RdataShape> shape = RdataShapeOf(type);
  if (!shape) return true;
  size_t pos = begin;
  for (ERdataPart part : *shape) {
    if (part == ERdataPart::None) break;
    if (part == ERdataPart::Rest) {
      pos = end;
    } else if (part == ERdataPart::Name) {
      const size_t start = pos;
      if (!SkipDnsName(data, pos, end, error)) return false;
      onName(start, pos);
    } else {
      const size_t size = part == ERdataPart::Text ? (pos < end ? 1u + data[pos] : 1u) : FixedSize(part);
      if (size > end - pos) {
        error = "record data is shorter than its type lays out";
        return false;
      }
      pos += size;
    }
  }
  if (pos != end) {
    error = "record data is longer than its type lays out";
    return false;
  }
  return true;
}

// Where OPT and TSIG records may stand, as strict clients read them: one
// OPT record, owned by the root, in the additional section; a TSIG record
// only as the last record of it.
bool CheckPlacedRecords(const uint8_t* data, const SDnsMessageLayout& layout, const char*& error) {
  bool opt = false;
  for (size_t i = 0; i < layout.records.size(); ++i) {
    const SDnsRecordSpan& record = layout.records[i];
    if (record.type == kDnsTypeOpt) {
      if (record.section != 3) {
        error = "OPT record outside the additional section";
        return false;
      }
      if (opt) {
        error = "more than one OPT record";
        return false;
      }
      if (data[record.begin] != 0) {
        error = "OPT record not owned by the root";
        return false;
      }
      opt = true;
    } else if (record.type == kDnsTypeTsig && (record.section != 3 || i + 1 != layout.records.size())) {
      error = "TSIG record is not the last record";
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadDnsMessageLayout(const uint8_t* data, size_t length, SDnsMessageLayout& layout, const char*& error) {
  layout = SDnsMessageLayout();
  SDnsHeader header;
  size_t pos = 0;
  if (!ReadDnsHeader(header, data, pos, length)) {
    error = "data is too short";
    return false;
  }
  for (unsigned i = 0; i < header.qdcount; ++i) {
    if (!SkipDnsName(data, pos, length, error)) return false;
    if (length - pos < 4) {
      error = "question runs past the message";
      return false;
    }
    pos += 4;
  }
  layout.questionEnd = static_cast<uint32_t>(pos);
  const unsigned counts[3] = {header.ancount, header.nscount, header.arcount};
  for (int section = 0; section < 3; ++section) {
    for (unsigned i = 0; i < counts[section]; ++i) {
      SDnsRecordSpan span;
      span.begin = static_cast<uint32_t>(pos);
      span.section = section + 1;
      SDnsRrHeader rr;
      if (!SkipDnsName(data, pos, length, error)) return false;
      if (!ReadDnsRrHeader(rr, data, pos, length) || rr.rdlength > length - pos) {
        error = "record runs past the message";
        return false;
      }
      // An update's deletions (class ANY or NONE) carry no data.
      const bool deletion = rr.rdlength == 0 && (rr.klass == kDnsClassAny || rr.klass == kDnsClassNone);
      if (!deletion && !WalkRdataNames(rr.type, data, pos, pos + rr.rdlength, error, [](size_t, size_t) {})) {
        return false;
      }
      pos += rr.rdlength;
      span.end = static_cast<uint32_t>(pos);
      span.type = rr.type;
      span.klass = rr.klass;
      span.ttl = rr.ttl;
      layout.records.push_back(span);
    }
  }
  layout.end = static_cast<uint32_t>(pos);
  return CheckPlacedRecords(data, layout, error);
}

SDnsClientAsk DnsClientAsk(const uint8_t* query, const SDnsMessageLayout& layout) {
  SDnsClientAsk ask;
  const uint16_t flags = DnsMessageFlags(query);
  ask.checkingDisabled = flags & kCdFlag;
  ask.authenticData = flags & kDnsFlagAd;
  for (const SDnsRecordSpan& record : layout.records) {
    if (record.type == kDnsTypeTsig) ask.tsig = true;
    if (record.type != kDnsTypeOpt) continue;
    ask.edns = true;
    ask.udpSize = std::max(record.klass, kMinUdpSize);
    ask.dnssecOk = record.ttl & kDoFlag;
  }
  return ask;
}

bool SameDnsQuestion(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  if (aLength != bLength) return false;
  auto fold = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; };
  size_t pos = 0;
  while (pos < aLength) {
    // At a label's length byte, or past the final 0 at the type and class.
    const uint8_t lead = a[pos];
    if (lead != b[pos] || (lead & 0xC0)) return false;
    ++pos;
    if (lead == 0) return aLength - pos == 4 && std::memcmp(a + pos, b + pos, 4) == 0;
    if (lead > aLength - pos) return false;
    for (size_t end = pos + lead; pos < end; ++pos) {
      if (fold(a[pos]) != fold(b[pos])) return false;
    }
  }
  return false;
}

namespace {

// Writes a laid-out message again with only the records keep holds. The
// header, question and kept records keep their bytes, but for names: a name
// keeps its pointer where what it leads to was written again, and is written
// out in full from where it led where that is gone (or out of a pointer's
// reach). False, out unfinished, when a record's data outgrows 65535 bytes.
class CMessageRewriter {
 public:
  CMessageRewriter(const std::vector<uint8_t>& message, const SDnsMessageLayout& layout)
      : m_in(message), m_layout(layout) {}

  bool Write(const std::vector<bool>& keep, std::vector<uint8_t>& out) {
    out.assign(m_in.begin(), m_in.begin() + m_layout.questionEnd);
    uint16_t counts[3] = {};
    for (size_t i = 0; i < m_layout.records.size(); ++i) {
      if (!keep[i]) continue;
      const SDnsRecordSpan& record = m_layout.records[i];
      size_t pos = record.begin;
      pos = WriteName(pos, out);
      out.insert(out.end(), m_in.begin() + pos, m_in.begin() + pos + kRrHeaderSize - 2);  // type, class, TTL
      const size_t lengthAt = out.size();
      out.resize(out.size() + 2);
      const size_t dataStart = out.size();
      size_t copied = pos + kRrHeaderSize;
      const char* error = nullptr;
      WalkRdataNames(record.type, m_in.data(), copied, record.end, error, [&](size_t start, size_t end) {
        out.insert(out.end(), m_in.begin() + copied, m_in.begin() + start);
        WriteName(start, out);
        copied = end;
      });
      out.insert(out.end(), m_in.begin() + copied, m_in.begin() + record.end);
      const size_t dataSize = out.size() - dataStart;
      if (dataSize > 0xFFFF) return false;
      uint8_t* length = out.data() + lengthAt;
      PutU16(length, static_cast<uint16_t>(dataSize));
      ++counts[record.section - 1];
    }
    uint8_t* header = out.data() + 6;
    for (uint16_t count : counts) PutU16(header, count);
    return true;
  }

 private:
  // Writes the name at pos of the message read; returns the position in it
  // after the name.
  size_t WriteName(size_t pos, std::vector<uint8_t>& out) {
    size_t after = 0;
    size_t at = pos;
    // From here on out holds the name the message read holds from pos; so
    // does it at each label written below.
    m_moved.emplace(pos, out.size());
    for (;;) {
      const uint8_t lead = m_in[at];
      if ((lead & 0xC0) == 0xC0) {
        if (after == 0) after = at + 2;
        const size_t target = (static_cast<size_t>(lead & 0x3F) << 8) | m_in[at + 1];
        const std::optional<size_t> moved = Moved(target);
        if (moved && *moved <= 0x3FFF) {
          PutPointer(out, *moved);
          return after;
        }
        at = target;
        continue;
      }
      m_moved.emplace(at, out.size());
      out.insert(out.end(), m_in.begin() + at, m_in.begin() + at + 1 + lead);
      if (lead == 0) return after == 0 ? at + 1 : after;
      at += 1 + lead;
    }
  }

  // Where the bytes at pos of the message read stand in the new one.
  std::optional<size_t> Moved(size_t pos) const {
    if (pos < m_layout.questionEnd) return pos;  // header and question kept as they were
    const auto it = m_moved.find(pos);
    if (it == m_moved.end()) return std::nullopt;
    return it->second;
  }

  static void PutPointer(std::vector<uint8_t>& out, size_t target) {
    out.push_back(static_cast<uint8_t>(0xC0 | (target >> 8)));
    out.push_back(static_cast<uint8_t>(target));
  }

  const std::vector<uint8_t>& m_in;
  const SDnsMessageLayout& m_layout;
  std::unordered_map<size_t, size_t> m_moved;  // a name's place read -> where it was written
};

bool IsDnssecType(uint16_t type) {
  return type == kDnsTypeRrsig || type == kDnsTypeNsec || type == kDnsTypeNsec3;
}

}  // namespace

bool ShapeDnsAnswer(std::vector<uint8_t>& message, SDnsMessageLayout& layout, const SDnsClientAsk& ask,
                    const char*& error) {
  const uint16_t qtype = layout.questionEnd >= kHeaderSize + 5
                             ? static_cast<uint16_t>(message[layout.questionEnd - 4] << 8 | message[layout.questionEnd - 3])
                             : 0;
  std::vector<bool> keep(layout.records.size(), true);
  bool dropped = false;
  for (size_t i = 0; i < layout.records.size(); ++i) {
    const uint16_t type = layout.records[i].type;
    keep[i] = !(type == kDnsTypeOpt && !ask.edns) && !(type == kDnsTypeTsig && !ask.tsig) &&
              !(IsDnssecType(type) && type != qtype && !ask.dnssecOk);
    dropped = dropped || !keep[i];
  }
  std::vector<uint8_t> out;
  SDnsMessageLayout outLayout;
  if (dropped) {
    if (!CMessageRewriter(message, layout).Write(keep, out)) {
      error = "record data is too long once its names are written out";
      return false;
    }
    if (!ReadDnsMessageLayout(out.data(), out.size(), outLayout, error)) return false;
  } else {
    out.assign(message.begin(), message.begin() + layout.end);
    outLayout = layout;
  }

  uint16_t flags = DnsMessageFlags(out.data());
  flags = static_cast<uint16_t>(ask.checkingDisabled ? flags | kCdFlag : flags & ~kCdFlag);
  if (!ask.authenticData && !ask.dnssecOk) flags = static_cast<uint16_t>(flags & ~kDnsFlagAd);
  uint8_t* header = out.data() + 2;
  PutU16(header, flags);
  if (!ask.dnssecOk) {
    for (SDnsRecordSpan& record : outLayout.records) {
      if (record.type != kDnsTypeOpt) continue;
      record.ttl &= ~kDoFlag;
      uint8_t* ttl = out.data() + record.begin + 1 + 4;  // after the root owner, type and class
      PutU32(ttl, record.ttl);
    }
  }
  message = std::move(out);
  layout = std::move(outLayout);
  return true;
}

bool FitDnsAnswer(std::vector<uint8_t>& message, const SDnsMessageLayout& layout, size_t limit, bool keepOpt) {
  if (layout.end <= limit) {
    message.resize(layout.end);
    return true;
  }
  if (layout.questionEnd > limit) return false;

  // The OPT record goes first in line: it tells the client what the server
  // can do; its room is kept from the start. One whose owner is not the bare
  // root is not kept.
  const SDnsRecordSpan* opt = nullptr;
  for (const SDnsRecordSpan& record : layout.records) {
    if (record.section == 3 && record.type == kDnsTypeOpt) {
      opt = &record;
      break;
    }
  }
  size_t reserve = 0;
  if (opt && keepOpt && message[opt->begin] == 0 && layout.questionEnd + (opt->end - opt->begin) <= limit) {
    reserve = opt->end - opt->begin;
  }
  const bool optKept = reserve != 0;

  // Records keep their order, so every name still finds what it points
  // back to.
  std::vector<uint8_t> out(message.begin(), message.begin() + layout.questionEnd);
  uint16_t counts[3] = {};
  bool cut = false;
  bool optWritten = false;
  for (const SDnsRecordSpan& record : layout.records) {
    if (&record == opt) {
      // Left out, it ends the message: later names may point into it.
      if (!optKept) break;
      reserve = 0;
      optWritten = true;
    }
    const size_t size = record.end - record.begin;
    if (out.size() + size + reserve > limit) {
      cut = record.section != 3;  // additional records are extras
      break;
    }
    out.insert(out.end(), message.begin() + record.begin, message.begin() + record.end);
    ++counts[record.section - 1];
  }
  if (optKept && !optWritten) {
    // Nothing kept lies after it, so nothing points into it.
    out.insert(out.end(), message.begin() + opt->begin, message.begin() + opt->end);
    ++counts[2];
  }
  uint16_t flags = DnsMessageFlags(message.data());
  if (cut) flags |= kDnsFlagTc;
  uint8_t* header = out.data() + 2;
  PutU16(header, flags);
  header += 2;  // QDCOUNT stays
  PutU16(header, counts[0]);
  PutU16(header, counts[1]);
  PutU16(header, counts[2]);
  message = std::move(out);
  return true;
}

void WriteDnsHeader(const SDnsHeader& header, uint8_t*& out) {
  PutU16(out, header.id);
  PutU16(out, header.flags);
  PutU16(out, header.qdcount);
  PutU16(out, header.ancount);
  PutU16(out, header.nscount);
  PutU16(out, header.arcount);
}

int ComposeDnsRequestPacket(const std::string& host, uint8_t (&buffer)[kDnsPacketBufferSize]) {
  std::memset(buffer, 0, sizeof buffer);
  uint8_t* out = buffer;
  const uint8_t* end = buffer + sizeof buffer;
  SDnsHeader header;
  header.flags = 0x0100;
  header.qdcount = 1;
  WriteDnsHeader(header, out);
  const std::string name = host + ".";
  if (static_cast<size_t>(end - out) < name.size() + 1) return -1;
  if (!DnsNameToWire(out, end, name)) return -1;
  if (end - out < 4) return -1;
  PutU16(out, kDnsTypeA);
  PutU16(out, kDnsClassIn);
  return static_cast<int>(out - buffer);
}

std::wstring DnsTypeName(uint16_t type) {
  static const std::map<uint16_t, std::wstring> names = {
      {1, L"A"}, {28, L"AAAA"}, {43, L"DS"}, {48, L"DNSKEY"}};
  auto it = names.find(type);
  return it != names.end() ? it->second : std::to_wstring(type);
}

std::wstring DnsNameToDisplayText(const std::string& name) {
  if (name.empty() || name == ".") return L"root (.)";
  std::string_view text(name);
  if (text.back() == '.') text.remove_suffix(1);
  return ToWide(text, false);
}
