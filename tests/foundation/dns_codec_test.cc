// The codec is checked against ldns as an independent encoder (messages built
// and compressed by ldns are read here) and decoder (what the codec writes is
// read back by ldns).
#include "Quorvane/foundation/dns_codec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quorvane/platform/ldns_glue.h"
#include "tests/support/dns_messages.h"

namespace {

using Bytes = std::vector<uint8_t>;

using platform::PktPtr;

ldns_rr* Rr(const char* text) {
  ldns_rr* rr = nullptr;
  EXPECT_EQ(ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
  return rr;
}

Bytes ToWire(const ldns_pkt* pkt) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
  Bytes out(wire, wire + size);
  free(wire);
  return out;
}

PktPtr FromWire(const Bytes& wire) {
  ldns_pkt* pkt = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&pkt, wire.data(), wire.size()), LDNS_STATUS_OK);
  return PktPtr(pkt);
}

PktPtr Query(const char* name, ldns_rr_type type) {
  ldns_pkt* pkt = nullptr;
  EXPECT_EQ(ldns_pkt_query_new_frm_str(&pkt, name, type, LDNS_RR_CLASS_IN, LDNS_RD), LDNS_STATUS_OK);
  ldns_pkt_set_id(pkt, 0x1234);
  return PktPtr(pkt);
}

// A query as dig sends it: EDNS with a 4096-byte buffer and a client cookie.
PktPtr DigStyleQuery(const char* name, ldns_rr_type type) {
  PktPtr pkt = Query(name, type);
  ldns_pkt_set_edns_udp_size(pkt.get(), 4096);
  const uint8_t cookie[] = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  ldns_pkt_set_edns_data(pkt.get(), ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, sizeof cookie, cookie));
  return pkt;
}

// A response with a CNAME chain, two A and one AAAA record; ldns compresses
// the owner names and the CNAME targets into pointers.
Bytes ChainResponse() {
  PktPtr pkt = Query("www.example.com.", LDNS_RR_TYPE_A);
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, Rr("www.example.com. 300 IN CNAME cdn.example.com."));
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, Rr("cdn.example.com. 60 IN CNAME edge.cdn.example.com."));
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, Rr("edge.cdn.example.com. 30 IN A 192.0.2.1"));
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, Rr("edge.cdn.example.com. 31 IN A 192.0.2.2"));
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, Rr("edge.cdn.example.com. 32 IN AAAA 2001:db8::5"));
  return ToWire(pkt.get());
}

// The chain response and every A and AAAA record of its answer section as
// the answer reader lists them (the AAAA answers no A question, but its
// entry still says where it lies), with new TTLs.
Bytes ParsedChain(std::vector<SDnsAnswerAddress>& addresses, uint32_t ttl) {
  Bytes wire = ChainResponse();
  SDnsHeader header;
  SDnsQuestion question;
  std::vector<SDnsAnswer> answers;
  size_t pos = 0;
  const char* error = nullptr;
  EXPECT_TRUE(ReadDnsHeader(header, wire.data(), pos, wire.size()));
  EXPECT_TRUE(ReadDnsQuestions(wire.data(), pos, wire.size(), header, question, error));
  EXPECT_TRUE(ReadDnsAnswers(wire.data(), pos, wire.size(), header, answers, error));
  CollectAnswerAddresses(answers, addresses);
  for (auto& a : addresses) a.ttl = ttl;
  return wire;
}

std::string Ip(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* src = a.ss_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr)
                                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
  inet_ntop(a.ss_family, src, text, sizeof text);
  return text;
}

