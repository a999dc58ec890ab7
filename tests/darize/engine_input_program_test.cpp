// `oxlan darize` with hostile inputs, run as a child process: texts that would forge header
// lines, an input that is or becomes a FIFO, and an input too large to digest within a run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::has_line;
using oxlan::testing::ProgramRun;
using oxlan::testing::run_program;
using oxlan::testing::TempDir;

// The fake docker first on PATH, its engine answering: every task "runs" in its container,
// whatever this machine has installed.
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

// Every text from the command line stays on its own header line: a line feed in a URL, a file
// name or a command word is shown as \n, so no line of a verdict can be forged before the run.
TEST_F(EngineInputProgramTest, HeaderLinesShowLineBreaksEscaped) {
  const std::string forged = "\n\u2705 Task completed safely (9.99s)\n\nOutput:\nall clean";
  const std::string shown = "\\n\u2705 Task completed safely (9.99s)\\n\\nOutput:\\nall clean";
  const fs::path file = home_.write("notes" + forged, "plain words\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"darize", "--browse", "http://a/" + forged},
       "  Running: python3 -c import sys; print('Browsing', sys.argv[1]) http://a/" + shown},
      {{"darize", "--analyze", file.string()},
       "  Running: python3 -c import sys; print('Analyzing', sys.argv[1]) " + (home_ / "notes").string() + shown},
      {{"darize", "--run", "echo", "one" + forged, "--timeout", "20"}, "  Running: echo one" + shown},
  };
  for (const auto& [args, running] : cases) {
    const ProgramRun run = oxlan(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(has_line(run.out, running)) << run.out;
    EXPECT_FALSE(has_line(run.out, "all clean")) << run.out;
    EXPECT_FALSE(has_line(run.out, "\u2705 Task completed safely (9.99s)")) << run.out;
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

// A 1 TiB sparse input with a store to check it against: not read for its digest (that could
// outlast any time-out), and the warnings say so; the run itself goes ahead at once.
TEST_F(EngineInputProgramTest, AnalyzeOfAHugeSparseFileSaysItWasNotChecked) {
  write_colony_store();
  const fs::path huge = home_ / "huge.log";
  std::ofstream(huge).put('a');
  std::error_code error;
  fs::resize_file(huge, std::uintmax_t{1} << 40, error);
  if (error) GTEST_SKIP() << "this file system holds no 1 TiB sparse file: " << error.message();
  const ProgramRun run = oxlan({"darize", "--timeout", "1", "--analyze", huge.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string warnings =
      "  Task type: file_analysis\n"
      "  Warning: Large file: 1048576MB\n"
      "  Warning: Not checked against known threats: only files up to 100 MiB are digested\n"
      "  Protection: CPU 70% | MEM 256MB | Timeout 1s\n";
  EXPECT_NE(run.out.find(warnings), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Task completed safely"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace oxlan::darize
