#include "proc_control/held_time.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "common/clock.hpp"

namespace oxlan::proc_control {
namespace {

// Holds count: the agent is held from the first hold made until the last one is let go, and the
// time held in all is what readings tell apart; a let-go with no hold standing counts nothing.
TEST(HeldTimeTest, TheAgentIsHeldFromTheFirstHoldUntilTheLastLetGo) {
  common::ManualClock clock;
  HeldTime account(clock);
  const HeldTime::Reading start = account.now();
  account.held(false);
  clock.advance(1.0);
  EXPECT_EQ(account.now().held, start.held);
  EXPECT_EQ(account.holding_since(), std::nullopt);

  account.held(true);  // a question's hold
  const HeldTime::Reading made = account.now();
  clock.advance(2.0);
  account.held(true);  // and a stop at the terminal meanwhile
  clock.advance(3.0);
  account.held(false);
  clock.advance(4.0);
  ASSERT_TRUE(account.holding_since().has_value());
  EXPECT_DOUBLE_EQ(account.holding_since()->at, made.at);
  EXPECT_DOUBLE_EQ(account.now().held - start.held, 9.0);
  account.held(false);
  clock.advance(5.0);
  const HeldTime::Reading end = account.now();
  EXPECT_DOUBLE_EQ(end.held - start.held, 9.0);
  EXPECT_DOUBLE_EQ(end.at - start.at, 15.0);
  EXPECT_EQ(account.holding_since(), std::nullopt);
}

}  // namespace
}  // namespace oxlan::proc_control