std::string LdnsText(const ldns_rr* rr) {
  char* s = ldns_rr2str(rr);
  std::string out = s;
  free(s);
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

// A message of a header and whatever bytes follow.
Bytes Msg(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar, const Bytes& rest) {
  Bytes m = {0x12, 0x34, uint8_t(flags >> 8), uint8_t(flags), 0, uint8_t(qd), 0, uint8_t(an),
             0, uint8_t(ns), 0, uint8_t(ar)};
  m.insert(m.end(), rest.begin(), rest.end());
  return m;
}

struct NameCase {
  const char* name;
  Bytes wire;     // read from position 0
  bool ok;
  std::string want;  // the name read, or the error text
};

Bytes Labels(int count) {
  Bytes w;
  for (int i = 0; i < count; ++i) w.insert(w.end(), {1, 'a'});
  w.push_back(0);
  return w;
}

// Labels of the given sizes, of "x".
Bytes LabelsOf(std::initializer_list<uint8_t> sizes) {
  Bytes w;
  for (uint8_t n : sizes) {
    w.push_back(n);
    w.insert(w.end(), n, 'x');
  }
  w.push_back(0);
  return w;
}

std::string DottedOf(std::initializer_list<uint8_t> sizes) {
  std::string s;
  for (uint8_t n : sizes) s += std::string(n, 'x') + ".";
  return s;
}

class ReadName : public ::testing::TestWithParam<NameCase> {};

// The case's bytes stand after a 12-byte header, where a message's names
// begin; pointers count from the header's start.
TEST_P(ReadName, ReadsOrFailsWithItsText) {
  const NameCase& c = GetParam();
  Bytes message(kDnsHeaderSize, 0);
  message.insert(message.end(), c.wire.begin(), c.wire.end());
  char out[kDnsNameBufferSize] = {};
  size_t pos = kDnsHeaderSize, nameLength = 0;
  int steps = 0;
  const char* error = nullptr;
  bool ok = ReadDnsName(message.data(), pos, message.size(), nameLength, out, kDnsNameBufferSize, steps, error);
  ASSERT_EQ(ok, c.ok) << (error ? error : "");
  if (ok) {
    EXPECT_EQ(std::string(out), c.want);
    EXPECT_EQ(nameLength, c.want.size());
  } else {
    EXPECT_EQ(std::string(error), c.want);
  }
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Wire, ReadName,
    ::testing::Values(
        NameCase{"root", {0}, true, ""},
        NameCase{"empty_message", {}, false, "pointer is outside of the buffer while read name"},
        NameCase{"missing_terminator", {3, 'c', 'o', 'm'}, false, "pointer is outside of the buffer while read name"},
        NameCase{"pointer_cut", {3, 'c', 'o', 'm', 0xC0}, false,
                 "less than 2 bytes left but reference to the name expected"},
        // A pointer leads back to a name before this one, past the header.
        NameCase{"pointer_to_self", {0xC0, 12}, false, "name pointer does not point back to a name"},
        NameCase{"pointer_into_own_labels", {1, 'a', 0xC0, 12}, false, "name pointer does not point back to a name"},
        NameCase{"pointer_forward", {0xC0, 14, 1, 'b', 0}, false, "name pointer does not point back to a name"},
        NameCase{"pointer_past_end", {0xC0, 0x40}, false, "name pointer does not point back to a name"},
        NameCase{"pointer_into_header", {0xC0, 0x02}, false, "name pointer does not point back to a name"},
        NameCase{"label_over_end", {5, 'a', 'b', 0}, false, "name length is more than bytes left"},
        // 0x40..0xBF are label types no one defines, not lengths.
        NameCase{"length_byte_40", [] { Bytes w{0x40}; w.insert(w.end(), 0x40, 'q'); w.push_back(0); return w; }(),
                 false, "unknown label type"},
        NameCase{"length_byte_80_after_a_label", {1, 'a', 0x80, 0}, false, "unknown label type"},
        NameCase{"length_byte_bf", {0xBF, 0}, false, "unknown label type"},
        NameCase{"labels_49", Labels(49), true, Repeat("a.", 49)},
        NameCase{"labels_50", Labels(50), false, "get name called too many times (deadloop)"},
        // 4 length bytes, 250 bytes of labels and the final 0: 255 wire bytes.
        NameCase{"longest_name", LabelsOf({63, 63, 63, 61}), true, DottedOf({63, 63, 63, 61})},
        NameCase{"wire_256", LabelsOf({63, 63, 63, 62}), false, "name is too long"},
        NameCase{"wire_257", LabelsOf({63, 63, 63, 63}), false, "name is too long"},
        // Every byte of a label reaches the text, escaped where it could be
        // taken for a separator, cut the text or garble a log line.
        NameCase{"nul_in_label", {2, 'x', 0, 4, 'e', 'v', 'i', 'l', 0}, true, "x\\000.evil."},
        NameCase{"dot_in_label", {3, 'a', '.', 'b', 1, 'c', 0}, true, "a\\.b.c."},
        NameCase{"backslash_in_label", {2, 'a', '\\', 0}, true, "a\\\\."},
        NameCase{"controls_blank_and_high_bytes", {6, '\r', '\n', 0x1B, ' ', 0x7F, 0xFF, 0}, true,
                 "\\013\\010\\027\\032\\127\\255."},
        NameCase{"printable_kept", {5, '!', '~', 'A', '-', '_', 0}, true, "!~A-_."},
        // 63 NUL bytes four times: 255 wire bytes and the longest text.
        NameCase{"longest_escaped", [] { Bytes w; for (int i = 0; i < 3; ++i) { w.push_back(63); w.insert(w.end(), 63, 0); }
                                         w.push_back(61); w.insert(w.end(), 61, 0); w.push_back(0); return w; }(),
                 true, [] { std::string t; for (int n : {63, 63, 63, 61}) t += Repeat("\\000", n) + "."; return t; }()}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ReadNameLimits, PointersLeadBackAndLeaveThePositionAfterTheFirst) {
  // After the header: "b." at 12, "a" + pointer to 12 at 15, "c" + pointer
  // to the pointer at 17 (each pointer before the last one's target).
  Bytes w(kDnsHeaderSize, 0);
  w.insert(w.end(), {1, 'b', 0, 1, 'a', 0xC0, 12, 1, 'c', 0xC0, 17, 0xFF});
  struct {
    size_t start;
    const char* name;
    size_t end;
  } cases[] = {{15, "a.b.", 19}, {19, "c.b.", 23}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char out[kDnsNameBufferSize] = {};
    size_t pos = c.start, len = 0;
    int steps = 0;
    const char* error = nullptr;
    ASSERT_TRUE(ReadDnsName(w.data(), pos, w.size(), len, out, kDnsNameBufferSize, steps, error)) << error;
    EXPECT_STREQ(out, c.name);
    EXPECT_EQ(pos, c.end);
  }
}

struct ParseCase {
  const char* name;
  Bytes message;
  EDnsMessageKind kind;
  EDnsParseResult result;
  const char* text;
};

const Bytes kQuestion = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ParseErrors : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseErrors, GiveResultAndText) {
  const ParseCase& c = GetParam();
  SDnsMessageInfo info;
  std::vector<SDnsAnswerAddress> addresses;
  std::string text = "untouched";
  EXPECT_EQ(ParseDnsReply(c.message.data(), c.message.size(), c.kind, info, addresses, text), c.result);
  EXPECT_EQ(text, c.text);
}

// An A record for the question's name with the given rdata length.
Bytes ARecord(uint16_t type, uint8_t rdlength) {
  Bytes r = {0xC0, 12, uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 60, 0, rdlength};
  r.insert(r.end(), rdlength, 7);
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ParseErrors,
    ::testing::Values(
        ParseCase{"short_header", Bytes(11, 0), DnsAnyKind, DnsHeaderError,
                  "DNS header check finished with error: data is too short"},
        ParseCase{"response_as_request", Msg(0x8000, 1, 0, 0, 0, kQuestion), DnsRequest, DnsHeaderError,
                  "DNS header check finished with error: response flag set but request expected"},
        ParseCase{"two_questions", Msg(0, 2, 0, 0, 0, Cat(kQuestion, kQuestion)), DnsAnyKind, DnsHeaderError,
                  "DNS header check finished with error: QDCOUNT is not 1"},
        ParseCase{"request_with_answer", Msg(0, 1, 1, 0, 0, kQuestion), DnsRequest, DnsHeaderError,
                  "DNS header check finished with error: One of ANCOUNT, NSCOUNT is non zero and request expected"},
        ParseCase{"header_only", Msg(0, 1, 0, 0, 0, {}), DnsAnyKind, DnsParseError, "name is not retrieved"},
        ParseCase{"self_pointer_question", Msg(0, 1, 0, 0, 0, {0xC0, 12, 0, 1, 0, 1}), DnsAnyKind, DnsParseError,
                  "name is not retrieved"},
        ParseCase{"question_cut", Msg(0, 1, 0, 0, 0, {0, 0, 1, 0}), DnsAnyKind, DnsParseError, "Incorrect DNS Request"},
        ParseCase{"class_chaos", Msg(0, 1, 0, 0, 0, {0, 0, 1, 0, 3}), DnsAnyKind, DnsParseError, "QCLASS should be 1"},
        ParseCase{"answer_missing", Msg(0x8000, 1, 1, 0, 0, kQuestion), DnsResponse, DnsParseError,
                  "buffer too small on answer reading"},
        ParseCase{"answer_rdata_cut", Msg(0x8000, 1, 1, 0, 0, Cat(kQuestion, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 1})),
                  DnsResponse, DnsParseError, "data is too short"},
        ParseCase{"answer_owner_bad", Msg(0x8000, 1, 1, 0, 0, Cat(kQuestion, {0xC0, 40, 0, 1, 0, 1, 0, 0, 0, 9, 0, 0})),
                  DnsResponse, DnsParseError, "name is not retrieved"},
        ParseCase{"a_of_5_bytes", Msg(0x8000, 1, 1, 0, 0, Cat(kQuestion, ARecord(1, 5))), DnsResponse, DnsParseError,
                  "payload size mismatch (4)"},
        ParseCase{"aaaa_of_4_bytes", Msg(0x8000, 1, 1, 0, 0, Cat(kQuestion, ARecord(28, 4))), DnsResponse, DnsParseError,
                  "payload size mismatch (6)"},
        ParseCase{"query_trailing_byte", Msg(0, 1, 0, 0, 0, Cat(kQuestion, {0})), DnsAnyKind, DnsParseOk,
                  "data is longer than necessary"},
        ParseCase{"response_trailing_byte", Msg(0x8000, 1, 1, 0, 0, Cat(kQuestion, Cat(ARecord(1, 4), {0}))),
                  DnsResponse, DnsParseOk, "data is longer than necessary"},
        ParseCase{"response_authority_unread", Msg(0x8000, 1, 1, 1, 0, Cat(kQuestion, Cat(ARecord(1, 4), {0}))),
                  DnsResponse, DnsParseOk, "untouched"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ParseDnsReply, ReadsLdnsCompressedCnameChain) {
  Bytes wire = ChainResponse();
  SDnsMessageInfo info;
  std::vector<SDnsAnswerAddress> addresses(1);  // appended to, never cleared
  std::string text;
  ASSERT_EQ(ParseDnsReply(wire.data(), wire.size(), DnsResponse, info, addresses, text), DnsParseOk) << text;
  EXPECT_EQ(text, "");
  EXPECT_EQ(info.id, 0x1234);
  EXPECT_EQ(info.kind, DnsResponse);
  EXPECT_EQ(info.rrCount, 5);
  EXPECT_EQ(info.name.name, "www.example.com.");
  EXPECT_EQ(info.family, AF_INET);
  EXPECT_EQ(info.qtype, 1);
  // The AAAA at the chain's end is no address of an A question.
  ASSERT_EQ(addresses.size(), 3u);

  PktPtr pkt = FromWire(wire);
  ldns_rr_list* answer = ldns_pkt_answer(pkt.get());
  const char* want[] = {"192.0.2.1", "192.0.2.2"};
  const uint32_t ttls[] = {30, 31};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const SDnsAnswerAddress& a = addresses[i + 1];
    EXPECT_EQ(Ip(a.address), want[i]);
    EXPECT_EQ(a.ttl, ttls[i]);
    EXPECT_EQ(a.address.ss_family, AF_INET);
    // ldns reads the owner at recordOffset; the type field sits at rrHeaderOffset.
    ldns_rdf* owner = nullptr;
    size_t pos = a.recordOffset;
    ASSERT_EQ(ldns_wire2dname(&owner, wire.data(), wire.size(), &pos), LDNS_STATUS_OK);
    EXPECT_EQ(ldns_dname_compare(owner, ldns_rr_owner(ldns_rr_list_rr(answer, i + 2))), 0);
    EXPECT_EQ(pos, a.rrHeaderOffset);
    ldns_rdf_deep_free(owner);
    EXPECT_EQ((wire[a.rrHeaderOffset] << 8) | wire[a.rrHeaderOffset + 1], 1);
  }
  // The owners are pointers: ldns did compress.
  EXPECT_EQ(wire[addresses[2].recordOffset] & 0xC0, 0xC0);
}

// Only the records that answer the question are its addresses: an upstream
// may slip in addresses for other owners or of another type.
TEST(ParseDnsReply, AddressesAreOnlyThoseOfTheQuestionAndItsCnameChain) {
  const Bytes v4 = {192, 0, 2, 1};
  const Bytes evil = {6, 6, 6, 6};
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  struct {
    const char* name;
    uint16_t qtype;
    std::vector<dnstest::SRecord> records;
    std::vector<std::string> want;
  } cases[] = {
      {"owner_unrelated", kDnsTypeA, {{"a.example.", 1, 60, v4}, {"other.example.", 1, 60, evil}}, {"192.0.2.1"}},
      {"aaaa_for_an_a_question", kDnsTypeA, {{"a.example.", 28, 60, v6}}, {}},
      {"a_for_an_aaaa_question", kDnsTypeAaaa, {{"a.example.", 1, 60, v4}, {"a.example.", 28, 60, v6}},
       {"2001:db8::7"}},
      {"owner_in_other_letter_case", kDnsTypeA, {{"A.Example.", 1, 60, v4}}, {"192.0.2.1"}},
      {"chain_out_of_order",
       kDnsTypeA,
       {{"c.example.", 1, 60, v4},
        {"b.example.", 5, 60, dnstest::WireName("C.example.")},
        {"a.example.", 5, 60, dnstest::WireName("b.example.")}},
       {"192.0.2.1"}},
      {"cname_of_another_name",
       kDnsTypeA,
       {{"other.example.", 5, 60, dnstest::WireName("c.example.")}, {"c.example.", 1, 60, evil}},
       {}},
      {"cname_loop_ends",
       kDnsTypeA,
       {{"a.example.", 5, 60, dnstest::WireName("b.example.")},
        {"b.example.", 5, 60, dnstest::WireName("a.example.")},
        {"b.example.", 1, 60, v4}},
       {"192.0.2.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = dnstest::Answer(1, "a.example.", c.qtype, c.records);
    SDnsMessageInfo info;
    std::vector<SDnsAnswerAddress> addresses;
    std::string text;
    ASSERT_EQ(ParseDnsReply(wire.data(), wire.size(), DnsResponse, info, addresses, text), DnsParseOk) << text;
    std::vector<std::string> got;
    for (const SDnsAnswerAddress& a : addresses) got.push_back(Ip(a.address));
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseDnsReply, OptRecordWarnsOnlyForTheRequestReader) {
  Bytes wire = ToWire(DigStyleQuery("Example.COM.", LDNS_RR_TYPE_AAAA).get());
  SDnsMessageInfo info;
  std::vector<SDnsAnswerAddress> addresses;
  std::string text;
  ASSERT_EQ(ParseDnsReply(wire.data(), wire.size(), DnsRequest, info, addresses, text), DnsParseOk);
  EXPECT_EQ(text, "");
  EXPECT_EQ(info.kind, DnsRequest);
  EXPECT_EQ(info.rrCount, 1);
  EXPECT_EQ(info.family, AF_INET6);
  EXPECT_EQ(info.name.name, "Example.COM.");
  EXPECT_EQ(info.name.lower, "example.com.");

  SDnsMessageInfo info2;
  ASSERT_EQ(ParseDNSRequestPacket(wire.data(), wire.size(), info2, text), DnsParseOk);
  EXPECT_EQ(text, "data is longer than necessary");
  EXPECT_EQ(info2.id, 0x1234);
  EXPECT_EQ(info2.qtype, 28);
}

TEST(RewriteDnsAnswers, WritesTtlsAndAddressesLdnsReadsBack) {
  std::vector<SDnsAnswerAddress> addresses;
  Bytes wire = ParsedChain(addresses, 3600);
  ASSERT_EQ(addresses.size(), 3u);
  reinterpret_cast<sockaddr_in&>(addresses[0].address).sin_addr.s_addr = htonl(0x0A000001);
  EXPECT_TRUE(RewriteDnsAnswers({}, wire.data(), wire.size()));
  ASSERT_TRUE(RewriteDnsAnswers(addresses, wire.data(), wire.size()));

  PktPtr pkt = FromWire(wire);
  ldns_rr_list* answer = ldns_pkt_answer(pkt.get());
  EXPECT_EQ(LdnsText(ldns_rr_list_rr(answer, 0)), "www.example.com.\t300\tIN\tCNAME\tcdn.example.com.");
  EXPECT_EQ(LdnsText(ldns_rr_list_rr(answer, 2)), "edge.cdn.example.com.\t3600\tIN\tA\t10.0.0.1");
  EXPECT_EQ(LdnsText(ldns_rr_list_rr(answer, 4)), "edge.cdn.example.com.\t3600\tIN\tAAAA\t2001:db8::5");
}

TEST(RewriteDnsAnswers, RefusesEntriesThatNoLongerMatch) {
  std::vector<SDnsAnswerAddress> addresses;
  Bytes wire = ParsedChain(addresses, 7);
  ASSERT_EQ(addresses.size(), 3u);

  {
    SCOPED_TRACE("a record turned into PTR: earlier entries stay rewritten");
    Bytes m = wire;
    m[addresses[1].rrHeaderOffset + 1] = 12;
    EXPECT_FALSE(RewriteDnsAnswers(addresses, m.data(), m.size()));
    auto ttlAt = [&](const SDnsAnswerAddress& a) {
      size_t pos = a.rrHeaderOffset;
      SDnsRrHeader rr;
      EXPECT_TRUE(ReadDnsRrHeader(rr, m.data(), pos, m.size()));
      return rr.ttl;
    };
    EXPECT_EQ(ttlAt(addresses[0]), 7u);
    EXPECT_EQ(ttlAt(addresses[2]), 32u);
  }
  struct Case { const char* name; size_t length; std::vector<SDnsAnswerAddress> entries; };
  auto swapped = addresses;
  swapped[0].address.ss_family = AF_INET6;
  auto zero = addresses;
  zero[0].rrHeaderOffset = 0;
  auto past = addresses;
  past[0].recordOffset = static_cast<uint32_t>(wire.size());
  for (const Case& c : {Case{"family_mismatch", wire.size(), swapped}, Case{"header_offset_zero", wire.size(), zero},
                        Case{"record_offset_past_end", wire.size(), past},
                        // The last AAAA's header fits but its 16 address bytes do not.
                        Case{"rdata_cut", wire.size() - 1, {addresses[2]}},
                        Case{"header_cut", addresses[2].rrHeaderOffset + 9u, {addresses[2]}}}) {
    SCOPED_TRACE(c.name);
    Bytes m = wire;
    EXPECT_FALSE(RewriteDnsAnswers(c.entries, m.data(), c.length));
  }
}

sockaddr_storage Zeroed(int family) {
  sockaddr_storage a{};
  a.ss_family = static_cast<sa_family_t>(family);
  return a;
}

TEST(IncludeAnswer, BlockAnswerOfDigStyleQueryIsWellFormed) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    Bytes query = ToWire(DigStyleQuery("blocked.example.", family == AF_INET ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA).get());
    Bytes packet(kDnsPacketBufferSize);
    std::memcpy(packet.data(), query.data(), query.size());
    size_t length = query.size();
    ASSERT_TRUE(IncludeAnswerIntoDnsPacket(packet.data(), length, Zeroed(family)));
    packet.resize(length);

    PktPtr pkt = FromWire(packet);
    EXPECT_TRUE(ldns_pkt_qr(pkt.get()));
    EXPECT_TRUE(ldns_pkt_rd(pkt.get()));
    EXPECT_EQ(ldns_pkt_id(pkt.get()), 0x1234);
    EXPECT_EQ(ldns_pkt_ancount(pkt.get()), 1);
    EXPECT_EQ(ldns_pkt_nscount(pkt.get()), 0);
    EXPECT_EQ(ldns_pkt_arcount(pkt.get()), 0);
    EXPECT_FALSE(ldns_pkt_edns(pkt.get()));
    EXPECT_EQ(LdnsText(ldns_rr_list_rr(ldns_pkt_answer(pkt.get()), 0)),
              family == AF_INET ? "blocked.example.\t5\tIN\tA\t0.0.0.0" : "blocked.example.\t5\tIN\tAAAA\t::");

    SDnsMessageInfo info;
    std::vector<SDnsAnswerAddress> addresses;
    std::string text;
    ASSERT_EQ(ParseDnsReply(packet.data(), packet.size(), DnsResponse, info, addresses, text), DnsParseOk);
    EXPECT_EQ(text, "");
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].ttl, 5u);
  }
}

