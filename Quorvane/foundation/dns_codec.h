// The program's own minimal DNS message reader and writer (RFC 1035 wire
// form), kept apart from the DNSSEC library.
//
// Start here: ParseDnsReply / ParseDNSRequestPacket read a message summary and
// the A/AAAA answer addresses with their positions; RewriteDnsAnswers writes
// new TTLs and addresses back in place; IncludeAnswerIntoDnsPacket turns a
// query into its blocking answer; ComposeDnsRequestPacket builds a test query.
//
// Readers take the message, a position they advance and the message length;
// every read is bounded by that length. Nothing here throws or keeps state;
// failures are false or a result code plus a fixed English text (a static
// string). Fields are held in host order and read and written big-endian.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum EDnsParseResult : int {
  DnsHeaderError = 2,
  DnsParseError = 3,
  DnsParseOk = 4,
};

// The kind a caller expects, and the header check it implies.
enum EDnsMessageKind : int {
  DnsAnyKind = 2,   // QDCOUNT 1
  DnsRequest = 3,   // QR clear, QDCOUNT 1, ANCOUNT and NSCOUNT 0
  DnsResponse = 4,  // QDCOUNT 1 (QR is not tested)
};

// Record types and the class the program reads and writes.
constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeCname = 5;
constexpr uint16_t kDnsTypeSig = 24;  // SIG(0) when it signs a message
constexpr uint16_t kDnsTypeMx = 15;
constexpr uint16_t kDnsTypeAaaa = 28;
constexpr uint16_t kDnsTypeOpt = 41;  // EDNS
constexpr uint16_t kDnsTypeRrsig = 46;
constexpr uint16_t kDnsTypeNsec = 47;
constexpr uint16_t kDnsTypeNsec3 = 50;
constexpr uint16_t kDnsTypeTsig = 250;
constexpr uint16_t kDnsClassIn = 1;
constexpr uint16_t kDnsClassNone = 254;
constexpr uint16_t kDnsClassAny = 255;
constexpr uint8_t kDnsOpcodeQuery = 0;
constexpr uint8_t kDnsRcodeRefused = 5;

constexpr size_t kDnsHeaderSize = 12;
// Header flag bits (SDnsFlags names them all).
constexpr uint16_t kDnsFlagTc = 0x0200;
constexpr uint16_t kDnsFlagAd = 0x0020;
// The 16 flag bits of a message of at least kDnsHeaderSize bytes.
inline uint16_t DnsMessageFlags(const uint8_t* message) { return static_cast<uint16_t>(message[2] << 8 | message[3]); }
inline void SetDnsMessageFlags(uint8_t* message, uint16_t flags) {
  message[2] = static_cast<uint8_t>(flags >> 8);
  message[3] = static_cast<uint8_t>(flags);
}
// Size of the buffers that hold a diverted query (the driver client's
// intercept buffer), its blocking answer or a test query.
constexpr size_t kDnsPacketBufferSize = 5000;
// Output buffer size every name read uses: the text of any wire name of at
// most 255 bytes fits, also with every label byte escaped.
constexpr size_t kDnsNameBufferSize = 1024;
// A name read takes at most this many steps (labels plus pointer jumps).
constexpr int kDnsNameMaxSteps = 50;

struct SDnsHeader {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;
};

struct SDnsFlags {
  bool qr = false;      // bit 15
  uint8_t opcode = 0;   // bits 11..14
  bool aa = false;      // bit 10
  bool tc = false;      // bit 9
  bool rd = false;      // bit 8
  bool ra = false;      // bit 7
  bool z = false;       // bit 6
  bool ad = false;      // bit 5
  bool cd = false;      // bit 4
  uint8_t rcode = 0;    // bits 0..3
};
SDnsFlags SplitDnsFlags(uint16_t flags);

struct SDnsQuestion {
  char name[kDnsNameBufferSize] = {};  // text form, every label followed by "."; the root is ""
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  uint16_t offset = 0;  // position of the question in the message
};

// The 10 bytes after a record's owner name.
struct SDnsRrHeader {
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  uint16_t rdlength = 0;
};

struct SDnsAnswer {
  char name[kDnsNameBufferSize] = {};
  SDnsRrHeader rr;
  uint8_t data[256] = {};       // 4 bytes used for A, 16 for AAAA
  uint32_t recordOffset = 0;    // position of the owner name
  uint32_t rrHeaderOffset = 0;  // position of the type field
};

struct SDnsAnswerAddress {
  sockaddr_storage address{};  // AF_INET or AF_INET6 with the address, port 0
  uint32_t ttl = 0;
  uint32_t recordOffset = 0;
  uint32_t rrHeaderOffset = 0;
};

struct SDnsName {
  std::string name;
  std::string lower;  // same length; only ASCII A..Z lowered

  SDnsName() = default;
  explicit SDnsName(const std::string& text);
  // Rebuilds lower from name; callers that change name call it too.
  void MakeLower();
};

