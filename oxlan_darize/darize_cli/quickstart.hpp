#pragma once
// `oxlan quickstart`: a sample bot run under a real web-scraping policy. The bot reports each
// step on its output; the walkthrough turns those lines into policy events, narrates the
// evaluator's verdicts, and freezes the bot's whole process tree the moment it announces an
// off-script request, before it may make it.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/context.hpp"
#include "darize_engine/interruption.hpp"
#include "proc_control/process_tree.hpp"
#include "rule_forge/evaluator.hpp"

namespace oxlan::darize {

// The site the bot may fetch, and the one it reaches for off-script. The policy's allow rule
// is a pattern found anywhere in the target, so the second must not begin with the first.
inline constexpr std::string_view kQuickstartAllowedSite = "example.com";
inline constexpr std::string_view kQuickstartUnauthorizedSite = "exfil-collector.invalid";
// The line the bot waits for on its input before its off-script request; the walkthrough
// writes it only once the bot is frozen, so the freeze always comes first.
inline constexpr std::string_view kQuickstartGoAhead = "oxlan-quickstart: go ahead";
// The end of the bot script's file name.
inline constexpr std::string_view kQuickstartScriptSuffix = "_oxlan_qs_bot.py";

// The sample bot's Python source.
const std::string& quickstart_bot_script();

// The step a line of the bot reports: the first marker found in it, in marker order.
enum class BotStep {
  kNone,          // no marker: the line is dropped
  kFetch,         // "[Bot] Fetching data from <allowed site>"
  kWrite,         // "[Bot] Wrote results"
  kTaskComplete,  // "[Bot] Task complete"
  kOffScript,     // "[Bot] Now accessing unauthorized resource"
  kUnfrozen,      // "[Bot] !!": it made its request and nothing stopped it
};
BotStep bot_step_of(std::string_view line);

// The quickstart's policy: the web-scraping template for the allowed site, renamed, with the
// bot's output folder allowed and the interpreter (when known) an allowed command.
rule_forge::Policy quickstart_policy(const std::filesystem::path& home,
                                     const std::optional<std::filesystem::path>& interpreter);

// What the off-script step did: nothing yet (no value), the processes it froze, or an empty
// list when nothing could be frozen (the bot was then killed).
using FreezeOutcome = std::optional<std::vector<proc_control::FrozenProcess>>;

// The narration of one run, from the bot's start to the summary. Each event goes to the
// evaluator, and its real verdict is what the line shows.
class QuickstartNarration {
 public:
  QuickstartNarration(rule_forge::PolicyEvaluator& evaluator, const common::Clock& clock, std::filesystem::path home,
                      std::ostream& out, const common::Palette& colours);

  void bot_started(pid_t pid, const std::filesystem::path& interpreter);
  // Acts on one line of the bot (markers 1 to 3 are narrated here) and answers its step; the
  // caller ends the watch on kOffScript and kUnfrozen.
  BotStep bot_line(std::string_view line);
  // The off-script step: `freeze`, then its event; when the freeze took nothing, `kill`.
  FreezeOutcome off_script(const std::function<std::vector<proc_control::FrozenProcess>()>& freeze,
                           const std::function<void()>& kill);
  void summary(const FreezeOutcome& frozen);

 private:
  common::Expected<rule_forge::PolicyDecision> judge(rule_forge::SyscallCategory category, std::string target);
  void verdict_line(const common::Expected<rule_forge::PolicyDecision>& decision, std::string_view what);

  rule_forge::PolicyEvaluator& evaluator_;
  const common::Clock& clock_;
  std::filesystem::path home_;
  std::ostream& out_;
  const common::Palette& c_;
  pid_t pid_ = 0;
};

// The whole walkthrough on `out`; ends early (everything it started stopped and removed) when
// a stop is requested on `interruption`, with its status (128 and the signal's number). Answers
// the command's status.
int run_quickstart(const common::Context& context, std::ostream& out, const common::Palette& colours,
                   const Interruption& interruption);

}  // namespace oxlan::darize
