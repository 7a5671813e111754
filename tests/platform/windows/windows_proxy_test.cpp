// The relay's proxy from the user's Internet settings, with a configuration
// script served on 127.0.0.1 and named in those settings, as an office that
// hands out only a script has them.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/windows/windows_platform.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr wchar_t connectionsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t settingsValue[] = L"DefaultConnectionSettings";

// The user's settings as the Internet Options dialog stores them: a version,
// a counter, the kinds in use, then the fixed proxy, its bypass list and the
// script's address, each after its length.
std::vector<BYTE> connectionSettings(DWORD kinds, const std::string& proxy, const std::string& bypass,
                                     const std::string& script) {
  std::vector<BYTE> blob;
  const auto word = [&](DWORD v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  const auto text = [&](const std::string& s) {
    word(static_cast<DWORD>(s.size()));
    blob.insert(blob.end(), s.begin(), s.end());
  };
  word(0x46);
  word(1);
  word(kinds);
  text(proxy);
  text(bypass);
  text(script);
  blob.resize(blob.size() + 32, 0);
  return blob;
}
constexpr DWORD kindDirect = 1, kindFixed = 2, kindScript = 4;

// Sets the current user's settings for one test and puts back what was there.
class UserSettings {
 public:
  UserSettings() {
    RegCreateKeyExW(HKEY_CURRENT_USER, connectionsKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
    DWORD size = 0;
    had_ = RegQueryValueExW(key_, settingsValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    saved_.resize(size);
    if (had_) RegQueryValueExW(key_, settingsValue, nullptr, nullptr, saved_.data(), &size);
  }
  ~UserSettings() {
    if (had_)
      RegSetValueExW(key_, settingsValue, 0, REG_BINARY, saved_.data(), static_cast<DWORD>(saved_.size()));
    else
      RegDeleteValueW(key_, settingsValue);
    RegCloseKey(key_);
  }
  void set(const std::vector<BYTE>& blob) {
    ASSERT_EQ(RegSetValueExW(key_, settingsValue, 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())),
              ERROR_SUCCESS);
  }

 private:
  HKEY key_ = nullptr;
  bool had_ = false;
  std::vector<BYTE> saved_;
};

// Serves the script to every request on a loopback port; or, when silent,
// accepts and never answers.
class ScriptServer {
 public:
  ScriptServer(std::string script, bool silent) : script_(std::move(script)), silent_(silent) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    closesocket(listener_);
    thread_.join();
    for (SOCKET s : held_) closesocket(s);
    WSACleanup();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }
  int requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      const SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      ++requests_;
      if (silent_) {
        held_.push_back(client);
        continue;
      }
      char request[4096];
      recv(client, request, sizeof request, 0);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                "Content-Length: " + std::to_string(script_.size()) +
                                "\r\nConnection: close\r\n\r\n" + script_;
      send(client, reply.data(), static_cast<int>(reply.size()), 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }

  std::string script_;
  bool silent_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<SOCKET> held_;
  std::atomic<int> requests_{0};
};

constexpr char script[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (host == \"relay.example\") return \"PROXY 127.0.0.1:3128\";\n"
    "  return \"DIRECT\";\n"
    "}\n";

TEST(WindowsProxy, AConfigurationScriptDecidesAndTheFixedSettingIsTheFallback) {
  UserSettings settings;
  ScriptServer served(script, false);
  ScriptServer silent(script, true);
  const std::string closedPort = "http://127.0.0.1:9/proxy.pac";
  const struct {
    const char* name;
    std::vector<BYTE> blob;
    std::string host;
    bool stopped;
    std::vector<std::string> proxies;
  } cases[] = {
      {"script names a proxy", connectionSettings(kindDirect | kindScript, "", "", served.url()), "relay.example",
       false, {"http://127.0.0.1:3128"}},
      {"script says direct", connectionSettings(kindDirect | kindScript, "", "", served.url()), "other.example",
       false, {}},
      {"script out of reach: the fixed proxy",
       connectionSettings(kindFixed | kindScript, "fixed.example:8080", "", closedPort), "relay.example", false,
       {"http://fixed.example:8080"}},
      {"script server silent past the deadline: the fixed proxy",
       connectionSettings(kindFixed | kindScript, "fixed.example:8080", "", silent.url()), "relay.example", false,
       {"http://fixed.example:8080"}},
      {"session ended: the fixed proxy", connectionSettings(kindFixed | kindScript, "fixed.example:8080", "",
                                                            served.url()),
       "relay.example", true, {"http://fixed.example:8080"}},
      {"fixed only", connectionSettings(kindFixed, "fixed.example:8080", "<local>", ""), "relay.example", false,
       {"http://fixed.example:8080"}},
  };
  WindowsPlatform platform;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.set(c.blob);
    std::stop_source session;
    if (c.stopped) session.request_stop();
    const auto start = Clock::now();
    EXPECT_EQ(platform.proxyFor(c.host, "443", session.get_token(), start + 1500ms), c.proxies);
    EXPECT_LT(Clock::now() - start, 3s);
  }
  EXPECT_GE(served.requests(), 1);
}

}  // namespace
}  // namespace vk
