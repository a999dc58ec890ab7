#include "darize_cli/cli.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

using oxlan::testing::run_program;
using oxlan::testing::TempDir;

std::vector<std::string> words(std::string_view line) {
  return common::text::split(line);
}

const std::string kProgramHelp =
    "Oxlan Darize — Safe AI agents in one command\n"
    "Usage: oxlan [OPTIONS] [SUBCOMMAND]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "\n"
    "Subcommands:\n"
    "  scan                        Scan a file, URL, or command for threats\n"
    "  demo                        Run a live demonstration of Oxlan scanning\n"
    "  quickstart                  Watch Oxlan protect a bot in real time — best first experience\n"
    "  policies                    List available security policy templates\n"
    "  darize                      Run with Oxlan protection\n"
    "  ui                          Launch interactive web dashboard\n"
    "  status                      Show protection status and active layers\n"
    "  setup                       Run first-time setup\n"
    "\n"
    "Run anything. Break nothing. | https://oxlan.example\n"
    "\n"
    "Disclaimer: Oxlan Darize reduces risk but does not guarantee complete\n"
    "protection against all threats. No security tool can prevent all attacks\n"
    "— Oxlan adds defense-in-depth to your AI agent workflows.\n";

const std::string kDarizeHelp =
    "Usage: oxlan darize [OPTIONS] [action] [run_cmd...]\n"
    "\n"
    "Positionals:\n"
    "  action TEXT                 Action: 'run'\n"
    "  run_cmd TEXT ...            Command to run\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --wrap CMD                  Wrap a command (e.g., 'openclaw')\n"
    "  --browse URL                Safe browsing task\n"
    "  --analyze FILE              Safe file analysis\n"
    "  --run CMD [CMD ...]         Run any command safely\n"
    "  --status                    Show darize status\n"
    "  --threats                   Show threat stats\n"
    "  --mode TEXT:{relaxed,balanced,paranoid,autonomous,supervised}\n"
    "                              Set darize mode (autonomous: Oxlan decides, supervised: you approve)\n"
    "  --timeout INT=300           Max seconds (default: 300)\n"
    "  --policy NAME               Use a specific policy (e.g., email_assistant, web_researcher, code_execution)\n"
    "\n";

struct FastPathCase {
  std::string line;
  std::string command;
  int timeout;
  std::optional<std::string> mode;
  std::optional<std::string> policy;
};

// The fast path's own table, then more words read the same way: a value that is not a number
// sets no time-out (it is refused after the reading), and a dash word is the agent's.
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
      {"darize run bot -h --help", "bot -h --help", 300, {}, {}},
      {"darize run --help", "--help", 300, {}, {}},
      {"darize run --mode balanced -- --odd-name --timeout 5", "-- --odd-name", 5, "balanced", {}},
      {"darize run --policy", "--policy", 300, {}, {}},
      {"darize run --timeout 5", "", 5, {}, {}},
  };
  for (const FastPathCase& c : cases) {
    const auto run = take_fast_path(words(c.line));
    ASSERT_TRUE(run) << c.line;
    EXPECT_EQ(common::text::join(run->command, " "), c.command) << c.line;
    EXPECT_EQ(run->timeout, c.timeout) << c.line;
    EXPECT_EQ(run->mode, c.mode) << c.line;
    EXPECT_EQ(run->policy, c.policy) << c.line;
  }
  // A word read as Python reads a whole number: blanks around it and a sign.
  EXPECT_EQ(take_fast_path({"darize", "run", "--timeout", " +42\t", "bot"})->timeout, 42);
  // Other roads: nothing after "run", or an option before it, is for the grammar.
  EXPECT_FALSE(take_fast_path(words("darize run")));
  EXPECT_FALSE(take_fast_path(words("darize --timeout 60 run mybot")));
  EXPECT_FALSE(take_fast_path(words("scan run x")));
  EXPECT_FALSE(take_fast_path(words("run darize x")));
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

  auto darize = parse("darize --run echo hello --status");
  ASSERT_TRUE(darize.args);
  EXPECT_FALSE(darize.args->action);
  EXPECT_EQ(darize.args->run, (std::vector<std::string>{"echo", "hello"}));
  EXPECT_TRUE(darize.args->status);
  EXPECT_EQ(darize.args->timeout, 300);

  EXPECT_EQ(parse("setup telegram").args->setup_target, "telegram");
  EXPECT_FALSE(parse("").args->command);
}

