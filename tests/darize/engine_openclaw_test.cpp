// OpenClaw detection against stand-in programs on a private PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/text.hpp"
#include "darize/openclaw.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;

class OpenClawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    ::setenv("PATH", bin_.path().c_str(), 1);
    clear_config_entries();
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_DOCKER_STDOUT_images");
    clear_config_entries();
  }

  static void clear_config_entries() {
    for (const fs::path& entry : OpenClawDetector::possible_config_paths()) fs::remove_all(entry);
    fs::remove_all(oxlan::testing::test_home() / "openclaw");
    fs::remove_all(oxlan::testing::test_home() / ".config");
  }

  // A stand-in program in the private PATH folder running `body` under /bin/sh.
  void program(const std::string& name, const std::string& body) {
    const fs::path file = bin_.write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(file, fs::perms::owner_all);
  }

  std::optional<OpenClawDetection> detect() {
    std::ostringstream out;
    auto found = OpenClawDetector::detect(out, std::chrono::milliseconds(2000));
    printed_ = out.str();
    return found;
  }

  TempDir bin_;
  std::string old_path_;
  std::string printed_;
};

const std::string kScanning = "[Darize] Scanning for OpenClaw installation...\n";

TEST_F(OpenClawTest, CommandOnPathWithItsVersion) {
  program("openclaw", "printf '1.4.2\\n'");
  fs::create_directories(oxlan::testing::test_home() / ".config" / "openclaw");
  const auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "openclaw");
  EXPECT_EQ(found->version, "1.4.2");
  EXPECT_EQ(found->install_method, "command");
  EXPECT_EQ(found->config_path, (oxlan::testing::test_home() / ".config" / "openclaw").string());
  EXPECT_EQ(printed_, kScanning + "  Found: openclaw (command)\n  Version: 1.4.2\n");
}

TEST_F(OpenClawTest, CommandWhoseProbeFailsOrSaysNothing) {
  program("openclaw", "exit 2");
  auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->version);
  EXPECT_EQ(printed_, kScanning + "  Found: openclaw (command)\n");

  program("openclaw", "exit 0");
  found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "");
  EXPECT_EQ(printed_, kScanning + "  Found: openclaw (command)\n");
}

TEST_F(OpenClawTest, ModuleCountsOnlyWhenTheIsolatedProbeAnswers) {
  const fs::path calls = bin_ / "calls";
  // python3 is present but holds no OpenClaw; python does.
  program("python3", "echo \"$PWD $*\" >> '" + calls.string() + "'\nexit 1");
  program("python", "echo \"$PWD $*\" >> '" + calls.string() + "'\necho 'openclaw 0.9'");
  const auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "python -m openclaw");
  EXPECT_EQ(found->version, "openclaw 0.9");
  EXPECT_EQ(found->install_method, "command");
  EXPECT_EQ(slurp(calls), "/ -I -m openclaw --version\n/ -I -m openclaw --version\n");
}

TEST_F(OpenClawTest, InterpreterWithoutTheModuleFallsThroughToConfigFolders) {
  program("python3", "exit 1");
  fs::create_directories(oxlan::testing::test_home() / ".config" / "openclaw");
  std::ofstream(oxlan::testing::test_home() / ".moltbot") << "x";
  const auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->path);
  EXPECT_FALSE(found->version);
  EXPECT_EQ(found->install_method, "config_only");
  EXPECT_EQ(found->config_path, (oxlan::testing::test_home() / ".config" / "openclaw").string());
  EXPECT_EQ(printed_, kScanning + "  Found: None (config_only)\n");
}

TEST_F(OpenClawTest, PlainFileCountsAsConfigurationEntry) {
  std::ofstream(oxlan::testing::test_home() / ".moltbot") << "x";
  const auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->config_path, (oxlan::testing::test_home() / ".moltbot").string());
}

TEST_F(OpenClawTest, ImageListingAndNothingAtAll) {
  fs::create_symlink(oxlan::testing::fake_program("docker"), bin_ / "docker");
  ::setenv("FAKE_DOCKER_STDOUT_images", "ubuntu\nAcme/OpenClaw-Agent", 1);
  auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "docker");
  EXPECT_EQ(found->install_method, "docker");
  EXPECT_FALSE(found->config_path);
  EXPECT_EQ(printed_, kScanning + "  Found: docker (docker)\n");

  ::setenv("FAKE_DOCKER_STDOUT_images", "ubuntu", 1);
  EXPECT_FALSE(detect());
  EXPECT_EQ(printed_, kScanning + "  Not found. You can still use Oxlan Darize standalone.\n");

  fs::remove(bin_ / "docker");
  EXPECT_FALSE(detect());
  EXPECT_EQ(printed_, kScanning + "  Not found. You can still use Oxlan Darize standalone.\n");
}

TEST_F(OpenClawTest, VersionTextIsShownWithoutControlCharacters) {
  program("openclaw", "printf '1.0\\033[2J\\n'");
  const auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "1.0\x1b[2J");
  EXPECT_EQ(printed_, kScanning + "  Found: openclaw (command)\n  Version: 1.0\\x1b[2J\n");
}

}  // namespace
}  // namespace oxlan::darize
