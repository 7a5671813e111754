// The signed-in account's answer to a proxy that asks for Negotiate or NTLM,
// through SSPI: credentials of the logon session (no name, no password), one
// security context per exchange.
#include "platform/windows/security_interface.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"

namespace vk {

namespace {

class SspiSignIn final : public Platform::AccountSignIn {
 public:
  static std::unique_ptr<SspiSignIn> open(const std::wstring& package, const std::wstring& target) {
    std::optional<SecurityInterface> sspi = SecurityInterface::load();
    if (!sspi) return nullptr;
    return std::unique_ptr<SspiSignIn>(new SspiSignIn(std::move(*sspi), package, target));
  }

  ~SspiSignIn() override {
    if (haveContext_) sspi_->DeleteSecurityContext(&context_);
    if (haveCredentials_) sspi_->FreeCredentialsHandle(&credentials_);
  }

  Result<std::string> next(const std::string& challenge) override {
    if (!haveCredentials_) {
      TimeStamp expiry;
      // No identity: the logon session's own, which is the signed-in account.
      const SECURITY_STATUS got = sspi_->AcquireCredentialsHandleW(
          nullptr, package_.data(), SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr, &credentials_, &expiry);
      if (got != SEC_E_OK) return fail(securityError("AcquireCredentialsHandle", got));
      haveCredentials_ = true;
    }
    SecBuffer inBuffer{static_cast<unsigned long>(challenge.size()), SECBUFFER_TOKEN,
                       const_cast<char*>(challenge.data())};
    SecBufferDesc input{SECBUFFER_VERSION, 1, &inBuffer};
    SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc output{SECBUFFER_VERSION, 1, &outBuffer};
    unsigned long attributes = 0;
    TimeStamp expiry;
    const SECURITY_STATUS status = sspi_->InitializeSecurityContextW(
        &credentials_, haveContext_ ? &context_ : nullptr, target_.data(),
        ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONNECTION, 0, SECURITY_NATIVE_DREP,
        haveContext_ && !challenge.empty() ? &input : nullptr, 0, &context_, &output, &attributes, &expiry);
    std::string token;
    if (outBuffer.pvBuffer != nullptr) {
      token.assign(static_cast<const char*>(outBuffer.pvBuffer), outBuffer.cbBuffer);
      sspi_->FreeContextBuffer(outBuffer.pvBuffer);
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED && status != SEC_I_COMPLETE_NEEDED &&
        status != SEC_I_COMPLETE_AND_CONTINUE)
      return fail(securityError("InitializeSecurityContext", status));
    haveContext_ = true;
    if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
      if (const SECURITY_STATUS done = sspi_->CompleteAuthToken(&context_, &output); done != SEC_E_OK)
        return fail(securityError("CompleteAuthToken", done));
    }
    if (token.empty()) return fail("InitializeSecurityContext: no token");
    return token;
  }

 private:
  SspiSignIn(SecurityInterface sspi, std::wstring package, std::wstring target)
      : sspi_(std::move(sspi)), package_(std::move(package)), target_(std::move(target)) {}

  SecurityInterface sspi_;
  std::wstring package_;
  std::wstring target_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
};

}  // namespace

std::unique_ptr<Platform::AccountSignIn> WindowsPlatform::proxySignIn(const std::string& scheme,
                                                                      const std::string& proxyHost) {
  if (scheme != "Negotiate" && scheme != "NTLM") return nullptr;
  // Kerberos finds the proxy's account by its service name; NTLM names it
  // in its answer, and finds a password stored for that server by it.
  return SspiSignIn::open(toWide(scheme), toWide("HTTP/" + proxyHost));
}

}  // namespace vk
