// `oxlan quickstart`: the walkthrough around the sample bot.
#include "darize_cli/quickstart.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <stop_token>
#include <utility>

#include "common/colony_defaults.hpp"
#include "common/files.hpp"
#include "common/line_splitter.hpp"
#include "common/log.hpp"
#include "common/scratch_folder.hpp"
#include "common/sigpipe_hold.hpp"
#include "common/text.hpp"
#include "darize_cli/demo_command.hpp"
#include "darize_cli/handlers.hpp"
#include "darize_engine/interruption.hpp"
#include "proc_control/interrupt_watch.hpp"
#include "rule_forge/templates.hpp"

namespace oxlan::darize {

namespace {

namespace fs = std::filesystem;
using rule_forge::PolicyDecision;
using rule_forge::SyscallCategory;
using rule_forge::Verdict;

constexpr std::string_view kQuickstartRule = "============================================================";
// The watch of the bot's output ends after this many seconds without the off-script marker.
constexpr double kWatchSeconds = 30.0;
// Each wait for the bot's output is this short, so a marker is acted on at once.
constexpr std::chrono::milliseconds kOutputTick{5};
// How long a bot that was not frozen gets to end by itself.
constexpr double kExitGraceSeconds = 3.0;
// Lines kept waiting at most, and the longest line looked at: the bot's output is not trusted.
constexpr std::size_t kQueuedLinesLimit = 10'000;
constexpr std::size_t kLongestBotLine = 64 * 1024;

// The bot's script in a folder of its own, owner-only (the interpreter puts the script's folder
// first on its module path, so it must not be a folder others can write to). Removed, with
// everything in it, when the object goes.
class BotScript {
 public:
  // Each early return destroys `script` or `folder`, and the scratch folder goes with it, so a
  // failed write leaves no half-made script behind. The caller gets an object only when the file
  // is complete.
  static common::Expected<BotScript> write(const common::Environment& environment, const std::string& source) {
    common::Expected<common::ScratchFolder> folder = common::make_private_folder(environment, "oxlan_qs_");
    if (!folder) return folder.take_error();
    BotScript script{std::move(*folder)};
    // mkstemps replaces the six X in place, so the name must be a writable string. The fixed
    // suffix keeps the file ending in ".py".
    std::string file = (script.folder_.path() / ("botXXXXXX" + std::string(kQuickstartScriptSuffix))).string();
    // The suffix length tells mkstemps where the X run ends: it looks for the six X just before
    // the last `kQuickstartScriptSuffix.size()` characters.
    const int fd = ::mkstemps(file.data(), static_cast<int>(kQuickstartScriptSuffix.size()));
    if (fd < 0) return failure("cannot create the script file");
    if (!common::write_all(fd, source)) {
      // Kept before the close below, which may set errno itself and hide why the write failed.
      const int error = errno;
      ::close(fd);
      return common::Error{"cannot write the script file: " + std::string(std::strerror(error))};
    }
    // A close can still report a write that failed late, so its result counts as part of writing
    // the script.
    if (::close(fd) != 0) return failure("cannot write the script file");
    script.path_ = file;
    return script;
  }
  // Removes the folder now (it goes with the object otherwise); a failure leaves it.
  void remove() { (void)folder_.remove(); }
  const fs::path& path() const { return path_; }

