#include "darize/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/text.hpp"
#include "darize/commands.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

using oxlan::testing::run_program;
using oxlan::testing::TempDir;

std::vector<std::string> words(std::string_view line) {
  return common::text::split(line);
}

struct FastPathCase {
  std::string line;
  std::string command;
  int timeout;
  std::optional<std::string> mode;
  std::optional<std::string> policy;
};

TEST(FastPathTest, TakesOptionsOutOfTheAgentCommand) {
  const std::vector<FastPathCase> cases = {
      {"darize run mybot --timeout 60", "mybot", 60, {}, {}},
      {"darize run --timeout abc mybot", "mybot", 300, {}, {}},
      {"darize run mybot --timeout", "mybot --timeout", 300, {}, {}},
      {"darize run --mode --timeout 60 mybot x", "x", 60, "mybot", {}},
      {"darize run mybot --mode fast", "mybot", 300, "fast", {}},
      {"darize run mybot --timeout 5 --timeout 9", "mybot --timeout 9", 5, {}, {}},
      {"darize run --timeout=60 mybot", "--timeout=60 mybot", 300, {}, {}},
      {"darize run --run echo", "--run echo", 300, {}, {}},
      {"darize run bot --policy web_researcher --mode supervised -v", "bot -v", 300, "supervised", "web_researcher"},
      {"darize run --timeout -5 bot", "bot", -5, {}, {}},
  };
  for (const FastPathCase& c : cases) {
    const auto run = take_fast_path(words(c.line));
    ASSERT_TRUE(run) << c.line;
    EXPECT_EQ(common::text::join(run->command, " "), c.command) << c.line;
    EXPECT_EQ(run->timeout, c.timeout) << c.line;
    EXPECT_EQ(run->mode, c.mode) << c.line;
    EXPECT_EQ(run->policy, c.policy) << c.line;
  }
  EXPECT_FALSE(take_fast_path(words("darize run")));
  EXPECT_FALSE(take_fast_path(words("darize --timeout 60 run mybot")));
  EXPECT_FALSE(take_fast_path(words("scan run x")));
}

ParseOutcome parse(std::string_view line, std::string* err = nullptr) {
  std::ostringstream out, errors;
  ParseOutcome outcome = parse_command_line(words(line), out, errors);
  if (err) *err = errors.str();
  return outcome;
}

TEST(GrammarTest, ParsesEachSubcommand) {
  auto scan = parse("scan cmd ls");
  ASSERT_TRUE(scan.args);
  EXPECT_EQ(scan.args->command, "scan");
  EXPECT_EQ(scan.args->scan_type, "cmd");
  EXPECT_EQ(scan.args->target, "ls");

  auto darize = parse("darize --timeout 60 run mybot --flagless arg");
  EXPECT_FALSE(darize.args);  // "--flagless" is an unknown option

  darize = parse("darize --timeout 60 run mybot arg --mode paranoid");
  ASSERT_TRUE(darize.args);
  EXPECT_EQ(darize.args->action, "run");
  EXPECT_EQ(darize.args->run_cmd, (std::vector<std::string>{"mybot", "arg"}));
  EXPECT_EQ(darize.args->timeout, 60);
  EXPECT_EQ(darize.args->mode, "paranoid");

  darize = parse("darize --run echo hello --status");
  ASSERT_TRUE(darize.args);
  EXPECT_FALSE(darize.args->action);
  EXPECT_EQ(darize.args->run, (std::vector<std::string>{"echo", "hello"}));
  EXPECT_TRUE(darize.args->status);
  EXPECT_EQ(darize.args->timeout, 300);

  EXPECT_EQ(parse("setup telegram").args->setup_target, "telegram");
  EXPECT_FALSE(parse("").args->command);
}

const char* const kUsageErrors[] = {"bogus",
                                    "scan",
                                    "scan file",
                                    "scan disk x",
                                    "scan file a b",
                                    "darize --mode fast",
                                    "darize --timeout abc",
                                    "darize --wrap",
                                    "ui --port x",
                                    "status extra",
                                    "setup a b",
                                    "policies --verbose",
                                    "--nope"};

TEST(GrammarTest, UsageErrorsEndWithStatusTwo) {
  for (const char* line : kUsageErrors) {
    std::string err;
    const ParseOutcome outcome = parse(line, &err);
    EXPECT_FALSE(outcome.args) << line;
    EXPECT_EQ(outcome.exit_code, 2) << line;
    EXPECT_TRUE(err.starts_with("usage: oxlan")) << line << "\n" << err;
    EXPECT_NE(err.find("error: "), std::string::npos) << line;
  }
}

