#include "Quorvane/platform/cert_verify.h"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string_view>

#include <gnutls/crypto.h>

#include "Quorvane/platform/gnutls_handles.h"

namespace platform {

const char* const kServerUsageOids[3] = {"1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.311.10.3.3", "2.16.840.1.113730.4.1"};

X509CrtPtr ImportDerCertificate(const uint8_t* data, size_t length) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return nullptr;
  X509CrtPtr owned(crt);
  gnutls_datum_t datum{const_cast<uint8_t*>(data), static_cast<unsigned>(length)};
  if (length == 0 || gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) < 0) return nullptr;
  return owned;
}

namespace {

struct STrust {
  std::shared_mutex mutex;
  gnutls_x509_trust_list_t list = nullptr;  // never freed: lives as long as the process
  std::string addedPem;  // under mutex
  std::string crlPem;    // the CRLs of addedPem, under mutex
};

STrust& Trust() {
  static STrust* trust = [] {
    auto* t = new STrust;
    if (gnutls_x509_trust_list_init(&t->list, 0) == 0) {
      // A machine without a system store still verifies against added CAs.
      gnutls_x509_trust_list_add_system_trust(t->list, 0, 0);
    } else {
      t->list = nullptr;
    }
    return t;
  }();
  return *trust;
}

DerCertificate ExportDer(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out) < 0) return {};
  DerCertificate der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return der;
}

// Whether issuer's signature on crt checks out (its time and usage aside).
bool Signs(gnutls_x509_crt_t issuer, gnutls_x509_crt_t crt) {
  if (!gnutls_x509_crt_check_issuer(crt, issuer)) return false;
  unsigned status = 0;
  if (gnutls_x509_crt_verify(crt, &issuer, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS,
                             &status) < 0)
    return false;
  return !(status & (GNUTLS_CERT_SIGNATURE_FAILURE | GNUTLS_CERT_SIGNER_NOT_FOUND));
}

// The trusted CA that issued crt: the list's own pick for crt's issuer
// name, unless another trusted CA of that name (a renewed root beside the
// old one) signed crt and it did not. signs tells whether the one returned
// signed crt.
X509CrtPtr TrustedIssuer(gnutls_x509_trust_list_t list, gnutls_x509_crt_t crt, bool& signs) {
  signs = false;
  gnutls_x509_crt_t first = nullptr;
  if (gnutls_x509_trust_list_get_issuer(list, crt, &first, GNUTLS_TL_GET_COPY) != 0 || !first) return nullptr;
  X509CrtPtr owned(first);
  if ((signs = Signs(first, crt))) return owned;
  gnutls_x509_trust_list_iter_t iter = nullptr;
  gnutls_x509_crt_t ca = nullptr;
  X509CrtPtr other;
  // Bounded by the list; runs to its end, which resets the iterator.
  while (gnutls_x509_trust_list_iter_get_ca(list, &iter, &ca) == 0) {
    X509CrtPtr candidate(ca);
    if (!other && !gnutls_x509_crt_equals(ca, first) && Signs(ca, crt)) other = std::move(candidate);
  }
  if (iter) gnutls_x509_trust_list_iter_deinit(iter);
  if (!other) return owned;
  signs = true;
  return other;
}

// The sent chain sorted from the leaf, then the trusted issuer of its last
// certificate unless that is the last itself; anchorSigns tells whether
// that issuer's signature on it checks out.
std::vector<X509CrtPtr> SortedChain(const CertificateContext& context, gnutls_x509_trust_list_t list,
                                    bool& anchorSigns) {
  anchorSigns = false;
  std::vector<X509CrtPtr> chain;
  X509CrtPtr leaf = ImportDerCertificate(context.der.data(), context.der.size());
  if (!leaf) return chain;
  std::vector<X509CrtPtr> sent;
  for (const DerCertificate& der : context.store) {
    if (X509CrtPtr crt = ImportDerCertificate(der.data(), der.size())) sent.push_back(std::move(crt));
  }
  chain.push_back(std::move(leaf));
  // Bounded by the sent list: each certificate joins at most once.
  while (!sent.empty()) {
    gnutls_x509_crt_t last = chain.back().get();
    if (gnutls_x509_crt_check_issuer(last, last)) break;
    auto issuer = sent.end();
    for (auto it = sent.begin(); it != sent.end(); ++it) {
      if (gnutls_x509_crt_equals(it->get(), last)) continue;
      if (gnutls_x509_crt_check_issuer(last, it->get())) {
        issuer = it;
        break;
      }
    }
    if (issuer == sent.end()) break;
    chain.push_back(std::move(*issuer));
    sent.erase(issuer);
  }
  gnutls_x509_crt_t last = chain.back().get();
  if (list) {
    if (X509CrtPtr anchor = TrustedIssuer(list, last, anchorSigns)) {
      if (!gnutls_x509_crt_equals(anchor.get(), last)) chain.push_back(std::move(anchor));
    }
  }
  return chain;
}