TEST(IncludeAnswer, BufferLimitCountsTheOriginalLength) {
  for (size_t length : {4984u, 4985u}) {
    SCOPED_TRACE(length);
    Bytes packet(kDnsPacketBufferSize, 0xAB);
    Bytes q = Msg(0x0100, 1, 0, 0, 1, kQuestion);
    std::memcpy(packet.data(), q.data(), q.size());
    Bytes before = packet;
    size_t len = length;
    bool ok = IncludeAnswerIntoDnsPacket(packet.data(), len, Zeroed(AF_INET));
    EXPECT_EQ(ok, length == 4984u);
    if (ok) {
      EXPECT_EQ(len, q.size() + 16);
    } else {
      EXPECT_EQ(len, length);
      EXPECT_EQ(packet, before);
    }
  }
}

TEST(IncludeAnswer, RefusesAQueryWithoutAReadableQuestion) {
  for (const Bytes& q : {Bytes(5, 0), Msg(0, 0, 0, 0, 0, {}), Msg(0, 1, 0, 0, 0, {3, 'a'})}) {
    Bytes packet(kDnsPacketBufferSize);
    std::memcpy(packet.data(), q.data(), q.size());
    size_t len = q.size();
    EXPECT_FALSE(IncludeAnswerIntoDnsPacket(packet.data(), len, Zeroed(AF_INET)));
    EXPECT_EQ(len, q.size());
  }
}

