#include "platform/windows/server_trust.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

using namespace std::chrono_literals;

// The chain engine's fetches take at most half of what is left of the dial,
// and an engine given 0 would take its own 15 s per fetch instead.
TEST(ServerTrust, TheChainRequestFollowsTheTimeLeft) {
  const std::uint32_t online = wincrypt::revocationCheckChainExcludeRoot | wincrypt::revocationAccumulativeTimeout;
  const std::uint32_t cacheOnly = wincrypt::revocationCheckChainExcludeRoot | wincrypt::cacheOnlyUrlRetrieval;
  const struct {
    std::chrono::milliseconds left;
    std::uint32_t flags;
    std::uint32_t timeoutMs;
  } cases[] = {
      {20s, online, 10000},
      {3ms, online, 1},
      {1ms, online, 1},
      {0ms, cacheOnly, 1},
      {-5s, cacheOnly, 1},
      {std::chrono::milliseconds(0x2'0000'0005), online, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    const ChainRequest r = chainRequest(c.left);
    EXPECT_EQ(r.chainFlags, c.flags);
    EXPECT_EQ(r.urlRetrievalTimeoutMs, c.timeoutMs);
    // An unknown revocation status passes; a revoked certificate does not.
    EXPECT_EQ(r.policyFlags, wincrypt::ignoreAllRevocationUnknown);
  }
}

TEST(ServerTrust, OnlyASpotlessPolicyAnswerTrustsTheRelay) {
  const std::string prefix = "Windows từ chối chứng chỉ của relay: ";
  const struct {
    std::uint32_t error;
    const char* reason;  // null: trusted
  } cases[] = {
      {0, nullptr},
      {wincrypt::untrustedRoot, "nơi cấp chứng chỉ không được Windows tin cậy"},
      {wincrypt::chaining, "nơi cấp chứng chỉ không được Windows tin cậy"},
      {wincrypt::untrustedTestRoot, "nơi cấp chứng chỉ không được Windows tin cậy"},
      {wincrypt::expired, "chứng chỉ đã hết hạn hoặc chưa tới ngày hiệu lực"},
      {wincrypt::validityPeriodNesting, "chứng chỉ đã hết hạn hoặc chưa tới ngày hiệu lực"},
      {wincrypt::nameMismatch, "chứng chỉ không cấp cho tên \"relay.velkaro.vn\""},
      {wincrypt::wrongUsage, "chứng chỉ không dùng để xác thực máy chủ"},
      {wincrypt::explicitDistrust, "chứng chỉ bị Windows đánh dấu không tin cậy"},
      {wincrypt::badSignature, "chữ ký của chứng chỉ không hợp lệ"},
      {wincrypt::revoked, "chứng chỉ đã bị thu hồi"},
      // Revocation unknown or offline, should the policy still report it
      // after it was asked again, and codes of later systems.
      {wincrypt::revocationFailure, "không biết chứng chỉ có bị thu hồi không"},
      {wincrypt::revocationOffline, "không biết chứng chỉ có bị thu hồi không"},
      {wincrypt::noRevocationCheck, "không biết chứng chỉ có bị thu hồi không"},
      {0x800B0112, "mã lỗi 0x800B0112"},
      {1, "mã lỗi 0x00000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Status verdict = serverTrustVerdict(c.error, "relay.velkaro.vn");
    if (c.reason == nullptr) {
      EXPECT_TRUE(verdict.ok()) << verdict.error().message;
    } else {
      ASSERT_FALSE(verdict.ok());
      EXPECT_EQ(verdict.error().message, prefix + c.reason);
    }
  }
}

// The policy is asked again, revocation set aside, only when it stopped at an
// unknown revocation status and the chain has no other fault: never for a
// revoked certificate, an untrusted root or a policy error of another kind.
TEST(ServerTrust, OnlyAnUnknownRevocationOnAnOtherwiseSoundChainIsAskedAgain) {
  constexpr std::uint32_t unknown = wincrypt::trustRevocationUnknown, offline = wincrypt::trustOfflineRevocation;
  constexpr std::uint32_t revokedBit = wincrypt::trustRevoked, untrustedRootBit = wincrypt::trustUntrustedRoot;
  const struct {
    std::uint32_t policyError, chainErrors;
    bool again;
  } cases[] = {
      {wincrypt::revocationFailure, unknown | offline, true},
      {wincrypt::revocationOffline, unknown, true},
      {wincrypt::noRevocationCheck, unknown, true},
      {wincrypt::revocationFailure, unknown | revokedBit, false},
      {wincrypt::revocationFailure, unknown | untrustedRootBit, false},
      {wincrypt::revocationFailure, offline, false},
      {wincrypt::revocationFailure, 0, false},
      {wincrypt::revoked, unknown, false},
      {wincrypt::nameMismatch, unknown, false},
      {0, unknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.policyError << " " << c.chainErrors);
    EXPECT_EQ(policyStoppedAtUnknownRevocation(c.policyError, c.chainErrors), c.again);
  }
}

// A chain whose own status names a fault is refused even where the policy
// passed it, with the reason the policy gives that fault; the unknown
// revocation it was asked to overlook is no fault.
TEST(ServerTrust, AFaultInTheChainsOwnStatusOverrulesAPassingPolicy) {
  using namespace wincrypt;
  const struct {
    std::uint32_t chainErrors, policyError;
  } cases[] = {
      {0, 0},
      {trustRevocationUnknown | trustOfflineRevocation, 0},
      {trustPartialChain, chaining},
      {trustUntrustedRoot | trustRevocationUnknown, untrustedRoot},
      {trustNotSignatureValid | trustUntrustedRoot, badSignature},
      {trustRevoked | trustNotTimeValid, revoked},
      {trustExplicitDistrust | trustUntrustedRoot, explicitDistrust},
      {trustNotTimeValid, expired},
      {trustNotValidForUsage, wrongUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.chainErrors);
    EXPECT_EQ(chainFaultAsPolicyError(c.chainErrors), c.policyError);
  }
}

}  // namespace
}  // namespace vk
