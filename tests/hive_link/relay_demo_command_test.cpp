// oxlan-colony as a whole program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/regex.hpp"
#include "hive_link/simulation_transcript.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_link {
namespace {

namespace fs = std::filesystem;

// The transcript with its two frame times and its hour row as this run printed them.
std::string colony_expected_for(const std::string& out) {
  const auto times =
      common::Regex::must(R"("timestamp": ([0-9]+\.[0-9]+),[\s\S]*"timestamp": ([0-9]+\.[0-9]+),)").search(out);
  if (!times) return "(no frame times in the output)";
  const auto hour = common::Regex::must(R"(      \[11\] time_feature       0\.[0-9]{3}  [^\n]*)").search(out);
  if (!hour) return "(no hour row in the output)";
  std::string expected = simulation_testing::transcript("<t>", std::string(hour->text(out)));
  expected.replace(expected.find("<t>"), 3, times->group(out, 1));
  expected.replace(expected.find("<t>"), 3, times->group(out, 2));
  return expected;
}

TEST(ColonyCommand, DemoRoadLeavesTheSignatureStoreAsItWas) {
  const testing::TempDir home;
  // A store with an entry of the node's own and one of the user's, in a layout of someone else's.
  const std::string store =
      "{\"abc\": {\"threat_hash\": \"" + std::string(64, 'a') +
      "\", \"threat_label\": \"Known\", \"received_at\": 1.0},\n\"user\": {\"pattern\": \"x\"}}\n";
  const fs::path threats = home.write(".oxlan/threats.json", store);
  const auto before = fs::last_write_time(threats);

  const std::vector<std::vector<std::string>> demo_roads = {
      {},
      {"--demo"},
      {"--node-id", "oxlan-custom"},
      {"--connect", ""},
      {"--demo", "--status"},
      {"--demo", "--connect", "wss://relay.invalid/colony"},
  };
  for (const auto& args : demo_roads) {
    SCOPED_TRACE(args.empty() ? "(no options)" : args.front() + (args.size() > 1 ? " " + args[1] : ""));
    const testing::ProgramRun run = testing::run_program("oxlan-colony", args, home.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, colony_expected_for(run.out));
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(testing::slurp(threats), store);
  EXPECT_EQ(fs::last_write_time(threats), before);
  std::vector<fs::path> made;
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) made.push_back(entry.path());
  EXPECT_EQ(made, (std::vector<fs::path>{home / ".oxlan", threats}));
}

TEST(ColonyCommand, HelpAndUsageErrors) {
  const testing::TempDir home;
  const testing::ProgramRun help = testing::run_program("oxlan-colony", {"--help"}, home.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Oxlan Hive Link \u2014 Real-time threat sharing network"), std::string::npos) << help.out;
  for (const char* text : {"--demo", "Run interactive demo", "--connect", "URL", "--status", "Show colony status",
                           "--node-id", "NODE_ID", "Override node ID"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"--connect"}, {"--node-id"}, {"--demo", "extra"}}) {
    const testing::ProgramRun run = testing::run_program("oxlan-colony", args, home.path());
    EXPECT_EQ(run.exit_code, 2) << args.front();
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("usage: oxlan-colony")) << run.err;
  }
  EXPECT_FALSE(fs::exists(home / ".oxlan"));
}

// A standard error that is closed when oxlan-colony starts is never the lock it opens next: the
// warning about a damaged identity moved aside lands in no file of the colony folder.
TEST(ColonyCommand, AClosedStandardErrorIsNoFileOfTheColonyFolder) {
  const testing::TempDir home;
  const fs::path state = home.write(".oxlan/colony/state.json", "{\"node_id\": ");
  fs::permissions(home / ".oxlan", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(home / ".oxlan" / "colony", fs::perms::owner_all, fs::perm_options::replace);
  common::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  options.env_set = {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"OXLAN_COLONY", "off"}};
  const common::ProcessResult run = proc_control::run_process(
      {"/bin/sh", "-c", "exec \"$@\" 2>&-", "sh", testing::built_program("oxlan-colony").string(), "--status"}, options,
      proc_info::kSystemProcRoot);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(testing::slurp(state.string() + ".lock"), "");
  for (const auto& entry : fs::directory_iterator(state.parent_path())) {
    if (entry.path().filename().string().starts_with("state.json.corrupt-")) continue;
    EXPECT_EQ(testing::slurp(entry.path()).find("Damaged file"), std::string::npos) << entry.path();
  }
}

// How many times standard error says the output was lost.
int times_said_lost(const std::string& err) {
  int said = 0;
  for (std::size_t at = err.find("could not be written in full"); at != std::string::npos;
       at = err.find("could not be written in full", at + 1)) {
    ++said;
  }
  return said;
}

// The colony's status or demonstration into /dev/full fails the command and says so once; with
// standard output closed at start it ends as it does with its output read.
TEST(ColonyCommand, AStatusThatCannotBeWrittenFailsTheCommand) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--status"}, {"--demo"}, {"--help"}}) {
    SCOPED_TRACE(args.front());
    const testing::TempDir home;
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env_set = {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"OXLAN_COLONY", "off"}};
    for (const std::string redirect : {">/dev/full", ">&-"}) {
      std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" " + redirect, "sh",
                                    testing::built_program("oxlan-colony").string()};
      argv.insert(argv.end(), args.begin(), args.end());
      const common::ProcessResult run = proc_control::run_process(argv, options, proc_info::kSystemProcRoot);
      const bool lost = redirect == ">/dev/full";
      EXPECT_EQ(run.exit_code, lost ? 1 : 0) << redirect << "\n" << run.err;
      EXPECT_EQ(times_said_lost(run.err), lost ? 1 : 0) << redirect << "\n" << run.err;
      if (lost) {
        EXPECT_NE(run.err.find("oxlan-colony: error: the command's output could not be written in full"),
                  std::string::npos)
            << run.err;
      }
    }
  }
}

// A reader that has gone (`oxlan-colony | head -c 10` once `head` is done) fails the command and
// says so once, instead of SIGPIPE ending it without a word; a live connection, whose status lines
// nobody will read again, ends at once as at Ctrl+C rather than running on unseen.
TEST(ColonyCommand, AReaderThatHasGoneFailsTheCommand) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--status"}, {"--demo"}, {"--help"}, {"--connect", "ws://127.0.0.1:9"}}) {
    SCOPED_TRACE(args.front());
    const testing::TempDir home;
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env_set = {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"OXLAN_COLONY", "off"}};
    // The pipe's only reader closed it and ended before the program starts.
    std::vector<std::string> argv{"/bin/bash", "-c", "exec 1> >(exec 0<&-); wait $!; exec \"$@\"", "bash",
                                  testing::built_program("oxlan-colony").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const common::ProcessResult run = proc_control::run_process(argv, options, proc_info::kSystemProcRoot);
    EXPECT_EQ(run.status, common::ProcessStatus::kExited) << run.err;
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(times_said_lost(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("oxlan-colony: error: the command's output could not be written in full"), std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace oxlan::hive_link