// A block answer is the program's own: it recurses but proves nothing, so RA
// is set and AD clear whatever the query said; opcode, RD and CD stay.
TEST(IncludeAnswer, FlagsAreTheResolversOwn) {
  struct {
    uint16_t query;
    uint16_t answer;
  } cases[] = {
      {0x0100, 0x8180},  // RD
      {0x0120, 0x8180},  // RD and AD, as dig asks
      {0x0130, 0x8190},  // CD is kept
      {0x0000, 0x8080},
      {0x07F3, 0x8190},  // AA, TC, RA, Z and an rcode are not the answer's
      {0x2100, 0xA180},  // opcode 4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Bytes packet(kDnsPacketBufferSize);
    const Bytes q = Msg(c.query, 1, 0, 0, 0, kQuestion);
    std::memcpy(packet.data(), q.data(), q.size());
    size_t length = q.size();
    ASSERT_TRUE(IncludeAnswerIntoDnsPacket(packet.data(), length, Zeroed(AF_INET)));
    EXPECT_EQ(packet[2] << 8 | packet[3], c.answer);
  }
}

// What a diverted message is, for the engine: a standard query nobody
// signed is resolved; any other opcode, or a signature, is not. The same
// message refused keeps its id, opcode, RD and question, and nothing else.
TEST(UnresolvedMessages, NamedByOpcodeOrSignatureAndRefusedInPlace) {
  const Bytes tsig = Cat({3, 'k', 'e', 'y', 0, 0, 250, 0, 255, 0, 0, 0, 0, 0, 3}, {0, 0, 0});
  const Bytes sig0 = Cat({0, 0, 24, 0, 255, 0, 0, 0, 0, 0, 19}, Cat(Bytes(18, 0), {0}));
  const Bytes opt = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
  struct {
    const char* name;
    uint16_t flags;
    uint16_t arcount;
    Bytes additional;
    const char* reason;
  } cases[] = {
      {"query", 0x0100, 0, {}, ""},
      {"query_with_edns", 0x0100, 1, opt, ""},
      {"iquery", 0x0800, 0, {}, "IQUERY"},
      {"status", 0x1000, 0, {}, "STATUS"},
      {"unassigned_3", 0x1800, 0, {}, "opcode 3"},
      {"notify", 0x2400, 0, {}, "NOTIFY"},
      {"empty_update", 0x2800, 0, {}, "UPDATE"},
      {"dso", 0x3000, 0, {}, "DSO"},
      {"unassigned_15", 0x7900, 0, {}, "opcode 15"},
      {"tsig", 0x0100, 1, tsig, "signed with TSIG"},
      {"edns_and_tsig", 0x0100, 2, Cat(opt, tsig), "signed with TSIG"},
      {"sig0", 0x0100, 1, sig0, "signed with SIG(0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes message = Msg(c.flags, 1, 0, 0, c.arcount, Cat(kQuestion, c.additional));
    SDnsMessageLayout layout;
    const char* error = nullptr;
    ASSERT_TRUE(ReadDnsMessageLayout(message.data(), message.size(), layout, error)) << error;
    EXPECT_EQ(DnsUnresolvedReason(message.data(), layout), c.reason);

    Bytes packet = message;
    size_t length = packet.size();
    ASSERT_TRUE(RefuseDnsMessage(packet.data(), length));
    packet.resize(length);
    // QR, the query's opcode and RD, RA; REFUSED; the question alone.
    const uint16_t flags = static_cast<uint16_t>(0x8080 | (c.flags & 0x7900) | kDnsRcodeRefused);
    EXPECT_EQ(packet, Msg(flags, 1, 0, 0, 0, kQuestion));
  }
  Bytes packet = Msg(0x2400, 1, 0, 0, 0, {3, 'a'});
  size_t length = packet.size();
  EXPECT_FALSE(RefuseDnsMessage(packet.data(), length));
  EXPECT_EQ(length, packet.size());
}

struct LayoutCase {
  const char* name;
  Bytes message;
  bool ok;
  uint32_t end;  // when ok
};

// A response for www.example.com. with two A records, an NS record and an
// OPT record, every section compressed the way ldns writes it.
Bytes FullResponse() {
  PktPtr pkt = Query("www.example.com.", LDNS_RR_TYPE_A);
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, Rr("www.example.com. 30 IN A 192.0.2.1"));
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, Rr("www.example.com. 30 IN A 192.0.2.2"));
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY, Rr("example.com. 30 IN NS ns.example.com."));
  ldns_pkt_set_edns_udp_size(pkt.get(), 1232);
  return ToWire(pkt.get());
}

