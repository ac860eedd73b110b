#include "Quorvane/transports/server_certificate.h"

#include <cstdio>

#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/platform/system_errors.h"

std::wstring CertificateRefusalReason(uint32_t code, bool notYetValid) {
  switch (code) {
    case platform::CERT_E_EXPIRED: return notYetValid ? L"it is not yet valid" : L"it has expired";
    case platform::CERT_E_CN_NO_MATCH: return L"it was issued for another name";
    case platform::CERT_E_UNTRUSTEDROOT: return L"it is not issued by a trusted authority";
    case platform::CERT_E_REVOKED: return L"it has been revoked by its issuer";
    case platform::CERT_E_WRONG_USAGE: return L"it is not meant for server authentication";
    case platform::SEC_E_WRONG_PRINCIPAL: return L"the server sent no certificate";
    default: return L"it cannot be verified";
  }
}

std::wstring CertificateRefusalText(const std::wstring& name, const std::wstring& reason) {
  return L"TLS certificate for " + name + L" is invalid: " + reason;
}

uint32_t VerifyServerCertificate(const PCertificateContext& certificate, const std::wstring& name,
                                 std::wstring* reason) {
  bool notYetValid = false;
  const uint32_t error = !certificate || name.empty()
                             ? platform::SEC_E_WRONG_PRINCIPAL
                             : platform::VerifyCertificateChain(*certificate, WideToUtf8(name), &notYetValid);
  if (reason) *reason = error == 0 ? std::wstring() : CertificateRefusalReason(error, notYetValid);
  return error;
}

uint32_t VerifyServerCertificateQuic(const PCertificateContext& certificate, const std::wstring& name,
                                     std::wstring* reason) {
  std::wstring words;
  const uint32_t error = VerifyServerCertificate(certificate, name, &words);
  // The empty-name refusal comes before the policy, so it prints nothing.
  if (error != 0 && error != platform::SEC_E_WRONG_PRINCIPAL) {
    std::printf("%s\n", WideToUtf8(CertificateRefusalText(name, words)).c_str());
    std::fflush(stdout);
  }
  if (reason) *reason = std::move(words);
  return error;
}

PCertificateContext LoadPeerCertificates(const std::vector<std::vector<uint8_t>>& certificates, uint32_t* error) {
  auto fail = [error](uint32_t code) {
    if (error) *error = code;
    return PCertificateContext();
  };
  if (certificates.empty()) return fail(platform::ERROR_INVALID_PARAMETER);
  auto context = std::make_shared<platform::CertificateContext>();
  for (const std::vector<uint8_t>& der : certificates) {
    if (!platform::IsCertificateDecodable(der)) return fail(platform::CRYPT_E_ASN1_BADTAG);
    bool known = false;
    for (const auto& held : context->store) known = known || held == der;
    if (!known) context->store.push_back(der);
  }
  context->der = certificates.front();
  if (error) *error = 0;
  return context;
}
