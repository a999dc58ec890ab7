// `oxlan darize` with hostile inputs, run as a child process: texts with control characters, an
// input that is or becomes a FIFO, and a known threat larger than the large-file threshold.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::has_line;
using oxlan::testing::ProgramRun;
using oxlan::testing::run_program;
using oxlan::testing::TempDir;

// The fake docker first on PATH, its engine answering: every task "runs" in its container,
// whatever this machine has installed (so the run with a docker in /usr/bin leaves the fixture
// out: tests/CMakeLists.txt).
const std::string kFakeEnginePath = std::string(OXLAN_FAKES_DIR) + ":/usr/bin:/bin";

class EngineInputProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".oxlan");
    std::ofstream(home_ / ".oxlan/config.json") << R"({"mode": "balanced", "first_run_complete": true})";
  }

  ProgramRun oxlan(const std::vector<std::string>& args, int timeout_seconds = 60) {
    return run_program("oxlan", args, home_.path(), {{"PATH", kFakeEnginePath}}, {}, timeout_seconds);
  }

  // A signature store holding one colony record, so that an input is also digested.
  void write_colony_store() {
    std::ofstream(home_ / ".oxlan/threats.json")
        << R"({"c": {"exact_hash": ")" << std::string(64, 'a') << R"(", "threat_label": "Other"}})";
  }

  TempDir home_;
};

// The "Running:" line shows the command's words as they stand, line feeds included (a program
// text of two lines reads as two lines); escape sequences and carriage returns, which could steer
// the terminal, are escaped.
TEST_F(EngineInputProgramTest, TheRunningLineShowsLineFeedsAsTheyStand) {
  const std::string words = "one\ntwo\x1b[2J\rthree";
  const std::string shown = "one\ntwo\\x1b[2J\\rthree";
  const fs::path file = home_.write("notes" + words, "plain words\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"darize", "--browse", "http://a/" + words},
       "  Running: python3 -c import sys; print('Browsing', sys.argv[1]) http://a/" + shown + "\n"},
      {{"darize", "--analyze", file.string()},
       "  Running: python3 -c import sys; print('Analyzing', sys.argv[1]) " + (home_ / "notes").string() + shown +
           "\n"},
      {{"darize", "--run", "echo", words, "--timeout", "20"}, "  Running: echo " + shown + "\n"},
  };
  for (const auto& [args, running] : cases) {
    const ProgramRun run = oxlan(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(running), std::string::npos) << run.out;
  }
}

// An input that is a FIFO, or a link to one, is refused without waiting for a writer; so is one
// swapped for a FIFO while the run looks at it, however the swap falls.
TEST_F(EngineInputProgramTest, AnalyzeNeverWaitsOnAFifo) {
  write_colony_store();
  const fs::path fifo = home_ / "pipe.keep";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = home_ / "link.txt";
  fs::create_symlink(fifo, link);
  for (const fs::path& input : {fifo, link}) {
    const ProgramRun run = oxlan({"darize", "--analyze", input.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(has_line(run.out, "  BLOCKED: Input file cannot be scanned: not a regular file")) << run.out;
  }

  const fs::path plain = home_.write("plain.keep", "plain words\n");
  const fs::path input = home_ / "input.txt";
  fs::copy_file(plain, input);
  std::atomic<bool> stop{false};
  std::jthread swapper([&] {
    const fs::path next = home_ / "next";
    while (!stop.load()) {
      for (const fs::path& source : {fifo, plain}) {
        if (::link(source.c_str(), next.c_str()) == 0) (void)::rename(next.c_str(), input.c_str());
      }
    }
  });
  for (int i = 0; i < 25; ++i) {
    const ProgramRun run = oxlan({"darize", "--analyze", input.string()}, 30);
    ASSERT_EQ(run.exit_code, 0) << "run " << i << " did not end: " << run.out << run.err;
    EXPECT_TRUE(has_line(run.out, "  BLOCKED: Input file cannot be scanned: not a regular file") ||
                run.out.find("Task completed safely") != std::string::npos)
        << run.out;
  }
  stop = true;
}

// A known threat padded past the large-file threshold (101 MiB, sparse) is still found by its
// digest and blocked before anything runs.
TEST_F(EngineInputProgramTest, AnalyzeBlocksALargeKnownThreat) {
  const fs::path large = home_ / "large.bin";
  std::ofstream(large) << "padded";
  fs::resize_file(large, 101 * 1048576);
  const std::optional<std::string> digest = common::sha256_file_hex(large);
  ASSERT_TRUE(digest);
  std::ofstream(home_ / ".oxlan/threats.json")
      << R"({"c": {"exact_hash": ")" << *digest << R"(", "threat_label": "Padded dropper"}})";
  const ProgramRun run = oxlan({"darize", "--analyze", large.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("  Task type: file_analysis\n"
                         "  BLOCKED: Known threat: Padded dropper\n"
                         "\n\U0001F6E1  Task was stopped: Known threat: Padded dropper\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Running:"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace oxlan::darize