Bytes WithTail(Bytes message, const Bytes& tail) {
  message.insert(message.end(), tail.begin(), tail.end());
  return message;
}

TEST(MessageLayout, EverySectionMustReadToItsEnd) {
  const Bytes full = FullResponse();
  const uint32_t size = static_cast<uint32_t>(full.size());
  Bytes optPastEnd = full;
  optPastEnd[size - 2] = 0;
  optPastEnd[size - 1] = 40;  // the OPT record's data length, with nothing after it
  Bytes oneRecordMore = full;
  ++oneRecordMore[11];
  Bytes answerCut(full.begin(), full.begin() + 40);
  LayoutCase cases[] = {
      {"whole", full, true, size},
      {"junk_after", WithTail(full, Bytes(20, 0xEE)), true, size},
      {"opt_data_past_end", optPastEnd, false, 0},
      {"count_past_records", oneRecordMore, false, 0},
      {"answer_cut", answerCut, false, 0},
      {"question_cut", Msg(0x8000, 1, 0, 0, 0, Bytes(kQuestion.begin(), kQuestion.end() - 2)), false, 0},
      {"pointer_past_end", Msg(0x8000, 1, 0, 0, 0, {0xC0, 0xFF, 0, 1, 0, 1}), false, 0},
      {"pointer_loop", Msg(0x8000, 1, 0, 0, 0, {0xC0, 12, 0, 1, 0, 1}), false, 0},
      // A forward pointer would read bytes that a cut may take away.
      {"pointer_forward", Msg(0x8000, 1, 0, 0, 0, {0xC0, 18, 0, 1, 0, 1, 0}), false, 0},
      // The header's bytes change when an answer is cut.
      {"pointer_into_header", Msg(0x8000, 1, 0, 0, 0, {0xC0, 10, 0, 1, 0, 1}), false, 0},
      {"label_type_01", Msg(0x8000, 1, 0, 0, 0, {0x41, 0, 0, 1, 0, 1}), false, 0},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    SDnsMessageLayout layout;
    const char* error = nullptr;
    EXPECT_EQ(ReadDnsMessageLayout(c.message.data(), c.message.size(), layout, error), c.ok) << (error ? error : "");
    if (c.ok) {
      EXPECT_EQ(layout.end, c.end);
      EXPECT_EQ(layout.questionEnd, 12u + 17u + 4u);
      ASSERT_EQ(layout.records.size(), 4u);
      EXPECT_EQ(layout.records[3].type, kDnsTypeOpt);
      EXPECT_EQ(layout.records[3].section, 3);
      EXPECT_EQ(layout.records[3].klass, 1232);
    }
  }
}

// After the header: the question "www.example." A IN (www at 12, example at
// 16), then the records, with the counts given.
Bytes Laid(uint16_t an, uint16_t ns, uint16_t ar, std::initializer_list<Bytes> records) {
  Bytes m = Msg(0x8180, 1, an, ns, ar, {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1});
  for (const Bytes& record : records) m.insert(m.end(), record.begin(), record.end());
  return m;
}

