// The built programs when their standard output cannot take what they write: a report saved by a
// script (a verdict, a status) that ends up empty fails the command, named on standard error;
// a standard output closed at start costs nothing, as before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "home_programs.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::built_program;
using oxlan::testing::private_mount;
using oxlan::testing::ProgramRun;
using oxlan::testing::TempDir;

// The lines of standard error that say the output was lost.
std::vector<std::string> loss_lines(const std::string& err) {
  std::vector<std::string> found;
  for (const std::string& line : common::text::split(err, "\n")) {
    if (line.find("could not be written in full") != std::string::npos) found.push_back(line);
  }
  return found;
}

struct LostOutputCommand {
  std::string program;
  std::vector<std::string> args;
  std::string said;  // how the line about the loss starts
};

const std::vector<LostOutputCommand>& lost_output_commands() {
  static const std::vector<LostOutputCommand> commands = {
      {"oxlan", {"scan", "cmd", "rm -rf /"}, "oxlan: error: the command's output could not be written in full"},
      {"oxlan", {"status"}, "oxlan: error: the command's output could not be written in full"},
      {"oxlan", {"policies"}, "oxlan: error: the command's output could not be written in full"},
      {"oxlan", {"--help"}, "oxlan: error: the command's output could not be written in full"},
      {"oxlan",
       {"darize", "run", "--timeout", "20", "sh", "-c", "exit 0"},
       "oxlan: error: the run's output could not be written in full: its verdicts or summary are missing"},
      {"oxlan-module", {"gate_probe"}, "oxlan-module: error: the command's output could not be written in full"},
      {"oxlan-module", {"rule_forge"}, "oxlan-module: error: the command's output could not be written in full"},
      {"oxlan-module", {"--help"}, "oxlan-module: error: the command's output could not be written in full"},
  };
  return commands;
}

// Into /dev/full every command fails with status 1 and says so once; with standard output
// closed at start each ends as it does with its output read.
TEST(LostOutputProgramTest, AReportThatCannotBeWrittenFailsTheCommand) {
  for (const LostOutputCommand& command : lost_output_commands()) {
    SCOPED_TRACE(command.program + " " + command.args.front());
    TempDir home;
    const ProgramRun full = home_program(home.path(), command.program, command.args, through_shell(">/dev/full"));
    EXPECT_EQ(full.exit_code, 1) << full.err;
    const std::vector<std::string> said = loss_lines(full.err);
    EXPECT_EQ(said.size(), 1u) << full.err;
    if (!said.empty()) {
      EXPECT_TRUE(said.front().starts_with(command.said)) << said.front();
    }

    TempDir closed_home;
    const ProgramRun closed = home_program(closed_home.path(), command.program, command.args, through_shell(">&-"));
    EXPECT_EQ(closed.exit_code, 0) << closed.err;
    EXPECT_EQ(loss_lines(closed.err), std::vector<std::string>{}) << closed.err;
  }
}

// A shell that becomes the program with a standard output whose reader has gone already (`oxlan
// demo | head -c 10` once `head` is done): the pipe's only reader closed it and ended before the
// program starts, so every write of the program meets no reader, however little it writes. The
// program's scratch folders go to the home's "tmp".
std::vector<std::string> reader_gone() {
  return {"/bin/bash", "-c", "export TMPDIR=\"$HOME/tmp\"; exec 1> >(exec 0<&-); wait $!; exec \"$@\"", "bash"};
}

// A reader that has gone fails every command with status 1 and says so once, as a full disk
// does, instead of SIGPIPE ending the program without a word; the demonstration removes its
// scratch folder all the same.
TEST(LostOutputProgramTest, AReaderThatHasGoneFailsTheCommand) {
  std::vector<LostOutputCommand> commands = lost_output_commands();
  commands.push_back({"oxlan", {"demo"}, "oxlan: error: the command's output could not be written in full"});
  for (const LostOutputCommand& command : commands) {
    SCOPED_TRACE(command.program + " " + command.args.front());
    TempDir home;
    fs::create_directory(home / "tmp");
    const ProgramRun gone = home_program(home.path(), command.program, command.args, reader_gone());
    EXPECT_EQ(gone.exit_code, 1) << gone.err;
    const std::vector<std::string> said = loss_lines(gone.err);
    EXPECT_EQ(said.size(), 1u) << gone.err;
    if (!said.empty()) {
      EXPECT_TRUE(said.front().starts_with(command.said)) << said.front();
    }
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(home / "tmp")) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// oxlan ignores SIGPIPE, and every program it starts gets the signal's default back: an agent's
// own `yes | head` ends as it would anywhere, `yes` by the signal, on the monitored road and on
// the engine's.
TEST(LostOutputProgramTest, WhatOxlanStartsStillEndsBySigpipe) {
  for (const std::string road : {"run", "--run"}) {
    SCOPED_TRACE(road);
    TempDir home;
    fs::create_directories(home / ".oxlan");
    std::ofstream(home / ".oxlan/config.json") << R"({"mode": "balanced", "first_run_complete": true})";
    const fs::path script =
        home.write("pipeline.sh", "yes | head -n 1 >/dev/null\necho \"yes ended with ${PIPESTATUS[0]}\"\n");
    const std::vector<std::string> args =
        road == "run" ? std::vector<std::string>{"darize",   "run",        "--timeout", "60",
                                                 "--policy", "web_scrape", "bash",      script.string()}
                      : std::vector<std::string>{"darize", "--timeout", "60", "--run", "bash", script.string()};
    const ProgramRun run = home_program(home.path(), "oxlan", args);
    EXPECT_NE(run.out.find("yes ended with 141"), std::string::npos) << run.out << run.err;
  }
}

// A verdict saved to a file on a full disk: the command fails and says so.
TEST(LostOutputProgramTest, AVerdictOnAFullDiskFailsTheCommand) {
  TempDir home;
  fs::create_directory(home / "disk");
  const std::optional<std::vector<std::string>> full_disk = private_mount(
      "mount -t tmpfs -o size=64k tmpfs \"$HOME/disk\" && { cat /dev/zero > \"$HOME/disk/filler\" "
      "2>/dev/null; true; } && exec >\"$HOME/disk/verdict\"");
  if (!full_disk) GTEST_SKIP() << "private mount namespaces are not available here (unshare -rm)";
  const ProgramRun scan = home_program(home.path(), "oxlan", {"scan", "cmd", "rm -rf /"}, *full_disk);
  EXPECT_EQ(scan.exit_code, 1) << scan.err;
  const std::vector<std::string> said = loss_lines(scan.err);
  EXPECT_EQ(said.size(), 1u) << scan.err;
  if (!said.empty()) {
    EXPECT_TRUE(said.front().starts_with("oxlan: error: the command's output could not be written in full"))
        << said.front();
  }
}

}  // namespace
}  // namespace oxlan::darize
