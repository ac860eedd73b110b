// loop.test.: a zone whose DS set is signed by its own key, as a crafted
// upstream serves it to make a validator go round in circles, in three
// shapes that multiply the paths of a trust tree:
//   TwoDsForOneKey       two DS records (SHA-1 and SHA-256) for its one key
//   TwoKeysOneTag        a second DNSKEY with the first one's key tag
//   ThreeSignaturesOnDs  one DS, signed three times
//   NineKeysOneTag       eight more DNSKEYs with the first one's key tag
// www.loop.test. A is signed by the zone's key. Nothing links the zone to
// the world's anchor, so no answer of it may pass.
#pragma once

#include <string>
#include <vector>

#include "tests/engine/dnssec/offline_world.h"

namespace dnssectest {

enum class ECraft { TwoDsForOneKey, TwoKeysOneTag, ThreeSignaturesOnDs, NineKeysOneTag };

class CCraftedZone {
 public:
  static constexpr const char* kOrigin = "loop.test.";

  explicit CCraftedZone(ECraft craft) {
    m_keys = ldns_key_list_new();
    ldns_key* key = ldns_key_new_frm_algorithm(LDNS_SIGN_ECDSAP256SHA256, 256);
    EXPECT_NE(key, nullptr);
    ldns_key_set_pubkey_owner(key, Name(kOrigin));
    ldns_key_set_flags(key, LDNS_KEY_ZONE_KEY | LDNS_KEY_SEP_KEY);
    ldns_key_set_inception(key, static_cast<uint32_t>(kNow - kDay));
    ldns_key_set_expiration(key, static_cast<uint32_t>(kNow + 30 * kDay));
    ldns_rr* dnskey = ldns_key2rr(key);
    ldns_key_set_keytag(key, ldns_calc_keytag(dnskey));
    ldns_key_list_push_key(m_keys, key);

    m_dnskeys = ldns_rr_list_new();
    ldns_rr_list_push_rr(m_dnskeys, dnskey);
    const int sameTag = craft == ECraft::TwoKeysOneTag ? 1 : craft == ECraft::NineKeysOneTag ? 8 : 0;
    for (int i = 0; i < sameTag; ++i) ldns_rr_list_push_rr(m_dnskeys, SameTagKey(dnskey, i));
    m_dss = ldns_rr_list_new();
    ldns_rr_list_push_rr(m_dss, ldns_key_rr2ds(dnskey, LDNS_SHA256));
    if (craft == ECraft::TwoDsForOneKey) ldns_rr_list_push_rr(m_dss, ldns_key_rr2ds(dnskey, LDNS_SHA1));
    m_a = ldns_rr_list_new();
    ldns_rr_list_push_rr(m_a, Rr("www.loop.test. 300 IN A 192.0.2.9"));

    m_aSigs = ldns_sign_public(m_a, m_keys);
    m_dnskeySigs = ldns_sign_public(m_dnskeys, m_keys);
    m_dsSigs = ldns_rr_list_new();
    for (int i = 0; i < (craft == ECraft::ThreeSignaturesOnDs ? 3 : 1); ++i) {
      ldns_rr_list* sigs = ldns_sign_public(m_dss, m_keys);
      ldns_rr_list_cat(m_dsSigs, sigs);
      ldns_rr_list_free(sigs);
    }
  }
  ~CCraftedZone() {
    for (ldns_rr_list* list : {m_dnskeys, m_dss, m_a, m_aSigs, m_dnskeySigs, m_dsSigs}) ldns_rr_list_deep_free(list);
    ldns_key_list_free(m_keys);
  }
  CCraftedZone(const CCraftedZone&) = delete;
  CCraftedZone& operator=(const CCraftedZone&) = delete;

  Bytes Respond(const std::string& qname, uint16_t qtype, uint16_t id) const {
    ldns_pkt* pkt = ldns_pkt_query_new(Name(qname), static_cast<ldns_rr_type>(qtype), LDNS_RR_CLASS_IN, LDNS_RD);
    ldns_pkt_set_id(pkt, id);
    ldns_pkt_set_qr(pkt, true);
    const std::pair<const ldns_rr_list*, const ldns_rr_list*> sets[] = {{m_a, m_aSigs}, {m_dnskeys, m_dnskeySigs},
                                                                        {m_dss, m_dsSigs}};
    bool found = false;
    for (const auto& [set, sigs] : sets) {
      const ldns_rr* first = ldns_rr_list_rr(set, 0);
      if (!SameName(ldns_rr_owner(first), qname) || ldns_rr_get_type(first) != qtype) continue;
      found = true;
      for (const ldns_rr_list* list : {set, sigs}) {
        for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
          ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, ldns_rr_clone(ldns_rr_list_rr(list, i)));
        }
      }
    }
    if (!found) ldns_pkt_set_rcode(pkt, LDNS_RCODE_REFUSED);
    Bytes out = ToWire(pkt);
    ldns_pkt_free(pkt);
    return out;
  }
  Responder Responds() const {
    return [this](const std::string& qname, uint16_t qtype, uint16_t id) { return Respond(qname, qtype, id); };
  }

  // The loop a builder without a stop would make: the answer, then key set
  // and DS set over and over, levels in all.
  dnssec::ChainPtr LoopChain(int levels) const {
    dnssec::ChainPtr top(ldns_dnssec_data_chain_new());
    top->rrset = ldns_rr_list_clone(m_a);
    top->signatures = ldns_rr_list_clone(m_aSigs);
    ldns_dnssec_data_chain* level = top.get();
    for (int i = 1; i < levels; ++i) {
      const bool keys = i % 2 == 1;
      ldns_dnssec_data_chain* parent = ldns_dnssec_data_chain_new();
      parent->rrset = ldns_rr_list_clone(keys ? m_dnskeys : m_dss);
      parent->signatures = ldns_rr_list_clone(keys ? m_dnskeySigs : m_dsSigs);
      parent->parent_type = keys ? static_cast<ldns_rr_type>(1) : static_cast<ldns_rr_type>(0);
      parent->packet_qtype = keys ? LDNS_RR_TYPE_DNSKEY : LDNS_RR_TYPE_DS;
      level->parent = parent;
      level = parent;
    }
    return top;
  }

 private:
  // The key with two public-key bytes of like position swapped (the
  // which-th pair that differs): another key, the same key tag.
  static ldns_rr* SameTagKey(const ldns_rr* dnskey, int which) {
    ldns_rr* other = ldns_rr_clone(dnskey);
    uint8_t* bytes = ldns_rdf_data(ldns_rr_rdf(other, 3));
    const size_t size = ldns_rdf_size(ldns_rr_rdf(other, 3));
    for (size_t i = 0; i + 2 < size; ++i) {
      if (bytes[i] != bytes[i + 2] && which-- == 0) {
        std::swap(bytes[i], bytes[i + 2]);
        break;
      }
    }
    EXPECT_EQ(ldns_calc_keytag(other), ldns_calc_keytag(dnskey));
    return other;
  }

  ldns_key_list* m_keys = nullptr;
  ldns_rr_list *m_dnskeys = nullptr, *m_dss = nullptr, *m_a = nullptr;
  ldns_rr_list *m_aSigs = nullptr, *m_dnskeySigs = nullptr, *m_dsSigs = nullptr;
};

}  // namespace dnssectest
