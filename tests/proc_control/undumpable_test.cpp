#include "proc_control/undumpable.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace oxlan::proc_control {
namespace {

// In a child of its own, so this test process stays dumpable for its tools.
TEST(UndumpableDeathTest, MakesThisProcessNonDumpable) {
  ASSERT_TRUE(dumpable());
  EXPECT_EXIT(
      {
        const common::Expected<void> made = make_undumpable();
        std::_Exit(made.ok() && !dumpable() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(dumpable());
}

}  // namespace
}  // namespace oxlan::proc_control
