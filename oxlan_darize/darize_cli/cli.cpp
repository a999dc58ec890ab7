#include "darize_cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "darize_cli/commands.hpp"

namespace oxlan::darize {

namespace {

constexpr std::string_view kDescription = "Oxlan Darize — Safe AI agents in one command";
constexpr std::string_view kEpilog =
    "Run anything. Break nothing. | https://oxlan.example\n"
    "\n"
    "Disclaimer: Oxlan Darize reduces risk but does not guarantee complete\n"
    "protection against all threats. No security tool can prevent all attacks\n"
    "— Oxlan adds defense-in-depth to your AI agent workflows.";

// Usage lines for error reports, one per level of the grammar.
std::string usage_line(std::string_view level) {
  if (level == "scan") return "usage: oxlan scan [-h] {file,url,cmd} target";
  if (level == "darize") {
    return "usage: oxlan darize [-h] [--wrap CMD] [--browse URL] [--analyze FILE] [--run CMD [CMD ...]] [--status]\n"
           "                    [--threats] [--mode {relaxed,balanced,paranoid,autonomous,supervised}]\n"
           "                    [--timeout TIMEOUT] [--policy NAME]\n"
           "                    [action] [run_cmd ...]";
  }
  if (level == "ui") return "usage: oxlan ui [-h] [--port PORT]";
  if (level == "setup") return "usage: oxlan setup [-h] [setup_target]";
  if (!level.empty()) return "usage: oxlan " + std::string(level) + " [-h]";
  std::vector<std::string> names;
  for (const Command& command : commands()) names.emplace_back(command.name);
  return "usage: oxlan [-h] {" + common::text::join(names, ",") + "} ...";
}

// Python's int() on a command word: optional blanks, an optional sign, decimal digits. A number
// beyond the range of long long reads as the nearest end of it (out of every time-out's range).
std::optional<long long> parse_whole_number(const std::string& word) {
  const std::string_view trimmed = common::text::strip(word);
  if (trimmed.empty()) return std::nullopt;
  size_t start = (trimmed[0] == '+' || trimmed[0] == '-') ? 1 : 0;
  if (start == trimmed.size()) return std::nullopt;
  for (size_t i = start; i < trimmed.size(); ++i) {
    if (trimmed[i] < '0' || trimmed[i] > '9') return std::nullopt;
  }
  return std::strtoll(std::string(trimmed).c_str(), nullptr, 10);
}

// The refusal of a --timeout word that reads as no whole number of seconds.
std::string not_whole_seconds(const std::string& word) {
  return "must be a whole number of seconds (got '" + word + "')";
}

std::string with_final_newline(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

std::string level_of(const std::vector<std::string>& words) {
  if (!words.empty() && find_command(words.front()) != nullptr) return words.front();
  return "";
}

// Where the agent's command begins in `darize [OPTIONS] run AGENT...`: the index of the word
// "run" when it is the first positional word after options of `darize` (each with its value).
// Nothing for any other form, which the grammar then reads whole (and reports, if it must).
std::optional<std::size_t> run_action_index(const std::vector<std::string>& words) {
  static const std::vector<std::string_view> kWithValue = {"--wrap", "--browse",  "--analyze",
                                                           "--mode", "--timeout", "--policy"};
  static const std::vector<std::string_view> kFlags = {"--status", "--threats", "-h", "--help"};
  if (words.empty() || words.front() != "darize") return std::nullopt;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (std::find(kWithValue.begin(), kWithValue.end(), word) != kWithValue.end()) {
      ++i;
      continue;
    }
    if (std::find(kFlags.begin(), kFlags.end(), word) != kFlags.end()) continue;
    const std::size_t equals = word.find('=');
    if (word.starts_with("--") && equals != std::string::npos &&
        std::find(kWithValue.begin(), kWithValue.end(), std::string_view(word).substr(0, equals)) != kWithValue.end()) {
      continue;
    }
    // --run takes every word up to the next option; any other dash word is the grammar's to report.
    if (word.size() > 1 && word.front() == '-') return std::nullopt;
    return word == "run" ? std::optional<std::size_t>(i) : std::nullopt;
  }
  return std::nullopt;
}

// CLI11 lists the words it did not expect last word first; the user typed them the other way.
std::string extras_message(const CLI::App& app) {
  const CLI::App* level = &app;
  for (const CLI::App* sub : app.get_subcommands()) {
    if (level->remaining_size() == 0) level = sub;
  }
  const std::vector<std::string> extras = level->remaining();
  return std::string(extras.size() > 1 ? "The following arguments were not expected: "
                                       : "The following argument was not expected: ") +
         common::text::join(extras, " ");
}

// Sub-command usage lines name the program too ("Usage: oxlan darize ..."); a sub-command's
// help text belongs to the program's list of them, not to the top of its own help.
class ProgramFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (app->get_parent() != nullptr) name = "oxlan " + app->get_name();
    return CLI::Formatter::make_usage(app, std::move(name));
  }
  std::string make_description(const CLI::App* app) const override {
    return app->get_parent() != nullptr ? std::string() : CLI::Formatter::make_description(app);
  }
};

