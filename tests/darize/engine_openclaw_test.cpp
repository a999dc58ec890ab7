// OpenClaw detection against a fake outside world: programs the look-up finds, probe answers,
// configuration entries in a private home and the container engine's image listing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "darize_engine/openclaw.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::exited;
using oxlan::testing::TempDir;

// Scripts which programs exist, what they answer and which files lie in the home folder, then
// checks what detection returns, what it prints and which probes it started. An installation may
// show up as a command, a Python module, a configuration entry or a docker image, and the result
// names the way it was found. Each scan begins by printing this line, so the expected output is
// built on it.
const std::string kScanning = "[Darize] Scanning for OpenClaw installation...\n";

class OpenClawTest : public ::testing::Test {
 protected:
  // Scans with a 2 s probe limit, which the tests look for in the recorded calls. printed_ is
  // replaced on each scan, so it holds only the latest output.
  std::optional<OpenClawDetection> detect() {
    std::ostringstream out;
    auto found = OpenClawDetector::detect(world_.context(), out, std::chrono::milliseconds(2000));
    printed_ = out.str();
    return found;
  }
  // A program the look-up finds, answering its version probe with `answer`.
  void program(const std::string& name, common::ProcessResult answer) {
    // Both halves are needed: the look-up makes the program exist, and the launcher supplies what
    // it says when started.
    world_.lookup.add(name);
    world_.launcher.answer(name, std::move(answer));
  }

  // Must stay declared before world_, whose initializer uses its path.
  TempDir home_;
  oxlan::testing::FakeWorld world_{home_.path()};
  std::string printed_;
};

TEST_F(OpenClawTest, CommandOnPathWithItsVersion) {
  program("openclaw", exited(0, "1.4.2\n"));
  fs::create_directories(home_ / ".config" / "openclaw");
  const auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "openclaw");
  EXPECT_EQ(found->version, "1.4.2");
  EXPECT_EQ(found->install_method, "command");
  // The configuration folder is reported even though the command itself was found first.
  EXPECT_EQ(found->config_path, (home_ / ".config" / "openclaw").string());
  EXPECT_EQ(printed_, kScanning + "  Found: openclaw (command)\n  Version: 1.4.2\n");
  ASSERT_EQ(world_.launcher.calls.size(), 1u);
  EXPECT_EQ(world_.launcher.calls[0].argv, (std::vector<std::string>{"openclaw", "--version"}));
  EXPECT_EQ(world_.launcher.calls[0].options.timeout, std::chrono::milliseconds(2000));
}

TEST_F(OpenClawTest, CommandWhoseProbeFailsOrSaysNothing) {
  program("openclaw", exited(2));
  auto found = detect();
  ASSERT_TRUE(found);
  // A failed probe still leaves the command detected, only without a version.
  EXPECT_FALSE(found->version);
  EXPECT_EQ(printed_, kScanning + "  Found: openclaw (command)\n");

  world_.launcher.answer("openclaw", exited(0));
  found = detect();
  ASSERT_TRUE(found);
  // A probe that succeeds silently gives a version that is present but empty, unlike the missing
  // one above; neither prints a Version line.
  EXPECT_EQ(found->version, "");
  EXPECT_EQ(printed_, kScanning + "  Found: openclaw (command)\n");
}

TEST_F(OpenClawTest, ModuleCountsOnlyWhenTheIsolatedProbeAnswers) {
  // python3 is present but holds no OpenClaw; python does.
  program("python3", exited(1));
  // python3 is asked first and fails, so detection goes on to python, which explains the two
  // recorded calls.
  program("python", exited(0, "openclaw 0.9\n"));
  const auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "python -m openclaw");
  EXPECT_EQ(found->version, "openclaw 0.9");
  EXPECT_EQ(found->install_method, "command");
  ASSERT_EQ(world_.launcher.calls.size(), 2u);
  for (const auto& call : world_.launcher.calls) {
    // The interpreter's name is skipped since it differs per call. With -I, Python leaves the
    // current folder and the user's own settings out of its module search, so a stray openclaw
    // module there does not count.
    EXPECT_EQ(std::vector<std::string>(call.argv.begin() + 1, call.argv.end()),
              (std::vector<std::string>{"-I", "-m", "openclaw", "--version"}));
    EXPECT_EQ(call.options.working_dir, fs::path("/"));
  }
}

TEST_F(OpenClawTest, InterpreterWithoutTheModuleFallsThroughToConfigFolders) {
  program("python3", exited(1));
  fs::create_directories(home_ / ".config" / "openclaw");
  // A second candidate: the .config/openclaw folder wins while both exist.
  std::ofstream(home_ / ".moltbot") << "x";
  const auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->path);
  EXPECT_FALSE(found->version);
  EXPECT_EQ(found->install_method, "config_only");
  EXPECT_EQ(found->config_path, (home_ / ".config" / "openclaw").string());
  EXPECT_EQ(printed_, kScanning + "  Found: None (config_only)\n");

  // A plain file counts as a configuration entry too.
  fs::remove_all(home_ / ".config");
  EXPECT_EQ(detect()->config_path, (home_ / ".moltbot").string());
}

TEST_F(OpenClawTest, ImageListingOnlyWhenTheEngineAnswers) {
  // Queued while the engine is not ready, so the first scan leaves it unused and the scan after
  // make_ready() takes it. Its mixed case shows that image names are matched regardless of case.
  world_.containers.answer("images", exited(0, "ubuntu\nAcme/OpenClaw-Agent\n"));
  EXPECT_FALSE(detect());  // a docker command without an engine lists nothing
  EXPECT_TRUE(world_.containers.calls.empty());
  EXPECT_EQ(printed_, kScanning + "  Not found. You can still use Oxlan Darize standalone.\n");

  world_.containers.make_ready();
  auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "docker");
  EXPECT_EQ(found->install_method, "docker");
  EXPECT_FALSE(found->config_path);
  EXPECT_EQ(printed_, kScanning + "  Found: docker (docker)\n");
  EXPECT_EQ(world_.containers.calls.at(0).argv, (std::vector<std::string>{"images", "--format", "{{.Repository}}"}));

  world_.containers.answer("images", exited(0, "ubuntu\n"));
  EXPECT_FALSE(detect());
  // A listing that times out counts as no image found, not as an error.
  world_.containers.answer("images", oxlan::testing::timed_out());
  EXPECT_FALSE(detect());
}

TEST_F(OpenClawTest, VersionTextIsShownWithoutControlCharacters) {
  program("openclaw", exited(0, "1.0\x1b[2J\n"));
  const auto found = detect();
  ASSERT_TRUE(found);
  // The stored version keeps the raw escape byte; only the printed line has it made visible.
  EXPECT_EQ(found->version, "1.0\x1b[2J");
  EXPECT_EQ(printed_, kScanning + "  Found: openclaw (command)\n  Version: 1.0\\x1b[2J\n");
}

TEST(OpenClawPlacesTest, BelowTheGivenHome) {
  const common::UserPaths paths("/home/someone");
  EXPECT_EQ(OpenClawDetector::possible_config_paths(paths).front(), fs::path("/home/someone/.openclaw"));
  // Fixes the entry's position as well as its text, so inserting a path before it breaks this
  // check.
  EXPECT_EQ(OpenClawDetector::possible_paths(paths).at(5), "/home/someone/.local/bin/openclaw");
}

}  // namespace
}  // namespace oxlan::darize