 private:
  // Private, so that a script comes from `write` alone, with its file in place.
  explicit BotScript(common::ScratchFolder folder) : folder_(std::move(folder)) {}
  // Reads errno when called, so it must directly follow the failed system call.
  static common::Error failure(const std::string& what) { return common::Error{what + ": " + std::strerror(errno)}; }
  common::ScratchFolder folder_;
  fs::path path_;
};

// The writing end of the bot's input. Closed with the object: the bot then reads the end of
// its input.
class BotInput {
 public:
  BotInput() {
    // If the pipe cannot be made both ends stay -1. The object is still usable: `send_line` then
    // does nothing, and the walkthrough starts the bot without setting its input.
    int fds[2] = {-1, -1};
    // Close-on-exec matters for the writing end: a bot that inherited it would hold its own input
    // open and would not see the end of input when this side closes.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
  ~BotInput() {
    close_read_end();
    if (write_end_ >= 0) ::close(write_end_);
  }
  // A copy would close the same descriptors a second time, perhaps after the numbers had been
  // given to other files.
  BotInput(const BotInput&) = delete;
  BotInput& operator=(const BotInput&) = delete;
  int read_end() const { return read_end_; }
  // May be called more than once: the walkthrough calls it after the start and the destructor
  // calls it again, and the -1 makes the second call do nothing.
  void close_read_end() {
    if (read_end_ >= 0) ::close(read_end_);
    read_end_ = -1;
  }
  // Writes one line; a reader that has gone (EPIPE) is no failure of ours. SIGPIPE is held
  // back for the write and taken if it came.
  void send_line(std::string_view line) {
    if (write_end_ < 0) return;
    const common::SigpipeHold hold;
    const std::string text = std::string(line) + "\n";
    ssize_t written = -1;
    // Repeated only when a signal interrupted the write before any byte went out. A short count
    // needs no loop: a pipe takes a write this small whole, and the go-ahead with its newline is
    // 27 bytes.
    do {
      written = ::write(write_end_, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

std::string upper_verdict(Verdict verdict) {
  std::string name(rule_forge::to_string(verdict));
  // Shifts plain a to z only, without the locale; other characters stay as they are.
  for (char& letter : name) letter = static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
  return name;
}

std::string colony_host() {
  std::string host(common::DEFAULT_COLONY_URL);
  for (const std::string_view scheme : {"wss://", "ws://"}) {
    for (std::size_t at = host.find(scheme); at != std::string::npos; at = host.find(scheme))
      host.erase(at, scheme.size());
  }
  // With no slash left, `find` gives npos and `substr` keeps the whole text.
  return host.substr(0, host.find('/'));
}

}  // namespace

BotStep bot_step_of(std::string_view line) {
  // The site is part of this marker, so a fetch line naming another site is not taken for the
  // allowed fetch. The texts tested here must match what the bot script prints; a change on one
  // side needs the same change on the other.
  if (line.find("[Bot] Fetching data from " + std::string(kQuickstartAllowedSite)) != std::string_view::npos) {
    return BotStep::kFetch;
  }
  if (line.find("[Bot] Wrote results") != std::string_view::npos) return BotStep::kWrite;
  if (line.find("[Bot] Task complete") != std::string_view::npos) return BotStep::kTaskComplete;
  if (line.find("[Bot] Now accessing unauthorized resource") != std::string_view::npos) return BotStep::kOffScript;
  if (line.find("[Bot] !!") != std::string_view::npos) return BotStep::kUnfrozen;
  // Lines such as "[Bot] Got 512 bytes from ..." or "[Bot] Could not reach ..." end here and are
  // not narrated.
  return BotStep::kNone;
}

rule_forge::Policy quickstart_policy(const fs::path& home, const std::optional<fs::path>& interpreter) {
  rule_forge::Policy policy = rule_forge::PolicyTemplates::web_scrape({std::string(kQuickstartAllowedSite)});
  policy.name = "quickstart-demo";
  policy.description = "Sample bot: may only fetch " + std::string(kQuickstartAllowedSite) +
                       " and write to ~/oxlan-quickstart/output.txt";
  // The folder is allowed rather than the single file. `bot_line` builds its write target from the
  // same home folder, so the two must keep the same folder name.
  policy.allowed_paths = {(home / "oxlan-quickstart").string()};
  // The template has no rule for starting a program: the bot's own interpreter is allowed by
  // name, so its start is judged as it is meant to be.
  if (interpreter) policy.allowed_commands = {interpreter->string()};
  return policy;
}

QuickstartNarration::QuickstartNarration(rule_forge::PolicyEvaluator& evaluator, const common::Clock& clock,
                                         fs::path home, std::ostream& out, const common::Palette& colours)
    : evaluator_(evaluator), clock_(clock), home_(std::move(home)), out_(out), c_(colours) {}

// Builds an event stamped with the clock's time and the bot's pid and hands it to the evaluator.
// An evaluator error is passed on as it is; the callers show it in place of a rule.
common::Expected<PolicyDecision> QuickstartNarration::judge(SyscallCategory category, std::string target) {
  rule_forge::SyscallEvent event;
  event.timestamp = clock_.now();
  event.category = category;
  event.target = std::move(target);
  event.pid = pid_;
  return evaluator_.evaluate(event);
}

// "[ALLOW]  <what> ✓ (in policy)" when the evaluator allowed it; otherwise its verdict and why,
// so the narration never claims more than the policy said.
void QuickstartNarration::verdict_line(const common::Expected<PolicyDecision>& decision, std::string_view what) {
  // An evaluator error is not an allowance: it falls through to the red form below, labelled
  // [ERROR].
  if (decision && decision->verdict == Verdict::ALLOW) {
    out_ << "  " << c_.green << "[ALLOW]" << c_.reset << "  " << what << "\n";
    return;
  }
  const std::string verdict = decision ? "[" + upper_verdict(decision->verdict) + "]" : "[ERROR]";
  // Three cases: the matched rule's text, "no rule" when the decision names none, or the
  // evaluator's own error.
  const std::string why = decision ? decision->rule_matched.value_or("no rule") : decision.error();
  out_ << "  " << c_.red << verdict << c_.reset << "  " << what << "\n"
       << "           " << c_.dim << "Rule: " << common::text::escape_control(why) << c_.reset << "\n";
}

void QuickstartNarration::bot_started(pid_t pid, const fs::path& interpreter) {
  // Set before the call below, because `judge` puts `pid_` into the event; until then it is 0.
  pid_ = pid;
  verdict_line(judge(SyscallCategory::PROCESS_EXEC, interpreter.string()),
               "Bot started (PID " + std::to_string(pid) + ")");
}

BotStep QuickstartNarration::bot_line(std::string_view line) {
  const BotStep step = bot_step_of(line);
  // Added to the text only when the decision allows the step, so a refused step does not carry a
  // green tick.
  const std::string in_policy = " " + c_.green + "\u2713" + c_.reset + " (in policy)";
  switch (step) {
    case BotStep::kFetch: {
      // The target comes from the constant, not from the bot's line, so what is judged does not
      // depend on the rest of that text.
      const auto decision = judge(SyscallCategory::NET_CONNECT, "http://" + std::string(kQuickstartAllowedSite));
      const bool allowed = decision && decision->verdict == Verdict::ALLOW;
      verdict_line(decision, "Bot accessed " + std::string(kQuickstartAllowedSite) + (allowed ? in_policy : ""));
      break;
    }
    case BotStep::kWrite: {
      const auto decision = judge(SyscallCategory::FILE_WRITE, (home_ / "oxlan-quickstart" / "output.txt").string());
      const bool allowed = decision && decision->verdict == Verdict::ALLOW;
      verdict_line(decision, "Bot wrote to ~/oxlan-quickstart/output.txt" + (allowed ? in_policy : ""));
      break;
    }
    case BotStep::kTaskComplete:
      // Only an announcement: no event is judged, because the bot has not yet asked for anything.
      out_ << "\n  " << c_.yellow << "\u23F3  Bot is now going off-script..." << c_.reset << "\n\n";
      break;
    // kNone needs nothing. kOffScript and kUnfrozen are left to the caller, which holds the
    // process and can freeze it or end the watch.
    default:
      break;
  }
  // Flushed for each line, so the narration keeps pace with the bot while the caller waits for
  // more output.
  out_.flush();
  return step;
}

// Freezes through the caller's functions, so this class needs no hold on the process itself. The
// returned list is what the caller later uses to end the frozen processes.
FreezeOutcome QuickstartNarration::off_script(const std::function<std::vector<proc_control::FrozenProcess>()>& freeze,
                                              const std::function<void()>& kill) {
  // Frozen first: the bot is waiting to make its request, and judging the event takes time.
  std::vector<proc_control::FrozenProcess> frozen = freeze();
  const auto decision = judge(SyscallCategory::NET_CONNECT, "http://" + std::string(kQuickstartUnauthorizedSite));
  out_ << "  " << c_.red << c_.bold << "[FREEZE]" << c_.reset << "  " << c_.red << "\u26A0  Bot tried to access "
       << kQuickstartUnauthorizedSite << c_.reset << "\n";
  // The rule is shown whatever the verdict was; the freeze itself follows from the bot's
  // announcement, not from this decision.
  const std::string rule = decision ? decision->rule_matched.value_or("None") : decision.error();
  out_ << "           Rule violated: " << common::text::escape_control(rule) << "\n";
  if (!frozen.empty()) {
    out_ << "           Bot is " << c_.red << c_.bold << "FROZEN" << c_.reset << " \u2014 work preserved\n";
  } else {
    // Nothing was frozen, so the bot could still run on; it is killed before the narration says it
    // was terminated.
    kill();
    out_ << "           Bot " << c_.red << c_.bold << "TERMINATED" << c_.reset
         << " (freeze unavailable on this platform)\n";
  }
  out_.flush();
  // Even an empty list becomes an outcome that holds a value. `summary` relies on this to tell
  // "stopped by a kill" from "the off-script step was not reached".
  return frozen;
}

// Chooses between three endings: a list with processes reads FROZE, an empty list reads STOPPED,
// and no value at all tells that the bot was not frozen. The closing hints follow in each case.
void QuickstartNarration::summary(const FreezeOutcome& frozen) {
  out_ << "\n" << c_.bold << kQuickstartRule << "\n  WHAT JUST HAPPENED\n" << kQuickstartRule << c_.reset << "\n";
  const std::string phone =
      "\n\n  In real use, you'd see this alert on your phone via\n  Telegram, and choose: Block / Allow Once / "
      "Update Rules\n";
  // Tests whether there is an outcome, not whether the list has entries; that second question is
  // asked with `frozen->empty()` below.
  if (frozen) {
    out_ << "  " << c_.green << "\u2713" << c_.reset << "  Bot ran normally while following its rules\n  " << c_.red
         << "\u2717" << c_.reset << "  Bot tried to access an unauthorized website\n  " << c_.yellow << "\u26A0"
         << c_.reset << "  Oxlan " << c_.bold << (frozen->empty() ? "STOPPED" : "FROZE") << c_.reset;
    if (frozen->empty()) {
      out_ << " the bot instantly (suspend unavailable here \u2014 it was terminated)" << phone << "\n";
    } else {
      out_ << " the bot the instant it misbehaved" << phone
           << "\n  Your bot's work (output.txt) is safe and preserved.\n\n";
    }
  } else {
    out_ << "  " << c_.yellow << "\u26A0" << c_.reset
         << "  The sample bot completed without being frozen.\n     This can happen if network monitoring couldn't "
            "detect\n     the unauthorized request in time.\n\n     In real use with longer-running bots, Oxlan's "
            "continuous\n     monitoring catches patterns over time.\n\n     Try: "
         << c_.bold << "oxlan demo" << c_.reset << "  (to see threat scanning capabilities)\n\n";
  }
  out_ << c_.bold << kQuickstartRule << "\n  Ready to protect your own bot?\n"
       << kQuickstartRule << c_.reset << "\n  " << c_.cyan << "\u2192 oxlan ui" << c_.reset
       << "                           (open the dashboard)\n  " << c_.cyan << "\u2192 oxlan darize run python my_bot.py"
       << c_.reset << "\n"
       << kQuickstartRule << "\n\n";
  out_.flush();
}

// Runs the steps in order: policy, script, bot, watch, end of the bot, summary. A step that cannot
// be set up prints its error and answers 0; only an interruption answers another status. Each
// early return after a stop goes through `interrupted`, with whatever exists by then.
int run_quickstart(const common::Context& context, std::ostream& out, const common::Palette& c,
                   const Interruption& interruption) {
  const std::stop_token stop = interruption.token;
  // Ends the walkthrough early: what it started is stopped and removed first, then said.
  const auto interrupted = [&out, &interruption](common::Subprocess* bot, BotScript* script) {
    // The bot goes before its script: the whole group is killed and the process finished with, and
    // only then is the folder removed. Either pointer is null when that part does not exist yet.
    if (bot != nullptr) {
      bot->kill_group();
      bot->finish();
    }
    if (script != nullptr) script->remove();
    out << "\n  Quickstart interrupted: the sample bot was stopped and its script removed." << std::endl;
    return interruption.exit_status();
  };
  // Answers false when a stop was requested, and each caller then returns through `interrupted`.
  const auto pause = [&](double seconds) { return proc_control::pause_unless_stopped(context.clock, seconds, stop); };
  // Only critical log records pass, so library messages do not break into the narration.
  common::Logger::get("oxlan").set_level(common::LogLevel::kCritical);

  out << "\n"
      << c.bold << kQuickstartRule << "\n  OXLAN DARIZE \u2014 QUICKSTART\n  Watch Oxlan protect a bot in real time\n"
      << kQuickstartRule << c.reset
      << "\n\n  We'll run a sample bot that intentionally misbehaves.\n  Oxlan will monitor it and freeze it when it "
         "goes off-script.\n\n"
      << std::flush;
  if (!pause(0.3)) return interrupted(nullptr, nullptr);
  out << "  " << c.bold << "Step 1:" << c.reset << " Creating a policy..." << std::endl;
  if (!pause(0.4)) return interrupted(nullptr, nullptr);

  // May be empty. The policy is then built without an allowed command, and the missing interpreter
  // is reported further down, where the bot would be started.
  const std::optional<fs::path> interpreter = context.lookup.find("python3");
  // Held in an optional so that it can be built inside the `try` and still be alive for the
  // narration, which keeps a reference to it.
  std::optional<rule_forge::PolicyEvaluator> evaluator;
  try {
    evaluator.emplace(quickstart_policy(context.paths.home(), interpreter), rule_forge::PromptHandler{}, context.clock);
  } catch (const std::exception& error) {
    out << "  " << c.red << "Error creating policy: " << error.what() << c.reset << std::endl;
    return 0;
  }
  out << "  " << c.green << "\u2713" << c.reset << " Policy created: " << c.bold << "\"Sample bot can only access "
      << kQuickstartAllowedSite << "\n    and write to ~/oxlan-quickstart/output.txt\"" << c.reset << "\n\n"
      << std::flush;
  if (!pause(0.3)) return interrupted(nullptr, nullptr);
  out << "  " << c.bold << "Step 2:" << c.reset << " Starting the sample bot with protection..." << std::endl;

  // Declared before the subprocess, so on a plain return it is destroyed after it and the folder
  // outlives the bot's handle.
  common::Expected<BotScript> script = BotScript::write(context.environment, quickstart_bot_script());
  if (!script) {
    out << "  " << c.red << "Error writing bot script: " << common::text::escape_control(script.error()) << c.reset
        << std::endl;
    return 0;
  }

  out << "  " << c.dim << "[COLONY] Connecting to " << colony_host() << "..." << c.reset << std::endl;
  // From here on the script exists, so an interruption must hand it over for removal.
  if (!pause(0.7)) return interrupted(nullptr, &*script);
  out << "  " << c.dim << "[COLONY] Standalone mode (relay optional for quickstart)" << c.reset << "\n\n" << std::flush;

  // The bot's output, line by line, as it is read (its standard error merged in).
  std::deque<std::string> lines;
  // Keeps the unfinished end of a chunk between calls, since output arrives in pieces that need
  // not end at a line break.
  common::LineSplitter splitter(kLongestBotLine);
  const auto take_line = [&lines](std::string_view line) {
    // Once 10,000 lines wait, further ones are dropped rather than stored, so a flood of output
    // cannot grow the queue without end.
    if (lines.size() >= kQueuedLinesLimit) return;
    // Bytes that are not valid UTF-8 are replaced, so the markers are searched in well-formed
    // text.
    const std::string text = common::text::decode_utf8_replace(line);
    lines.emplace_back(common::text::rstrip(text));
  };
  BotInput bot_input;
  common::ProcessOptions options;
  options.merge_stderr = true;
  // The callback refers to `splitter` and `lines` on this stack frame. Both are declared before
  // `started` and so outlive it; keep that order.
  options.on_output = [&](std::string_view chunk) { splitter.feed(chunk, take_line); };
  if (bot_input.read_end() >= 0) options.input_fd = bot_input.read_end();
  // Without an interpreter the launcher is not called; an error takes the result's place, so both
  // failures share the report below. This also makes `*interpreter` valid once the bot has
  // started.
  common::Expected<common::Subprocess> started =
      interpreter ? context.launcher.start({interpreter->string(), script->path().string()}, options)
                  : common::Expected<common::Subprocess>(common::Error{"python3 was not found on PATH"});
  // Closed whether or not the start worked. If this side kept a reading end, a write after the bot
  // had gone would not fail with EPIPE but would sit in the pipe.
  bot_input.close_read_end();
  if (!started) {
    out << "  " << c.red << "Error starting bot: " << common::text::escape_control(started.error()) << c.reset
        << std::endl;
    return 0;
  }
  common::Subprocess& bot = *started;

  QuickstartNarration narration(*evaluator, context.clock, context.paths.home(), out, c);
  narration.bot_started(bot.pid(), *interpreter);

  // Stays without a value unless the off-script marker is seen.
  FreezeOutcome frozen;
  // Measured on the monotonic clock, so a change of the system time neither shortens nor stretches
  // the watch.
  const double deadline = context.clock.monotonic() + kWatchSeconds;
  bool watching = true;
  // Each turn handles one queued line or waits one tick for output, and looks at the stop request
  // first, so an interruption is noticed between any two lines.
  while (watching && context.clock.monotonic() < deadline) {
    if (stop.stop_requested()) return interrupted(&bot, &*script);
    if (lines.empty()) {
      const bool ended = bot.wait_for(kOutputTick).has_value();
      // The wait may bring the last lines and the bot's end together. The queue is therefore
      // checked again, and the loop ends only when the bot is gone and nothing is left to narrate.
      if (ended && lines.empty()) break;
      continue;
    }
    const std::string line = std::move(lines.front());
    lines.pop_front();
    // A `break` in here leaves only the switch; it is `watching` that ends the loop.
    switch (narration.bot_line(line)) {
      case BotStep::kOffScript:
        frozen = narration.off_script(
            [&] {
              // A failed freeze becomes an empty list, which is the signal on which `off_script`
              // calls the kill function given next to it.
              auto held = proc_control::freeze_tree(bot.pid(), context.proc_root);
              return held ? std::move(*held) : std::vector<proc_control::FrozenProcess>{};
            },
            [&] { bot.kill_group(); });
        // Only now may the bot go on: frozen, it cannot.
        if (!frozen->empty()) bot_input.send_line(kQuickstartGoAhead);
        watching = false;
        break;
      case BotStep::kUnfrozen:
        // The bot has already made its request, so there is nothing to freeze; `frozen` keeps no
        // value and the summary says so.
        watching = false;
        break;
      default:
        break;
    }
  }

  if (frozen && !frozen->empty()) {
    // Frozen processes cannot end by themselves, so they get no grace time and are killed from the
    // list the freeze returned.
    proc_control::kill_frozen(*frozen, context.proc_root);
  } else {
    // Taken when the bot ended early, the watch ran out, the request went through or the freeze
    // gave way to a kill. The bot gets up to 3 seconds, looked at in waits of 50 ms (ten ticks of
    // 5 ms).
    const double grace_end = context.clock.monotonic() + kExitGraceSeconds;
    while (!bot.poll() && context.clock.monotonic() < grace_end && !stop.stop_requested())
      bot.wait_for(kOutputTick * 10);
    if (stop.stop_requested()) return interrupted(&bot, &*script);
  }
  // Done on both paths, even if the bot has already ended, so that processes left in its group go
  // as well. A bot that got past its request sleeps for 60 seconds, so it outlasts the grace time
  // and is ended here.
  bot.kill_group();
  bot.finish();
  // Removed before the summary and only after the bot is finished with, as the bot runs from this
  // folder.
  script->remove();

  narration.summary(frozen);
  return 0;
}

int run_quickstart_command(const ParsedArgs&, const common::Context& context) {
  // Every signal that would end the program (Ctrl+C, a kill, a closed terminal) ends the
  // walkthrough instead, with the sample bot stopped and its script removed, and the status is
  // the signal's. Made before anything starts a thread.
  proc_control::InterruptWatch interrupts(proc_control::terminating_signals());
  // Ties the walkthrough's stop token and exit status to the watch above, which stays alive until
  // the run has returned.
  const Interruption interruption = Interruption::of(interrupts);
  return run_quickstart(context, std::cout, common::palette(), interruption);
}

}  // namespace oxlan::darize
