// Relay and proxy addresses from the command line and the environment: any
// text is judged without a crash; one that may be dialled is wss://, or ws://
// to this machine, with a host; a proxy's password never shows in an error.
#include <fuzzer/FuzzedDataProvider.h>

#include "relay/relay_url.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view address = vk::fuzz::text(data, size);
  const vk::Result<vk::RelayURL> url = vk::parseRelayURL(address);
  if (vk::checkRelayURL(address).ok()) {
    FUZZ_CHECK(url.ok() && !url->host.empty() && url->target.starts_with("/"));
    FUZZ_CHECK(url->scheme == "wss" || (url->scheme == "ws" && (url->host == "127.0.0.1" ||
                                                                url->host == "localhost" || url->host == "::1")));
  }
  if (const vk::Result<vk::ProxyURL> proxy = vk::parseProxyURL(address); proxy.ok())
    FUZZ_CHECK(!proxy->host.empty() && !proxy->port.empty());

  // The error for an address with a password reads the same whatever the
  // password is.
  FuzzedDataProvider in(data, size);
  const std::string password = in.ConsumeRandomLengthString();
  const std::string rest = in.ConsumeRemainingBytesAsString();
  if (password.find_first_of("@/?#") != std::string::npos) return 0;
  const vk::Result<vk::ProxyURL> given = vk::parseProxyURL("http://kh:" + password + "@" + rest);
  const vk::Result<vk::ProxyURL> plain = vk::parseProxyURL("http://kh:x@" + rest);
  if (!given.ok() && !plain.ok()) FUZZ_CHECK(given.error().message == plain.error().message);
  return 0;
}