struct SDnsMessageInfo {
  uint16_t id = 0;
  bool ad = false;
  EDnsMessageKind kind = DnsAnyKind;  // DnsRequest or DnsResponse by the QR bit
  int rrCount = 0;                    // ancount + nscount + arcount
  SDnsName name;                      // with its trailing "."
  uint16_t family = 0;                // AF_INET for A, AF_INET6 for AAAA, else 0
  uint16_t qtype = 0;
};

// Readers. On false, outputs are partly filled and pos is meaningless; error
// (where there is one) points to a static text.
bool ReadDnsUInt16(uint16_t& out, const uint8_t* data, size_t& pos, size_t length);
bool ReadDnsHeader(SDnsHeader& header, const uint8_t* data, size_t& pos, size_t length);
bool CheckDnsHeader(size_t length, EDnsMessageKind expected, SDnsHeader& header, const char*& error,
                    const uint8_t* data, size_t& pos);
// Appends the text form of the name at pos to out (room outSize, NUL kept
// after the name); nameLength counts the characters written and steps the
// labels and pointers. pos ends after the name, or right after the first
// pointer. A name of more than 255 wire bytes fails ("name is too long"), so
// does a length byte of 0x40..0xBF ("unknown label type") and a compression
// pointer that does not lead back past the header to an earlier name, each
// before the one it follows, whose bytes end before the pointer ("name
// pointer does not point back to a name"). Every name of a message is read
// by these rules (ReadDnsMessageLayout also those in record data).
//
// The text form is the one master files use: in a label, "." and "\" are
// written "\." and "\\", and every byte outside "!".."~" (also NUL and
// blank) "\DDD" in decimal, so the text holds the whole wire name, a "."
// in it always separates labels, and it is printable ASCII.
bool ReadDnsName(const uint8_t* data, size_t& pos, size_t length, size_t& nameLength, char* out,
                 size_t outSize, int& steps, const char*& error);
bool ReadDnsQuestions(const uint8_t* data, size_t& pos, size_t length, const SDnsHeader& header,
                      SDnsQuestion& question, const char*& error);
bool ReadDnsRrHeader(SDnsRrHeader& rr, const uint8_t* data, size_t& pos, size_t length);
// Keeps the A and AAAA records among the ANCOUNT answers; skips the others.
bool ReadDnsAnswers(const uint8_t* data, size_t& pos, size_t length, const SDnsHeader& header,
                    std::vector<SDnsAnswer>& answers, const char*& error);
void FillDnsMessageInfo(const SDnsHeader& header, const SDnsQuestion& question, SDnsMessageInfo& info);
// Appends one address per answer, in order.
void CollectAnswerAddresses(const std::vector<SDnsAnswer>& answers, std::vector<SDnsAnswerAddress>& addresses);

// text is replaced only on failure (with the reason) or with the warning
// "data is longer than necessary" (which comes with DnsParseOk); addresses
// are appended to, never cleared. The addresses of a response are those of
// its A and AAAA answers that answer the question: of the type asked, owned
// by the question's name or a name on its CNAME chain.
EDnsParseResult ParseDnsReply(const uint8_t* data, size_t length, EDnsMessageKind expected, SDnsMessageInfo& info,
                              std::vector<SDnsAnswerAddress>& addresses, std::string& text);
// A query; any byte after the question gives the warning.
EDnsParseResult ParseDNSRequestPacket(const uint8_t* data, size_t length, SDnsMessageInfo& info,
                                      std::string& text);

// Writes each entry's TTL and address into the record it came from (the
// addresses of ParseDnsReply on this same message). False at the first entry
// whose record is not an A/AAAA of its family or does not lie within length;
// the entries before it stay rewritten.
bool RewriteDnsAnswers(const std::vector<SDnsAnswerAddress>& addresses, uint8_t* message, size_t length);

// Turns the query in packet (a kDnsPacketBufferSize buffer) into its answer:
// QR and RA set, opcode, RD and CD kept, every other flag clear (no AD: the
// program proved nothing), one A (AF_INET) or AAAA (otherwise) record with
// TTL 5 right after the question, every record after the question dropped.
// False when the query has no readable single question or length plus the
// record exceeds the buffer; packet is then unchanged.
bool IncludeAnswerIntoDnsPacket(uint8_t* packet, size_t& length, const sockaddr_storage& address);
// Turns the message in packet into its REFUSED answer: the header as
// IncludeAnswerIntoDnsPacket writes it with RCODE 5 and no record, then the
// question. False, packet unchanged, when it has no readable single question.
bool RefuseDnsMessage(uint8_t* packet, size_t& length);

