#pragma once
// A deliberately plain HTTP/1.1 client over a POSIX socket: it sends exactly
// the bytes a test writes (odd hosts, half-sent headers) and reads replies
// byte for byte, so nothing between the test and the server tidies them up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::test {

using namespace std::chrono_literals;

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(std::string(name))) return v;
    return std::nullopt;
  }
  // Lower-cased and sorted, to compare whole header sets.
  std::vector<std::string> headerNames() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(lower(h.first));
    std::sort(names.begin(), names.end());
    return names;
  }
};

// One request's bytes. A host of nullopt leaves the Host line out.
inline std::string requestText(std::string_view method, std::string_view target,
                               std::optional<std::string> host,
                               std::vector<std::string> extraHeaders = {}, std::string_view body = "") {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (host) text += "Host: " + *host + "\r\n";
  for (const auto& h : extraHeaders) text += h + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next reply, or nullopt when the connection ended or the time ran out
  // first. A reply to HEAD has a length but no body.
  std::optional<RawReply> readReply(bool toHead = false, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    RawReply reply;
    std::string_view head(buffer_.data(), end);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    reply.status = std::stoi(std::string(statusLine.substr(9, 3)));
    std::size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      std::size_t next = head.find("\r\n", at);
      if (next == std::string_view::npos) next = head.size();
      const std::string_view line = head.substr(at, next - at);
      const std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      at = next + 2;
    }
    buffer_.erase(0, end + 4);
    const std::size_t length = toHead ? 0 : std::stoul(reply.header("Content-Length").value_or("0"));
    while (buffer_.size() < length)
      if (!fill(deadline)) return std::nullopt;
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  // True when the server closes the connection within the limit.
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    return eof_;
  }

 private:
  // Reads what arrives before the deadline; false at the end of the stream
  // or when the deadline passed.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// Opens the control page through a link that opens it once
// ("http://127.0.0.1:PORT/…/open/TOKEN"), as the browser does: the
// "Cookie: …" line that the page's own requests then carry, or empty when
// the link was refused.
inline std::string openPageLink(const std::string& link) {
  const std::size_t hostStart = link.find("//") + 2;
  const std::size_t pathStart = link.find('/', hostStart);
  const std::string hostPort = link.substr(hostStart, pathStart - hostStart);
  RawConnection c(static_cast<std::uint16_t>(std::stoi(hostPort.substr(hostPort.find(':') + 1))));
  if (!c.send(requestText("GET", link.substr(pathStart), hostPort))) return "";
  const std::optional<RawReply> reply = c.readReply();
  if (!reply || reply->status != 303) return "";
  const std::string set = reply->header("Set-Cookie").value_or("");
  return "Cookie: " + set.substr(0, set.find(';'));
}

}  // namespace vk::test
