#include "Quorvane/engine/dnssec/dnssec_validation.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Quorvane/engine/dnssec/dnssec_chain.h"
#include "Quorvane/engine/dnssec/dnssec_trust.h"
#include "Quorvane/foundation/dns_codec.h"
#include "Quorvane/foundation/log.h"
#include "Quorvane/platform/clock.h"
#include "Quorvane/platform/paths.h"

namespace dnssec {

namespace {

constexpr ldns_enum_status kNameUnreadable = LDNS_STATUS_EMPTY_LABEL;     // 1
constexpr ldns_enum_status kAnswerUnreadable = LDNS_STATUS_NO_DATA;       // 51
static_assert(kNameUnreadable == 1 && kAnswerUnreadable == 51 && LDNS_STATUS_INTERNAL_ERR == 9 &&
              LDNS_STATUS_CRYPTO_NO_RRSIG == 28 && LDNS_STATUS_CRYPTO_NO_DNSKEY == 29 &&
              LDNS_STATUS_DNSSEC_EXISTENCE_DENIED == 72 && LDNS_STATUS_ERR == 11);

// An unsigned answer where the chain of trust says it must be signed.
constexpr ldns_enum_status kUnsignedUnderDs = LDNS_STATUS_CRYPTO_BOGUS;

constexpr uint8_t kRcodeNoError = 0;
// CNAME records followed in one answer; a longer chain ends the check there.
constexpr int kMaxCnameHops = 8;
constexpr uint8_t kRcodeNxDomain = 3;

std::mutex g_folderMutex;
std::optional<std::filesystem::path> g_programFolder;  // under g_folderMutex

std::filesystem::path ProgramFolder() {
  {
    std::lock_guard lock(g_folderMutex);
    if (g_programFolder) return *g_programFolder;
  }
  return platform::ModuleFilePath().parent_path();
}

std::string OwnerText(const ldns_rdf* owner) {
  char* text = ldns_rdf2str(owner);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// The set to validate: the question's own, or its CNAME, in the answer or
// authority section.
RrListPtr FindValidatedSet(const ldns_pkt* pkt, const ldns_rdf* name, ldns_rr_type type) {
  const struct {
    ldns_rr_type type;
    ldns_pkt_section section;
  } places[] = {{type, LDNS_SECTION_ANSWER},
                {type, LDNS_SECTION_AUTHORITY},
                {LDNS_RR_TYPE_CNAME, LDNS_SECTION_ANSWER},
                {LDNS_RR_TYPE_CNAME, LDNS_SECTION_AUTHORITY}};
  for (const auto& place : places) {
    RrListPtr set(ldns_pkt_rr_list_by_name_and_type(pkt, name, place.type, place.section));
    if (set && ldns_rr_list_rr_count(set.get()) > 0) return set;
  }
  // A signed denial holds no set of the question, only SOA and NSEC or NSEC3
  // records: the NSEC records prove it (the SOA set would pass a forged one).
  if (ldns_pkt_ancount(pkt) == 0) {
    for (ldns_rr_type denial : {LDNS_RR_TYPE_NSEC, LDNS_RR_TYPE_NSEC3}) {
      RrListPtr set(ldns_pkt_rr_list_by_type(pkt, denial, LDNS_SECTION_AUTHORITY));
      if (set && ldns_rr_list_rr_count(set.get()) > 0) return set;
    }
  }
  return nullptr;
}

// The chain's verdict, its checks taken from budget; a proven NSEC denial
// counts as passed.
ldns_enum_status JudgeBuiltChain(const ldns_dnssec_data_chain* chain, const ldns_rr_list* anchors, int& budget) {
  const STrustVerdict verdict = JudgeChain(chain, anchors, static_cast<time_t>(platform::WallTime()), budget);
  budget -= verdict.signatureChecks;
  if (verdict.budgetExhausted) {
    std::fprintf(stderr, "Too many signature checks for one answer (more than %d)\n", kMaxSignatureChecks);
  }
  return verdict.status == LDNS_STATUS_DNSSEC_EXISTENCE_DENIED ? LDNS_STATUS_OK : verdict.status;
}

bool AtOrBelow(const ldns_rdf* name, const ldns_rdf* ancestor) {
  return ldns_dname_compare(name, ancestor) == 0 || ldns_dname_is_subdomain(name, ancestor);
}

// A set whose signature covers fewer labels than its owner has: the names
// a proof must show absent (RFC 4035 5.3.4, RFC 5155 8.8).
struct SWildcardExpansion {
  RdfPtr owner;       // the asked name the set stands under
  RdfPtr nextCloser;  // the closest encloser with one more label of owner
  RdfPtr signer;      // the zone whose keys signed the set
};

std::optional<SWildcardExpansion> FindWildcardExpansion(const ldns_pkt* pkt, const ldns_rr_list* rrset) {
  if (!rrset || ldns_rr_list_rr_count(rrset) == 0) return std::nullopt;
  const ldns_rr* first = ldns_rr_list_rr(rrset, 0);
  const ldns_rdf* owner = ldns_rr_owner(first);
  // A name that is itself "*.…" is signed without its "*" label.
  const int ownerLabels = ldns_dname_label_count(owner) - (ldns_dname_is_wildcard(owner) ? 1 : 0);
  const RrListPtr signatures(ldns_dnssec_pkt_get_rrsigs_for_name_and_type(pkt, owner, ldns_rr_get_type(first)));
  for (size_t i = 0; signatures && i < ldns_rr_list_rr_count(signatures.get()); ++i) {
    const ldns_rr* signature = ldns_rr_list_rr(signatures.get(), i);
    const ldns_rdf* labelsField = ldns_rr_rrsig_labels(signature);
    const ldns_rdf* signer = ldns_rr_rrsig_signame(signature);
    if (!labelsField || !signer) continue;
    const int labels = ldns_rdf2native_int8(labelsField);
    // Any signature of fewer labels: a replayed expansion may carry only that one.
    if (labels >= ownerLabels) continue;
    SWildcardExpansion expansion;
    expansion.owner.reset(ldns_rdf_clone(owner));
    expansion.nextCloser.reset(ldns_dname_clone_from(owner, static_cast<uint16_t>(ownerLabels - labels - 1)));
    expansion.signer.reset(ldns_rdf_clone(signer));
    if (!expansion.owner || !expansion.nextCloser || !expansion.signer) return std::nullopt;
    return expansion;
  }
  return std::nullopt;
}

// Whether a denial record of the signer's zone shows that no name exists
// at or below the next closer name: an NSEC that strictly covers the asked
// name with no name under the next closer at either end (an empty
// non-terminal there would exist), or an NSEC3 that strictly covers the
// next closer's hash.
bool ProvesNoCloserName(const ldns_rr* denial, const SWildcardExpansion& expansion) {
  const ldns_rdf* owner = ldns_rr_owner(denial);
  if (ldns_rr_get_type(denial) == LDNS_RR_TYPE_NSEC) {
    const ldns_rdf* next = ldns_rr_rdf(denial, 0);
    if (!next || !AtOrBelow(expansion.owner.get(), expansion.signer.get()) ||
        !AtOrBelow(owner, expansion.signer.get())) {
      return false;
    }
    const bool wraps = ldns_dname_compare(owner, next) >= 0;
    return ldns_dname_compare(owner, expansion.owner.get()) < 0 &&
           (wraps || ldns_dname_compare(expansion.owner.get(), next) < 0) &&
           !AtOrBelow(owner, expansion.nextCloser.get()) && !AtOrBelow(next, expansion.nextCloser.get());
  }
  RdfPtr zone(ldns_dname_left_chop(owner));
  if (!zone || ldns_dname_compare(zone.get(), expansion.signer.get()) != 0) return false;
  RdfPtr hashed(ldns_nsec3_hash_name_frm_nsec3(denial, expansion.nextCloser.get()));
  if (!hashed || ldns_dname_cat(hashed.get(), zone.get()) != LDNS_STATUS_OK) return false;
  return ldns_dname_compare(hashed.get(), owner) != 0 && ldns_nsec_covers_name(denial, hashed.get());
}

// The packet of one denial record and its signatures by the signer's zone,
// for a chain of its own.
PktPtr ProofPacket(const ldns_pkt* pkt, const ldns_rr* denial, const ldns_rdf* signer) {
  PktPtr proof(ldns_pkt_new());
  if (!proof) return nullptr;
  ldns_pkt_push_rr(proof.get(), LDNS_SECTION_AUTHORITY, ldns_rr_clone(denial));
  const RrListPtr signatures(
      ldns_dnssec_pkt_get_rrsigs_for_name_and_type(pkt, ldns_rr_owner(denial), ldns_rr_get_type(denial)));
  for (size_t i = 0; signatures && i < ldns_rr_list_rr_count(signatures.get()); ++i) {
    const ldns_rr* signature = ldns_rr_list_rr(signatures.get(), i);
    const ldns_rdf* by = ldns_rr_rrsig_signame(signature);
    if (by && ldns_dname_compare(by, signer) == 0) {
      ldns_pkt_push_rr(proof.get(), LDNS_SECTION_AUTHORITY, ldns_rr_clone(signature));
    }
  }
  return proof;
}

// The verdict on a wildcard expansion: passed only with a denial record of
// the authority section that proves no closer name and whose own chain of
// trust holds; else the wildcard is not covered.
ldns_awaiter<ldns_enum_status> JudgeWildcardProof(SDnssecResolver& resolver, const ldns_pkt* pkt,
                                                  const SWildcardExpansion& expansion, const ldns_rr_list* anchors,
                                                  int& budget) {
  const ldns_rr_list* authority = ldns_pkt_authority(pkt);
  for (size_t i = 0; authority && i < ldns_rr_list_rr_count(authority); ++i) {
    const ldns_rr* denial = ldns_rr_list_rr(authority, i);
    const ldns_rr_type type = ldns_rr_get_type(denial);
    if ((type != LDNS_RR_TYPE_NSEC && type != LDNS_RR_TYPE_NSEC3) || !ProvesNoCloserName(denial, expansion)) continue;
    PktPtr proof = ProofPacket(pkt, denial, expansion.signer.get());
    if (!proof) co_return LDNS_STATUS_INTERNAL_ERR;
    const RrListPtr set(ldns_pkt_rr_list_by_type(proof.get(), type, LDNS_SECTION_AUTHORITY));
    ChainPtr chain = co_await ldns_dnssec_build_data_chain_async(resolver, kChainQueryFlags, set.get(), proof.get(),
                                                                nullptr);
    if (chain && JudgeBuiltChain(chain.get(), anchors, budget) == LDNS_STATUS_OK) co_return LDNS_STATUS_OK;
  }
  co_return LDNS_STATUS_DNSSEC_NSEC_WILDCARD_NOT_COVERED;
}

// The verdict on a signed answer: its set's chain of trust, or for a denial
// the chain of the records that prove it. budget: signature checks left.
ldns_awaiter<ldns_enum_status> JudgeSignedAnswer(SDnssecResolver& resolver, const ldns_pkt* pkt, const ldns_rdf* name,
                                                 ldns_rr_type type, const ldns_rr_list* anchors, int& budget) {
  RrListPtr rrset = FindValidatedSet(pkt, name, type);
  if (!rrset) co_return kDnssecNoResults;
  RrPtr questionRecord(ldns_rr_new());
  if (!questionRecord) co_return LDNS_STATUS_INTERNAL_ERR;
  ldns_rr_set_owner(questionRecord.get(), ldns_rdf_clone(name));
  ldns_rr_set_type(questionRecord.get(), type);
  ChainPtr chain;
  if (ldns_pkt_ancount(pkt) == 0) {
    // With the question record the library proves the denial of existence;
    // the chain owns it from here on.
    chain = co_await ldns_dnssec_build_data_chain_async(resolver, kChainQueryFlags, rrset.get(), pkt,
                                                       std::move(questionRecord));
  } else {
    chain = co_await ldns_dnssec_build_data_chain_async(resolver, kChainQueryFlags, rrset.get(), pkt, nullptr);
  }
  if (!chain) co_return LDNS_STATUS_INTERNAL_ERR;
  const ldns_enum_status status = JudgeBuiltChain(chain.get(), anchors, budget);
  if (status != LDNS_STATUS_OK || ldns_pkt_ancount(pkt) == 0) co_return status;
  // A set expanded from a wildcard is genuine for any name: only the proof
  // that the asked name does not exist makes it the answer for this one.
  const std::optional<SWildcardExpansion> expansion = FindWildcardExpansion(pkt, rrset.get());
  if (!expansion) co_return status;
  co_return co_await JudgeWildcardProof(resolver, pkt, *expansion, anchors, budget);
}

bool IsAnchorOwner(const ldns_rdf* name, const ldns_rr_list* anchors) {
  for (size_t i = 0; i < ldns_rr_list_rr_count(anchors); ++i) {
    if (ldns_dname_compare(ldns_rr_owner(ldns_rr_list_rr(anchors, i)), name) == 0) return true;
  }
  return false;
}

// A denial record's type bitmap at a zone cut without a DS: NS, no SOA.
bool IsUnsignedCut(const ldns_rdf* types) {
  return types && ldns_nsec_bitmap_covers_type(types, LDNS_RR_TYPE_NS) &&
         !ldns_nsec_bitmap_covers_type(types, LDNS_RR_TYPE_SOA) &&
         !ldns_nsec_bitmap_covers_type(types, LDNS_RR_TYPE_DS);
}

// Whether a proven denial of a DS at name shows an unsigned delegation
// there: name is a zone cut (NS, no SOA) of the signed parent, or lies in
// an opt-out span of its NSEC3 chain.
bool DeniesDelegationDs(const ldns_pkt* pkt, const ldns_rdf* name) {
  const RrListPtr nsecs(ldns_pkt_rr_list_by_type(pkt, LDNS_RR_TYPE_NSEC, LDNS_SECTION_AUTHORITY));
  for (size_t i = 0; nsecs && i < ldns_rr_list_rr_count(nsecs.get()); ++i) {
    const ldns_rr* nsec = ldns_rr_list_rr(nsecs.get(), i);
    if (ldns_dname_compare(ldns_rr_owner(nsec), name) == 0) return IsUnsignedCut(ldns_nsec_get_bitmap(nsec));
  }
  const RrListPtr nsec3s(ldns_pkt_rr_list_by_type(pkt, LDNS_RR_TYPE_NSEC3, LDNS_SECTION_AUTHORITY));
  bool optOutCover = false;
  for (size_t i = 0; nsec3s && i < ldns_rr_list_rr_count(nsec3s.get()); ++i) {
    const ldns_rr* nsec3 = ldns_rr_list_rr(nsec3s.get(), i);
    RdfPtr hashed(ldns_nsec3_hash_name_frm_nsec3(nsec3, name));
    RdfPtr zone(ldns_dname_left_chop(ldns_rr_owner(nsec3)));
    if (!hashed || !zone || ldns_dname_cat(hashed.get(), zone.get()) != LDNS_STATUS_OK) continue;
    if (ldns_dname_compare(hashed.get(), ldns_rr_owner(nsec3)) == 0) return IsUnsignedCut(ldns_nsec3_bitmap(nsec3));
    if (ldns_nsec3_optout(nsec3) && ldns_nsec_covers_name(nsec3, hashed.get())) optOutCover = true;
  }
  return optOutCover;
}

// An answer without signatures is insecure only where the chain of trust
// proves that no DS leads to its zone: a signed parent that denies the DS
// at a zone cut, or no anchor above the name at all. Walks up from the
// name; a DS found, a denial that does not hold up, or an anchor's own
// zone makes the answer bogus.
ldns_awaiter<ldns_enum_status> JudgeUnsignedAnswer(SDnssecResolver& resolver, const ldns_rdf* name,
                                                   const ldns_rr_list* anchors, int& budget) {
  RdfPtr current(ldns_rdf_clone(name));
  while (current) {
    if (IsAnchorOwner(current.get(), anchors)) co_return kUnsignedUnderDs;
    PktPtr answer;
    co_await ldns_resolver_query_async(&answer, resolver, current.get(), LDNS_RR_TYPE_DS, LDNS_RR_CLASS_IN,
                                       kChainQueryFlags);
    if (answer) {
      const RrListPtr dss(
          ldns_pkt_rr_list_by_name_and_type(answer.get(), current.get(), LDNS_RR_TYPE_DS, LDNS_SECTION_ANSWER));
      if (dss && ldns_rr_list_rr_count(dss.get()) > 0) co_return kUnsignedUnderDs;
      // A signed answer without a DS: a denial whose proof must hold.
      if (ldns_pkt_ancount(answer.get()) == 0 && ldns_dnssec_pkt_has_rrsigs(answer.get())) {
        const ldns_enum_status proof =
            co_await JudgeSignedAnswer(resolver, answer.get(), current.get(), LDNS_RR_TYPE_DS, anchors, budget);
        co_return proof == LDNS_STATUS_OK && DeniesDelegationDs(answer.get(), current.get())
            ? LDNS_STATUS_CRYPTO_NO_RRSIG
            : kUnsignedUnderDs;
      }
    }
    // Unsigned or no answer: the zone above decides.
    if (ldns_dname_label_count(current.get()) == 0) break;
    current.reset(ldns_dname_left_chop(current.get()));
  }
  co_return LDNS_STATUS_CRYPTO_NO_RRSIG;
}

// The target of name's CNAME in the answer section when the answer goes on
// with records of that target; null where the chain ends.
RdfPtr NextInChain(const ldns_pkt* pkt, const ldns_rdf* name) {
  const RrListPtr cname(ldns_pkt_rr_list_by_name_and_type(pkt, name, LDNS_RR_TYPE_CNAME, LDNS_SECTION_ANSWER));
  if (!cname || ldns_rr_list_rr_count(cname.get()) == 0) return nullptr;
  const ldns_rdf* target = ldns_rr_rdf(ldns_rr_list_rr(cname.get(), 0), 0);
  if (!target) return nullptr;
  const ldns_rr_list* answers = ldns_pkt_answer(pkt);
  for (size_t i = 0; answers && i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_RRSIG && ldns_dname_compare(ldns_rr_owner(rr), target) == 0) {
      return RdfPtr(ldns_rdf_clone(target));
    }
  }
  return nullptr;
}

// The answer's sets after the asked name's CNAME, each judged as the first
// is: a signed set by its chain of trust, an unsigned one by the proof that
// no DS leads to its zone. A failure decides at once; an insecure set makes
// the whole answer insecure. first: the verdict on the asked name's set.
ldns_awaiter<ldns_enum_status> JudgeCnameChain(SDnssecResolver& resolver, const ldns_pkt* pkt, const ldns_rdf* name,
                                               ldns_rr_type type, const ldns_rr_list* anchors, int& budget,
                                               ldns_enum_status first) {
  if (first != LDNS_STATUS_OK && first != LDNS_STATUS_CRYPTO_NO_RRSIG) co_return first;
  ldns_enum_status verdict = first;
  RdfPtr current(ldns_rdf_clone(name));
  for (int hop = 0; hop < kMaxCnameHops && type != LDNS_RR_TYPE_CNAME; ++hop) {
    // A set of the asked type ends the chain.
    const RrListPtr own(ldns_pkt_rr_list_by_name_and_type(pkt, current.get(), type, LDNS_SECTION_ANSWER));
    if (own && ldns_rr_list_rr_count(own.get()) > 0) break;
    RdfPtr target = NextInChain(pkt, current.get());
    if (!target) break;
    const RrListPtr signatures(ldns_dnssec_pkt_get_rrsigs_for_name_and_type(pkt, target.get(), type));
    const RrListPtr cnameSignatures(
        ldns_dnssec_pkt_get_rrsigs_for_name_and_type(pkt, target.get(), LDNS_RR_TYPE_CNAME));
    const bool signedSet = (signatures && ldns_rr_list_rr_count(signatures.get()) > 0) ||
                           (cnameSignatures && ldns_rr_list_rr_count(cnameSignatures.get()) > 0);
    const ldns_enum_status status =
        signedSet ? co_await JudgeSignedAnswer(resolver, pkt, target.get(), type, anchors, budget)
                  : co_await JudgeUnsignedAnswer(resolver, target.get(), anchors, budget);
    if (status == LDNS_STATUS_CRYPTO_NO_RRSIG) {
      verdict = status;
    } else if (status != LDNS_STATUS_OK) {
      co_return status;
    }
    current = std::move(target);
  }
  co_return verdict;
}

}  // namespace

void SetProgramFolderForTesting(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(g_folderMutex);
  g_programFolder = std::move(folder);
}

ldns_enum_status ReadTrustAnchors(ldns_rr_list* anchors) {
  std::string tried;
  int error = 0;
  bool opened = false;
  // A file without a usable anchor does not hide the next one.
  for (const std::filesystem::path& path :
       {std::filesystem::path(kTrustAnchorFile), ProgramFolder() / kTrustAnchorFile}) {
    tried = path.string();
    FILE* file = std::fopen(tried.c_str(), "r");
    if (!file) {
      error = errno;
      continue;
    }
    opened = true;
    const ldns_enum_status status = ReadTrustAnchors(file, anchors);
    std::fclose(file);
    if (status == LDNS_STATUS_OK) return status;
  }
  if (!opened) std::fprintf(stderr, "Error opening %s: %s\n", tried.c_str(), std::strerror(error));
  return LDNS_STATUS_ERR;
}

bool TrustAnchorFound() {
  RrListPtr anchors(ldns_rr_list_new());
  return anchors && ReadTrustAnchors(anchors.get()) == LDNS_STATUS_OK;
}

ldns_enum_status ReadTrustAnchors(FILE* file, ldns_rr_list* anchors) {
  std::vector<char> line(kTrustAnchorLineMax + 1);
  int lineNumber = 0;
  size_t kept = 0;
  while (std::fgets(line.data(), static_cast<int>(line.size()), file)) {
    ++lineNumber;
    size_t length = std::strlen(line.data());
    if (length > 0 && line[length - 1] == '\n') {
      line[--length] = '\0';
      // Written on Windows: CR LF.
      if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    }
    if (length == 0 || line[0] == ';') continue;
    ldns_rr* rr = nullptr;
    const ldns_status status = ldns_rr_new_frm_str(&rr, line.data(), 0, nullptr, nullptr);
    if (status != LDNS_STATUS_OK) {
      std::fprintf(stderr, "Error parsing DNSKEY RR in line %d: %s\n", lineNumber, ldns_get_errorstr_by_id(status));
      continue;
    }
    // ldns reads "TYPEn" of any size into its enum: keep it as a number.
    const uint32_t type = ldns_rr_get_type(rr);
    if ((type == LDNS_RR_TYPE_DNSKEY || type == LDNS_RR_TYPE_DS) && ldns_rr_list_push_rr(anchors, rr)) {
      ++kept;
    } else {
      ldns_rr_free(rr);
    }
  }
  return kept > 0 ? LDNS_STATUS_OK : LDNS_STATUS_ERR;
}

ldns_awaiter<ldns_enum_status> ValidateDnssecAnswer(const uint8_t* answer, size_t length, DnssecSendFn send,
                                                    DnssecPollFn poll) {
  RrListPtr anchors(ldns_rr_list_new());
  DnssecResolverPtr resolver = NewDnssecResolver();
  if (!anchors || !resolver) {
    std::printf("Could not create a resolver structure\n");
    co_return LDNS_STATUS_INTERNAL_ERR;
  }
  SetupDnssecResolver(std::move(send), std::move(poll), *resolver, DnssecExchange);
  const ldns_status read = ReadTrustAnchors(anchors.get());
  if (read != LDNS_STATUS_OK) {
    std::printf("Could not parse the key file %s: %s\n", kTrustAnchorFile, ldns_get_errorstr_by_id(read));
  }
  ldns_resolver* r = resolver->resolver;
  ldns_resolver_set_port(r, LDNS_PORT);
  ldns_resolver_set_debug(r, false);
  ldns_resolver_set_fallback(r, false);
  ldns_resolver_set_dnssec(r, true);
  ldns_resolver_set_ip6(r, LDNS_RESOLV_INETANY);
  ldns_resolver_set_usevc(r, false);
  ldns_resolver_set_random(r, true);

  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, answer, length) != LDNS_STATUS_OK) co_return kAnswerUnreadable;
  PktPtr original(parsed);
  if (!HasCheckableRecords(parsed)) co_return kAnswerUnreadable;
  PktPtr pkt(ldns_pkt_clone(parsed));
  if (!pkt) co_return kAnswerUnreadable;

  const ldns_rr_list* questions = ldns_pkt_question(pkt.get());
  const ldns_rr* question = questions && ldns_rr_list_rr_count(questions) > 0 ? ldns_rr_list_rr(questions, 0) : nullptr;
  if (!question || !ldns_rr_owner(question)) co_return kNameUnreadable;
  const ldns_rdf* name = ldns_rr_owner(question);
  const ldns_rr_type type = ldns_rr_get_type(question);

  if (ldns_rr_list_rr_count(anchors.get()) == 0) {
    // Nothing can be trusted without an anchor: no answer passes.
    std::fprintf(stderr, "Warning: No trusted keys specified\n");
    CLogMessage().SetError().Append(LogError, DnsNameToDisplayText(OwnerText(name)) +
                                                  L" - DNSSEC check: no usable DNSSEC trust anchor (root.key)");
    co_return LDNS_STATUS_CRYPTO_NO_TRUSTED_DNSKEY;
  }
  int budget = kMaxSignatureChecks;
  const ldns_enum_status first =
      ldns_dnssec_pkt_has_rrsigs(pkt.get())
          ? co_await JudgeSignedAnswer(*resolver, pkt.get(), name, type, anchors.get(), budget)
          : co_await JudgeUnsignedAnswer(*resolver, name, anchors.get(), budget);
  // Where the asked name is an alias, the records that answer lie further on.
  co_return co_await JudgeCnameChain(*resolver, pkt.get(), name, type, anchors.get(), budget, first);
}