// Where each part of a message lies, for a message every section of which
// (question, answer, authority, additional) reads to its end, every
// compression pointer leading back to an earlier place past the header
// (RFC 1035's prior occurrence).
struct SDnsRecordSpan {
  uint32_t begin = 0;  // the owner name
  uint32_t end = 0;    // past the record data
  uint16_t type = 0;
  uint16_t klass = 0;  // an OPT record's UDP payload size
  uint32_t ttl = 0;    // an OPT record's extended RCODE, version and flags (DO)
  int section = 0;     // 1 answer, 2 authority, 3 additional
};
struct SDnsMessageLayout {
  uint32_t questionEnd = 0;  // past the question section
  uint32_t end = 0;          // past the last record; bytes after it are no part of the message
  std::vector<SDnsRecordSpan> records;  // in message order
};
// False, with a static text in error, when any count, name, record header or
// record data runs past length, a name breaks the rules of ReadDnsName (also
// a name in the data of a type that holds names: NS, CNAME, SOA, PTR, MX,
// SRV, RRSIG, NSEC and the like, whose data must be what its type lays out),
// there is more than one OPT record or one outside the additional section
// or not owned by the root, or a TSIG record is not the last record.
bool ReadDnsMessageLayout(const uint8_t* data, size_t length, SDnsMessageLayout& layout, const char*& error);

// Why a laid-out message that passed for a query is not one to resolve:
// empty for a standard query (opcode QUERY) nobody signed; else its opcode's
// name ("NOTIFY", "UPDATE", "STATUS", "IQUERY", "DSO", "opcode 3"), or
// "signed with TSIG" or "signed with SIG(0)" for a signature in its
// additional section, which any change of the message would break.
std::string DnsUnresolvedReason(const uint8_t* message, const SDnsMessageLayout& layout);

// What a client's query, as received, asks of its answer.
struct SDnsClientAsk {
  uint16_t udpSize = 512;         // over UDP: 512 without EDNS, else its EDNS payload size, at least 512
  bool edns = false;              // it sent an OPT record
  bool dnssecOk = false;          // with DO set
  bool checkingDisabled = false;  // CD
  bool authenticData = false;     // AD
  bool tsig = false;              // it signed the query with TSIG
};
SDnsClientAsk DnsClientAsk(const uint8_t* query, const SDnsMessageLayout& layout);

// Makes a laid-out answer what the client's query asked for, as a resolver
// answers it whatever it asked upstream itself: the client's CD bit; AD
// only when it set AD or DO; no OPT record when it sent none, and DO in the
// OPT record only when it set DO; RRSIG, NSEC and NSEC3 records only when it
// set DO or asked for their type; a TSIG record only when it signed its
// query. A name that pointed into a record left out is written out in full.
// The message ends at its layout's end, and layout is that of the result.
// False, with a static text and both unchanged, when a record's data would
// outgrow 65535 bytes.
bool ShapeDnsAnswer(std::vector<uint8_t>& message, SDnsMessageLayout& layout, const SDnsClientAsk& ask,
                    const char*& error);

// Whether two question sections (from after the header to the layout's
// questionEnd) ask the same, label by label with ASCII letters of either
// case alike. A name with a compression pointer matches nothing.
bool SameDnsQuestion(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);

// Makes a laid-out answer fit limit bytes, as a resolver does over UDP: the
// header and question, then whole answer, authority and additional records in
// order while they fit; the OPT record (when keepOpt, and its owner is the
// bare root) has its room before any of them, and a left-out OPT record
// leaves out what follows it. TC is set when an answer or authority record
// is left out. An answer that fits is only cut to its layout's end. False,
// message unchanged, when not even its question fits.
bool FitDnsAnswer(std::vector<uint8_t>& message, const SDnsMessageLayout& layout, size_t limit, bool keepOpt);

// 12 bytes at out; out advances by 12.
void WriteDnsHeader(const SDnsHeader& header, uint8_t*& out);
// The text form back to wire (escapes as ReadDnsName writes them; "\X"
// also for any other X). One final "." is dropped ("" and "." are the
// root). False, with nothing written, for an empty label, a label over 63
// bytes, a wire name over 255 bytes, a "\" that starts no escape (or a
// "\DDD" over 255), or when it does not fit before end.
bool DnsNameToWire(uint8_t*& out, const uint8_t* end, const std::string& name);
// One unit of a name's text form at pos (pos < text.size()), pos moved past
// it: a label byte, or kDnsNameSeparator for a "." between labels. False
// for a "\" that starts no escape; pos is then meaningless.
constexpr int kDnsNameSeparator = 256;
bool ReadDnsNameUnit(std::string_view text, size_t& pos, int& unit);
// Whether a name's text form holds a "." between two labels (an escaped "."
// is a byte of its label).
bool DnsNameHasSeparator(std::string_view text);
// An RD query for host + ".", type A, class IN, id 0. Returns the length, or
// -1 (so a host typed with its final "." fails: it would hold an empty label).
int ComposeDnsRequestPacket(const std::string& host, uint8_t (&buffer)[kDnsPacketBufferSize]);

// "A", "AAAA", "DS", "DNSKEY", else the decimal number.
std::wstring DnsTypeName(uint16_t type);
// "root (.)" for "" or "."; else the name without one final ".", from the
// locale's codeset.
std::wstring DnsNameToDisplayText(const std::string& name);