// Without an extended-key-usage extension a certificate serves every usage.
bool HasServerUsage(gnutls_x509_crt_t crt) {
  bool hasExtension = false;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    size_t size = sizeof oid;
    int rc = gnutls_x509_crt_get_key_purpose_oid(crt, i, oid, &size, nullptr);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return false;
    hasExtension = true;
    for (const char* usage : kServerUsageOids) {
      if (std::strcmp(oid, usage) == 0) return true;
    }
  }
  return !hasExtension;
}

bool MatchesName(gnutls_x509_crt_t crt, const std::string& hostName) {
  unsigned char ip[16];
  if (inet_pton(AF_INET, hostName.c_str(), ip) == 1) return gnutls_x509_crt_check_ip(crt, ip, 4, 0) != 0;
  if (inet_pton(AF_INET6, hostName.c_str(), ip) == 1) return gnutls_x509_crt_check_ip(crt, ip, 16, 0) != 0;
  return gnutls_x509_crt_check_hostname2(crt, hostName.c_str(), 0) != 0;
}

// The chain's result on list; status: GnuTLS's own.
uint32_t VerifyOn(gnutls_x509_trust_list_t list, const std::vector<X509CrtPtr>& sorted, const std::string& hostName,
                  unsigned& status) {
  std::vector<gnutls_x509_crt_t> chain;
  for (const X509CrtPtr& crt : sorted) chain.push_back(crt.get());
  status = 0;
  if (gnutls_x509_trust_list_verify_crt2(list, chain.data(), static_cast<unsigned>(chain.size()), nullptr, 0, 0,
                                         &status, nullptr) < 0) {
    return TRUST_E_FAIL;
  }
  if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) return CERT_E_UNTRUSTEDROOT;
  if (status & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) return CERT_E_EXPIRED;
  if (status & GNUTLS_CERT_REVOKED) return CERT_E_REVOKED;
  for (gnutls_x509_crt_t crt : chain) {
    if (!HasServerUsage(crt)) return CERT_E_WRONG_USAGE;
  }
  if (!MatchesName(chain.front(), hostName)) return CERT_E_CN_NO_MATCH;
  if (status != 0) return TRUST_E_FAIL;
  return 0;
}

// The "-----BEGIN X509 CRL-----" blocks of PEM text.
std::string CrlBlocks(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN X509 CRL-----", kEnd = "-----END X509 CRL-----";
  std::string blocks;
  for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    end += kEnd.size();
    blocks.append(pem, at, end - at).append("\n");
    at = end;
  }
  return blocks;
}

}  // namespace

std::vector<uint8_t> Sha256(const uint8_t* data, size_t length) {
  std::vector<uint8_t> digest(32);
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, data, length, digest.data()) < 0) return {};
  return digest;
}

bool IsCertificateDecodable(const DerCertificate& der) { return ImportDerCertificate(der.data(), der.size()) != nullptr; }

bool BuildCertificateChain(const CertificateContext& context, std::vector<DerCertificate>& chain) {
  STrust& trust = Trust();
  std::shared_lock lock(trust.mutex);
  bool anchorSigns = false;
  std::vector<X509CrtPtr> sorted = SortedChain(context, trust.list, anchorSigns);
  if (sorted.empty()) return false;
  chain.clear();
  for (const X509CrtPtr& crt : sorted) chain.push_back(ExportDer(crt.get()));
  return true;
}

