#pragma once
// How the relay's certificate is put to Windows' chain engine and how its
// answer is read. Pure logic with the values of wincrypt.h and winerror.h
// written out (the Windows build checks them against the headers), so it is
// built and tested everywhere.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace vk {

namespace wincrypt {
inline constexpr std::uint32_t revocationCheckChainExcludeRoot = 0x40000000;  // CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT
inline constexpr std::uint32_t revocationAccumulativeTimeout = 0x08000000;    // CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT
inline constexpr std::uint32_t cacheOnlyUrlRetrieval = 0x00000004;            // CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL
inline constexpr std::uint32_t ignoreAllRevocationUnknown = 0x00000F00;       // CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS

inline constexpr std::uint32_t expired = 0x800B0101;               // CERT_E_EXPIRED
inline constexpr std::uint32_t validityPeriodNesting = 0x800B0102;  // CERT_E_VALIDITYPERIODNESTING
inline constexpr std::uint32_t untrustedRoot = 0x800B0109;          // CERT_E_UNTRUSTEDROOT
inline constexpr std::uint32_t chaining = 0x800B010A;               // CERT_E_CHAINING
inline constexpr std::uint32_t untrustedTestRoot = 0x800B010D;      // CERT_E_UNTRUSTEDTESTROOT
inline constexpr std::uint32_t nameMismatch = 0x800B010F;           // CERT_E_CN_NO_MATCH
inline constexpr std::uint32_t wrongUsage = 0x800B0110;             // CERT_E_WRONG_USAGE
inline constexpr std::uint32_t explicitDistrust = 0x800B0111;       // TRUST_E_EXPLICIT_DISTRUST
inline constexpr std::uint32_t badSignature = 0x80096004;           // TRUST_E_CERT_SIGNATURE
inline constexpr std::uint32_t revoked = 0x80092010;                // CRYPT_E_REVOKED
inline constexpr std::uint32_t revocationFailure = 0x800B010E;      // CERT_E_REVOCATION_FAILURE
inline constexpr std::uint32_t noRevocationCheck = 0x80092012;      // CRYPT_E_NO_REVOCATION_CHECK
inline constexpr std::uint32_t revocationOffline = 0x80092013;      // CRYPT_E_REVOCATION_OFFLINE

inline constexpr std::uint32_t trustRevocationUnknown = 0x00000040;  // CERT_TRUST_REVOCATION_STATUS_UNKNOWN
inline constexpr std::uint32_t trustOfflineRevocation = 0x01000000;  // CERT_TRUST_IS_OFFLINE_REVOCATION
inline constexpr std::uint32_t trustNotTimeValid = 0x00000001;       // CERT_TRUST_IS_NOT_TIME_VALID
inline constexpr std::uint32_t trustRevoked = 0x00000004;            // CERT_TRUST_IS_REVOKED
inline constexpr std::uint32_t trustNotSignatureValid = 0x00000008;  // CERT_TRUST_IS_NOT_SIGNATURE_VALID
inline constexpr std::uint32_t trustNotValidForUsage = 0x00000010;   // CERT_TRUST_IS_NOT_VALID_FOR_USAGE
inline constexpr std::uint32_t trustUntrustedRoot = 0x00000020;      // CERT_TRUST_IS_UNTRUSTED_ROOT
inline constexpr std::uint32_t trustPartialChain = 0x00010000;       // CERT_TRUST_IS_PARTIAL_CHAIN
inline constexpr std::uint32_t trustExplicitDistrust = 0x04000000;   // CERT_TRUST_IS_EXPLICIT_DISTRUST
inline constexpr std::uint32_t sslIgnoreRevocation = 0x00000080;     // SECURITY_FLAG_IGNORE_REVOCATION (wininet.h)
}  // namespace wincrypt

// What CertGetCertificateChain and the SSL policy are asked for one dial.
struct ChainRequest {
  std::uint32_t chainFlags = 0;
  // Milliseconds the engine may spend fetching revocation lists and missing
  // authorities, all fetches together; never 0, which means its own 15 s.
  std::uint32_t urlRetrievalTimeoutMs = 0;
  std::uint32_t policyFlags = 0;
};

// The request for a dial with `left` before its limit: revocation is checked
// within half of that time, which leaves the handshake the rest, and a status
// that cannot be learnt in it does not refuse the relay, as browsers do; a
// revoked certificate does.
ChainRequest chainRequest(std::chrono::milliseconds left);

// True when the SSL policy stopped at a revocation status that could not be
// learnt, on a chain whose only fault that is. The request asked to overlook
// it, yet Wine's policy reports it and checks nothing after it (the name
// among them): the policy is then asked again with revocation set aside,
// which is safe since the chain says the certificate is not revoked.
bool policyStoppedAtUnknownRevocation(std::uint32_t policyError, std::uint32_t chainErrors);

// The policy error that a fault in the chain's own status stands for, 0 for
// none. A policy that passed such a chain (Wine's passes one that ends
// nowhere) is overruled by it; Windows' never passes one.
std::uint32_t chainFaultAsPolicyError(std::uint32_t chainErrors);

// The verdict on the SSL policy's error code for the host name dialled: none
// for 0, otherwise the reason the relay is refused.
Status serverTrustVerdict(std::uint32_t policyError, std::string_view host);

}  // namespace vk
