// `oxlan darize` with hostile inputs, run as a child process: texts with control characters, an
// input that is or becomes a FIFO, and a known threat larger than the large-file threshold; and
// the standard input it was given, which the task reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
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
#include "proc_control/system_world.hpp"
#include "support/signalled_run.hpp"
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
// The same, its engine absent: the task runs on the host.
const std::vector<std::pair<std::string, std::string>> kNoEngine = {{"PATH", kFakeEnginePath},
                                                                    {"FAKE_DOCKER_EXIT_info", "1"}};

class EngineInputProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".oxlan");
    std::ofstream(home_ / ".oxlan/config.json") << R"({"mode": "balanced", "first_run_complete": true})";
  }

  // A task that says what it read first: `--run` and its path.
  std::vector<std::string> reading_task() const {
    const fs::path task = home_.write("task.sh", "#!/bin/sh\nread line\necho \"got:$line\"\n");
    fs::permissions(task, fs::perms::owner_all);
    return {"--run", task.string()};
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

// The task reads what oxlan was given, on the host as in a container (whose client is handed
// it), as `darize run`'s agent does.
TEST_F(EngineInputProgramTest, TheTaskReadsTheStandardInputOxlanWasGiven) {
  std::vector<std::string> args{"darize", "--timeout", "30"};
  for (std::string word : reading_task()) args.push_back(std::move(word));
  const ProgramRun host = run_program("oxlan", args, home_.path(), kNoEngine, "piped-line\n");
  EXPECT_EQ(host.exit_code, 0) << host.err;
  EXPECT_TRUE(has_line(host.out, "got:piped-line")) << host.out;

  const fs::path given = home_ / "given";
  const ProgramRun contained = run_program(
      "oxlan", args, home_.path(), {{"PATH", kFakeEnginePath}, {"FAKE_DOCKER_INPUT", given.string()}}, "piped-line\n");
  EXPECT_EQ(contained.exit_code, 0) << contained.err;
  EXPECT_EQ(oxlan::testing::slurp(given), "piped-line\n") << contained.out;
}

// Given the terminal oxlan runs at, the task reads a line typed there: it is no background job of
// that terminal, which a read would stop until the time-out.
TEST_F(EngineInputProgramTest, TheTaskReadsALineTypedAtOxlansTerminal) {
  const std::optional<fs::path> setsid = proc_control::PathLookup().find("setsid");
  if (!setsid) GTEST_SKIP() << "needs setsid to give oxlan a terminal of its own";
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int keyboard = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(keyboard, 0);
  common::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  options.input_fd = keyboard;
  options.env_set = {{"HOME", home_.path().string()}, {"NO_COLOR", "1"}, {"OXLAN_COLONY", "off"}};
  options.env_set.insert(options.env_set.end(), kNoEngine.begin(), kNoEngine.end());
  // oxlan leads a session whose controlling terminal is the one on its standard input.
  std::vector<std::string> argv{
      setsid->string(), "--ctty",    "--wait", oxlan::testing::built_program("oxlan").string(),
      "darize",         "--timeout", "30"};
  for (std::string word : reading_task()) argv.push_back(std::move(word));
  oxlan::testing::SignalledRun run(argv, options);
  ::close(keyboard);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_text("  Running: ")) << run.finish().out;
  const std::string typed = "typed-line\n";
  ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const auto ended = run.finish();
  ::close(terminal);
  EXPECT_EQ(ended.exit_code, 0) << ended.out;
  EXPECT_TRUE(has_line(ended.out, "got:typed-line")) << ended.out;
  EXPECT_EQ(ended.out.find("Timeout exceeded"), std::string::npos) << ended.out;
}

}  // namespace
}  // namespace oxlan::darize
