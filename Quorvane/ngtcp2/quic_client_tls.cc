// The handshake's end: "doq" must have been selected, and the server's
// certificate must be in the verified-certificate cache under "quic" (and
// its pins, when the server has any). Otherwise the certificate (pins, then
// trust and name) is checked on a thread of its own while the queries wait
// on the open connection: a valid one sends them, a failing one fails them
// with its reason and closes the connection.
#include <gnutls/gnutls.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "Quorvane/foundation/log.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/ngtcp2/quic_client.h"
#include "Quorvane/ngtcp2/quic_client_config.h"
#include "Quorvane/transports/certificate_cache.h"
#include "Quorvane/transports/certificate_checks.h"
#include "Quorvane/transports/server_certificate.h"
#include "Quorvane/transports/tls_protocol_processor.h"

namespace {

constexpr const char* kCacheTag = "quic";

struct SQuicCertificateTask {
  std::vector<std::vector<uint8_t>> certificates;  // leaf first
  std::wstring hostName;
  std::vector<uint8_t> publicKey;                  // the leaf's SubjectPublicKeyInfo, DER
  std::vector<uint8_t> address;                    // the server's 128-byte address record
  std::vector<std::string> pins;                   // the server's pinned hashes
  std::string tag;                                 // the cache tag, pins included
};

// Pins are part of the key, so that a change of pins is checked anew.
std::string CacheTag(const std::vector<std::string>& pins) {
  std::string tag = kCacheTag;
  for (const std::string& pin : pins) tag += ':' + BytesToHex(std::vector<uint8_t>(pin.begin(), pin.end()), false, 0);
  return tag;
}

// False when the server sent no certificate.
bool CollectPeerCertificates(gnutls_session_t session, std::vector<std::vector<uint8_t>>& certificates,
                             std::vector<uint8_t>& publicKey) {
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (!peers || count == 0) return false;
  for (unsigned i = 0; i < count; ++i) certificates.emplace_back(peers[i].data, peers[i].data + peers[i].size);
  gnutls_x509_crt_t leaf = nullptr;
  gnutls_pubkey_t key = nullptr;
  gnutls_datum_t spki{nullptr, 0};
  if (gnutls_x509_crt_init(&leaf) == 0 && gnutls_x509_crt_import(leaf, &peers[0], GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_pubkey_init(&key) == 0 && gnutls_pubkey_import_x509(key, leaf, 0) == 0 &&
      gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &spki) == 0) {
    publicKey.assign(spki.data, spki.data + spki.size);
  }
  gnutls_free(spki.data);
  if (key) gnutls_pubkey_deinit(key);
  if (leaf) gnutls_x509_crt_deinit(leaf);
  return true;
}

// Empty when the certificate is valid, which is then cached; else the
// reason, also logged.
std::wstring ValidateCertificate(const SQuicCertificateTask& task) {
  uint32_t error = 0;
  PCertificateContext leaf = LoadPeerCertificates(task.certificates, &error);
  // Pins first, as DNS over TLS checks them.
  if (leaf && !CTlsProtocolProcessor::MatchesPins(leaf, task.pins)) {
    const std::wstring reason = L"TLS certificate does not match provided hash";
    CLogMessage().SetError().Append(LogError, task.hostName + L" - " + reason);
    return reason;
  }
  std::wstring words = CertificateRefusalReason(error, false);  // a list that could not be read
  if (leaf) error = VerifyServerCertificateQuic(leaf, task.hostName, &words);
  if (error != 0) {
    const std::wstring reason = CertificateRefusalText(task.hostName, words);
    CLogMessage().Append(LogError, reason);
    return reason;
  }
  GetCertificateCache().SetVerified(task.hostName, task.publicKey, task.address, task.tag);
  CLogMessage().Append(LogNormal, L"TLS certificate for ").Append(LogNormal, task.hostName).Append(LogNormal, L" is valid");
  return {};
}

}  // namespace

bool CQuicClient::CheckAlpn() {
  gnutls_datum_t selected{nullptr, 0};
  return gnutls_alpn_get_selected_protocol(m_session, &selected) == GNUTLS_E_SUCCESS && selected.size == 3 &&
         std::memcmp(selected.data, "doq", 3) == 0;
}

int CQuicClient::OnHandshakeCompleted() {
  CClientLock lock(this);
  // GnuTLS accepts a server that negotiated no protocol at all.
  if (!CheckAlpn()) {
    CLogMessage().Append(LogError, L"TLS handshake with ").Append(LogError, m_hostName).Append(LogError, L" did not select ALPN doq");
    return -1;
  }
  m_handshakeCompleted = true;
  CheckServerCertificate();
  const char* suite = gnutls_ciphersuite_get(m_session);
  CLogMessage().Append(LogDebug, L"Negotiated cipher suite is ").Append(LogDebug, suite ? suite : "(NONE)");
  gnutls_datum_t alpn{nullptr, 0};
  gnutls_alpn_get_selected_protocol(m_session, &alpn);
  CLogMessage()
      .Append(LogDebug, L"Negotiated ALPN is ")
      .Append(LogDebug, std::string(reinterpret_cast<const char*>(alpn.data), alpn.size));
  OpenStreams();
  return 0;
}

bool CQuicClient::CheckServerCertificate() {
  SQuicCertificateTask task;
  CollectPeerCertificates(m_session, task.certificates, task.publicKey);
  // The key holds the full 128-byte record, padding included.
  const auto* address = reinterpret_cast<const uint8_t*>(&m_remoteAddress.address);
  task.address.assign(address, address + sizeof(m_remoteAddress.address));
  task.hostName = m_hostName;
  task.pins = m_pins;
  task.tag = CacheTag(m_pins);
  if (GetCertificateCache().GetVerifiedTime(task.hostName, task.publicKey, task.address, task.tag) != 0) return true;
  m_certificatePending = true;
  // Owned by the certificate checks, which wait for it at exit. The verdict
  // reaches the client only while it lives, and not once exit has begun.
  std::weak_ptr<CQuicClient> self = weak_from_this();
  const bool started = GetCertificateChecks().Start([task = std::move(task), self] {
    DelayQuicCertificateCheck();
    const std::wstring failure = ValidateCertificate(task);
    if (GetCertificateChecks().Closed()) return;
    if (auto client = self.lock()) client->OnCertificateChecked(failure);
  });
  CLogMessage().Append(LogVerbose, L"TLS certificate for ").Append(LogVerbose, m_hostName).Append(LogVerbose, L" will be validated");
  if (!started) OnCertificateChecked(L"TLS certificate for " + m_hostName + L" cannot be checked");
  return false;
}

void CQuicClient::OnCertificateChecked(const std::wstring& failure) {
  CClientLock lock(this);
  // A connection that ended meanwhile has failed its queries already.
  if (!m_certificatePending || m_closing) return;
  m_certificatePending = false;
  if (failure.empty()) {
    OpenStreams();
    return;
  }
  for (size_t i = 0; i < m_requests.size(); ++i) FailRequest(i, failure);
  DisconnectLocked();
}
