// TLS through Schannel, Windows' own: the protocol versions and ciphers are
// the ones the system's updates and its administrator allow, and the exe
// carries no TLS library of its own to keep up to date.
#include "platform/windows/security_interface.h"

#include <wincrypt.h>
// SCH_CREDENTIALS, which names its protocol limits by UNICODE_STRING.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>

#include <algorithm>
#include <cstring>

#include "platform/tls_client.h"
#include "platform/windows/windows_text.h"

namespace vk {

namespace {

class SchannelClient final : public TlsClient {
 public:
  SchannelClient(SecurityInterface sspi, std::wstring target, bool checkPeer)
      : sspi_(std::move(sspi)), target_(std::move(target)), checkPeer_(checkPeer) {}

  ~SchannelClient() override {
    if (haveContext_) sspi_->DeleteSecurityContext(&context_);
    if (haveCredentials_) sspi_->FreeCredentialsHandle(&credentials_);
  }

  Status acquireCredentials() {
    // The system's own choice of versions and ciphers, without the weak
    // ones; no client certificate, and no revocation check here, which the
    // chain's judge does within the dial's time.
    const DWORD flags = SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO |
                        (checkPeer_ ? SCH_CRED_AUTO_CRED_VALIDATION : SCH_CRED_MANUAL_CRED_VALIDATION);
    // SCH_CREDENTIALS lets Windows 11 speak TLS 1.3; systems before Windows
    // 10 1809 know only SCHANNEL_CRED.
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = flags;
    SECURITY_STATUS got = acquire(&modern);
    if (got != SEC_E_OK) {
      SCHANNEL_CRED older{};
      older.dwVersion = SCHANNEL_CRED_VERSION;
      older.dwFlags = flags;
      // Windows 7's client default is TLS 1.0, which no relay accepts; TLS
      // 1.2 is there but must be asked for. A system that turned it off
      // still refuses it.
      older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      got = acquire(&older);
    }
    if (got != SEC_E_OK) return fail(securityError("AcquireCredentialsHandle", got));
    haveCredentials_ = true;
    return {};
  }

