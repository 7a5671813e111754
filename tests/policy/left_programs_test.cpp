#include "policy/left_programs.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/app.h"
#include "support/fake_platform.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

TEST(LeftPrograms, TheEndWaitsForTheCustomerOnlyWhileSomeoneCanChoose) {
  Timings timings;
  timings.leftChoiceLimit = 3min;
  timings.pageQuietLimit = 15s;
  struct Case {
    const char* what;
    LeftMoment now;
    LeftStep step;
  };
  const Case cases[] = {
      {"nothing left", {.running = 0}, LeftStep::finish},
      {"nothing left, resident", {.resident = true, .running = 0}, LeftStep::finish},
      {"not known: nothing to show or end", {.known = false, .running = 2}, LeftStep::finish},
      {"resident: nobody to ask", {.resident = true, .running = 2}, LeftStep::endThem},
      {"resident, the page's word does not count", {.resident = true, .running = 1, .choice = leftChoice::keep},
       LeftStep::endThem},
      {"left, no word yet", {.running = 2, .waited = 2s, .pageQuiet = 1s}, LeftStep::wait},
      {"the customer ends them", {.running = 2, .choice = leftChoice::end}, LeftStep::endThem},
      {"the customer lets them run", {.running = 2, .choice = leftChoice::keep}, LeftStep::finish},
      {"the word counts even past the time", {.running = 1, .choice = leftChoice::end, .waited = 4min},
       LeftStep::endThem},
      {"page quiet up to its limit", {.running = 1, .waited = 20s, .pageQuiet = 15s}, LeftStep::wait},
      {"page gone", {.running = 1, .waited = 20s, .pageQuiet = 16s}, LeftStep::finish},
      {"page never opened", {.running = 1, .pageQuiet = Duration::max()}, LeftStep::finish},
      {"page closed before the end", {.running = 1, .waited = 0s, .pageQuiet = 60s}, LeftStep::finish},
      {"no word within the limit", {.running = 1, .waited = 3min, .pageQuiet = 1s}, LeftStep::finish},
      {"an unknown word is none", {.running = 1, .choice = "later", .waited = 1s}, LeftStep::wait},
      {"a closed window or a logoff: the record goes first",
       {.systemEnding = true, .running = 2, .waited = 1s, .pageQuiet = 1s}, LeftStep::finish},
  };
  for (const Case& c : cases) EXPECT_EQ(nextLeftStep(c.now, timings), c.step) << c.what;
}

// The page's word is taken once, and only while the agent waits for it.
TEST(LeftPrograms, TheCustomersWordIsTakenOnceWhileTheAgentAsks) {
  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app = newApp("x", platform, console);
  const auto choice = [&] {
    std::lock_guard lock(app->mu);
    return app->left.choice;
  };
  chooseLeft(*app, true);
  EXPECT_EQ(choice(), "") << "before the agent has looked";
  {
    std::lock_guard lock(app->mu);
    app->left.looked = true;
  }
  chooseLeft(*app, true);
  EXPECT_EQ(choice(), "") << "nothing was left";
  {
    std::lock_guard lock(app->mu);
    app->left.programs.push_back({"sleep", "sleep 444", "sleep 444 &"});
  }
  chooseLeft(*app, false);
  EXPECT_EQ(choice(), leftChoice::keep);
  chooseLeft(*app, true);
  EXPECT_EQ(choice(), leftChoice::keep) << "the first word stands";
  {
    std::lock_guard lock(app->mu);
    app->left.choice.clear();
    app->left.settled = true;
  }
  chooseLeft(*app, true);
  EXPECT_EQ(choice(), "") << "after the agent has settled";
}

}  // namespace
}  // namespace vk
