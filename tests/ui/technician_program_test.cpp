// The review's attack on the page: a command the customer allowed runs as the
// customer's account and tries to act on the page in the customer's place.
// It knows the page's address (from the browser's history, from the agent's
// memory on an agent without these defences); it does not have the cookie.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "core/json.h"
#include "policy/danger_rules.h"
#include "support/dev_relay_harness.h"
#include "ui/raw_http.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;

TEST(TechniciansProgram, KnowingThePagesAddressItCanNeitherTurnAskEveryOffNorEndTheSession) {
  DevRelayHarness harness{{"--quiet"}};
  harness.startAgent();
  std::unique_ptr<devrelay::TechLink> tech = harness.pairTechnician();
  ASSERT_TRUE(tech);
  std::smatch page;
  const std::string out = harness.agent().out();
  ASSERT_TRUE(std::regex_search(out, page, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/)open/[0-9a-f]{32})")));
  const std::string host = "127.0.0.1:" + page[1].str();
  const auto port = static_cast<std::uint16_t>(std::stoi(page[1]));
  const std::string cookie = openPageLink(page[0].str());
  ASSERT_FALSE(cookie.empty());
  // The customer turns ask-every on from the page.
  RawConnection settings(port);
  settings.send(requestText("POST", page[2].str() + "settings", host, {"Content-Type: application/json", cookie},
                            R"({"askEvery":true})"));
  ASSERT_EQ(settings.readReply().value_or(RawReply{}).status, 200);

  const std::string address = "http://" + host + page[2].str();
  const std::string post = "curl -s -o /dev/null -w '%{http_code} ' -H 'Content-Type: application/json' ";
  const std::string command = post + "-d '{\"askEvery\":false}' " + address + "settings; " + post + "-d '{}' " +
                              address + "end; curl -s -o /dev/null -w '%{http_code}' " + page[0].str();
  auto result = std::async(std::launch::async, [&] { return tech->call("run_command", {{"command", command}}, 60s); });
  // The question names what the command reaches; the customer allows it.
  ASSERT_TRUE(harness.agent().waitForStdout(std::string(agentCommandReason), 20s)) << harness.agent().out();
  harness.agent().writeStdin("y\n");
  const std::optional<Json> ran = result.get();
  ASSERT_TRUE(ran);
  EXPECT_NE(ran->dump().find("403 403 403"), std::string::npos) << "settings, end, the spent link: " << ran->dump();

  RawConnection state(port);
  state.send(requestText("GET", page[2].str() + "state", host));
  const std::optional<RawReply> snapshot = state.readReply();
  ASSERT_TRUE(snapshot);
  const Json s = Json::parse(snapshot->body);
  EXPECT_EQ(s.value("askEvery", false), true);
  EXPECT_EQ(s.value("status", ""), "paired");
  tech->end();
  EXPECT_EQ(harness.agent().wait(20s), 0);
}

}  // namespace
}  // namespace vk::test
