#include <gtest/gtest.h>

#include "relay/relay_url.h"

namespace vk {
namespace {

TEST(RelayAddress, Checked) {
  const struct {
    std::string address;
    std::string error;  // empty: accepted
  } cases[] = {
      {"wss://relay.velkaro.vn/agent/connect", ""},
      {"WSS://relay.velkaro.vn/agent/connect", ""},
      {"wss://anything:443/x", ""},
      {"ws://localhost:8080/agent/connect", ""},
      {"ws://127.0.0.1/agent/connect", ""},
      {"ws://[::1]:9/x", ""},
      {"ws://user@localhost/x", ""},
      {"ws://LOCALHOST/x", "relay \"ws://LOCALHOST/x\" không mã hóa; chỉ chấp nhận wss://"},
      {"ws://example.com/x", "relay \"ws://example.com/x\" không mã hóa; chỉ chấp nhận wss://"},
      {"ws://127.0.0.2/x", "relay \"ws://127.0.0.2/x\" không mã hóa; chỉ chấp nhận wss://"},
      {"http://relay/x", "địa chỉ relay phải bắt đầu bằng wss:// (đang là \"http://relay/x\")"},
      {"ftp://localhost/x", "địa chỉ relay phải bắt đầu bằng wss:// (đang là \"ftp://localhost/x\")"},
      {"relay.velkaro.vn/agent", "địa chỉ relay không hợp lệ: \"relay.velkaro.vn/agent\""},
      {"wss:relay", "địa chỉ relay không hợp lệ: \"wss:relay\""},
      {"wss://", "địa chỉ relay không hợp lệ: \"wss://\""},
      {"wss:///path", "địa chỉ relay không hợp lệ: \"wss:///path\""},
      {"", "địa chỉ relay không hợp lệ: \"\""},
      {"wss://host:port/x", "địa chỉ relay không hợp lệ: \"wss://host:port/x\""},
      {"wss://ho st/x", "địa chỉ relay không hợp lệ: \"wss://ho st/x\""},
      {"wss://[::1/x", "địa chỉ relay không hợp lệ: \"wss://[::1/x\""},
      {"wss://relay/x\n", "địa chỉ relay không hợp lệ: \"wss://relay/x\\n\""},
      {"1ws://localhost/x", "địa chỉ relay không hợp lệ: \"1ws://localhost/x\""},
  };
  for (const auto& c : cases) {
    const Status s = checkRelayURL(c.address);
    if (c.error.empty())
      EXPECT_TRUE(s.ok()) << c.address << ": " << s.error().message;
    else
      EXPECT_EQ(s.ok() ? "" : s.error().message, c.error) << c.address;
  }
}

TEST(RelayAddress, PartsForDialling) {
  const auto url = parseRelayURL("wss://user:pw@[::1]:8443/agent/connect?x=1#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "wss");
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->target, "/agent/connect?x=1");
  EXPECT_EQ(parseRelayURL("ws://localhost")->target, "/");
}

}  // namespace
}  // namespace vk
