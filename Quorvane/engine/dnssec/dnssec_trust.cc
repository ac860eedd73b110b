#include "Quorvane/engine/dnssec/dnssec_trust.h"

#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace dnssec {

namespace {

constexpr size_t kMaxParents = LDNS_DNSSEC_TRUST_TREE_MAX_PARENTS;

size_t Count(const ldns_rr_list* list) { return list ? ldns_rr_list_rr_count(list) : 0; }
ldns_rr* At(const ldns_rr_list* list, size_t i) { return ldns_rr_list_rr(list, i); }
bool IsType(const ldns_rr* rr, ldns_rr_type type) { return rr && ldns_rr_get_type(rr) == type; }
bool SameOwner(const ldns_rr* a, const ldns_rr* b) {
  return ldns_dname_compare(ldns_rr_owner(a), ldns_rr_owner(b)) == 0;
}
uint16_t SignatureTag(const ldns_rr* signature) {
  const ldns_rdf* tag = ldns_rr_rrsig_keytag(signature);
  return tag ? ldns_rdf2native_int16(tag) : 0;
}

// One node of the tree ldns would build: its record and, per parent, the
// parent's record, its verdict and the status of the link.
struct SNode {
  const ldns_rr* rr = nullptr;
  struct SParent {
    const ldns_rr* rr;
    ldns_enum_status verdict;
    ldns_status link;
  };
  std::vector<SParent> parents;
  bool Full() const { return parents.size() >= kMaxParents; }
  bool HasParent(const ldns_rr* parent) const {
    for (const SParent& p : parents) {
      if (p.rr == parent) return true;
    }
    return false;
  }
};

using Level = const ldns_dnssec_data_chain*;

class CChainJudge {
 public:
  CChainJudge(const ldns_rr_list* anchors, time_t now, int budget) : m_anchors(anchors), m_now(now), m_budget(budget) {}

  // contains_keys(derive(level, rr)).
  ldns_enum_status Judge(Level level, const ldns_rr* rr) {
    if (m_exhausted) return kSignatureBudgetExhausted;
    if (!level || !level->rrset) return LDNS_STATUS_CRYPTO_NO_DNSKEY;
    const ldns_rr* current = rr ? rr : (Count(level->rrset) > 0 ? At(level->rrset, 0) : nullptr);
    if (!current) return LDNS_STATUS_CRYPTO_NO_DNSKEY;
    const auto key = std::make_pair(level, current);
    if (auto it = m_verdicts.find(key); it != m_verdicts.end()) return it->second;
    const ldns_enum_status verdict = Trusted(current) ? LDNS_STATUS_OK : Derive(level, current);
    m_verdicts[key] = verdict;
    return verdict;
  }

  int Checks() const { return m_checks; }
  bool Exhausted() const { return m_exhausted; }

 private:
  bool Trusted(const ldns_rr* rr) {
    for (size_t i = 0; i < Count(m_anchors); ++i) {
      if (ldns_rr_compare_ds(rr, At(m_anchors, i))) return true;
    }
    return false;
  }

  ldns_enum_status Derive(Level level, const ldns_rr* rr) {
    SNode node;
    node.rr = rr;
    const ldns_rr* current = rr;
    if (level->signatures) {
      for (size_t i = 0; i < Count(level->signatures) && !m_exhausted; ++i) {
        const ldns_rr* signature = At(level->signatures, i);
        if (IsType(current, LDNS_RR_TYPE_NSEC) && !SameOwner(signature, current)) {
          // The denial this signature covers.
          for (size_t j = 0; j < Count(level->rrset) && !SameOwner(signature, current); ++j) {
            current = At(level->rrset, j);
          }
          if (!SameOwner(signature, current)) break;
        }
        if (level->parent) SignedByParentKey(node, level, signature);
        SignedByOwnKey(node, level, current, signature);
      }
      ProvenByParentDs(node, level, current);
    } else {
      DeniedByParent(node, level);
    }
    if (m_exhausted) return kSignatureBudgetExhausted;
    ldns_enum_status result = LDNS_STATUS_CRYPTO_NO_DNSKEY;
    for (const SNode::SParent& parent : node.parents) {
      if (parent.verdict == LDNS_STATUS_CRYPTO_NO_DNSKEY) continue;
      if (parent.link != LDNS_STATUS_OK) {
        result = static_cast<ldns_enum_status>(parent.link);
      } else if (IsType(node.rr, LDNS_RR_TYPE_NSEC) && parent.verdict == LDNS_STATUS_OK) {
        result = LDNS_STATUS_DNSSEC_EXISTENCE_DENIED;
      } else {
        result = parent.verdict;
      }
    }
    return result;
  }

