#pragma once
// An HTTP proxy on 127.0.0.1 for the agent's CONNECT: it records each request
// and then behaves as the test asks. A tunnel always goes to 127.0.0.1 at the
// port asked for, whatever host was named, so tests never leave the machine.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vk::test {

class ConnectProxy {
 public:
  enum class Behaviour {
    tunnel,          // "200 Connection established", then bytes both ways
    refuse,          // "407 Proxy Authentication Required"
    silent,          // reads the request, never answers
    endlessHeaders,  // a 200 whose headers never end
    hangUp,          // closes the connection after the request
    // Asks for NTLM and tunnels once a type 1 then a type 3 message came on
    // one connection; its refusals carry a long body.
    ntlm,
    // The same, but the first refusal ends its connection.
    ntlmClosingFirst,
  };

  explicit ConnectProxy(Behaviour behaviour = Behaviour::tunnel);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // http://[userInfo@]127.0.0.1:PORT
  std::string url(const std::string& userInfo = "") const;

  struct Request {
    std::string line;           // "CONNECT host:port HTTP/1.1"
    std::string host;           // the Host header
    std::string authorization;  // the Proxy-Authorization header, empty when absent
  };
  std::vector<Request> requests() const;
  // The bytes that went through tunnels towards the relay, all connections together.
  std::size_t tunnelledBytes() const { return tunnelled_.load(); }

 private:
  void acceptLoop();
  void serve(int client);

  const Behaviour behaviour_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> tunnelled_{0};
  mutable std::mutex m_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace vk::test
