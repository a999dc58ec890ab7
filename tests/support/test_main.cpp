// Entry of every test executable: HOME becomes a fresh temporary folder before any test (or
// any first use of the per-user paths) runs, and is removed afterwards. Everything runs in the C
// locale: a machine whose locale files lie under /etc (its locale.alias) would otherwise have
// every agent's shell and programs read them, which the policies that stop a run on a read of
// /etc do, whatever the test is about.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_support.hpp"

int main(int argc, char** argv) {
  const std::optional<std::filesystem::path> home = oxlan::testing::make_temp_folder("oxlan-home-");
  if (!home) return 3;
  const std::string pattern = home->string();
  setenv("HOME", pattern.c_str(), 1);
  unsetenv("FORCE_COLOR");
  setenv("OXLAN_COLONY", "off", 1);
  setenv("LC_ALL", "C", 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return status;
}