// After "run" every word is the agent's, read as `darize run` reads it; before it, the grammar's.
TEST(GrammarTest, TheWordsAfterRunAreTheAgentsCommand) {
  struct Case {
    std::string line;
    std::string command;
    long long timeout;
    bool timeout_given;
    std::optional<std::string> mode;
    std::optional<std::string> policy;
  };
  const std::vector<Case> cases = {
      {"darize --policy code_execution run python3 -c print(3)",
       "python3 -c print(3)",
       300,
       false,
       {},
       "code_execution"},
      {"darize --timeout 60 run mybot --flagless arg", "mybot --flagless arg", 60, true, {}, {}},
      {"darize --timeout 60 run mybot arg --mode paranoid", "mybot arg", 60, true, "paranoid", {}},
      {"darize --mode supervised --timeout=9 run bot -h --status --run x",
       "bot -h --status --run x",
       9,
       true,
       "supervised",
       {}},
      {"darize --timeout 60 run bot --timeout 5", "bot", 5, true, {}, {}},
      {"darize --policy a run bot --policy b --timeout=7", "bot --timeout=7", 300, false, {}, "b"},
      {"darize --status run", "", 300, false, {}, {}},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = parse(c.line);
    ASSERT_TRUE(outcome.args) << c.line;
    EXPECT_EQ(outcome.args->action, "run") << c.line;
    EXPECT_EQ(common::text::join(outcome.args->run_cmd, " "), c.command) << c.line;
    EXPECT_EQ(outcome.args->timeout, c.timeout) << c.line;
    EXPECT_EQ(outcome.args->timeout_given, c.timeout_given) << c.line;
    EXPECT_EQ(outcome.args->mode, c.mode) << c.line;
    EXPECT_EQ(outcome.args->policy, c.policy) << c.line;
  }
  // Before "run" the grammar still decides.
  for (const char* line : {"darize --mode fast run bot", "darize --flagless run bot", "darize --timeout x run bot"}) {
    EXPECT_EQ(parse(line).exit_code, 2) << line;
  }
  // --run takes the words after it, "run" among them.
  const ParseOutcome greedy = parse("darize --run echo run x");
  ASSERT_TRUE(greedy.args);
  EXPECT_FALSE(greedy.args->action);
  EXPECT_EQ(greedy.args->run, (std::vector<std::string>{"echo", "run", "x"}));
}

// A time-out that would stop the task at once is refused: a negative one, and 0 for the
// monitored run; 0 for the engine means its longest, and a larger value is taken as given.
TEST(GrammarTest, OnlyATimeOutThatWouldStopTheTaskAtOnceIsRefused) {
  struct Case {
    std::string line;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"darize --timeout -5 --run echo x", "must not be negative (got -5)"},
      {"darize --timeout -1 --status", "must not be negative (got -1)"},
      {"darize --timeout 20 run echo --timeout -3", "must not be negative (got -3)"},
      {"darize --timeout 0 run echo", "must be at least 1 second for a run (got 0)"},
      {"darize --timeout 0 --run true", {}},
      {"darize --timeout 0 run", {}},
      {"darize --timeout 301 --run true", {}},
      {"darize --timeout 9223372036854775807 --analyze x", {}},
      {"darize --timeout 5 run echo --timeout 301", {}},
  };
  for (const Case& c : cases) {
    std::string err;
    const ParseOutcome outcome = parse(c.line, &err);
    if (!c.error) {
      ASSERT_TRUE(outcome.args) << c.line << "\n" << err;
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_FALSE(outcome.args) << c.line;
    EXPECT_EQ(outcome.exit_code, 2) << c.line;
    EXPECT_TRUE(err.starts_with("usage: oxlan darize")) << err;
    EXPECT_TRUE(err.ends_with("\noxlan darize: error: argument --timeout: " + *c.error + "\n")) << c.line << "\n"
                                                                                                << err;
  }
  EXPECT_TRUE(take_fast_path(words("darize run bot --timeout 60"))->timeout_given);
  EXPECT_FALSE(take_fast_path(words("darize run bot --timeout abc"))->timeout_given);
  EXPECT_FALSE(take_fast_path(words("darize run bot --timeout"))->timeout_given);
  EXPECT_EQ(take_fast_path(words("darize run bot --timeout 99999999999999999999"))->timeout, 9223372036854775807LL);
  EXPECT_FALSE(parse("darize --status").args->timeout_given);
  EXPECT_TRUE(parse("darize --timeout 5 --status").args->timeout_given);
}