  // A set signed by a key of the level above.
  void SignedByParentKey(SNode& node, Level level, const ldns_rr* signature) {
    const ldns_rr_list* keys = level->parent->rrset;
    for (size_t j = 0; j < Count(keys) && !m_exhausted; ++j) {
      const ldns_rr* key = At(keys, j);
      if (!IsType(key, LDNS_RR_TYPE_DNSKEY) || KeyTag(key) != SignatureTag(signature)) continue;
      bool left = false;
      RrListPtr set = SignedSet(level, signature, j, left);
      if (!left) continue;
      // One path per parent key, as in ldns; a full node takes no more.
      if (node.HasParent(key) || node.Full()) return;
      const ldns_status link = Verify(level, std::move(set), signature, key);
      if (m_exhausted) return;
      node.parents.push_back({key, Judge(level->parent, key), link});
    }
  }

  // A key set signed by one of its own keys.
  void SignedByOwnKey(SNode& node, Level level, const ldns_rr* current, const ldns_rr* signature) {
    for (size_t j = 0; j < Count(level->rrset) && !m_exhausted && !node.Full(); ++j) {
      const ldns_rr* key = At(level->rrset, j);
      if (key == current || !IsType(key, LDNS_RR_TYPE_DNSKEY) || KeyTag(key) != SignatureTag(signature)) continue;
      const ldns_status link = Verify(level, nullptr, signature, key);
      if (m_exhausted) return;
      node.parents.push_back(
          {key, Trusted(key) ? LDNS_STATUS_OK : LDNS_STATUS_CRYPTO_NO_DNSKEY, link});
    }
  }

  // A key proven by a DS record of the level above.
  void ProvenByParentDs(SNode& node, Level level, const ldns_rr* current) {
    if (!IsType(current, LDNS_RR_TYPE_DNSKEY) || !level->parent || !level->parent->rrset) return;
    const ldns_rr_list* dss = level->parent->rrset;
    for (size_t j = 0; j < Count(dss) && !m_exhausted; ++j) {
      const ldns_rr* ds = At(dss, j);
      if (!IsType(ds, LDNS_RR_TYPE_DS)) continue;
      for (size_t h = 0; h < Count(level->rrset) && !m_exhausted; ++h) {
        if (node.Full()) return;
        if (Matches(At(level->rrset, h), ds)) node.parents.push_back({ds, Judge(level->parent, ds), LDNS_STATUS_OK});
      }
    }
  }

  // An unsigned level: the denial records above it, if any, decide.
  void DeniedByParent(SNode& node, Level level) {
    const ldns_dnssec_data_chain* parent = level->parent;
    if (!parent || !parent->rrset) return;
    ldns_status link = LDNS_STATUS_DNSSEC_NSEC_RR_NOT_COVERED;
    if (Count(parent->rrset) > 0) {
      ldns_rr* rr = const_cast<ldns_rr*>(node.rr);
      if (IsType(At(parent->rrset, 0), LDNS_RR_TYPE_NSEC3)) {
        link = ldns_dnssec_verify_denial_nsec3(rr, parent->rrset, parent->signatures,
                                               static_cast<ldns_pkt_rcode>(level->packet_rcode), level->packet_qtype,
                                               level->packet_nodata);
      } else if (IsType(At(parent->rrset, 0), LDNS_RR_TYPE_NSEC)) {
        link = ldns_dnssec_verify_denial(rr, parent->rrset, parent->signatures);
      } else {
        link = LDNS_STATUS_OK;  // an unsigned zone under an unsigned parent
      }
    }
    for (size_t i = 0; i < Count(parent->rrset) && !m_exhausted && !node.Full(); ++i) {
      const ldns_rr* rr = At(parent->rrset, i);
      node.parents.push_back({rr, Judge(parent, rr), link});
    }
  }

