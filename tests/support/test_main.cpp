// Entry of every test executable: HOME becomes a fresh temporary folder before any test (or
// any first use of the per-user paths) runs, and is removed afterwards. Everything runs in the C
// locale: a machine whose locale files lie under /etc (its locale.alias) would otherwise have
// every agent's shell and programs read them, which the policies that stop a run on a read of
// /etc do, whatever the test is about.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "oxlan-home-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 3;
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
