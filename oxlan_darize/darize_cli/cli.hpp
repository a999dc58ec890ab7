#pragma once
// The grammar of the `oxlan` command: the `darize run` fast path taken before parsing, the
// parsed-arguments record, and the parser with its usage errors (status 2) and help (status 0).

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace oxlan::darize {

inline constexpr int kDefaultTimeout = 300;
inline constexpr int kDefaultPort = 8080;

// One invocation's arguments: a field per argument of the chosen sub-command.
struct ParsedArgs {
  std::optional<std::string> command;  // the sub-command, none when none was given
  // scan
  std::string scan_type;
  std::string target;
  // darize
  std::optional<std::string> action;
  std::vector<std::string> run_cmd;
  std::optional<std::string> wrap;
  std::optional<std::string> browse;
  std::optional<std::string> analyze;
  std::optional<std::vector<std::string>> run;
  bool status = false;
  bool threats = false;
  std::optional<std::string> mode;
  long long timeout = kDefaultTimeout;
  bool timeout_given = false;  // --timeout was on the command line (a negative one is refused then)
  std::optional<std::string> policy;
  // ui
  int port = kDefaultPort;
  // setup
  std::optional<std::string> setup_target;

  bool operator==(const ParsedArgs&) const = default;
};

// `oxlan darize run AGENT...` with --timeout / --mode / --policy taken out by hand.
struct FastPathRun {
  std::vector<std::string> command;
  long long timeout = kDefaultTimeout;
  bool timeout_given = false;               // a --timeout with a readable number was taken out
  std::optional<std::string> timeout_word;  // the word taken out with the first --timeout, as typed
  std::optional<std::string> mode;
  std::optional<std::string> policy;
};

// Answers the fast-path form when the words are "darize" "run" and at least one more word.
std::optional<FastPathRun> take_fast_path(const std::vector<std::string>& words);

// The agent's command as `darize run` reads the words after "run", on either road: the first
// whole-word --timeout, --mode and --policy with the word after each are taken out (a
// --timeout whose word is not a whole number sets no time-out), everything
// else stays the agent's, its own options included, in order. Nothing here is refused.
FastPathRun read_agent_command(std::vector<std::string> words);

// The usage error of a fast-path run whose --timeout is no whole number of seconds, or would
// stop the agent at once (below 1), as the grammar reports its own (the usage, then one line
// naming --timeout) on `err`; false, and nothing written, for a run that may go ahead.
bool refuse_fast_path(const FastPathRun& run, std::ostream& err);

// Either the parsed record, or the status to end with after help (0) or a usage error (2);
// the parser has then already written the help to `out` or the usage and error to `err`.
struct ParseOutcome {
  std::optional<ParsedArgs> args;
  int exit_code = 0;
};

ParseOutcome parse_command_line(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

namespace detail {
// parse_command_line with the grammar of every command built, whatever the words name; the
// parser itself builds only the named command's when no other command is named.
ParseOutcome parse_with_whole_grammar(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
}  // namespace detail

// The top-level help, as `oxlan -h` prints it.
std::string program_help();

}  // namespace oxlan::darize
