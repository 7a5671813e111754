#pragma once
// What lets a browser act on the control page. The page's address is not
// enough: it passes through a file, a command line and the browser's history,
// all open to the programs of this account, the technician's commands among
// them. The browser is sent a link that opens the page once; that first load
// trades it for a cookie that the browser keeps to the page and shows no
// script, and only a request with that cookie may answer a question, change
// the settings or end the session.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk {
class Platform;
}

namespace vk::ui {

inline constexpr std::string_view pageCookieName = "vk_page";
// The link's path below the page prefix, before its token.
inline constexpr std::string_view pageLinkPath = "open/";

// Every value of the named cookie in a Cookie header, in order.
std::vector<std::string_view> cookieValues(std::string_view header, std::string_view name);

class PageGuard {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PageGuard(Platform& platform) : platform_(platform) {}

  // A fresh token that opens the page once before `lifetime` has passed.
  std::string issue(Clock::time_point now, Clock::duration lifetime);
  // Spends the token. When it was good, a fresh cookie value, which from then
  // on is the only one admitted: the browser that opened the page last holds
  // it, and whoever used a link before it does no more.
  std::optional<std::string> redeem(std::string_view token, Clock::time_point now);
  // Whether a request with this Cookie header comes from the page.
  bool admits(std::string_view cookieHeader) const;

 private:
  Platform& platform_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> tokens_;  // with their ends
  std::string cookie_;  // empty until a link is used
};

}  // namespace vk::ui