// A record: owner bytes, type, class, TTL and data.
Bytes Rec(const Bytes& owner, uint16_t type, const Bytes& data, uint16_t klass = 1, uint32_t ttl = 60) {
  Bytes r = owner;
  r.insert(r.end(), {uint8_t(type >> 8), uint8_t(type), uint8_t(klass >> 8), uint8_t(klass), uint8_t(ttl >> 24),
                     uint8_t(ttl >> 16), uint8_t(ttl >> 8), uint8_t(ttl), uint8_t(data.size() >> 8),
                     uint8_t(data.size())});
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

const Bytes kQname = {0xC0, 12};           // www.example.
const Bytes kRoot = {0};
const Bytes kExample = {0xC0, 16};         // example.
Bytes Fixed(size_t n, const Bytes& tail = {}) {
  Bytes b(n, 1);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// A TSIG record of key. with an HMAC-SHA256 algorithm name, a 4-byte MAC
// and the given original id.
Bytes TsigRecord(uint16_t originalId) {
  Bytes data = {11, 'h', 'm', 'a', 'c', '-', 's', 'h', 'a', '2', '5', '6', 0, 0, 0, 0x65, 0x53, 0xF1, 0, 1, 0x2C,
                0, 4, 1, 2, 3, 4, uint8_t(originalId >> 8), uint8_t(originalId), 0, 0, 0, 0};
  return Rec({3, 'k', 'e', 'y', 0}, kDnsTypeTsig, data, kDnsClassAny, 0);
}

// Names in record data keep the rules of every name, the data holds exactly
// what its type lays out, and OPT and TSIG records stand where clients
// expect them (a second OPT record is FORMERR to them).
TEST(MessageLayout, NamesInRecordDataAndPlacedRecordsKeepTheRules) {
  const Bytes opt = Rec(kRoot, kDnsTypeOpt, {}, 1232);
  const Bytes tsig = TsigRecord(1);
  struct {
    const char* name;
    Bytes message;
    const char* error;  // null: it lays out
  } cases[] = {
      {"cname_target_back", Laid(1, 0, 0, {Rec(kQname, kDnsTypeCname, {3, 'c', 'd', 'n', 0xC0, 16})}), nullptr},
      {"cname_target_forward", Laid(1, 0, 1, {Rec(kQname, kDnsTypeCname, {0xC0, 43}), Rec({1, 'x', 0}, 1, Fixed(4))}),
       "name pointer does not point back to a name"},
      {"cname_target_into_itself", Laid(1, 0, 0, {Rec(kQname, kDnsTypeCname, {1, 'x', 0xC0, 41})}),
       "name pointer does not point back to a name"},
      {"ns_target_label_type_40", Laid(0, 1, 0, {Rec(kExample, 2, {0x40, 0})}), "unknown label type"},
      {"ptr_target_cut", Laid(1, 0, 0, {Rec(kQname, 12, {3, 'a', 'b'})}), "name length is more than bytes left"},
      {"mx_exchange_back", Laid(1, 0, 0, {Rec(kQname, kDnsTypeMx, {0, 10, 0xC0, 16})}), nullptr},
      {"mx_exchange_forward", Laid(1, 0, 0, {Rec(kQname, kDnsTypeMx, {0, 10, 0xC0, 60})}),
       "name pointer does not point back to a name"},
      {"srv_target_back", Laid(1, 0, 0, {Rec(kQname, 33, Fixed(6, kExample))}), nullptr},
      {"soa_back", Laid(0, 1, 0, {Rec(kExample, 6, {2, 'n', 's', 0xC0, 16, 0xC0, 16, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,
                                                    3, 0, 0, 0, 4, 0, 0, 0, 5})}),
       nullptr},
      {"soa_short", Laid(0, 1, 0, {Rec(kExample, 6, {0xC0, 16, 0xC0, 16, 0, 0, 0, 1})}),
       "record data is shorter than its type lays out"},
      {"cname_trailing_byte", Laid(1, 0, 0, {Rec(kQname, kDnsTypeCname, {0xC0, 16, 0})}),
       "record data is longer than its type lays out"},
      {"rrsig_signer_back", Laid(1, 0, 0, {Rec(kQname, kDnsTypeRrsig, Fixed(18, {0xC0, 16, 9, 9, 9}))}), nullptr},
      {"nsec_next_forward", Laid(0, 1, 0, {Rec(kQname, kDnsTypeNsec, {0xC0, 0x7F, 0, 1, 0x40})}),
       "name pointer does not point back to a name"},
      {"naptr_replacement_back", Laid(1, 0, 0, {Rec(kQname, 35, {0, 1, 0, 2, 1, 'u', 3, 'E', '2', 'U', 0, 0xC0, 16})}),
       nullptr},
      // No name in an unknown type's data: its bytes are not read.
      {"unknown_type_opaque", Laid(1, 0, 0, {Rec(kQname, 0xFF00, {0xC0, 0xFF})}), nullptr},
      {"update_deletion_without_data", Laid(0, 0, 1, {Rec(kQname, kDnsTypeCname, {}, kDnsClassAny)}), nullptr},
      {"opt_and_tsig_last", Laid(0, 0, 2, {opt, tsig}), nullptr},
      {"two_opt_records", Laid(0, 0, 2, {opt, opt}), "more than one OPT record"},
      {"opt_in_the_answer_section", Laid(1, 0, 0, {opt}), "OPT record outside the additional section"},
      {"opt_not_owned_by_the_root", Laid(0, 0, 1, {Rec(kQname, kDnsTypeOpt, {}, 1232)}),
       "OPT record not owned by the root"},
      {"tsig_before_opt", Laid(0, 0, 2, {tsig, opt}), "TSIG record is not the last record"},
      {"tsig_in_the_answer_section", Laid(1, 0, 0, {tsig}), "TSIG record is not the last record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SDnsMessageLayout layout;
    const char* error = nullptr;
    const bool ok = ReadDnsMessageLayout(c.message.data(), c.message.size(), layout, error);
    EXPECT_EQ(ok, c.error == nullptr) << (error ? error : "");
    if (!ok && c.error) {
      EXPECT_STREQ(error, c.error);
    }
    if (ok) {
      EXPECT_EQ(layout.end, c.message.size());
    }
  }
}

TEST(MessageLayout, WhatTheClientAskedComesFromItsQuery) {
  const Bytes tsig = TsigRecord(1);
  struct {
    const char* name;
    std::optional<uint16_t> payload;
    bool dnssecOk, cd, ad, tsig;
    uint16_t udpSize;
  } cases[] = {
      {"no_edns", std::nullopt, false, false, false, false, 512},
      {"below_512", 300, false, false, false, false, 512},
      {"zero_with_do", 0, true, false, false, false, 512},
      {"1232", 1232, false, false, false, false, 1232},
      {"4096_do_cd", 4096, true, true, false, false, 4096},
      {"ad_as_dig_sets_it", 1232, false, false, true, false, 1232},
      {"signed", std::nullopt, false, false, false, true, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PktPtr pkt = Query("www.example.com.", LDNS_RR_TYPE_A);
    if (c.payload) ldns_pkt_set_edns_udp_size(pkt.get(), *c.payload);
    if (c.dnssecOk) ldns_pkt_set_edns_do(pkt.get(), true);
    ldns_pkt_set_cd(pkt.get(), c.cd);
    ldns_pkt_set_ad(pkt.get(), c.ad);
    Bytes wire = ToWire(pkt.get());
    if (c.tsig) {
      wire.insert(wire.end(), tsig.begin(), tsig.end());
      ++wire[11];
    }
    SDnsMessageLayout layout;
    const char* error = nullptr;
    ASSERT_TRUE(ReadDnsMessageLayout(wire.data(), wire.size(), layout, error)) << error;
    const SDnsClientAsk ask = DnsClientAsk(wire.data(), layout);
    EXPECT_EQ(ask.udpSize, c.udpSize);
    EXPECT_EQ(ask.edns, c.payload.has_value());
    EXPECT_EQ(ask.dnssecOk, c.dnssecOk);
    EXPECT_EQ(ask.checkingDisabled, c.cd);
    EXPECT_EQ(ask.authenticData, c.ad);
    EXPECT_EQ(ask.tsig, c.tsig);
  }
}

// Every record of an ldns packet in its text form, by section.
std::vector<std::string> RecordTexts(const ldns_pkt* pkt) {
  std::vector<std::string> texts;
  for (const ldns_rr_list* list : {ldns_pkt_answer(pkt), ldns_pkt_authority(pkt), ldns_pkt_additional(pkt)}) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) texts.push_back(LdnsText(ldns_rr_list_rr(list, i)));
    texts.push_back("--");
  }
  return texts;
}

// A signed answer as a validating upstream gives it to a query with DO and
// CD: AD and CD set, the A set and its RRSIG, a signed SOA and NSEC in the
// authority section, an OPT record with DO and a TSIG record.
Bytes SignedAnswer() {
  PktPtr pkt = Query("www.example.com.", LDNS_RR_TYPE_A);
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_set_ad(pkt.get(), true);
  ldns_pkt_set_cd(pkt.get(), true);
  const char* sig = "20300101000000 20200101000000 12345 example.com. AAECAwQFBgcICQ==";
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, Rr("www.example.com. 30 IN A 192.0.2.1"));
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER,
                   Rr((std::string("www.example.com. 30 IN RRSIG A 13 3 30 ") + sig).c_str()));
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY,
                   Rr("example.com. 30 IN SOA ns.example.com. host.example.com. 1 2 3 4 5"));
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY,
                   Rr((std::string("example.com. 30 IN RRSIG SOA 13 2 30 ") + sig).c_str()));
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY, Rr("www.example.com. 30 IN NSEC zzz.example.com. A RRSIG NSEC"));
  ldns_pkt_set_edns_udp_size(pkt.get(), 1232);
  ldns_pkt_set_edns_do(pkt.get(), true);
  Bytes wire = ToWire(pkt.get());
  const Bytes tsig = TsigRecord(0x1234);
  wire.insert(wire.end(), tsig.begin(), tsig.end());
  ++wire[11];
  return wire;
}

