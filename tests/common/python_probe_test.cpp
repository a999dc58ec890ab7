#include "common/python_probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/fake_world.hpp"

namespace {

using oxlan::testing::exited;

// The version line is shown as the interpreter printed it only when it is three numbers of one
// to four digits joined by dots: anything else an interpreter on PATH prints (colours, cursor
// moves, a longer text) reads "unknown".
TEST(PythonProbeTest, OnlyAPlainVersionLineIsShown) {
  struct Case {
    const char* printed;
    int status;
    const char* shown;
  };
  const Case cases[] = {
      {"3.11.2\n", 0, "3.11.2"},
      {"  3.12.10 \n", 0, "3.12.10"},
      {"3.1234.1\n", 0, "3.1234.1"},
      {"3.11.2\n", 1, "unknown"},
      {"3.11\n", 0, "unknown"},
      {"3.11.\n", 0, "unknown"},
      {"3.11.2.1\n", 0, "unknown"},
      {"3.12345.1\n", 0, "unknown"},
      {"3.11.2rc1\n", 0, "unknown"},
      {"3.11.2\x1b[2J\n", 0, "unknown"},
      {"\x1b[31m3.11.2\n", 0, "unknown"},
      {"3..2\n", 0, "unknown"},
      {"", 0, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.printed)));
    oxlan::testing::FakeWorld world(std::filesystem::temp_directory_path());
    world.launcher.answer("/usr/bin/python3", exited(c.status, c.printed));
    const oxlan::common::Context context = world.context();
    EXPECT_EQ(oxlan::common::python_version(context, std::filesystem::path("/usr/bin/python3")), c.shown);
  }
  oxlan::testing::FakeWorld world(std::filesystem::temp_directory_path());
  const oxlan::common::Context context = world.context();
  EXPECT_EQ(oxlan::common::python_version(context, std::nullopt), "not found");
}

}  // namespace
