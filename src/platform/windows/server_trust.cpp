#include "platform/windows/server_trust.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace vk {

ChainRequest chainRequest(std::chrono::milliseconds left) {
  ChainRequest r;
  r.policyFlags = wincrypt::ignoreAllRevocationUnknown;
  // Without a time-out given the engine takes its own, per fetch.
  if (left.count() < 1) {
    r.chainFlags = wincrypt::revocationCheckChainExcludeRoot | wincrypt::cacheOnlyUrlRetrieval;
    r.urlRetrievalTimeoutMs = 1;
    return r;
  }
  r.chainFlags = wincrypt::revocationCheckChainExcludeRoot | wincrypt::revocationAccumulativeTimeout;
  // Half of it: revocation servers that a company's firewall silences
  // would otherwise take all of it, and the dial would fail at its limit
  // where an unknown status lets the relay through.
  const std::chrono::milliseconds::rep share = std::max<std::chrono::milliseconds::rep>(1, left.count() / 2);
  r.urlRetrievalTimeoutMs = static_cast<std::uint32_t>(std::min<std::chrono::milliseconds::rep>(share, 0xFFFFFFFF));
  return r;
}

bool policyStoppedAtUnknownRevocation(std::uint32_t policyError, std::uint32_t chainErrors) {
  const bool revocationError = policyError == wincrypt::revocationFailure ||
                               policyError == wincrypt::noRevocationCheck ||
                               policyError == wincrypt::revocationOffline;
  return revocationError && (chainErrors & wincrypt::trustRevocationUnknown) != 0 &&
         (chainErrors & ~(wincrypt::trustRevocationUnknown | wincrypt::trustOfflineRevocation)) == 0;
}

std::uint32_t chainFaultAsPolicyError(std::uint32_t chainErrors) {
  using namespace wincrypt;
  if ((chainErrors & trustRevoked) != 0) return revoked;
  if ((chainErrors & trustExplicitDistrust) != 0) return explicitDistrust;
  if ((chainErrors & trustNotSignatureValid) != 0) return badSignature;
  if ((chainErrors & trustPartialChain) != 0) return chaining;
  if ((chainErrors & trustUntrustedRoot) != 0) return untrustedRoot;
  if ((chainErrors & trustNotTimeValid) != 0) return expired;
  if ((chainErrors & trustNotValidForUsage) != 0) return wrongUsage;
  return 0;
}

Status serverTrustVerdict(std::uint32_t policyError, std::string_view host) {
  std::string reason;
  switch (policyError) {
    case 0:
      return {};
    case wincrypt::revocationFailure:
    case wincrypt::noRevocationCheck:
    case wincrypt::revocationOffline:
      reason = "không biết chứng chỉ có bị thu hồi không";
      break;
    case wincrypt::untrustedRoot:
    case wincrypt::chaining:
    case wincrypt::untrustedTestRoot:
      reason = "nơi cấp chứng chỉ không được Windows tin cậy";
      break;
    case wincrypt::expired:
    case wincrypt::validityPeriodNesting:
      reason = "chứng chỉ đã hết hạn hoặc chưa tới ngày hiệu lực";
      break;
    case wincrypt::nameMismatch:
      reason = "chứng chỉ không cấp cho tên \"" + std::string(host) + "\"";
      break;
    case wincrypt::wrongUsage:
      reason = "chứng chỉ không dùng để xác thực máy chủ";
      break;
    case wincrypt::explicitDistrust:
      reason = "chứng chỉ bị Windows đánh dấu không tin cậy";
      break;
    case wincrypt::badSignature:
      reason = "chữ ký của chứng chỉ không hợp lệ";
      break;
    case wincrypt::revoked:
      reason = "chứng chỉ đã bị thu hồi";
      break;
    default: {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(policyError));
      reason = std::string("mã lỗi ") + code;
    }
  }
  return fail("Windows từ chối chứng chỉ của relay: " + reason);
}

}  // namespace vk