TEST(GrammarTest, HelpAndDispatchFollowOneCommandTable) {
  const std::string help = program_help();
  std::vector<std::string> listed;
  for (const std::string& line : common::text::splitlines(help.substr(help.find("Subcommands:")))) {
    if (line.starts_with("  ")) listed.push_back(common::text::split(line).front());
  }
  std::vector<std::string> table;
  for (const Command& command : commands()) table.emplace_back(command.name);
  EXPECT_EQ(listed, table);
  EXPECT_EQ(table, (std::vector<std::string>{"scan", "policies", "darize", "setup"}));
  // Roads this build does not offer are neither listed nor parsed.
  EXPECT_EQ(help.find("telegram"), std::string::npos);
  for (const char* missing : {"demo", "quickstart", "ui", "status"}) {
    std::string err;
    EXPECT_EQ(parse(missing, &err).exit_code, 2) << missing;
    EXPECT_EQ(err,
              "usage: oxlan [-h] {scan,policies,darize,setup} ...\noxlan: error: The following argument was not "
              "expected: " +
                  std::string(missing) + "\n");
  }
}

TEST(GrammarTest, UsageErrorsQuoteWordsInTypedOrderAndEscaped) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"bogus", "a", "b", "c"}, "oxlan: error: The following arguments were not expected: bogus a b c\n"},
      {{"scan", "cmd", "ls", "one", "two"}, "oxlan scan: error: The following arguments were not expected: one two\n"},
      {{"scan", "bo\x1b]0;PWN\x07gus", "x"},
       "oxlan scan: error: scan_type: bo\\x1b]0;PWN\\x07gus not in {file,url,cmd}\n"},
      {{"\x1b[2Jx"}, "oxlan: error: The following argument was not expected: \\x1b[2Jx\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(parse_command_line(c.words, out, err).exit_code, 2);
    const std::string text = err.str();
    EXPECT_EQ(text.substr(text.find('\n') + 1), c.error);
  }
}

TEST(ProgramTest, HelpAndUsageErrors) {
  TempDir home;
  const auto help = run_program("oxlan", {"--help"}, home.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Oxlan Darize — Safe AI agents in one command"), std::string::npos);
  EXPECT_NE(help.out.find("Scan a file, URL, or command for threats"), std::string::npos);
  EXPECT_NE(help.out.find("— Oxlan adds defense-in-depth to your AI agent workflows."), std::string::npos);

  const auto sub_help = run_program("oxlan", {"darize", "-h"}, home.path());
  EXPECT_EQ(sub_help.exit_code, 0);
  EXPECT_NE(sub_help.out.find("Use a specific policy (e.g., email_assistant, web_researcher, code_execution)"),
            std::string::npos);

  for (const char* line : kUsageErrors) {
    const auto bad = run_program("oxlan", words(line), home.path());
    EXPECT_EQ(bad.exit_code, 2) << line;
    EXPECT_TRUE(bad.out.empty()) << line;
    EXPECT_TRUE(bad.err.starts_with("usage: oxlan")) << line << "\n" << bad.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home / ".oxlan"));

  const auto unknown_module = run_program("oxlan-module", {"no_such_library"}, home.path());
  EXPECT_EQ(unknown_module.exit_code, 2);
  EXPECT_NE(unknown_module.err.find("usage: oxlan-module NAME"), std::string::npos) << unknown_module.err;
  EXPECT_EQ(run_program("oxlan-module", {}, home.path()).exit_code, 2);
}

TEST(ProgramTest, NoWordsWithSettingsPrintTheHelp) {
  TempDir home;
  const std::string settings = R"({"first_run_complete": true})";
  home.write(".oxlan/config.json", settings);
  const auto run = run_program("oxlan", {}, home.path());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, run_program("oxlan", {"--help"}, home.path()).out);
  EXPECT_NE(run.out.find("Run first-time setup"), std::string::npos);
  EXPECT_EQ(oxlan::testing::slurp(home / ".oxlan/config.json"), settings);  // nothing rewritten

  const auto telegram = run_program("oxlan", {"setup", "telegram"}, home.path());
  EXPECT_EQ(telegram.exit_code, 1);
  EXPECT_EQ(telegram.out, "");
  EXPECT_EQ(telegram.err, "oxlan: 'setup telegram' is not available in this build\n");
}

}  // namespace
}  // namespace oxlan::darize
