// The built programs when their standard output cannot take what they write: a report saved by a
// script (a verdict, a status) that ends up empty fails the command, named on standard error;
// a standard output closed at start costs nothing, as before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
