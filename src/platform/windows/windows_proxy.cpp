// The proxy of the relay link: the user's Internet settings, with automatic
// detection and configuration scripts run by WinHTTP.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/windows/bounded_call.h"
#include "platform/windows/proxy_choice.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"

namespace vk {

namespace {

using std::chrono::steady_clock;

std::string takeText(LPWSTR& text) {
  std::string out = text != nullptr ? toUtf8(text) : std::string();
  if (text != nullptr) GlobalFree(text);
  text = nullptr;
  return out;
}

UserProxySettings userSettings() {
  UserProxySettings settings;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return settings;
  settings.autoDetect = config.fAutoDetect != FALSE;
  settings.autoConfigUrl = takeText(config.lpszAutoConfigUrl);
  settings.proxy = takeText(config.lpszProxy);
  settings.bypass = takeText(config.lpszProxyBypass);
  return settings;
}

// The WinHTTP session of one script run, closed once: by the run when it
// ends, or by the caller who stops waiting, which WinHTTP documents as the
// way to cancel WinHttpGetProxyForUrl.
struct ScriptSession {
  std::mutex m;
  HINTERNET handle = nullptr;
  bool closed = false;

  void close() {
    std::lock_guard lock(m);
    if (handle != nullptr && !closed) WinHttpCloseHandle(handle);
    closed = true;
  }
};

// What the script says for the URL: a proxy list, "" for direct; none when
// it could not be found or run in time.
std::optional<std::string> askScript(const UserProxySettings& settings, const std::string& url, std::stop_token stop,
                                     steady_clock::time_point deadline) {
  auto session = std::make_shared<ScriptSession>();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
  if (left <= 0 || stop.stop_requested()) return std::nullopt;
  const int timeoutMs = static_cast<int>(std::min<long long>(left, 1 << 30));
  std::optional<std::optional<std::string>> answer = boundedCall<std::optional<std::string>>(
      [session, settings, url, timeoutMs](Delivery<std::optional<std::string>>& delivery) {
        std::optional<std::string> found;
        {
          std::lock_guard lock(session->m);
          if (session->closed) return;
          session->handle = WinHttpOpen(L"VelkaroAgent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0);
          if (session->handle == nullptr) {
            session->closed = true;
            delivery.give(found);
            return;
          }
          // Also bounds the script's download when nobody cancels.
          WinHttpSetTimeouts(session->handle, timeoutMs, timeoutMs, timeoutMs, timeoutMs);
        }
        const std::wstring wideUrl = toWide(url);
        const std::wstring scriptUrl = toWide(settings.autoConfigUrl);
        WINHTTP_AUTOPROXY_OPTIONS options{};
        if (settings.autoDetect) {
          options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
          options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        if (!scriptUrl.empty()) {
          options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
          options.lpszAutoConfigUrl = scriptUrl.c_str();
        }
        WINHTTP_PROXY_INFO info{};
        BOOL ok = WinHttpGetProxyForUrl(session->handle, wideUrl.c_str(), &options, &info);
        // A script server that asks who we are gets the signed-in account
        // only when it asked, as WinHTTP advises.
        if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
          options.fAutoLogonIfChallenged = TRUE;
          ok = WinHttpGetProxyForUrl(session->handle, wideUrl.c_str(), &options, &info);
        }
        if (ok) {
          const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
          std::string proxies = takeText(info.lpszProxy);
          takeText(info.lpszProxyBypass);
          found = named ? proxies : std::string();
        }
        session->close();
        delivery.give(found);
      },
      std::move(stop), deadline, [session] { session->close(); });
  if (!answer) return std::nullopt;
  return *answer;
}

}  // namespace

std::vector<std::string> WindowsPlatform::proxyFor(const std::string& host, const std::string& port,
                                                   std::stop_token stop, steady_clock::time_point deadline) {
  const UserProxySettings settings = userSettings();
  std::optional<std::string> automatic;
  if (asksAutomaticProxy(settings, host))
    automatic = askScript(settings, automaticProxyQueryUrl(host, port), std::move(stop), deadline);
  return chooseProxy(settings, automatic, host, port);
}

}  // namespace vk
