#include "ui/http.h"

namespace vk::ui {

Reply makeReply(http::status status, std::string_view contentType, std::string body) {
  Reply reply(status, 11);
  reply.set(http::field::content_type, beastView(contentType));
  reply.body() = std::move(body);
  return reply;
}

Reply textReply(http::status status, std::string_view text) {
  return makeReply(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

}  // namespace vk::ui