  // The set a signature is checked against for the keyIndex-th parent key;
  // for denials the records of the signature's owner, taken off the list as
  // ldns takes them, key after key. left: some records were there to take.
  RrListPtr SignedSet(Level level, const ldns_rr* signature, size_t keyIndex, bool& left) {
    RrListPtr all(ldns_rr_list_clone(level->rrset));
    left = Count(all.get()) > 0;
    if (!left) return nullptr;
    const ldns_rr* first = At(all.get(), 0);
    if (!IsType(first, LDNS_RR_TYPE_NSEC) && !IsType(first, LDNS_RR_TYPE_NSEC3)) return all;
    ldns_rr_list_sort(all.get());
    RrListPtr set;
    // Earlier keys of the same tag took their sets off the list first.
    for (size_t j = 0; j <= keyIndex; ++j) {
      const ldns_rr* key = At(level->parent->rrset, j);
      if (!IsType(key, LDNS_RR_TYPE_DNSKEY) || KeyTag(key) != SignatureTag(signature)) continue;
      left = Count(all.get()) > 0;
      if (!left) return nullptr;
      set.reset(ldns_rr_list_pop_rrset(all.get()));
      while (set && Count(all.get()) > 0 && !SameOwner(At(set.get(), 0), signature)) {
        set.reset(ldns_rr_list_pop_rrset(all.get()));
      }
    }
    return set;
  }

  // set: the records signed; null for the level's whole set.
  ldns_status Verify(Level level, RrListPtr set, const ldns_rr* signature, const ldns_rr* key) {
    const auto cacheKey = std::make_tuple(level, signature, key);
    if (auto it = m_checked.find(cacheKey); it != m_checked.end()) return it->second;
    int& setChecks = m_setChecks[level];
    if (m_checks >= m_budget || setChecks >= kMaxSignatureChecksPerSet) {
      m_exhausted = true;
      return kSignatureBudgetExhausted;
    }
    ++m_checks;
    ++setChecks;
    if (!set) set.reset(ldns_rr_list_clone(level->rrset));
    const ldns_status status = set ? ldns_verify_rrsig_time(set.get(), const_cast<ldns_rr*>(signature),
                                                            const_cast<ldns_rr*>(key), m_now)
                                   : LDNS_STATUS_MEM_ERR;
    m_checked[cacheKey] = status;
    return status;
  }

  uint16_t KeyTag(const ldns_rr* key) {
    auto it = m_tags.find(key);
    if (it == m_tags.end()) it = m_tags.emplace(key, ldns_calc_keytag(key)).first;
    return it->second;
  }

  bool Matches(const ldns_rr* key, const ldns_rr* ds) {
    const auto pair = std::make_pair(key, ds);
    auto it = m_matches.find(pair);
    if (it == m_matches.end()) it = m_matches.emplace(pair, ldns_rr_compare_ds(key, ds)).first;
    return it->second;
  }

  const ldns_rr_list* m_anchors;
  time_t m_now;
  int m_budget;
  int m_checks = 0;
  bool m_exhausted = false;
  std::map<std::pair<Level, const ldns_rr*>, ldns_enum_status> m_verdicts;
  std::map<std::tuple<Level, const ldns_rr*, const ldns_rr*>, ldns_status> m_checked;
  std::map<Level, int> m_setChecks;
  std::map<const ldns_rr*, uint16_t> m_tags;
  std::map<std::pair<const ldns_rr*, const ldns_rr*>, bool> m_matches;
};

}  // namespace

STrustVerdict JudgeChain(const ldns_dnssec_data_chain* chain, const ldns_rr_list* anchors, time_t now, int budget) {
  STrustVerdict verdict;
  if (!chain || Count(anchors) == 0) return verdict;
  CChainJudge judge(anchors, now, budget);
  verdict.status = judge.Judge(chain, nullptr);
  verdict.signatureChecks = judge.Checks();
  verdict.budgetExhausted = judge.Exhausted();
  if (verdict.budgetExhausted) verdict.status = kSignatureBudgetExhausted;
  return verdict;
}

}  // namespace dnssec