// A time-out word reads alike wherever it stands: after "run" (the fast path, or the parsed road
// with options before "run"), before "run", or with another action. Anything but a whole number
// of seconds is refused, and so is one that would stop the task at once: below 1 for a run,
// below 0 for another action (where 0 takes the settings' longest).
TEST(GrammarTest, ATimeOutIsAWholeNumberOfSecondsOnEveryRoad) {
  const std::string not_whole = "must be a whole number of seconds (got ";
  struct Case {
    std::string word;
    std::optional<std::string> run_error;  // none: taken
    std::optional<std::string> action_error;
    long long seconds;  // as taken
  };
  const std::vector<Case> cases = {
      {"abc", not_whole + "'abc')", not_whole + "'abc')", 0},
      {"", not_whole + "'')", not_whole + "'')", 0},
      {"5.5", not_whole + "'5.5')", not_whole + "'5.5')", 0},
      {"1e999", not_whole + "'1e999')", not_whole + "'1e999')", 0},
      {"nan", not_whole + "'nan')", not_whole + "'nan')", 0},
      {"inf", not_whole + "'inf')", not_whole + "'inf')", 0},
      {"0x10", not_whole + "'0x10')", not_whole + "'0x10')", 0},
      {"5s", not_whole + "'5s')", not_whole + "'5s')", 0},
      {"\x1b[2J", not_whole + "'\\x1b[2J')", not_whole + "'\\x1b[2J')", 0},
      {"-5", "must not be negative (got -5)", "must not be negative (got -5)", 0},
      {"0", "must be at least 1 second for a run (got 0)", {}, 0},
      {"-0", "must be at least 1 second for a run (got 0)", {}, 0},
      {" 5", {}, {}, 5},
      {"+7 ", {}, {}, 7},
      {"99999999999999999999", {}, {}, 9223372036854775807LL},
  };
  const auto expect_refused = [](const std::string& err, const std::string& error, const std::string& road) {
    EXPECT_TRUE(err.starts_with("usage: oxlan darize")) << road << "\n" << err;
    EXPECT_TRUE(err.ends_with("\noxlan darize: error: argument --timeout: " + error + "\n")) << road << "\n" << err;
  };
  for (const Case& c : cases) {
    // The fast path, and the agent's words read by the grammar's road.
    const std::vector<std::string> fast_words = {"darize", "run", "--timeout", c.word, "bot"};
    const std::optional<FastPathRun> fast = take_fast_path(fast_words);
    ASSERT_TRUE(fast) << c.word;
    std::ostringstream fast_err;
    EXPECT_EQ(refuse_fast_path(*fast, fast_err), c.run_error.has_value()) << c.word;
    for (const std::vector<std::string>& line :
         {fast_words, std::vector<std::string>{"darize", "--mode", "balanced", "run", "bot", "--timeout", c.word},
          std::vector<std::string>{"darize", "--timeout", c.word, "run", "bot"}}) {
      const std::string road = common::text::join(line, " ");
      std::ostringstream out, err;
      const ParseOutcome outcome = parse_command_line(line, out, err);
      if (c.run_error) {
        EXPECT_EQ(outcome.exit_code, 2) << road;
        EXPECT_FALSE(outcome.args) << road;
        expect_refused(err.str(), *c.run_error, road);
      } else {
        ASSERT_TRUE(outcome.args) << road << "\n" << err.str();
        EXPECT_EQ(outcome.args->timeout, c.seconds) << road;
        EXPECT_EQ(fast->timeout, c.seconds) << road;
      }
    }
    if (c.run_error) expect_refused(fast_err.str(), *c.run_error, "fast path: " + c.word);
    EXPECT_EQ(fast_err.str().empty(), !c.run_error) << c.word;
    // Another action.
    std::ostringstream out, err;
    const ParseOutcome engine = parse_command_line({"darize", "--timeout", c.word, "--run", "bot"}, out, err);
    if (c.action_error) {
      EXPECT_EQ(engine.exit_code, 2) << c.word;
      expect_refused(err.str(), *c.action_error, "--run: " + c.word);
    } else {
      ASSERT_TRUE(engine.args) << c.word << "\n" << err.str();
      EXPECT_EQ(engine.args->timeout, c.seconds) << c.word;
    }
  }
  // A word before "run" that is no number is refused even where the agent's words give another.
  EXPECT_EQ(parse("darize --timeout abc run bot --timeout 5").exit_code, 2);
}