namespace {

// VerifyCertificateChain's result; status: GnuTLS's for the list that decided.
uint32_t VerifyChainStatus(const CertificateContext& context, const std::string& hostName, unsigned& status) {
  STrust& trust = Trust();
  std::shared_lock lock(trust.mutex);
  bool anchorSigns = false;
  std::vector<X509CrtPtr> sorted = SortedChain(context, trust.list, anchorSigns);
  if (sorted.empty() || !trust.list) return TRUST_E_FAIL;
  const uint32_t result = VerifyOn(trust.list, sorted, hostName, status);
  if (result == 0 || !anchorSigns || !(status & GNUTLS_CERT_SIGNATURE_FAILURE)) return result;
  // The list verified through another trusted CA of the anchor's name than
  // the one that signed: the anchor gets a list of its own, with the trust
  // list's CRLs.
  gnutls_datum_t pem{};
  if (gnutls_x509_crt_export2(sorted.back().get(), GNUTLS_X509_FMT_PEM, &pem) < 0) return TRUST_E_FAIL;
  gnutls_x509_trust_list_t alone = nullptr;
  uint32_t own = result;
  if (gnutls_x509_trust_list_init(&alone, 0) == 0) {
    gnutls_datum_t crls{reinterpret_cast<unsigned char*>(trust.crlPem.data()), static_cast<unsigned>(trust.crlPem.size())};
    if (gnutls_x509_trust_list_add_trust_mem(alone, &pem, trust.crlPem.empty() ? nullptr : &crls, GNUTLS_X509_FMT_PEM,
                                             0, 0) > 0)
      own = VerifyOn(alone, sorted, hostName, status);
    gnutls_x509_trust_list_deinit(alone, 1);
  }
  gnutls_free(pem.data);
  return own;
}

}  // namespace

uint32_t VerifyCertificateChain(const CertificateContext& context, const std::string& hostName, bool* notYetValid) {
  unsigned status = 0;
  const uint32_t result = VerifyChainStatus(context, hostName, status);
  // Both ends of the validity period share one code; the words differ.
  if (notYetValid)
    *notYetValid = result == CERT_E_EXPIRED && (status & GNUTLS_CERT_NOT_ACTIVATED) && !(status & GNUTLS_CERT_EXPIRED);
  return result;
}

bool AddTrustedCertificates(const std::string& data, std::string& error) {
  STrust& trust = Trust();
  std::unique_lock lock(trust.mutex);
  if (!trust.list) {
    error = "the trust list cannot be created";
    return false;
  }
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                       static_cast<unsigned>(data.size())};
  const bool pem = data.find("-----BEGIN") != std::string::npos;
  int added = 0;
  if (!pem || data.find("-----BEGIN CERTIFICATE") != std::string::npos) {
    added = gnutls_x509_trust_list_add_trust_mem(trust.list, &datum, nullptr,
                                                 pem ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER, 0, 0);
    if (added < 0) {
      error = gnutls_strerror(added);
      return false;
    }
  }
  if (pem && data.find("-----BEGIN X509 CRL") != std::string::npos) {
    gnutls_x509_crl_t* crls = nullptr;
    unsigned count = 0;
    int rc = gnutls_x509_crl_list_import2(&crls, &count, &datum, GNUTLS_X509_FMT_PEM, 0);
    if (rc < 0) {
      error = gnutls_strerror(rc);
      return false;
    }
    // The list takes the CRLs it accepts and frees the others.
    rc = gnutls_x509_trust_list_add_crls(trust.list, crls, count, 0, 0);
    gnutls_free(crls);
    if (rc < 0) {
      error = gnutls_strerror(rc);
      return false;
    }
    added += rc;
  }
  if (added == 0) {
    error = "no certificate found";
    return false;
  }
  if (pem) {
    trust.addedPem += data + "\n";
    trust.crlPem += CrlBlocks(data);
  }
  return true;
}

std::string AddedTrustedCertificatesPem() {
  STrust& trust = Trust();
  std::shared_lock lock(trust.mutex);
  return trust.addedPem;
}

bool AddTrustedCertificatesFile(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path.string();
    return false;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return AddTrustedCertificates(data, error);
}

}  // namespace platform
