#include "ui/action_wrapper.h"

namespace vk::ui {

namespace {

Map decodeFields(const Request& req) {
  if (!req.bodyWithinLimit) return Map::object();
  Map fields = Map::parse(req.message.body(), nullptr, /*allow_exceptions=*/false);
  if (!fields.is_object()) return Map::object();
  return fields;
}

}  // namespace

Handler post(Action action) {
  return [action = std::move(action)](const Request& req) {
    const auto type = req.message[http::field::content_type];
    if (req.message.method_string() != "POST" || !type.starts_with("application/json"))
      return textReply(http::status::bad_request, "bad request");
    action(decodeFields(req));
    return makeReply(http::status::ok, "application/json", R"({"ok":true})");
  };
}

}  // namespace vk::ui