ldns_awaiter<ldns_enum_status> DnssecCheckTask(std::vector<uint8_t> answer, DnssecSendFn send, DnssecPollFn poll) {
  co_return co_await ValidateDnssecAnswer(answer.data(), answer.size(), std::move(send), std::move(poll));
}

bool CheckCoversAnswerSection(const uint8_t* answer, size_t length) {
  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, answer, length) != LDNS_STATUS_OK) return false;
  PktPtr pkt(parsed);
  const ldns_rr_list* questions = ldns_pkt_question(parsed);
  if (!questions || ldns_rr_list_rr_count(questions) == 0) return false;
  const ldns_rr* question = ldns_rr_list_rr(questions, 0);
  // The names the check judged: the asked one and the CNAME chain after it.
  std::vector<RdfPtr> chain;
  chain.emplace_back(ldns_rdf_clone(ldns_rr_owner(question)));
  for (int hop = 0; hop < kMaxCnameHops && chain.back(); ++hop) {
    RdfPtr next = NextInChain(parsed, chain.back().get());
    if (!next) break;
    chain.push_back(std::move(next));
  }
  const ldns_rr_list* records = ldns_pkt_answer(parsed);
  for (size_t i = 0; records && i < ldns_rr_list_rr_count(records); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(records, i);
    const ldns_rr_type type = ldns_rr_get_type(rr);
    if (type != LDNS_RR_TYPE_RRSIG && type != LDNS_RR_TYPE_CNAME && type != ldns_rr_get_type(question)) return false;
    const bool judged = std::any_of(chain.begin(), chain.end(), [&](const RdfPtr& name) {
      return name && ldns_dname_compare(ldns_rr_owner(rr), name.get()) == 0;
    });
    if (!judged) return false;
  }
  return true;
}

