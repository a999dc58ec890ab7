#include "common/context.hpp"

#include <gtest/gtest.h>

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

struct RecordingLauncher : ProcessLauncher {
  std::vector<std::vector<std::string>> calls;
  bool succeed = true;
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions&) override {
    calls.push_back(argv);
    ProcessResult result;
    result.status = ProcessStatus::kExited;
    result.exit_code = succeed ? 0 : 1;
    return result;
  }
  Expected<Subprocess> start(const std::vector<std::string>&, const ProcessOptions&) override {
    return Error{"not in this test", static_cast<int>(ProcessStatus::kStartFailed)};
  }
};

struct FixedLookup : ExecutableLookup {
  bool has_docker = true;
  std::optional<std::filesystem::path> find(std::string_view program) const override {
    if (has_docker && program == "docker") return std::filesystem::path("/opt/fake/docker");
    return std::nullopt;
  }
};

TEST(DockerEngineTest, ReadyOnlyWhenTheEngineAnswersAndAsksOnce) {
  RecordingLauncher launcher;
  FixedLookup lookup;
  {
    DockerEngine engine(launcher, lookup);
    EXPECT_TRUE(engine.ready());
    EXPECT_TRUE(engine.ready());
    ASSERT_EQ(launcher.calls.size(), 1u);
    EXPECT_EQ(launcher.calls[0], (std::vector<std::string>{"docker", "info", "--format", "{{.ServerVersion}}"}));
  }
  launcher.succeed = false;
  EXPECT_FALSE(DockerEngine(launcher, lookup).ready());  // a command line without an engine
  lookup.has_docker = false;
  launcher.calls.clear();
  DockerEngine absent(launcher, lookup);
  EXPECT_FALSE(absent.ready());
  EXPECT_FALSE(absent.command_available());
  EXPECT_TRUE(launcher.calls.empty());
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