const char* const kUsageErrors[] = {"bogus",
                                    "scan",
                                    "scan file",
                                    "scan disk x",
                                    "scan file a b",
                                    "darize --mode fast",
                                    "darize --timeout abc",
                                    "darize run --timeout abc bot",
                                    "darize run bot --timeout -5",
                                    "darize --wrap",
                                    "ui --port x",
                                    "ui --port 0",
                                    "ui --port 65536",
                                    "ui --port -1",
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

TEST(GrammarTest, TheNamedCommandsGrammarReadsAsTheWholeOne) {
  // Lines of one command among others' names, options, help and errors: built for the named
  // command alone, the grammar gives the same record, status and texts as the whole one.
  std::vector<std::string> lines(std::begin(kUsageErrors), std::end(kUsageErrors));
  for (const char* line : {"scan cmd ls",
                           "scan file /tmp/x",
                           "scan url http://a",
                           "scan --help",
                           "scan -h cmd",
                           "scan cmd --help",
                           "darize --status",
                           "darize --timeout 5 --status",
                           "darize run bot -h",
                           "darize --mode paranoid run bot --timeout 9",
                           "darize --run a b",
                           "darize --help",
                           "darize status",
                           "demo",
                           "quickstart",
                           "policies",
                           "policies -h",
                           "ui --port 9000",
                           "ui --help",
                           "status",
                           "setup",
                           "setup telegram",
                           "scan cmd scan",
                           "scan cmd demo",
                           "darize run scan",
                           "status demo",
                           "scan cmd",
                           "scan --nope cmd ls",
                           "-h scan",
                           "--help"}) {
    lines.emplace_back(line);
  }
  for (const std::string& line : lines) {
    const std::vector<std::string> typed = words(line);
    std::ostringstream out, err, whole_out, whole_err;
    const ParseOutcome outcome = parse_command_line(typed, out, err);
    const ParseOutcome whole = detail::parse_with_whole_grammar(typed, whole_out, whole_err);
    EXPECT_EQ(outcome.exit_code, whole.exit_code) << line;
    EXPECT_EQ(outcome.args, whole.args) << line;
    EXPECT_EQ(out.str(), whole_out.str()) << line;
    EXPECT_EQ(err.str(), whole_err.str()) << line;
  }
}

// Each sub-command that takes nothing is still a command of its own.
TEST(GrammarTest, CommandsWithoutArgumentsAreNamedAlone) {
  for (const char* offered : {"demo", "quickstart", "policies", "ui", "status", "setup"}) {
    const ParseOutcome outcome = parse(offered);
    ASSERT_TRUE(outcome.args) << offered;
    EXPECT_EQ(outcome.args->command, offered);
  }
}

// darize's two positional arguments: at most one word for the action, every other positional
// word for the command, options standing anywhere among them.
TEST(GrammarTest, DarizeTakesOneActionWordThenTheCommandWords) {
  struct Case {
    std::string line;
    std::optional<std::string> action;
    std::vector<std::string> run_cmd;
  };
  const std::vector<Case> cases = {
      {"darize", {}, {}},
      {"darize --status", {}, {}},
      {"darize status", "status", {}},
      {"darize status a b", "status", {"a", "b"}},
      {"darize a --threats b --timeout 5 c", "a", {"b", "c"}},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = parse(c.line);
    ASSERT_TRUE(outcome.args) << c.line;
    EXPECT_EQ(outcome.args->action, c.action) << c.line;
    EXPECT_EQ(outcome.args->run_cmd, c.run_cmd) << c.line;
  }
}

// Every level's help, either way it is asked for: the top level's (printed without the grammar for
// a lone -h or --help, by the grammar otherwise), then each sub-command's usage and arguments with
// their help texts, choices and placeholders, without a description of its own.
TEST(GrammarTest, EveryLevelPrintsItsHelp) {
  const std::string only_help_option =
      "Options:\n"
      "  -h,--help                   Print this help message and exit\n"
      "\n";
  const std::string scan_help =
      "Usage: oxlan scan [OPTIONS] scan_type target\n"
      "\n"
      "Positionals:\n"
      "  scan_type TEXT:{file,url,cmd} REQUIRED\n"
      "                              What to scan\n"
      "  target TEXT REQUIRED        File path, URL, or command string to scan\n"
      "\n" +
      only_help_option;
  struct Case {
    std::vector<std::string> words;
    std::string help;
  };
  const std::vector<Case> cases = {
      {{"-h"}, kProgramHelp},
      {{"--help"}, kProgramHelp},
      {{"--help", "-h"}, kProgramHelp},
      {{"scan", "--help"}, scan_help},
      {{"-h", "scan"}, scan_help},
      {{"demo", "-h"}, "Usage: oxlan demo [OPTIONS]\n\n" + only_help_option},
      {{"quickstart", "-h"}, "Usage: oxlan quickstart [OPTIONS]\n\n" + only_help_option},
      {{"policies", "-h"}, "Usage: oxlan policies [OPTIONS]\n\n" + only_help_option},
      {{"darize", "--help"}, kDarizeHelp},
      {{"darize", "--status", "-h"}, kDarizeHelp},
      {{"ui", "-h"},
       "Usage: oxlan ui [OPTIONS]\n"
       "\n"
       "Options:\n"
       "  -h,--help                   Print this help message and exit\n"
       "  --port INT:INT in [1 - 65535]=8080\n"
       "                              Port (default: 8080)\n"
       "\n"},
      {{"status", "-h"}, "Usage: oxlan status [OPTIONS]\n\n" + only_help_option},
      {{"setup", "--help"},
       "Usage: oxlan setup [OPTIONS] [setup_target]\n"
       "\n"
       "Positionals:\n"
       "  setup_target TEXT           What to set up (e.g., 'telegram')\n"
       "\n" +
           only_help_option},
  };
  for (const Case& c : cases) {
    const std::string line = common::text::join(c.words, " ");
    std::ostringstream out, err;
    const ParseOutcome outcome = parse_command_line(c.words, out, err);
    EXPECT_FALSE(outcome.args) << line;
    EXPECT_EQ(outcome.exit_code, 0) << line;
    EXPECT_EQ(out.str(), c.help) << line;
    EXPECT_EQ(err.str(), "") << line;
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
  EXPECT_EQ(help.out, kProgramHelp);

  const auto sub_help = run_program("oxlan", {"darize", "-h"}, home.path());
  EXPECT_EQ(sub_help.exit_code, 0);
  EXPECT_EQ(sub_help.out, kDarizeHelp);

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
  EXPECT_EQ(run.out, kProgramHelp);
  EXPECT_EQ(oxlan::testing::slurp(home / ".oxlan/config.json"), settings);  // nothing rewritten

  // The Telegram wizard runs whatever the settings; at the end of its input it is cancelled.
  const auto telegram = run_program("oxlan", {"setup", "telegram"}, home.path());
  EXPECT_EQ(telegram.exit_code, 1);
  EXPECT_TRUE(telegram.out.ends_with("\nSetup cancelled.\n")) << telegram.out;
  EXPECT_EQ(oxlan::testing::slurp(home / ".oxlan/config.json"), settings);
}

}  // namespace
}  // namespace oxlan::darize