std::wstring DnssecStatusText(int status) {
  switch (status) {
    case LDNS_STATUS_OK: return L"passed";
    case kNameUnreadable: return L"failed (name cannot be parsed)";
    case LDNS_STATUS_INTERNAL_ERR: return L"failed (internal error)";
    case LDNS_STATUS_CRYPTO_NO_RRSIG: return L"failed (answer is not signed)";
    case LDNS_STATUS_CRYPTO_NO_DNSKEY: return L"failed (signature check failed)";
    case kAnswerUnreadable: return L"failed (answer cannot be parsed)";
    case kDnssecNoResults: return L"failed (answer does not contain results)";
    default: return L"failed";
  }
}

std::optional<uint32_t> DnssecCacheLifetime(const uint8_t* answer, size_t length) {
  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, answer, length) != LDNS_STATUS_OK) return std::nullopt;
  PktPtr pkt(parsed);
  const uint8_t rcode = ldns_pkt_get_rcode(parsed);
  if (ldns_pkt_tc(parsed) || (rcode != kRcodeNoError && rcode != kRcodeNxDomain)) return std::nullopt;
  std::optional<uint32_t> smallest;
  for (const ldns_rr_list* section : {ldns_pkt_answer(parsed), ldns_pkt_authority(parsed)}) {
    for (size_t i = 0; section && i < ldns_rr_list_rr_count(section); ++i) {
      const uint32_t ttl = ldns_rr_ttl(ldns_rr_list_rr(section, i));
      if (!smallest || ttl < *smallest) smallest = ttl;
    }
  }
  return smallest;
}

}  // namespace dnssec
