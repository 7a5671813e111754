#pragma once
// Everything between a parsed request and its reply: the host check, the
// common headers and the routes under the page prefix.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ui/http.h"
#include "ui/page_guard.h"

namespace vk {
class App;
}

namespace vk::ui {

inline constexpr std::string_view contentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self'; "
    "connect-src 'self'";

class ControlRoutes {
 public:
  // prefix is "/" + 32 hex digits + "/"; port is the listener's.
  ControlRoutes(App& app, std::string prefix, std::uint16_t port);

  Reply handle(const Request& req) const;
  // Issues the links that open the page and admits the page's actions.
  const std::shared_ptr<PageGuard>& guard() const { return guard_; }

 private:
  bool hostAllowed(std::string_view host) const;
  Reply route(const Request& req) const;
  Reply openPage(const Request& req, std::string_view token) const;

  App& app_;
  std::shared_ptr<PageGuard> guard_;
  std::string prefix_;
  std::array<std::string, 2> allowedHosts_;
  // Keyed by the path below the prefix; "" is the page itself.
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace vk::ui
