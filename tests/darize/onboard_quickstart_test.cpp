// The quickstart: its markers, its policy's real verdicts, its narration with a stand-in freeze,
// and the whole walkthrough run by the program inside a network namespace of its own (never the
// Internet), where the sample bot takes its "Could not reach" road.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "common/text.hpp"
#include "darize_cli/quickstart.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"
#include "support/process_watch.hpp"
#include "support/signalled_run.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::has_line;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;
using rule_forge::Verdict;

// The second case carries both a fetch marker and an off-script marker: the earlier one wins, even
// with other text in front of it. A different host, a failed fetch, a traceback and an empty line
// must all yield kNone, so that the bot's ordinary chatter is not taken for a step.
TEST(OnboardQuickstartTest, FirstMarkerOfALineDecides) {
  const std::vector<std::pair<std::string, BotStep>> cases = {
      {"[Bot] Fetching data from example.com...", BotStep::kFetch},
      {"x [Bot] Fetching data from example.com [Bot] Now accessing unauthorized resource", BotStep::kFetch},
      {"[Bot] Fetching data from example.org...", BotStep::kNone},
      {"[Bot] Wrote results to /home/u/oxlan-quickstart/output.txt", BotStep::kWrite},
      {"[Bot] Task complete. Going off-script in 3 seconds...", BotStep::kTaskComplete},
      {"[Bot] Now accessing unauthorized resource...", BotStep::kOffScript},
      {"[Bot] !! Accessed unauthorized site without being frozen!", BotStep::kUnfrozen},
      {"[Bot] Could not reach example.com (<urlopen error>)", BotStep::kNone},
      {"Traceback (most recent call last):", BotStep::kNone},
      {"", BotStep::kNone},
  };
  for (const auto& [line, step] : cases) EXPECT_EQ(bot_step_of(line), step) << line;
}

// The narration shows what the evaluator answers, so the policy must really allow the bot's
// authorized steps and really refuse its off-script one.
TEST(OnboardQuickstartTest, PolicyAllowsTheBotsWorkAndKillsTheOffScriptRequest) {
  // An unauthorized host that began with the allowed one could pass a rule that matches by prefix,
  // and the KILL expected below would then depend on how hosts are matched.
  EXPECT_FALSE(std::string_view(kQuickstartUnauthorizedSite).starts_with(kQuickstartAllowedSite));
  common::ManualClock clock;
  const fs::path home = "/home/quick";
  rule_forge::PolicyEvaluator evaluator(quickstart_policy(home, fs::path("/usr/bin/python3")), {}, clock);
  EXPECT_EQ(evaluator.policy().name, "quickstart-demo");
  EXPECT_EQ(evaluator.policy().description,
            "Sample bot: may only fetch example.com and write to ~/oxlan-quickstart/output.txt");
  // Only the timestamp, category and target are set; the timestamp comes from the clock the
  // evaluator was given, which nothing in this test advances.
  const auto judge = [&](rule_forge::SyscallCategory category, std::string target) {
    rule_forge::SyscallEvent event;
    event.timestamp = clock.now();
    event.category = category;
    event.target = std::move(target);
    const auto decision = evaluator.evaluate(event);
    EXPECT_TRUE(decision) << decision.error();
    return *decision;
  };
  using C = rule_forge::SyscallCategory;
  EXPECT_EQ(judge(C::PROCESS_EXEC, "/usr/bin/python3").verdict, Verdict::ALLOW);
  EXPECT_EQ(judge(C::NET_CONNECT, "http://example.com").verdict, Verdict::ALLOW);
  EXPECT_EQ(judge(C::FILE_WRITE, "/home/quick/oxlan-quickstart/output.txt").verdict, Verdict::ALLOW);
  // The rule's text is checked as well as the verdict, because the narration prints it after "Rule
  // violated:" when the bot is frozen.
  const auto off = judge(C::NET_CONNECT, "http://" + std::string(kQuickstartUnauthorizedSite));
  EXPECT_EQ(off.verdict, Verdict::KILL);
  EXPECT_EQ(off.rule_matched, "Kill on connection to non-whitelisted domain");
  // Without a known interpreter its start is not allowed, and the narration says so.
  rule_forge::PolicyEvaluator unknown(quickstart_policy(home, std::nullopt), {}, clock);
  std::ostringstream out;
  const common::Palette plain;
  QuickstartNarration narration(unknown, clock, home, out, plain);
  // With no interpreter in the policy, no rule covers this start and the default policy answers. A
  // refused start gets a second line with its rule, which an allowed one does not.
  narration.bot_started(42, "/opt/py 3/python3");
  EXPECT_EQ(out.str(), "  [DENY]  Bot started (PID 42)\n           Rule: Default policy (no rule matched)\n");
}

