#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace vk {
namespace {

TEST(CountingGate, HoldsAtMostItsPlacesAndAWaiterGivesUpAtItsStop) {
  CountingGate gate(2);
  std::optional<CountingGate::Place> first = gate.enter({});
  std::optional<CountingGate::Place> second = gate.enter({});
  ASSERT_TRUE(first && second);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(gate.enter(stopped.get_token())) << "no place is free";

  // A waiter gets the place given back, and gives it back in turn when it goes.
  std::optional<CountingGate::Place> third;
  std::thread waiter([&] { third = gate.enter({}); });
  first.reset();
  waiter.join();
  ASSERT_TRUE(third);
  third.reset();
  EXPECT_TRUE(gate.enter(stopped.get_token()));

  // A waiter whose token stops while it waits leaves without a place.
  std::stop_source session;
  std::optional<CountingGate::Place> extra = gate.enter({});
  bool entered = true;
  std::thread late([&] { entered = gate.enter(session.get_token()).has_value(); });
  session.request_stop();
  late.join();
  EXPECT_FALSE(entered);
}

}  // namespace
}  // namespace vk