// The client gets its own flags and only the records it can take, whatever
// the engine asked upstream.
TEST(ShapeAnswer, TheClientGetsWhatItAskedFor) {
  const Bytes signedAnswer = SignedAnswer();
  const std::vector<std::string> all = RecordTexts(FromWire(signedAnswer).get());
  ASSERT_EQ(all.size(), 8u);  // 2 answers, 3 authority records, the TSIG (ldns keeps OPT apart), 3 separators
  SDnsClientAsk plain, edns, dnssec, checking, signedQuery;
  edns.edns = true;
  edns.udpSize = 1232;
  dnssec = edns;
  dnssec.dnssecOk = true;
  checking.checkingDisabled = true;
  checking.authenticData = true;
  signedQuery.tsig = true;
  struct {
    const char* name;
    SDnsClientAsk ask;
    bool opt, dnssecRecords, tsig, cd, ad;
  } cases[] = {
      {"no_edns", plain, false, false, false, false, false},
      {"edns_without_do", edns, true, false, false, false, false},
      {"do", dnssec, true, true, false, false, true},
      {"cd_and_ad", checking, false, false, false, true, true},
      {"signed_query", signedQuery, false, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes message = WithTail(signedAnswer, {0xEE});
    SDnsMessageLayout layout;
    const char* error = nullptr;
    ASSERT_TRUE(ReadDnsMessageLayout(message.data(), message.size(), layout, error)) << error;
    ASSERT_TRUE(ShapeDnsAnswer(message, layout, c.ask, error)) << error;
    EXPECT_EQ(layout.end, message.size());
    PktPtr pkt = FromWire(message);
    ASSERT_TRUE(pkt);
    EXPECT_EQ(ldns_pkt_edns(pkt.get()), c.opt);
    if (c.opt) {
      EXPECT_EQ(ldns_pkt_edns_do(pkt.get()), c.dnssecRecords);
      EXPECT_EQ(ldns_pkt_edns_udp_size(pkt.get()), 1232);
    }
    EXPECT_EQ(ldns_pkt_tsig(pkt.get()) != nullptr, c.tsig);
    EXPECT_EQ(ldns_pkt_cd(pkt.get()), c.cd);
    EXPECT_EQ(ldns_pkt_ad(pkt.get()), c.ad);
    // The records kept are the upstream's, unchanged.
    std::vector<std::string> want;
    for (const std::string& text : all) {
      const bool dnssecRecord = text.find("\tRRSIG\t") != std::string::npos || text.find("\tNSEC\t") != std::string::npos;
      const bool tsigRecord = text.find("\tTSIG\t") != std::string::npos;
      if ((dnssecRecord && !c.dnssecRecords) || (tsigRecord && !c.tsig)) continue;
      want.push_back(text);
    }
    EXPECT_EQ(RecordTexts(pkt.get()), want);
  }
}

TEST(ShapeAnswer, ARecordAskedForByTypeStaysWithoutDo) {
  Bytes message = Laid(1, 0, 0, {Rec(kQname, kDnsTypeRrsig, Fixed(18, {0xC0, 16, 9, 9}))});
  message[25] = 0;  // the question's type
  message[26] = static_cast<uint8_t>(kDnsTypeRrsig);
  SDnsMessageLayout layout;
  const char* error = nullptr;
  ASSERT_TRUE(ReadDnsMessageLayout(message.data(), message.size(), layout, error)) << error;
  const Bytes before = message;
  ASSERT_TRUE(ShapeDnsAnswer(message, layout, SDnsClientAsk{}, error));
  EXPECT_EQ(message, before);
}

// Left-out records take no name with them: a name that pointed into one is
// written out, and one that pointed at a kept name points at its new place.
TEST(ShapeAnswer, NamesThatPointedIntoALeftOutRecordAreWrittenOut) {
  // At 29, an RRSIG owned by sig.example. whose signer is key.example.; at
  // 65, an A record owned by a pointer to the RRSIG's owner; then a CNAME
  // owned by a pointer to that pointer, whose target points at the signer.
  const Bytes rrsig = Rec({3, 's', 'i', 'g', 0xC0, 16}, kDnsTypeRrsig, Fixed(18, {3, 'k', 'e', 'y', 0xC0, 16, 7, 7}));
  ASSERT_EQ(29 + rrsig.size(), 71u);
  const Bytes a = Rec({0xC0, 29}, kDnsTypeA, {192, 0, 2, 1});
  const Bytes cname = Rec({0xC0, 71}, kDnsTypeCname, {0xC0, 29 + 10 + 6 + 18});
  Bytes message = Laid(3, 0, 0, {rrsig, a, cname});
  SDnsMessageLayout layout;
  const char* error = nullptr;
  ASSERT_TRUE(ReadDnsMessageLayout(message.data(), message.size(), layout, error)) << error;
  ASSERT_TRUE(ShapeDnsAnswer(message, layout, SDnsClientAsk{}, error)) << error;

  Bytes want = Laid(2, 0, 0, {Rec({3, 's', 'i', 'g', 0xC0, 16}, kDnsTypeA, {192, 0, 2, 1}),
                              Rec({0xC0, 29}, kDnsTypeCname, {3, 'k', 'e', 'y', 0xC0, 16})});
  EXPECT_EQ(message, want);
  PktPtr pkt = FromWire(message);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(RecordTexts(pkt.get()), (std::vector<std::string>{"sig.example.\t60\tIN\tA\t192.0.2.1",
                                                              "sig.example.\t60\tIN\tCNAME\tkey.example.", "--", "--",
                                                              "--"}));
}

// 60 A records, an NS record, its glue and an OPT record: 1000 bytes and more.
Bytes LargeResponse() {
  PktPtr pkt = Query("big.example.com.", LDNS_RR_TYPE_A);
  ldns_pkt_set_qr(pkt.get(), true);
  for (int i = 0; i < 60; ++i) {
    const std::string text = "big.example.com. 30 IN A 192.0.2." + std::to_string(i + 1);
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, Rr(text.c_str()));
  }
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY, Rr("example.com. 30 IN NS ns.example.com."));
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ADDITIONAL, Rr("ns.example.com. 30 IN A 192.0.2.250"));
  ldns_pkt_set_edns_udp_size(pkt.get(), 4096);
  return ToWire(pkt.get());
}

TEST(FitAnswer, ACutAnswerEndsAtARecordAndSaysSo) {
  const Bytes large = LargeResponse();
  struct {
    const char* name;
    size_t limit;
    bool keepOpt;
    bool tc;
    size_t answers;  // of 60
  } cases[] = {
      {"fits", 4096, true, false, 60},
      // Header and question take 33 bytes, each answer 16, the OPT record 11.
      {"512_without_edns", 512, false, true, (512 - 33) / 16},
      {"512_with_edns", 512, true, true, (512 - 33 - 11) / 16},
      // Only the glue is left out: an extra, so no TC.
      {"only_glue_left_out", large.size() - 1, true, false, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes message = WithTail(large, Bytes(20, 0xEE));
    SDnsMessageLayout layout;
    const char* error = nullptr;
    ASSERT_TRUE(ReadDnsMessageLayout(message.data(), message.size(), layout, error));
    EXPECT_TRUE(FitDnsAnswer(message, layout, c.limit, c.keepOpt));
    EXPECT_LE(message.size(), c.limit);
    if (c.limit >= large.size()) {
      EXPECT_EQ(message, large);
      continue;
    }
    PktPtr pkt = FromWire(message);
    ASSERT_TRUE(pkt);
    EXPECT_EQ(ldns_pkt_tc(pkt.get()), c.tc);
    EXPECT_EQ(ldns_pkt_id(pkt.get()), 0x1234);
    EXPECT_EQ(ldns_pkt_ancount(pkt.get()), c.answers);
    EXPECT_EQ(ldns_pkt_edns(pkt.get()), c.keepOpt);
    if (c.keepOpt) {
      EXPECT_EQ(ldns_pkt_edns_udp_size(pkt.get()), 4096);
    }
    EXPECT_EQ(LdnsText(ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0)), "big.example.com.\tIN\tA");
  }
}