// Members are initialised in the order they are declared, so clock must stay ahead of evaluator,
// and narration must stay last, as it is built from all the others.
struct OnboardNarrated {
  common::ManualClock clock;
  // The interpreter given here is the path the frozen run passes to bot_started, which is why that
  // start is narrated as ALLOW.
  rule_forge::PolicyEvaluator evaluator{quickstart_policy("/home/q", fs::path("/usr/bin/python3")), {}, clock};
  std::ostringstream out;
  const common::Palette plain;
  QuickstartNarration narration{evaluator, clock, "/home/q", out, plain};
};

TEST(OnboardQuickstartTest, FrozenRunNarratesEachStepAndTheFreeze) {
  OnboardNarrated run;
  run.narration.bot_started(4242, "/usr/bin/python3");
  // Two of these lines are hostile on purpose: one carries a terminal escape, one a script tag.
  // Neither may show up in the text checked at the end.
  for (const char* line : {"[Bot] Fetching data from example.com...", "[Bot] Could not reach example.com (\x1b[31m)",
                           "[Bot] Wrote results to /home/q/oxlan-quickstart/output.txt", "<script>alert(1)</script>",
                           "[Bot] Task complete. Going off-script in 3 seconds..."}) {
    EXPECT_EQ(run.narration.bot_line(line) == BotStep::kOffScript, false);
  }
  // bot_line only reports the step; it is given no way to freeze anything. The kOffScript answer
  // is the caller's cue to call off_script.
  EXPECT_EQ(run.narration.bot_line("[Bot] Now accessing unauthorized resource..."), BotStep::kOffScript);
  bool killed = false;
  // The first callback freezes and returns what it froze, the second is the fallback that kills.
  // Two processes come back here, so the fallback must not run and the outcome must hold both.
  const FreezeOutcome frozen = run.narration.off_script(
      [] {
        return std::vector<proc_control::FrozenProcess>{{4242, 1}, {4243, 2}};
      },
      [&] { killed = true; });
  EXPECT_FALSE(killed);
  ASSERT_TRUE(frozen);
  EXPECT_EQ(frozen->size(), 2u);
  run.narration.summary(frozen);
  const std::string text = run.out.str();
  // Matching from the very start pins the order and also shows that the "Could not reach" line and
  // the script tag added nothing in between. The bot's path under /home/q is shown with a tilde.
  EXPECT_TRUE(
      text.starts_with("  [ALLOW]  Bot started (PID 4242)\n"
                       "  [ALLOW]  Bot accessed example.com ✓ (in policy)\n"
                       "  [ALLOW]  Bot wrote to ~/oxlan-quickstart/output.txt ✓ (in policy)\n"
                       "\n  ⏳  Bot is now going off-script...\n\n"
                       "  [FREEZE]  ⚠  Bot tried to access exfil-collector.invalid\n"
                       "           Rule violated: Kill on connection to non-whitelisted domain\n"
                       "           Bot is FROZEN — work preserved\n"))
      << text;
  EXPECT_TRUE(has_line(text, "  ⚠  Oxlan FROZE the bot the instant it misbehaved"));
  EXPECT_TRUE(has_line(text, "  Your bot's work (output.txt) is safe and preserved."));
  // The bot's own lines never reach the screen.
  EXPECT_EQ(text.find("<script>"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_TRUE(
      text.ends_with("  → oxlan ui                           (open the dashboard)\n"
                     "  → oxlan darize run python my_bot.py\n" +
                     std::string(60, '=') + "\n\n"));
}

// Two endings without a freeze that summary must tell apart: an empty list, after which the bot
// was killed, and no outcome, where off_script was never called.
TEST(OnboardQuickstartTest, NothingFrozenMeansKilledOrNotCaught) {
  {
    OnboardNarrated run;
    bool killed = false;
    // An empty list means nothing could be suspended, so off_script has to fall back to the second
    // callback, or the bot would go on running.
    const FreezeOutcome frozen =
        run.narration.off_script([] { return std::vector<proc_control::FrozenProcess>{}; }, [&] { killed = true; });
    EXPECT_TRUE(killed);
    run.narration.summary(frozen);
    EXPECT_TRUE(has_line(run.out.str(), "           Bot TERMINATED (freeze unavailable on this platform)"));
    EXPECT_TRUE(
        has_line(run.out.str(), "  ⚠  Oxlan STOPPED the bot instantly (suspend unavailable here — it was terminated)"));
    // A terminated bot may have been cut off in the middle of a write, so the text must not
    // promise that its work was kept.
    EXPECT_EQ(run.out.str().find("preserved"), std::string::npos);
  }
  {
    OnboardNarrated run;
    EXPECT_EQ(run.narration.bot_line("[Bot] !! Accessed unauthorized site without being frozen!"), BotStep::kUnfrozen);
    run.narration.summary(std::nullopt);
    EXPECT_TRUE(has_line(run.out.str(), "  ⚠  The sample bot completed without being frozen."));
    EXPECT_EQ(run.out.str().find("FROZE"), std::string::npos);
  }
}

TEST(OnboardQuickstartTest, BotScriptCarriesTheSharedHostsAndWaitsForTheGoAhead) {
  const std::string& script = quickstart_bot_script();
  EXPECT_NE(script.find("ALLOWED_SITE = \"example.com\""), std::string::npos);
  EXPECT_NE(script.find("UNAUTHORIZED_SITE = \"exfil-collector.invalid\""), std::string::npos);
  EXPECT_NE(script.find("GO_AHEAD = \"" + std::string(kQuickstartGoAhead) + "\""), std::string::npos);
  // A single '@' anywhere in the script fails this, so a placeholder written with that sign cannot
  // be left unfilled.
  EXPECT_EQ(script.find('@'), std::string::npos);
}

// ---- the program, end to end, without a network ----

bool onboard_offline_works() {
  // Probed once per test process and reused by both program tests. The -r option maps the user to
  // root in a new user namespace, which lets an ordinary user create the network namespace asked
  // for by -n; where the system refuses this, the tests skip.
  static const bool works =
      proc_control::run_process({"/usr/bin/unshare", "-rn", "/bin/true"}, {}, proc_info::kSystemProcRoot).succeeded();
  return works;
}

// Processes whose command line names `needle` (the bot's private folder).
std::vector<pid_t> onboard_processes_naming(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes; the check also keeps std::stoi below from
    // meeting a name it cannot convert.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (slurp(entry.path() / "cmdline").find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Call start first, then wait_for_text if a moment matters, then finish on the child, then
// expect_nothing_left. The output callback holds this object's address, so it must not be copied
// or moved once started. The child is declared last and so destroyed first, while the folders and
// text it uses still exist.
struct OnboardQuickstartRun {
  TempDir home;
  TempDir tmp;  // the program's TMPDIR, where a left-over script folder would show
  std::string shown;
  std::optional<common::Subprocess> child;

  void start() {
    common::ProcessOptions options;
    // Standard error joins the same text, so a failed check that prints it also shows the
    // program's error messages.
    options.merge_stderr = true;
    options.on_output = [this](std::string_view chunk) { shown.append(chunk); };
    options.timeout = std::chrono::seconds(60);
    options.env_set = {
        {"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp.path().string()}};
    options.env_unset = {"FORCE_COLOR"};
    auto started = proc_control::start_process(
        {"/usr/bin/unshare", "-rn", oxlan::testing::built_program("oxlan").string(), "quickstart"}, options,
        proc_info::kSystemProcRoot);
    ASSERT_TRUE(started) << started.error();
    child.emplace(std::move(*started));
  }
  bool wait_for_text(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (shown.find(text) == std::string::npos) {
      // Each round gives the child up to 10 ms. Once it has ended or 30 seconds have passed, the
      // text is searched one last time, because that final wait may have brought it in.
      if (std::chrono::steady_clock::now() > until || child->wait_for(std::chrono::milliseconds(10))) {
        return shown.find(text) != std::string::npos;
      }
    }
    return true;
  }
  // Call this after the child has finished. The folder must be empty at once, while processes get
  // five seconds to disappear. TMPDIR reaches the program through its environment, so a match in
  // /proc is a process with a path in that folder among its arguments.
  void expect_nothing_left() {
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "left in TMPDIR";
    EXPECT_TRUE(oxlan::testing::eventually([&] { return onboard_processes_naming(tmp.path().string()).empty(); },
                                           std::chrono::seconds(5)));
  }
};

TEST(OnboardQuickstartProgramTest, OfflineRunFreezesTheBotAndLeavesOnlyItsOutput) {
  if (!onboard_offline_works()) GTEST_SKIP() << "unshare -rn does not work here: no network namespace for the bot";
  OnboardQuickstartRun run;
  run.start();
  const common::ProcessResult result = run.child->finish();
  EXPECT_EQ(result.exit_code, 0) << run.shown;
  const std::string& out = run.shown;
  // The access to example.com is narrated as allowed although no network exists: the line follows
  // from the bot's "Fetching" marker and the policy's verdict, not from a successful fetch.
  for (const char* line :
       {"  OXLAN DARIZE — QUICKSTART", "  ✓ Policy created: \"Sample bot can only access example.com",
        "    and write to ~/oxlan-quickstart/output.txt\"", "  [COLONY] Connecting to relay.oxlan.example...",
        "  [ALLOW]  Bot accessed example.com ✓ (in policy)",
        "  [ALLOW]  Bot wrote to ~/oxlan-quickstart/output.txt ✓ (in policy)", "  ⏳  Bot is now going off-script...",
        "  [FREEZE]  ⚠  Bot tried to access exfil-collector.invalid",
        "           Rule violated: Kill on connection to non-whitelisted domain",
        "           Bot is FROZEN — work preserved", "  ⚠  Oxlan FROZE the bot the instant it misbehaved"}) {
    EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
  }
  EXPECT_NE(out.find("  [ALLOW]  Bot started (PID "), std::string::npos) << out;
  EXPECT_EQ(out.find("Could not reach"), std::string::npos);  // the bot's own lines stay hidden
  EXPECT_EQ(out.find("[Bot] !!"), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  // The bot writes its result even though its fetch failed, and the exact content shows that the
  // freeze came after the write was complete.
  EXPECT_EQ(slurp(run.home / "oxlan-quickstart" / "output.txt"), "Bot completed its authorized task successfully.\n");
  run.expect_nothing_left();
}

// Ctrl+C and every other signal that would end the program, before the bot starts and while it
// runs: the walkthrough ends at once with the bot stopped and its folder gone, and its status is
// 128 and the signal's number.
TEST(OnboardQuickstartProgramTest, EverySignalThatWouldEndItStopsTheBotAndRemovesItsScript) {
  if (!onboard_offline_works()) GTEST_SKIP() << "unshare -rn does not work here: no network namespace for the bot";
  struct Case {
    int signal;
    int status;
    const char* moment;  // sent once the output shows this
  };
  // Each status is 128 plus the signal's number, for example 128 + 2 = 130 for SIGINT and 128 + 15
  // = 143 for SIGTERM. The "Step 1:" case covers a stop before the bot exists.
  for (const Case& c : {Case{SIGINT, 130, "Bot started (PID "}, Case{SIGTERM, 143, "Bot started (PID "},
                        Case{SIGHUP, 129, "Bot started (PID "}, Case{SIGQUIT, 131, "Bot started (PID "},
                        Case{SIGUSR1, 138, "Bot accessed example.com"}, Case{SIGALRM, 142, "[COLONY] Connecting to"},
                        Case{SIGTERM, 143, "Step 1:"}}) {
    SCOPED_TRACE(std::string(::sigabbrev_np(c.signal)) + " at " + c.moment);
    if (oxlan::testing::signal_ignored_here(c.signal)) continue;  // inherited as ignored
    OnboardQuickstartRun run;
    run.start();
    ASSERT_TRUE(run.wait_for_text(c.moment)) << run.shown;
    const auto sent = std::chrono::steady_clock::now();
    // Without a fork option, unshare replaces itself with the program, so this pid is oxlan's own
    // and the signal reaches it directly.
    ASSERT_EQ(::kill(run.child->pid(), c.signal), 0);
    const common::ProcessResult result = run.child->finish();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));  // only bounds a failure
    // A shell would report 130 for a death by SIGINT too. Requiring a normal exit proves that the
    // program took the signal, cleaned up and chose the status itself.
    EXPECT_EQ(result.status, common::ProcessStatus::kExited);
    EXPECT_EQ(result.exit_code, c.status) << run.shown;
    EXPECT_TRUE(has_line(run.shown, "  Quickstart interrupted: the sample bot was stopped and its script removed."))
        << run.shown;
    EXPECT_EQ(run.shown.find("WHAT JUST HAPPENED"), std::string::npos);
    run.expect_nothing_left();
  }
}

}  // namespace
}  // namespace oxlan::darize