  Result<bool> handshake(std::string& received, std::string& toSend) override {
    for (;;) {
      SecBuffer in[2] = {{static_cast<unsigned long>(received.size()), SECBUFFER_TOKEN, received.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc input{SECBUFFER_VERSION, 2, in};
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc output{SECBUFFER_VERSION, 1, &out};
      unsigned long attributes = 0;
      const SECURITY_STATUS status = sspi_->InitializeSecurityContextW(
          &credentials_, haveContext_ ? &context_ : nullptr, target_.data(), requestFlags(), 0, 0,
          haveContext_ ? &input : nullptr, 0, &context_, &output, &attributes, nullptr);
      takeToken(out, toSend);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
      if (status == SEC_I_INCOMPLETE_CREDENTIALS && !anonymous_) {
        // The relay asked for a client certificate: go on without one.
        anonymous_ = true;
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED)
        return fail(securityError("InitializeSecurityContext", status));
      if (haveContext_) keepExtra(in[1], received);
      haveContext_ = true;
      if (status == SEC_E_OK) {
        const SECURITY_STATUS sized = sspi_->QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        if (sized != SEC_E_OK) return fail(securityError("QueryContextAttributes", sized));
        return true;
      }
      // A flight that came whole with the next one's start.
      if (received.empty()) return false;
    }
  }

  std::vector<std::string> peerChain() override {
    std::vector<std::string> chain;
    const CERT_CONTEXT* leaf = nullptr;
    if (sspi_->QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) != SEC_E_OK ||
        leaf == nullptr)
      return chain;
    const auto der = [](const CERT_CONTEXT* c) {
      return std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    };
    chain.push_back(der(leaf));
    // The store holds every certificate the relay sent, its own among them.
    const CERT_CONTEXT* next = nullptr;
    while (leaf->hCertStore != nullptr && (next = CertEnumCertificatesInStore(leaf->hCertStore, next)) != nullptr) {
      if (!CertCompareCertificate(X509_ASN_ENCODING, next->pCertInfo, leaf->pCertInfo)) chain.push_back(der(next));
    }
    CertFreeCertificateContext(leaf);
    return chain;
  }

  Status seal(std::string_view plain, std::string& toSend) override {
    while (!plain.empty()) {
      const std::size_t n = std::min<std::size_t>(plain.size(), sizes_.cbMaximumMessage);
      const std::size_t at = toSend.size();
      toSend.resize(at + sizes_.cbHeader + n + sizes_.cbTrailer);
      char* header = toSend.data() + at;
      std::memcpy(header + sizes_.cbHeader, plain.data(), n);
      SecBuffer parts[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, header},
          {static_cast<unsigned long>(n), SECBUFFER_DATA, header + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, header + sizes_.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc message{SECBUFFER_VERSION, 4, parts};
      if (const SECURITY_STATUS sealed = sspi_->EncryptMessage(&context_, 0, &message, 0); sealed != SEC_E_OK)
        return fail(securityError("EncryptMessage", sealed));
      // A block cipher's padding may leave the trailer shorter than its room.
      toSend.resize(at + parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer);
      plain.remove_prefix(n);
    }
    return {};
  }

  Result<bool> open(std::string& received, std::string& plain, std::string& toSend) override {
    for (;;) {
      if (renegotiating_) {
        // TLS 1.3's tickets and key updates go back through the handshake,
        // which may owe the peer an answer.
        Result<bool> done = handshake(received, toSend);
        if (!done) return done.error();
        if (!*done) return true;
        renegotiating_ = false;
      }
      if (received.empty()) return true;
      SecBuffer parts[4] = {{static_cast<unsigned long>(received.size()), SECBUFFER_DATA, received.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc message{SECBUFFER_VERSION, 4, parts};
      const SECURITY_STATUS status = sspi_->DecryptMessage(&context_, &message, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return true;
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED)
        return fail(securityError("DecryptMessage", status));
      // Decrypted in place: the data is taken out before the rest moves up.
      std::size_t extra = 0;
      for (const SecBuffer& part : parts) {
        if (part.BufferType == SECBUFFER_DATA && part.pvBuffer != nullptr)
          plain.append(static_cast<const char*>(part.pvBuffer), part.cbBuffer);
        if (part.BufferType == SECBUFFER_EXTRA) extra = part.cbBuffer;
      }
      received.erase(0, received.size() - std::min<std::size_t>(extra, received.size()));
      if (status == SEC_I_CONTEXT_EXPIRED) {
        received.clear();
        return false;
      }
      if (status == SEC_I_RENEGOTIATE) renegotiating_ = true;
    }
  }

  std::string closing() override {
    std::string record;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc control{SECBUFFER_VERSION, 1, &token};
    if (sspi_->ApplyControlToken(&context_, &control) != SEC_E_OK) return record;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc output{SECBUFFER_VERSION, 1, &out};
    unsigned long attributes = 0;
    sspi_->InitializeSecurityContextW(&credentials_, &context_, target_.data(), requestFlags(), 0, 0, nullptr, 0,
                                      &context_, &output, &attributes, nullptr);
    takeToken(out, record);
    return record;
  }

 private:
  SECURITY_STATUS acquire(void* credentials) {
    TimeStamp expiry;
    return sspi_->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                            nullptr, credentials, nullptr, nullptr, &credentials_, &expiry);
  }

  unsigned long requestFlags() const {
    unsigned long flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                          ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;
    if (!checkPeer_) flags |= ISC_REQ_MANUAL_CRED_VALIDATION;
    if (anonymous_) flags |= ISC_REQ_USE_SUPPLIED_CREDS;
    return flags;
  }

  void takeToken(SecBuffer& out, std::string& toSend) {
    if (out.pvBuffer == nullptr) return;
    toSend.append(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
    sspi_->FreeContextBuffer(out.pvBuffer);
    out.pvBuffer = nullptr;
  }

  // The bytes past what the step used are the next flight's, or data.
  static void keepExtra(const SecBuffer& extra, std::string& received) {
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer <= received.size())
      received.erase(0, received.size() - extra.cbBuffer);
    else
      received.clear();
  }

  SecurityInterface sspi_;
  std::wstring target_;
  bool checkPeer_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  SecPkgContext_StreamSizes sizes_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  bool anonymous_ = false;
  bool renegotiating_ = false;
};

}  // namespace

Result<std::unique_ptr<TlsClient>> startTlsClient(const std::string& host, bool checkPeer) {
  std::optional<SecurityInterface> sspi = SecurityInterface::load();
  if (!sspi) return fail("secur32.dll không có");
  auto client = std::make_unique<SchannelClient>(std::move(*sspi), toWide(host), checkPeer);
  if (Status got = client->acquireCredentials(); !got) return got.error();
  return std::unique_ptr<TlsClient>(std::move(client));
}

}  // namespace vk