TEST(FitAnswer, SameQuestionIgnoresOnlyLetterCase) {
  const Bytes base = {3, 'w', 'W', 'w', 2, 'a', '-', 0, 0, 1, 0, 1};
  struct {
    const char* name;
    Bytes other;
    bool same;
  } cases[] = {
      {"equal", base, true},
      {"other_case", {3, 'W', 'w', 'W', 2, 'A', '-', 0, 0, 1, 0, 1}, true},
      {"other_letter", {3, 'w', 'w', 'x', 2, 'a', '-', 0, 0, 1, 0, 1}, false},
      {"case_of_a_non_letter", {3, 'w', 'w', 'w', 2, 'a', '\r', 0, 0, 1, 0, 1}, false},
      {"other_type", {3, 'w', 'w', 'w', 2, 'a', '-', 0, 0, 28, 0, 1}, false},
      {"other_labels", {2, 'w', 'w', 3, 'w', 'a', '-', 0, 0, 1, 0, 1}, false},
      {"pointer", {0xC0, 12, 0, 1, 0, 1}, false},
      {"shorter", Bytes(base.begin(), base.end() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameDnsQuestion(base.data(), base.size(), c.other.data(), c.other.size()), c.same);
  }
}

struct WireCase {
  const char* name;
  std::string text;
  bool ok;
  Bytes wire;
};

class NameToWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(NameToWire, WritesOrRefusesWithoutWriting) {
  const WireCase& c = GetParam();
  uint8_t buffer[300];
  std::memset(buffer, 0xEE, sizeof buffer);
  uint8_t* out = buffer;
  ASSERT_EQ(DnsNameToWire(out, buffer + sizeof buffer, c.text), c.ok);
  if (c.ok) {
    EXPECT_EQ(Bytes(buffer, out), c.wire);
  } else {
    EXPECT_EQ(out, buffer);
    EXPECT_EQ(buffer[0], 0xEE);
  }
}

Bytes ExampleCom() { return {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}; }
std::string Dotted(int labels, int size) {  // labels of size characters, dot-separated
  std::string s;
  for (int i = 0; i < labels; ++i) s += (i ? "." : "") + std::string(size, 'z');
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameToWire,
    ::testing::Values(
        WireCase{"plain", "example.com", true, ExampleCom()},
        WireCase{"final_dot", "example.com.", true, ExampleCom()},
        WireCase{"empty_is_root", "", true, {0}},
        WireCase{"dot_is_root", ".", true, {0}},
        WireCase{"double_final_dot", "example.com..", false, {}},
        WireCase{"inner_empty_label", "example..com", false, {}},
        WireCase{"leading_dot", ".com", false, {}},
        WireCase{"label_63", std::string(63, 'k'), true, [] { Bytes w{63}; w.insert(w.end(), 63, 'k'); w.push_back(0); return w; }()},
        WireCase{"label_64", std::string(64, 'k'), false, {}},
        // 4 labels: 3 of 63 and one of 61 give 4 + 250 + 1 = 255 bytes.
        WireCase{"wire_255", Dotted(3, 63) + "." + std::string(61, 'z'), true,
                 [] { Bytes w; for (int i = 0; i < 3; ++i) { w.push_back(63); w.insert(w.end(), 63, 'z'); }
                      w.push_back(61); w.insert(w.end(), 61, 'z'); w.push_back(0); return w; }()},
        WireCase{"wire_256", Dotted(3, 63) + "." + std::string(62, 'z'), false, {}},
        WireCase{"escapes", "x\\000.a\\.b.c\\\\\\255\\q", true,
                 {2, 'x', 0, 3, 'a', '.', 'b', 4, 'c', '\\', 0xFF, 'q', 0}},
        WireCase{"escaped_final_dot_is_a_byte", "a\\.", true, {2, 'a', '.', 0}},
        WireCase{"escape_cut", "a\\", false, {}},
        WireCase{"escape_short_digits", "a\\25", false, {}},
        WireCase{"escape_over_255", "a\\256", false, {}},
        // A label counts its bytes, not the characters of their escapes.
        WireCase{"label_63_escaped", Repeat("\\000", 63), true, [] { Bytes w{63}; w.insert(w.end(), 63, 0); w.push_back(0); return w; }()},
        WireCase{"label_64_escaped", Repeat("\\000", 64), false, {}}),
    [](const auto& i) { return std::string(i.param.name); });

// What a query carries is what the text gives back: every one of the 256
// byte values, alone in a label and at a label's start, inside and end.
TEST(NameToWire, TextOfEveryByteGivesTheSameWire) {
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    const uint8_t b = static_cast<uint8_t>(value);
    const Bytes wire = {1, b, 4, b, 'q', b, b, 4, 't', 'e', 's', 't', 0};
    Bytes message(kDnsHeaderSize, 0);
    message.insert(message.end(), wire.begin(), wire.end());
    char text[kDnsNameBufferSize] = {};
    size_t pos = kDnsHeaderSize, length = 0;
    int steps = 0;
    const char* error = nullptr;
    ASSERT_TRUE(ReadDnsName(message.data(), pos, message.size(), length, text, sizeof text, steps, error)) << error;
    for (size_t i = 0; i < length; ++i) EXPECT_TRUE(text[i] >= '!' && text[i] <= '~') << i;
    uint8_t buffer[300];
    uint8_t* out = buffer;
    ASSERT_TRUE(DnsNameToWire(out, buffer + sizeof buffer, text)) << text;
    EXPECT_EQ(Bytes(buffer, out), wire) << text;
  }
}

TEST(NameToWireRoom, NothingWrittenWhenItDoesNotFit) {
  uint8_t buffer[13];
  std::memset(buffer, 0xEE, sizeof buffer);
  uint8_t* out = buffer;
  EXPECT_FALSE(DnsNameToWire(out, buffer + 12, "example.com"));
  EXPECT_EQ(out, buffer);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_TRUE(DnsNameToWire(out, buffer + 13, "example.com"));
  EXPECT_EQ(out, buffer + 13);
}

TEST(ComposeRequest, LdnsReadsTheTestQuery) {
  static uint8_t buffer[kDnsPacketBufferSize];
  int length = ComposeDnsRequestPacket("probe.example.org", buffer);
  ASSERT_EQ(length, 12 + 19 + 4);
  PktPtr pkt = FromWire(Bytes(buffer, buffer + length));
  EXPECT_EQ(ldns_pkt_id(pkt.get()), 0);
  EXPECT_TRUE(ldns_pkt_rd(pkt.get()));
  EXPECT_FALSE(ldns_pkt_qr(pkt.get()));
  EXPECT_EQ(LdnsText(ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0)), "probe.example.org.\tIN\tA");

  SDnsMessageInfo info;
  std::string text;
  EXPECT_EQ(ParseDNSRequestPacket(buffer, length, info, text), DnsParseOk);
  EXPECT_EQ(text, "");
  EXPECT_EQ(info.name.name, "probe.example.org.");

  EXPECT_EQ(ComposeDnsRequestPacket("probe.example.org.", buffer), -1);
  EXPECT_EQ(ComposeDnsRequestPacket(std::string(64, 'x') + ".org", buffer), -1);
}

TEST(DisplayTexts, TypeNamesAndNames) {
  EXPECT_EQ(DnsTypeName(1), L"A");
  EXPECT_EQ(DnsTypeName(28), L"AAAA");
  EXPECT_EQ(DnsTypeName(43), L"DS");
  EXPECT_EQ(DnsTypeName(48), L"DNSKEY");
  EXPECT_EQ(DnsTypeName(65), L"65");
  EXPECT_EQ(DnsNameToDisplayText(""), L"root (.)");
  EXPECT_EQ(DnsNameToDisplayText("."), L"root (.)");
  EXPECT_EQ(DnsNameToDisplayText("www.example.com."), L"www.example.com");
  EXPECT_EQ(DnsNameToDisplayText("a.b"), L"a.b");
  EXPECT_EQ(DnsNameToDisplayText("a.."), L"a.");

  SDnsName n("MiXed-\xC3\x84.Org.");
  EXPECT_EQ(n.lower, "mixed-\xC3\x84.org.");
  n.name = "ABC";
  n.MakeLower();
  EXPECT_EQ(n.lower, "abc");
}

TEST(DisplayTexts, SplitsFlags) {
  SDnsFlags f = SplitDnsFlags(0x8000 | (5 << 11) | 0x0400 | 0x0100 | 0x0080 | 0x0020 | 0x0003);
  EXPECT_TRUE(f.qr);
  EXPECT_EQ(f.opcode, 5);
  EXPECT_TRUE(f.aa);
  EXPECT_FALSE(f.tc);
  EXPECT_TRUE(f.rd);
  EXPECT_TRUE(f.ra);
  EXPECT_FALSE(f.z);
  EXPECT_TRUE(f.ad);
  EXPECT_FALSE(f.cd);
  EXPECT_EQ(f.rcode, 3);
}

}  // namespace
