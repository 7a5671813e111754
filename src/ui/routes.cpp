#include "ui/routes.h"

#include <algorithm>

#include "core/app.h"
#include "platform/platform.h"
#include "ui/action_wrapper.h"
#include "ui/actions.h"
#include "ui/assets.h"
#include "ui/snapshot.h"

namespace vk::ui {

namespace {

Reply notFound() { return textReply(http::status::not_found, "404 page not found"); }

Reply page(const Request& req) {
  if (req.message.method_string() != "GET") return notFound();
  Reply reply = makeReply(http::status::ok, "text/html; charset=utf-8", std::string(pageHtml()));
  reply.set("Content-Security-Policy", beastView(contentSecurityPolicy));
  return reply;
}

// An action is the page's only when it carries the page's cookie; what else
// an action route gets the wrapper answers as before.
Handler fromPage(std::shared_ptr<PageGuard> guard, Handler action) {
  return [guard = std::move(guard), action = std::move(action)](const Request& req) {
    if (req.message.method_string() == "POST" && !guard->admits(stdView(req.message[http::field::cookie])))
      return textReply(http::status::forbidden, "forbidden");
    return action(req);
  };
}

// Asked after the cookie, which is cheap: the owner of the connection is
// looked for through the system's tables.
Handler customerOnly(App& app, Handler handler) {
  return [&app, handler = std::move(handler)](const Request& req) {
    if (req.throughSocket && app.callPrograms->startedConnection(req.peerPort, req.ownPort))
      return textReply(http::status::forbidden, "forbidden");
    return handler(req);
  };
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

ControlRoutes::ControlRoutes(App& app, std::string prefix, std::uint16_t port)
    : app_(app),
      guard_(std::make_shared<PageGuard>(app.platform)),
      prefix_(std::move(prefix)),
      allowedHosts_{"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)} {
  routes_.emplace("", page);
  routes_.emplace("logo.png", [](const Request&) {
    return makeReply(http::status::ok, "image/png", std::string(logoPng()));
  });
  routes_.emplace("state", [&app](const Request&) {
    {
      // At the end the agent waits for the customer only while a page asks.
      std::lock_guard lock(app.mu);
      app.pageSeenAt = std::chrono::steady_clock::now();
    }
    return makeReply(http::status::ok, "application/json", snapshotText(app) + "\n");
  });
  // The two actions that give the technician rights are the customer's
  // alone: a program that the technician's calls started runs as the
  // customer's account and may have got hold of the page's link. Ending the
  // session stays open to it, since that takes rights away.
  routes_.emplace("answer",
                  fromPage(guard_, customerOnly(app, post([&app](const Map& f) { answerFromPage(app, f); }))));
  routes_.emplace("settings",
                  fromPage(guard_, customerOnly(app, post([&app](const Map& f) { changeSettings(app, f); }))));
  routes_.emplace("end", fromPage(guard_, post([&app](const Map& f) { endFromPage(app, f); })));
  // Letting them run is the technician's wish too, so only the customer may
  // choose.
  routes_.emplace("left",
                  fromPage(guard_, customerOnly(app, post([&app](const Map& f) { chooseLeftFromPage(app, f); }))));
}

bool ControlRoutes::hostAllowed(std::string_view host) const {
  const std::string lowered = lowerAscii(host);
  return std::find(allowedHosts_.begin(), allowedHosts_.end(), lowered) != allowedHosts_.end();
}

Reply ControlRoutes::handle(const Request& req) const {
  if (!hostAllowed(stdView(req.message[http::field::host])))
    return textReply(http::status::forbidden, "forbidden");
  Reply reply = route(req);
  reply.set(http::field::cache_control, "no-store");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.set("X-Frame-Options", "DENY");
  reply.set("Referrer-Policy", "no-referrer");
  return reply;
}

Reply ControlRoutes::route(const Request& req) const {
  const std::string_view target = stdView(req.message.target());
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(prefix_)) return notFound();
  const std::string_view below = path.substr(prefix_.size());
  if (below.starts_with(pageLinkPath)) return openPage(req, below.substr(pageLinkPath.size()));
  const auto found = routes_.find(below);
  if (found == routes_.end()) return notFound();
  return found->second(req);
}

Reply ControlRoutes::openPage(const Request& req, std::string_view token) const {
  if (req.message.method_string() != "GET") return notFound();
  const std::optional<std::string> cookie = guard_->redeem(token, PageGuard::Clock::now());
  if (!cookie)
    return textReply(http::status::forbidden,
                     "Liên kết này chỉ mở trang điều khiển Velkaro được một lần, và đã được dùng hoặc đã hết hạn. "
                     "Gõ “trang” rồi Enter trong cửa sổ Velkaro Agent để có liên kết mới.");
  // What sent the browser here has done its work; the link it holds is spent.
  app_.platform.removeBrowserFiles();
  Reply reply = makeReply(http::status::see_other, "text/plain; charset=utf-8", "");
  reply.set(http::field::location, beastView(prefix_));
  reply.set(http::field::set_cookie, std::string(pageCookieName) + "=" + *cookie + "; Path=" + prefix_ +
                                         "; HttpOnly; SameSite=Strict");
  return reply;
}

}  // namespace vk::ui
