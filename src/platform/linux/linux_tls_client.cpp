// TLS through OpenSSL, which Debian keeps up to date, with memory BIOs in
// place of a socket.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "platform/tls_client.h"

namespace vk {

namespace {

struct ContextFreer {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SessionFreer {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The first error OpenSSL queued, then the queue emptied: a later step must
// not report this one's cause. Given the session, a handshake's: the
// certificate's verdict is the cause where it failed.
std::string openSslError(const char* step, SSL* ssl = nullptr) {
  std::string why;
  if (ssl != nullptr && SSL_get_verify_result(ssl) != X509_V_OK)
    why = X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  const unsigned long code = ERR_get_error();
  if (why.empty() && code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    why = text;
  }
  ERR_clear_error();
  return std::string(step) + ": " + (why.empty() ? "TLS error" : why);
}

bool isIpAddress(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

class OpenSslClient final : public TlsClient {
 public:
  OpenSslClient(std::unique_ptr<SSL_CTX, ContextFreer> context, std::unique_ptr<SSL, SessionFreer> ssl, BIO* in,
                BIO* out)
      : context_(std::move(context)), ssl_(std::move(ssl)), in_(in), out_(out) {}

  Result<bool> handshake(std::string& received, std::string& toSend) override {
    if (!feed(received)) return fail(openSslError("handshake", ssl_.get()));
    const int done = SSL_do_handshake(ssl_.get());
    drain(toSend);
    if (done == 1) return true;
    if (SSL_get_error(ssl_.get(), done) == SSL_ERROR_WANT_READ) return false;
    return fail(openSslError("handshake", ssl_.get()));
  }

  std::vector<std::string> peerChain() override {
    std::vector<std::string> chain;
    // A client's copy of the peer's chain starts with the peer's own.
    STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl_.get());
    for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
      unsigned char* der = nullptr;
      const int n = i2d_X509(sk_X509_value(sent, i), &der);
      if (n <= 0) continue;
      chain.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
      OPENSSL_free(der);
    }
    return chain;
  }

  Status seal(std::string_view plain, std::string& toSend) override {
    // A memory BIO takes every byte, so a write never stops part-way.
    if (!plain.empty() && SSL_write(ssl_.get(), plain.data(), static_cast<int>(plain.size())) <= 0)
      return fail(openSslError("write"));
    drain(toSend);
    return {};
  }

  Result<bool> open(std::string& received, std::string& plain, std::string& toSend) override {
    if (!feed(received)) return fail(openSslError("read"));
    char chunk[16 * 1024];
    for (;;) {
      const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (n > 0) {
        plain.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const int why = SSL_get_error(ssl_.get(), n);
      drain(toSend);
      if (why == SSL_ERROR_WANT_READ) return true;
      if (why == SSL_ERROR_ZERO_RETURN) return false;
      return fail(openSslError("read"));
    }
  }

  std::string closing() override {
    SSL_shutdown(ssl_.get());
    std::string record;
    drain(record);
    ERR_clear_error();
    return record;
  }

 private:
  bool feed(std::string& received) {
    if (received.empty()) return true;
    const int n = BIO_write(in_, received.data(), static_cast<int>(received.size()));
    if (n != static_cast<int>(received.size())) return false;
    received.clear();
    return true;
  }

  void drain(std::string& toSend) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(out_, &data);
    if (n <= 0) return;
    toSend.append(data, static_cast<std::size_t>(n));
    (void)BIO_reset(out_);
  }

  std::unique_ptr<SSL_CTX, ContextFreer> context_;
  std::unique_ptr<SSL, SessionFreer> ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
};

}  // namespace

Result<std::unique_ptr<TlsClient>> startTlsClient(const std::string& host, bool checkPeer) {
  std::unique_ptr<SSL_CTX, ContextFreer> context(SSL_CTX_new(TLS_client_method()));
  if (!context) return fail(openSslError("tls"));
  if (checkPeer) {
    // Without the roots every certificate fails to verify, which is the safe outcome.
    SSL_CTX_set_default_verify_paths(context.get());
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  }
  std::unique_ptr<SSL, SessionFreer> ssl(SSL_new(context.get()));
  if (!ssl) return fail(openSslError("tls"));
  const bool address = isIpAddress(host);
  if (checkPeer) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (named != 1) return fail(openSslError("tls"));
  }
  // Name indication is for host names only, never for address literals.
  if (!address && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) return fail(openSslError("tls"));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return fail(openSslError("tls"));
  }
  // An empty memory BIO means "no bytes yet", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  return std::unique_ptr<TlsClient>(new OpenSslClient(std::move(context), std::move(ssl), in, out));
}

}  // namespace vk