class Grammar {
 public:
  // The grammar of every command, or of the one named `only`.
  explicit Grammar(ParsedArgs& args, std::optional<std::string_view> only = std::nullopt)
      : app_(std::string(kDescription), "oxlan") {
    app_.formatter(std::make_shared<ProgramFormatter>());
    app_.footer(std::string(kEpilog));
    app_.require_subcommand(0, 1);

    for (const Command& command : commands()) {
      if (only && command.name != *only) continue;
      CLI::App* sub = app_.add_subcommand(std::string(command.name), std::string(command.help));
      add_arguments(*sub, args);
    }

    // The epilog belongs to the top level only.
    for (CLI::App* sub : app_.get_subcommands([](CLI::App*) { return true; })) sub->footer("");
  }

  CLI::App& app() { return app_; }

  // The arguments of one sub-command, by its name.
  void add_arguments(CLI::App& sub, ParsedArgs& args) {
    const std::string& name = sub.get_name();
    if (name == "scan") {
      sub.add_option("scan_type", args.scan_type, "What to scan")
          ->required()
          ->check(CLI::IsMember({"file", "url", "cmd"}));
      sub.add_option("target", args.target, "File path, URL, or command string to scan")->required();
    } else if (name == "darize") {
      // One word at most, then every other positional word: a single-valued positional
      // before a variadic one takes the first word only.
      sub.add_option("action", args.action, "Action: 'run'");
      sub.add_option("run_cmd", args.run_cmd, "Command to run");
      sub.add_option("--wrap", args.wrap, "Wrap a command (e.g., 'openclaw')")->option_text("CMD");
      sub.add_option("--browse", args.browse, "Safe browsing task")->option_text("URL");
      sub.add_option("--analyze", args.analyze, "Safe file analysis")->option_text("FILE");
      sub.add_option("--run", run_words_, "Run any command safely")->expected(1, -1)->option_text("CMD [CMD ...]");
      sub.add_flag("--status", args.status, "Show darize status");
      sub.add_flag("--threats", args.threats, "Show threat stats");
      sub.add_option("--mode", args.mode, "Set darize mode (autonomous: Oxlan decides, supervised: you approve)")
          ->check(CLI::IsMember({"relaxed", "balanced", "paranoid", "autonomous", "supervised"}));
      // Read as the words after "run" read it, so that both say alike which words are numbers.
      sub.add_option("--timeout", timeout_word_, "Max seconds (default: 300)")
          ->type_name("INT")
          ->default_str(std::to_string(kDefaultTimeout));
      sub.add_option("--policy", args.policy,
                     "Use a specific policy (e.g., email_assistant, web_researcher, code_execution)")
          ->option_text("NAME");
    } else if (name == "ui") {
      sub.add_option("--port", args.port, "Port (default: 8080)")->capture_default_str()->check(CLI::Range(1, 65535));
    } else if (name == "setup") {
      sub.add_option("setup_target", args.setup_target, "What to set up (e.g., 'telegram')");
    }
  }

