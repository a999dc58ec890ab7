#include "common/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace oxlan::common {
namespace {

Expected<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error{std::string("not a digit: ") + c, 7};
  return c - '0';
}

TEST(ExpectedTest, CarriesValueOrError) {
  const Expected<int> good = parse_digit('4');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  const Expected<int> bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit: x");
  EXPECT_EQ(bad.error_code(), 7);
  EXPECT_EQ(bad.value_or(-1), -1);
  const Expected<void> carried = bad.take_error();
  EXPECT_EQ(carried.error(), "not a digit: x");
  EXPECT_TRUE(Expected<void>{}.ok());
}

TEST(UserPathsTest, FixedNamesBelowTheHomeFolder) {
  const UserPaths paths("/home/someone");
  EXPECT_EQ(paths.oxlan_home(), "/home/someone/.oxlan");
  EXPECT_EQ(paths.config(), "/home/someone/.oxlan/config.json");
  EXPECT_EQ(paths.threat_db(), "/home/someone/.oxlan/threats.json");
  EXPECT_EQ(paths.colony(), "/home/someone/.oxlan/colony");
}

}  // namespace
}  // namespace oxlan::common
