// The control page's requests as the server reads them from a connection:
// pipelined requests within the header and body limits, each answered by the
// routes. Whatever comes, a request for a host that is not this machine's
// page is refused, and every other reply carries the protective headers.
#include <boost/beast/http/parser.hpp>

#include "core/app.h"
#include "support/fake_platform.h"
#include "support/fuzz_check.h"
#include "ui/routes.h"

namespace {

namespace http = boost::beast::http;

constexpr std::uint16_t port = 5123;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static vk::test::FakePlatform platform;
  static vk::CapturedConsole console;
  const std::unique_ptr<vk::App> app = vk::newApp("wss://relay.example/agent/connect", platform, console);
  const vk::ui::ControlRoutes routes(*app, "/0123456789abcdef0123456789abcdef/", port);

  boost::asio::const_buffer rest(data, size);
  while (rest.size() > 0) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(vk::ui::headerLimit);
    parser.body_limit(vk::ui::actionBodyLimit);
    parser.eager(true);
    boost::beast::error_code ec;
    // As the server's read: a message that the bytes do not complete meets
    // the end of the connection.
    while (!parser.is_done() && !ec) {
      const std::size_t used = rest.size() > 0 ? parser.put(rest, ec) : 0;
      rest += used;
      if (ec == http::error::need_more) ec = {};
      if (!ec && used == 0) parser.put_eof(ec);
      if (!ec && used == 0 && !parser.is_done()) ec = http::error::partial_message;
    }
    const bool bodyWithinLimit = ec != http::error::body_limit;
    if (ec && bodyWithinLimit) break;

    const std::string host(vk::ui::stdView(parser.get()[http::field::host]));
    vk::ui::Request req{parser.release(), bodyWithinLimit};
    const vk::ui::Reply reply = routes.handle(req);
    std::string lowered = host;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered != "127.0.0.1:5123" && lowered != "localhost:5123")
      FUZZ_CHECK(reply.result() == http::status::forbidden);
    else
      FUZZ_CHECK(reply[http::field::cache_control] == "no-store" && reply["X-Frame-Options"] == "DENY" &&
                 reply["X-Content-Type-Options"] == "nosniff");
    if (!req.message.keep_alive() || !bodyWithinLimit) break;
  }
  return 0;
}
