// The verdict over a built data chain: what ldns's trust tree of the chain
// would say against the anchors (ldns_dnssec_derive_trust_tree_time, then
// ldns_dnssec_trust_tree_contains_keys), found without building the tree.
//
// ldns's tree repeats the whole chain above a level once per path that
// reaches it: duplicate DS records, keys sharing a key tag and extra
// signatures each multiply the work, level after level, so a crafted answer
// keeps a thread busy for minutes. Here every (level, record) is judged
// once and every (level, signature, key) checked once, and the signature
// checks of one validation have a budget; past it the chain is not trusted.
#pragma once

#include <ctime>

#include "Quorvane/engine/dnssec/ldns_handles.h"

namespace dnssec {

// What a validation may spend on signature checks: in all, and on one set.
constexpr int kMaxSignatureChecks = 32;
constexpr int kMaxSignatureChecksPerSet = 8;
// The verdict when the budget ran out.
constexpr ldns_enum_status kSignatureBudgetExhausted = LDNS_STATUS_CRYPTO_BOGUS;

struct STrustVerdict {
  ldns_enum_status status = LDNS_STATUS_ERR;
  int signatureChecks = 0;  // how many were made
  bool budgetExhausted = false;
};

// The chain's verdict at time now. LDNS_STATUS_OK when its first record is
// trusted, LDNS_STATUS_DNSSEC_EXISTENCE_DENIED for a proven NSEC denial,
// otherwise the reason as ldns gives it; kSignatureBudgetExhausted past the
// budget (budget: what is left of the validation's). A null chain or an
// empty anchor list gives LDNS_STATUS_ERR.
STrustVerdict JudgeChain(const ldns_dnssec_data_chain* chain, const ldns_rr_list* anchors, time_t now,
                         int budget = kMaxSignatureChecks);

}  // namespace dnssec