  // Answers the refusal of a --timeout word that is no whole number.
  std::optional<std::string> finish(ParsedArgs& args) {
    std::optional<std::string> refused;
    for (CLI::App* sub : app_.get_subcommands()) {
      args.command = sub->get_name();
      const CLI::Option* timeout = sub->get_option_no_throw("--timeout");
      if (timeout == nullptr || timeout->count() == 0) continue;
      args.timeout_given = true;
      if (const std::optional<long long> seconds = parse_whole_number(timeout_word_)) {
        args.timeout = *seconds;
      } else {
        refused = not_whole_seconds(timeout_word_);
      }
    }
    if (!run_words_.empty()) args.run = run_words_;
    return refused;
  }

 private:
  CLI::App app_;
  std::vector<std::string> run_words_;
  std::string timeout_word_;
};

}  // namespace

namespace {

// Removes the first "option VALUE" pair (whole words only) and answers VALUE.
std::optional<std::string> take_option(std::vector<std::string>& words, std::string_view option) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != option) continue;
    if (i + 1 >= words.size()) return std::nullopt;  // a trailing option stays in the command
    std::string value = words[i + 1];
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    return value;
  }
  return std::nullopt;
}

}  // namespace

FastPathRun read_agent_command(std::vector<std::string> words) {
  FastPathRun run;
  run.command = std::move(words);
  // The first --timeout goes with the word after it, whether or not that word is a number
  // (a trailing one stays in the command).
  for (std::size_t i = 0; i < run.command.size(); ++i) {
    if (run.command[i] != "--timeout") continue;
    if (i + 1 < run.command.size()) {
      run.timeout_word = run.command[i + 1];
      if (const std::optional<long long> seconds = parse_whole_number(*run.timeout_word)) {
        run.timeout = *seconds;
        run.timeout_given = true;
      }
      run.command.erase(run.command.begin() + static_cast<std::ptrdiff_t>(i),
                        run.command.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    break;
  }
  run.mode = take_option(run.command, "--mode");
  run.policy = take_option(run.command, "--policy");
  return run;
}

std::optional<FastPathRun> take_fast_path(const std::vector<std::string>& words) {
  if (words.size() <= 2 || words[0] != "darize" || words[1] != "run") return std::nullopt;
  return read_agent_command(std::vector<std::string>(words.begin() + 2, words.end()));
}

namespace {

// A time-out that would stop its task at once: a negative one, or, for the monitored run, 0 (the
// engine takes 0 for the settings' longest). Any larger value is taken as given. Answers the
// error's text.
std::optional<std::string> refused_seconds(long long seconds, bool monitored_run) {
  if (seconds < 0) return "must not be negative (got " + std::to_string(seconds) + ")";
  if (monitored_run && seconds == 0) return "must be at least 1 second for a run (got 0)";
  return std::nullopt;
}

std::optional<std::string> refused_timeout(const ParsedArgs& args) {
  if (args.command != "darize" || !args.timeout_given) return std::nullopt;
  return refused_seconds(args.timeout, args.action == "run" && !args.run_cmd.empty());
}

// The word of the agent's --timeout when it reads as no number.
std::optional<std::string> refused_agent_word(const FastPathRun& run) {
  if (run.timeout_word && !run.timeout_given) return not_whole_seconds(*run.timeout_word);
  return std::nullopt;
}

ParseOutcome timeout_refused(const std::string& why, std::ostream& err) {
  // The refusal may quote the word as typed: it must not steer the terminal.
  err << usage_line("darize") << "\n"
      << "oxlan darize: error: argument --timeout: "
      << common::text::escape_control(why, common::text::Escape::kKeepTabAndLineFeed) << "\n";
  return {std::nullopt, 2};
}

// The one command the grammar needs to know when the words name one command first and no other
// command anywhere: the others' grammars cannot take part in reading them.
std::optional<std::string_view> only_command(const std::vector<std::string>& words) {
  if (words.empty() || find_command(words.front()) == nullptr) return std::nullopt;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (find_command(words[i]) != nullptr) return std::nullopt;
  }
  return words.front();
}

ParseOutcome parse_words(const std::vector<std::string>& words, bool whole_grammar, std::ostream& out,
                         std::ostream& err) {
  // In `darize [OPTIONS] run AGENT...` the words after "run" are the agent's, its own options
  // included: the grammar reads only the words up to "run".
  std::vector<std::string> grammar_words = words;
  std::optional<FastPathRun> agent;
  if (const std::optional<std::size_t> run_at = run_action_index(words)) {
    grammar_words.resize(*run_at + 1);
    agent = read_agent_command(
        std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(*run_at) + 1, words.end()));
  }
  ParsedArgs args;
  Grammar grammar(args, whole_grammar ? std::nullopt : only_command(grammar_words));
  // CLI11 takes its words in reverse order.
  std::vector<std::string> reversed(grammar_words.rbegin(), grammar_words.rend());
  try {
    grammar.app().parse(reversed);
  } catch (const CLI::CallForHelp& help) {
    CLI::App* level = &grammar.app();
    for (CLI::App* sub : grammar.app().get_subcommands()) level = sub;
    out << with_final_newline(level->help());
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& error) {
    const std::string level = level_of(words);
    const std::string message =
        dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr ? extras_message(grammar.app()) : error.what();
    // The message quotes the words as typed: they must not steer the terminal.
    err << usage_line(level) << "\n"
        << "oxlan" << (level.empty() ? "" : " " + level)
        << ": error: " << common::text::escape_control(message, common::text::Escape::kKeepTabAndLineFeed) << "\n";
    return {std::nullopt, 2};
  }
  std::optional<std::string> refused = grammar.finish(args);
  if (agent) {
    // Options among the agent's words are read as `darize run` reads them, and win over the
    // same options given before "run".
    if (!refused) refused = refused_agent_word(*agent);
    args.run_cmd = std::move(agent->command);
    if (agent->timeout_given) {
      args.timeout = agent->timeout;
      args.timeout_given = true;
    }
    if (agent->mode) args.mode = agent->mode;
    if (agent->policy) args.policy = agent->policy;
  }
  if (!refused) refused = refused_timeout(args);
  if (refused) return timeout_refused(*refused, err);
  return {args, 0};
}

}  // namespace

