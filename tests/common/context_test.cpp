/*
 * Pins the paths that UserPaths derives from a home folder, down to the exact text. The folder is
 * only a name here: the test creates no files and sets no environment variables.
 */
#include "common/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace oxlan::common {
namespace {

TEST(UserPathsTest, FixedNamesBelowTheHomeFolder) {
  const UserPaths paths("/home/someone");
  EXPECT_EQ(paths.oxlan_home(), "/home/someone/.oxlan");
  EXPECT_EQ(paths.config(), "/home/someone/.oxlan/config.json");
  EXPECT_EQ(paths.threat_db(), "/home/someone/.oxlan/threats.json");
  EXPECT_EQ(paths.colony(), "/home/someone/.oxlan/colony");
}

}  // namespace
}  // namespace oxlan::common
