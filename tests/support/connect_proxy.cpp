#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tools/base64.h"

namespace vk::test {

namespace {

// Every wait is a short poll, so a stopping proxy notices within one.
constexpr int pollMillis = 20;

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int connectToLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The NTLMSSP message type of "NTLM <base64>", 0 when it is none.
int ntlmMessageType(const std::string& authorization) {
  if (!authorization.starts_with("NTLM ")) return 0;
  Result<std::string> token = decodeBase64(authorization.substr(5));
  if (!token || token->size() < 12 || token->compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) return 0;
  return static_cast<unsigned char>((*token)[8]);
}

void putLittle(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A challenge (type 2) from domain "TEST", as a domain controller's proxy sends it.
std::string ntlmChallenge() {
  const std::string domain("T\0E\0S\0T\0", 8);
  std::string info;
  putLittle(info, 2, 2);  // the domain's NetBIOS name
  putLittle(info, static_cast<std::uint32_t>(domain.size()), 2);
  info += domain;
  putLittle(info, 0, 4);  // end of the list
  constexpr std::uint32_t headerSize = 56;
  // Unicode, request target, NTLM, always sign, extended session security,
  // target info, version, 128-bit, key exchange, 56-bit.
  constexpr std::uint32_t flags = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00080000 |
                                  0x00800000 | 0x02000000 | 0x20000000 | 0x40000000 | 0x80000000;
  std::string message("NTLMSSP\0", 8);
  putLittle(message, 2, 4);
  putLittle(message, static_cast<std::uint32_t>(domain.size()), 2);
  putLittle(message, static_cast<std::uint32_t>(domain.size()), 2);
  putLittle(message, headerSize, 4);
  putLittle(message, flags, 4);
  message += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  message += std::string(8, '\0');
  putLittle(message, static_cast<std::uint32_t>(info.size()), 2);
  putLittle(message, static_cast<std::uint32_t>(info.size()), 2);
  putLittle(message, headerSize + static_cast<std::uint32_t>(domain.size()), 4);
  message += std::string("\x06\x01\xb1\x1d\x00\x00\x00\x0f", 8);
  return message + domain + info;
}

}  // namespace

ConnectProxy::ConnectProxy(Behaviour behaviour) : behaviour_(behaviour) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string ConnectProxy::url(const std::string& userInfo) const {
  return "http://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" +
         std::to_string(port_);
}

std::vector<ConnectProxy::Request> ConnectProxy::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

void ConnectProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, pollMillis) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) workers_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  // Waits until fd has bytes or has ended; false when the proxy is stopping.
  const auto readable = [this](int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      if (::poll(&p, 1, pollMillis) > 0) return true;
    }
    return false;
  };
  // Keeps the connection open, reading and dropping, until the agent leaves.
  const auto hold = [&] {
    char sink[4096];
    while (readable(client) && ::recv(client, sink, sizeof sink, 0) > 0) {
    }
  };

  std::string head;
  char buf[16384];
  std::size_t headEnd = 0;
  // Reads the next request into `request`, dropping what came before it.
  Request request;
  const auto nextRequest = [&] {
    head.erase(0, headEnd == 0 ? 0 : headEnd + 4);
    while ((headEnd = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > 64 * 1024 || !readable(client)) return false;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    request = Request{};
    request.line = head.substr(0, head.find("\r\n"));
    for (std::size_t at = head.find("\r\n") + 2; at < headEnd;) {
      const std::size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      at = end + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      const std::string name = lowerCase(line.substr(0, colon));
      if (name == "host") request.host = value;
      if (name == "proxy-authorization") request.authorization = value;
    }
    std::lock_guard lock(m_);
    requests_.push_back(request);
    return true;
  };
  if (!nextRequest()) return (void)::close(client);

  Behaviour behaviour = behaviour_;
  if (behaviour == Behaviour::ntlm || behaviour == Behaviour::ntlmClosingFirst) {
    // Longer than the agent's buffer for a reply, as a company's page can be.
    const std::string body = "<html>Sign in first" + std::string(40 * 1024, ' ') + "</html>";
    bool typeOneSeen = false;
    for (;;) {
      const int type = ntlmMessageType(request.authorization);
      if (type == 3 && typeOneSeen) break;
      std::string reply = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM";
      if (type == 1) {
        typeOneSeen = true;
        reply += " " + encodeBase64(ntlmChallenge());
      } else if (type != 0) {
        sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return (void)::close(client);
      }
      const bool closing = type == 0 && behaviour == Behaviour::ntlmClosingFirst;
      reply += "\r\nContent-Length: " + std::to_string(body.size()) +
               (closing ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
      if (!sendAll(client, reply) || closing || !nextRequest()) return (void)::close(client);
    }
    behaviour = Behaviour::tunnel;
  }

  switch (behaviour) {
    case Behaviour::refuse:
      sendAll(client,
              "HTTP/1.1 407 Proxy Authentication Required\r\n"
              "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
      hold();
      break;
    case Behaviour::silent:
      hold();
      break;
    case Behaviour::hangUp:
      break;
    case Behaviour::endlessHeaders: {
      bool open = sendAll(client, "HTTP/1.1 200 Connection established\r\n");
      const std::string padding = "X-Padding: " + std::string(1000, 'a') + "\r\n";
      for (int i = 0; open && !stopping_ && i < 1024; ++i) open = sendAll(client, padding);
      if (open) hold();
      break;
    }
    case Behaviour::ntlm:
    case Behaviour::ntlmClosingFirst:
    case Behaviour::tunnel: {
      // "CONNECT host:port HTTP/1.1": only the port counts here.
      const std::string target = request.line.substr(0, request.line.rfind(' '));
      const int upstream = connectToLoopback(std::atoi(target.substr(target.rfind(':') + 1).c_str()));
      if (upstream < 0) {
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        break;
      }
      if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
          sendAll(upstream, std::string_view(head).substr(headEnd + 4))) {
        pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        for (bool open = true; open && !stopping_;) {
          if (::poll(ends, 2, pollMillis) <= 0) continue;
          for (int i = 0; i < 2 && open; ++i) {
            if (ends[i].revents == 0) continue;
            const ssize_t n = ::recv(ends[i].fd, buf, sizeof buf, 0);
            open = n > 0 && sendAll(ends[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
            if (open && i == 0) tunnelled_ += static_cast<std::size_t>(n);
          }
        }
      }
      ::close(upstream);
      break;
    }
  }
  ::close(client);
}

}  // namespace vk::test
