// The relay's proxy on Windows: a configuration script's answer when it gave
// one, else the fixed settings with their bypass list.
#include "platform/windows/proxy_choice.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

UserProxySettings fixedProxy(std::string proxy) {
  UserProxySettings settings;
  settings.proxy = std::move(proxy);
  return settings;
}

TEST(ProxyChoice, ScriptAnswerFirstThenFixedSettings) {
  UserProxySettings fixed;
  fixed.proxy = "http=plain:80;https=secure:8443";
  fixed.bypass = "<local>;*.corp.example;10.*;relay.example:8443";
  UserProxySettings scriptOnly;
  scriptOnly.autoConfigUrl = "http://wpad.example/proxy.pac";
  UserProxySettings both = fixed;
  both.autoDetect = true;
  const struct {
    const char* name;
    UserProxySettings settings;
    std::optional<std::string> script;
    std::string host, port;
    std::vector<std::string> proxies;
  } cases[] = {
      {"fixed, by scheme", fixed, std::nullopt, "relay.example", "443", {"http://secure:8443"}},
      {"fixed, bypassed by name", fixed, std::nullopt, "relay.corp.example", "443", {}},
      {"fixed, bypassed by address", fixed, std::nullopt, "10.1.2.3", "443", {}},
      {"fixed, bypassed with its port", fixed, std::nullopt, "relay.example", "8443", {}},
      {"fixed, <local> is a name without a dot", fixed, std::nullopt, "relay", "443", {}},
      {"fixed, letter case aside", fixed, std::nullopt, "RELAY.Corp.Example", "443", {}},
      {"one proxy for all", fixedProxy("proxy:3128"), std::nullopt, "relay.example", "443", {"http://proxy:3128"}},
      {"proxy written as a URL", fixedProxy("https=http://p:1"), std::nullopt, "relay.example", "443",
       {"http://p:1"}},
      {"nothing set", {}, std::nullopt, "relay.example", "443", {}},
      {"script names a proxy", scriptOnly, "pac:8080", "relay.example", "443", {"http://pac:8080"}},
      // Each is tried when the one before it cannot be reached.
      {"script names several", scriptOnly, "pac1:8080;pac2:8080", "relay.example", "443",
       {"http://pac1:8080", "http://pac2:8080"}},
      {"script says direct", scriptOnly, "", "relay.example", "443", {}},
      {"script's DIRECT first", scriptOnly, "DIRECT;pac:8080", "relay.example", "443", {}},
      {"script's DIRECT after a proxy", scriptOnly, "pac:8080;DIRECT;pac2:8080", "relay.example", "443",
       {"http://pac:8080", ""}},
      // The script has judged the address; the fixed bypass list is not its.
      {"script over fixed bypass", both, "pac:8080", "relay.corp.example", "443", {"http://pac:8080"}},
      {"script failed or ran out of time", both, std::nullopt, "relay.example", "443", {"http://secure:8443"}},
      {"script failed, nothing fixed", scriptOnly, std::nullopt, "relay.example", "443", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseProxy(c.settings, c.script, c.host, c.port), c.proxies) << c.name;
}

TEST(ProxyChoice, WhenAScriptIsAskedAndAboutWhat) {
  UserProxySettings detect;
  detect.autoDetect = true;
  UserProxySettings script;
  script.autoConfigUrl = "http://wpad/wpad.dat";
  const struct {
    UserProxySettings settings;
    std::string host;
    bool asked;
  } cases[] = {
      {fixedProxy("proxy:3128"), "relay.example", false},
      {detect, "relay.example", true},
      {script, "relay.example", true},
      {detect, "localhost", false},
      {detect, "LocalHost", false},
      {detect, "127.0.0.1", false},
      {detect, "::1", false},
      {detect, "127.example", true},
  };
  for (const auto& c : cases) EXPECT_EQ(asksAutomaticProxy(c.settings, c.host), c.asked) << c.host;
  EXPECT_EQ(automaticProxyQueryUrl("relay.example", "443"), "https://relay.example/");
  EXPECT_EQ(automaticProxyQueryUrl("relay.example", "8443"), "https://relay.example:8443/");
  EXPECT_EQ(automaticProxyQueryUrl("::1", "8443"), "https://[::1]:8443/");
}

}  // namespace
}  // namespace vk
