// The relay's certificate is judged by Windows' own chain engine, as a
// browser's is: it fetches the roots that Windows ships outside the store
// when it meets them, honours the roots an administrator distrusted or
// limited to other purposes, and checks revocation. A copy of the stores
// handed to a TLS library would know none of that.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>

#include <future>
#include <memory>
#include <thread>

#include "platform/windows/server_trust.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"

namespace vk {

static_assert(wincrypt::revocationCheckChainExcludeRoot == CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
static_assert(wincrypt::revocationAccumulativeTimeout == CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT);
static_assert(wincrypt::cacheOnlyUrlRetrieval == CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL);
static_assert(wincrypt::ignoreAllRevocationUnknown == CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS);
static_assert(wincrypt::expired == static_cast<std::uint32_t>(CERT_E_EXPIRED));
static_assert(wincrypt::validityPeriodNesting == static_cast<std::uint32_t>(CERT_E_VALIDITYPERIODNESTING));
static_assert(wincrypt::untrustedRoot == static_cast<std::uint32_t>(CERT_E_UNTRUSTEDROOT));
static_assert(wincrypt::chaining == static_cast<std::uint32_t>(CERT_E_CHAINING));
static_assert(wincrypt::untrustedTestRoot == static_cast<std::uint32_t>(CERT_E_UNTRUSTEDTESTROOT));
static_assert(wincrypt::nameMismatch == static_cast<std::uint32_t>(CERT_E_CN_NO_MATCH));
static_assert(wincrypt::wrongUsage == static_cast<std::uint32_t>(CERT_E_WRONG_USAGE));
static_assert(wincrypt::explicitDistrust == static_cast<std::uint32_t>(TRUST_E_EXPLICIT_DISTRUST));
static_assert(wincrypt::badSignature == static_cast<std::uint32_t>(TRUST_E_CERT_SIGNATURE));
static_assert(wincrypt::revoked == static_cast<std::uint32_t>(CRYPT_E_REVOKED));
static_assert(wincrypt::revocationFailure == static_cast<std::uint32_t>(CERT_E_REVOCATION_FAILURE));
static_assert(wincrypt::noRevocationCheck == static_cast<std::uint32_t>(CRYPT_E_NO_REVOCATION_CHECK));
static_assert(wincrypt::revocationOffline == static_cast<std::uint32_t>(CRYPT_E_REVOCATION_OFFLINE));
static_assert(wincrypt::trustRevocationUnknown == CERT_TRUST_REVOCATION_STATUS_UNKNOWN);
static_assert(wincrypt::trustOfflineRevocation == CERT_TRUST_IS_OFFLINE_REVOCATION);
static_assert(wincrypt::trustNotTimeValid == CERT_TRUST_IS_NOT_TIME_VALID);
static_assert(wincrypt::trustRevoked == CERT_TRUST_IS_REVOKED);
static_assert(wincrypt::trustNotSignatureValid == CERT_TRUST_IS_NOT_SIGNATURE_VALID);
static_assert(wincrypt::trustNotValidForUsage == CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
static_assert(wincrypt::trustUntrustedRoot == CERT_TRUST_IS_UNTRUSTED_ROOT);
static_assert(wincrypt::trustPartialChain == CERT_TRUST_IS_PARTIAL_CHAIN);
static_assert(wincrypt::trustExplicitDistrust == CERT_TRUST_IS_EXPLICIT_DISTRUST);

namespace {

constexpr DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
struct CertificateFreer {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { CertFreeCertificateChain(c); }
};

Status failure(const char* what, DWORD code) {
  return fail(std::string("Windows không kiểm tra được chứng chỉ của relay: ") + what + ": " + systemErrorText(code));
}

Status askWindows(const std::vector<std::string>& chain, const std::wstring& host, std::chrono::milliseconds left) {
  // What the relay sent reaches the engine as a store beside the system's:
  // intermediates to build with, never anchors.
  std::unique_ptr<void, StoreCloser> sent(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return failure("CertOpenStore", GetLastError());
  PCCERT_CONTEXT added = nullptr;
  if (!CertAddEncodedCertificateToStore(sent.get(), encoding, reinterpret_cast<const BYTE*>(chain[0].data()),
                                        static_cast<DWORD>(chain[0].size()), CERT_STORE_ADD_ALWAYS, &added))
    return failure("CertAddEncodedCertificateToStore", GetLastError());
  std::unique_ptr<const CERT_CONTEXT, CertificateFreer> leaf(added);
  // An unreadable one among the others leaves the engine to find another way up.
  for (std::size_t i = 1; i < chain.size(); ++i)
    CertAddEncodedCertificateToStore(sent.get(), encoding, reinterpret_cast<const BYTE*>(chain[i].data()),
                                     static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_USE_EXISTING, nullptr);

  const ChainRequest request = chainRequest(left);
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  para.dwUrlRetrievalTimeout = request.urlRetrievalTimeoutMs;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf.get(), nullptr, sent.get(), &para, request.chainFlags, nullptr, &built))
    return failure("CertGetCertificateChain", GetLastError());
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer> builtChain(built);

  std::wstring serverName = host;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = serverName.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = request.policyFlags;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status))
    return failure("CertVerifyCertificateChainPolicy", GetLastError());
  if (policyStoppedAtUnknownRevocation(status.dwError, built->TrustStatus.dwErrorStatus)) {
    ssl.fdwChecks = wincrypt::sslIgnoreRevocation;
    status = CERT_CHAIN_POLICY_STATUS{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status))
      return failure("CertVerifyCertificateChainPolicy", GetLastError());
  }
  const std::uint32_t error =
      status.dwError != 0 ? status.dwError : chainFaultAsPolicyError(built->TrustStatus.dwErrorStatus);
  return serverTrustVerdict(error, toUtf8(host));
}

}  // namespace

Platform::ServerChainCheck WindowsPlatform::serverChainCheck() {
  return [](const std::vector<std::string>& chain, const std::string& host,
            std::chrono::steady_clock::time_point deadline) -> Status {
    if (chain.empty()) return fail("relay không gửi chứng chỉ");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The engine may fetch for longer than asked (a missing authority, a
    // root from Windows Update): the dial stops waiting at its limit and the
    // engine finishes on its own thread, with copies of what it needs.
    auto verdict = std::make_shared<std::promise<Status>>();
    std::future<Status> answer = verdict->get_future();
    try {
      std::thread([verdict, chain, host = toWide(host), left] { verdict->set_value(askWindows(chain, host, left)); })
          .detach();
    } catch (const std::system_error& e) {
      return fail(std::string("Windows không kiểm tra được chứng chỉ của relay: ") + e.what());
    }
    if (answer.wait_until(deadline) != std::future_status::ready)
      return fail("Windows không kiểm tra kịp chứng chỉ của relay");
    return answer.get();
  };
}

}  // namespace vk