bool refuse_fast_path(const FastPathRun& run, std::ostream& err) {
  std::optional<std::string> refused = refused_agent_word(run);
  if (!refused && run.timeout_given) refused = refused_seconds(run.timeout, !run.command.empty());
  if (!refused) return false;
  timeout_refused(*refused, err);
  return true;
}

ParseOutcome parse_command_line(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  // The top-level help, the most common call by far, is printed without building the grammar.
  if (words.size() == 1 && (words.front() == "-h" || words.front() == "--help")) {
    out << program_help();
    return {std::nullopt, 0};
  }
  return parse_words(words, false, out, err);
}

ParseOutcome detail::parse_with_whole_grammar(const std::vector<std::string>& words, std::ostream& out,
                                              std::ostream& err) {
  return parse_words(words, true, out, err);
}

std::string program_help() {
  // Laid out as the grammar lays out its own, which it prints when -h comes with other words.
  const auto row = [](std::string_view name, std::string_view text) {
    std::string line = "  " + std::string(name);
    line.resize(std::max<std::size_t>(line.size() + 1, 30), ' ');
    return line + std::string(text) + "\n";
  };
  std::string help = std::string(kDescription) + "\nUsage: oxlan [OPTIONS] [SUBCOMMAND]\n\nOptions:\n" +
                     row("-h,--help", "Print this help message and exit") + "\nSubcommands:\n";
  for (const Command& command : commands()) help += row(command.name, command.help);
  return help + "\n" + std::string(kEpilog) + "\n";
}

}  // namespace oxlan::darize
