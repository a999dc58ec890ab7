/*
 * Checks DockerEngine and home_dir against scripted doubles, so no docker has to be installed. The
 * launcher records the command line and timeout of each run, and the engine tests count those
 * records to tell a fresh probe from an answer the engine already had. Its result fields are read
 * at run time, so changing them between calls scripts what the next probe meets.
 */
#include "proc_control/system_world.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_world.hpp"

namespace oxlan::proc_control {
namespace {

using common::EngineReadiness;
using common::Error;
using common::Expected;
using common::ProcessOptions;
using common::ProcessResult;
using common::ProcessStatus;
using common::Subprocess;

struct RecordingLauncher : common::ProcessLauncher {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::optional<std::chrono::milliseconds>> timeouts;
  ProcessStatus status = ProcessStatus::kExited;
  bool succeed = true;
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override {
    calls.push_back(argv);
    timeouts.push_back(options.timeout);
    ProcessResult result;
    result.status = status;
    // Independent of status: a run set to kTimedOut with succeed left true still exits 0, so the
    // timeout test also shows that the status outweighs the exit code.
    result.exit_code = succeed ? 0 : 1;
    return result;
  }
  Expected<Subprocess> start(const std::vector<std::string>&, const ProcessOptions&) override {
    return Error{"not in this test", ProcessStatus::kStartFailed};
  }
};

struct FixedLookup : common::ExecutableLookup {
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
    EXPECT_EQ(engine.ready(), EngineReadiness::kReady);
    EXPECT_EQ(engine.ready(std::chrono::milliseconds(0)), EngineReadiness::kReady);  // known: no need to ask
    ASSERT_EQ(launcher.calls.size(), 1u);
    // The command goes out under its bare name, not the path FixedLookup returns.
    EXPECT_EQ(launcher.calls[0], (std::vector<std::string>{"docker", "info", "--format", "{{.ServerVersion}}"}));
    EXPECT_EQ(launcher.timeouts[0], std::chrono::milliseconds(5000));
  }
  // The result is remembered per engine, so this change needs a new DockerEngine to show.
  launcher.succeed = false;
  EXPECT_EQ(DockerEngine(launcher, lookup).ready(), EngineReadiness::kAbsent);  // a command line without an engine
  lookup.has_docker = false;
  // Drops the earlier probes, so that an empty list below proves the failed lookup alone decided.
  launcher.calls.clear();
  DockerEngine absent(launcher, lookup);
  EXPECT_EQ(absent.ready(), EngineReadiness::kAbsent);
  EXPECT_FALSE(absent.command_available());
  EXPECT_TRUE(launcher.calls.empty());
}

// A probe that ran out of time is not an absent engine, waits no longer than it is allowed, and
// is repeated only for a caller that may wait longer.
TEST(DockerEngineTest, AnEngineThatDoesNotAnswerIsNamedApartAndAskedWithinTheTimeGiven) {
  RecordingLauncher launcher;
  launcher.status = ProcessStatus::kTimedOut;
  FixedLookup lookup;
  DockerEngine engine(launcher, lookup);
  EXPECT_EQ(engine.ready(std::chrono::milliseconds(0)), EngineReadiness::kNotAnswering);
  EXPECT_TRUE(launcher.calls.empty());  // no time to ask in
  // Of these four calls two reach the launcher: 1200 ms is asked; 800 ms is less than was already
  // waited; an hour is cut to 5000 ms, which exceeds 1200 and is asked; the default, also 5000 ms,
  // adds nothing.
  EXPECT_EQ(engine.ready(std::chrono::milliseconds(1200)), EngineReadiness::kNotAnswering);
  EXPECT_EQ(engine.ready(std::chrono::milliseconds(800)), EngineReadiness::kNotAnswering);
  EXPECT_EQ(engine.ready(std::chrono::hours(1)), EngineReadiness::kNotAnswering);
  EXPECT_EQ(engine.ready(), EngineReadiness::kNotAnswering);
  EXPECT_EQ(launcher.timeouts, (std::vector<std::optional<std::chrono::milliseconds>>{
                                   std::chrono::milliseconds(1200), std::chrono::milliseconds(5000)}));
  launcher.status = ProcessStatus::kExited;
  DockerEngine late(launcher, lookup);
  // Set after construction, yet the engine sees it, because it probes only when ready is called.
  launcher.status = ProcessStatus::kTimedOut;
  EXPECT_EQ(late.ready(std::chrono::milliseconds(100)), EngineReadiness::kNotAnswering);
  launcher.status = ProcessStatus::kExited;
  EXPECT_EQ(late.ready(), EngineReadiness::kReady);  // it answered once it had the time
}

TEST(SystemWorld, HomeFolderFromTheEnvironmentElseThePasswordDatabase) {
  oxlan::testing::FakeEnvironment environment;
  environment.set("HOME", "/home/someone");
  EXPECT_EQ(home_dir(environment), "/home/someone");
  // An empty HOME is no home: the password database (or the working folder) answers, never "".
  environment.set("HOME", "");
  // The value depends on the machine, so it is compared only with "", the earlier HOME and the
  // unset case.
  const std::filesystem::path fallback = home_dir(environment);
  EXPECT_FALSE(fallback.empty());
  EXPECT_NE(fallback, "/home/someone");
  environment.unset("HOME");
  EXPECT_EQ(home_dir(environment), fallback);
}

}  // namespace
}  // namespace oxlan::proc_control
