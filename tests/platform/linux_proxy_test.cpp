// The proxy a Linux session names for the relay: https_proxy and no_proxy the
// way curl reads them.
#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace vk {
namespace {

const std::string proxy = "http://agent:s3cret@proxy.corp:3128";
const std::string other = "http://other.corp:8080";

TEST(LinuxProxy, HttpsProxyAndNoProxy) {
  const struct {
    const char* name;
    std::string httpsLower, httpsUpper, noLower, noUpper;
    std::string host, port;
    std::string expected;
  } cases[] = {
      {"nothing set", "", "", "", "", "relay.velkaro.vn", "443", ""},
      {"upper-case name alone", "", proxy, "", "", "relay.velkaro.vn", "443", proxy},
      {"lower-case name first", proxy, other, "", "", "relay.velkaro.vn", "443", proxy},
      {"surrounding blanks", " " + proxy + " ", "", "", "", "relay.velkaro.vn", "443", proxy},

      {"exact name", proxy, "", "relay.velkaro.vn", "", "relay.velkaro.vn", "443", ""},
      {"letter case ignored", proxy, "", "VELKARO.vn", "", "Relay.Velkaro.VN", "443", ""},
      {"domain with a dot", proxy, "", ".velkaro.vn", "", "relay.velkaro.vn", "443", ""},
      {"domain with a dot, itself", proxy, "", ".velkaro.vn", "", "velkaro.vn", "443", ""},
      {"domain without a dot", proxy, "", "velkaro.vn", "", "relay.velkaro.vn", "443", ""},
      {"domain with a star", proxy, "", "*.velkaro.vn", "", "relay.velkaro.vn", "443", ""},
      {"a name that only ends alike", proxy, "", "velkaro.vn", "", "notvelkaro.vn", "443", proxy},
      {"a name under another domain", proxy, "", "velkaro.vn", "", "velkaro.vn.evil.com", "443", proxy},
      {"one of a list", proxy, "", "localhost, 10.0.0.0/8 ,relay.velkaro.vn", "",
       "relay.velkaro.vn", "443", ""},
      {"star for all", proxy, "", "*", "", "relay.velkaro.vn", "443", ""},
      {"empty entries", proxy, "", ",, ,", "", "relay.velkaro.vn", "443", proxy},

      {"same port", proxy, "", "relay.velkaro.vn:443", "", "relay.velkaro.vn", "443", ""},
      {"other port", proxy, "", "relay.velkaro.vn:443", "", "relay.velkaro.vn", "8443", proxy},

      {"address", proxy, "", "192.0.2.7", "", "192.0.2.7", "443", ""},
      {"address is no domain tail", proxy, "", "0.2.7", "", "192.0.2.7", "443", proxy},
      {"address range", proxy, "", "192.0.2.0/24", "", "192.0.2.200", "443", ""},
      {"outside the range", proxy, "", "192.0.2.0/25", "", "192.0.2.200", "443", proxy},
      {"IPv6 address", proxy, "", "2001:db8::7", "", "2001:db8::7", "443", ""},
      {"IPv6 written long", proxy, "", "2001:db8:0:0:0:0:0:7", "", "2001:db8::7", "443", ""},
      {"IPv6 with port", proxy, "", "[2001:db8::7]:443", "", "2001:db8::7", "443", ""},
      {"IPv6 range", proxy, "", "2001:db8::/32", "", "2001:db8:5::1", "443", ""},

      {"upper-case no_proxy alone", proxy, "", "", "relay.velkaro.vn", "relay.velkaro.vn", "443", ""},
      {"lower-case no_proxy first", proxy, "", "other.vn", "relay.velkaro.vn", "relay.velkaro.vn",
       "443", proxy},
  };
  for (const auto& c : cases) {
    test::FakePlatform platform;
    platform.env = {{"https_proxy", c.httpsLower},
                    {"HTTPS_PROXY", c.httpsUpper},
                    {"no_proxy", c.noLower},
                    {"NO_PROXY", c.noUpper}};
    const std::vector<std::string> proxies =
        platform.proxyFor(c.host, c.port, {}, std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(proxies, c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected})
        << c.name;
  }
}

}  // namespace
}  // namespace vk
