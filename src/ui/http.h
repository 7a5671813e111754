#pragma once
// The request and reply records the control page's handlers work on. The
// server reads a request's header up to headerLimit bytes and at most
// actionBodyLimit bytes of body.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vk::ui {

namespace http = boost::beast::http;

// The page's own requests are a few hundred bytes; this leaves room for the
// cookies a browser sends to every page on 127.0.0.1, whatever its port, and
// no more (the limit of Node's own servers).
inline constexpr std::size_t headerLimit = 16 * 1024;
inline constexpr std::size_t actionBodyLimit = 4096;

struct Request {
  http::request<http::string_body> message;
  // False when the body passed actionBodyLimit; the body is then incomplete.
  bool bodyWithinLimit = true;
  // The connection it came on, as the page server accepted it; a port of 0
  // there is a connection whose ends could not be read.
  bool throughSocket = false;
  std::uint16_t peerPort = 0;
  std::uint16_t ownPort = 0;
};

using Reply = http::response<http::string_body>;

// Beast 1.74 speaks boost::string_view; the agent speaks std::string_view.
inline std::string_view stdView(boost::beast::string_view s) { return {s.data(), s.size()}; }
inline boost::beast::string_view beastView(std::string_view s) { return {s.data(), s.size()}; }
using Handler = std::function<Reply(const Request&)>;

Reply makeReply(http::status status, std::string_view contentType, std::string body);
// A plain-text reply in the form the page's error replies take.
Reply textReply(http::status status, std::string_view text);

}  // namespace vk::ui
