// Runs started from the dashboard, end to end with real children: launch, output reading,
// screening, allow once and always, freeze, resume, kill and the end of the dashboard.

#include "panel_host/run_session.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "panel_host/run_routes.hpp"
#include "panel_host/saved_policies.hpp"
#include "proc_control/tree_hold.hpp"
#include "proc_info/process_table.hpp"
#include "run_fixture.hpp"
#include "support/process_watch.hpp"

namespace oxlan::panel_host {
namespace {

using common::Json;
using testing::PanelWorld;

constexpr std::chrono::seconds kRunWait{30};

std::vector<std::string> run_lines(const Json& snapshot) {
  std::vector<std::string> lines;
  for (const auto& line : snapshot.at("output")) lines.push_back(line.get<std::string>());
  return lines;
}

// Waits until our child `pid` reports the change `event` (WSTOPPED or WCONTINUED), leaving the
// report for its real waiter.
bool run_child_reports(pid_t pid, int event) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, event | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_pid == pid && (event == WSTOPPED ? info.si_code == CLD_STOPPED : info.si_code == CLD_CONTINUED);
}

void save_run_policy(PanelWorld& world, const std::string& name, const std::vector<std::string>& domains) {
  Json rules = Json::array();
  for (const auto& domain : domains) rules.push_back({{"action", "ALLOW"}, {"pattern", domain}, {"text", domain}});
  ASSERT_TRUE(save_policy_yaml(world.context.paths, name, rules, "", 1.0e9).ok());
}

class RunSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<RunSession> run(const std::string& command, std::optional<std::string> policy = std::nullopt) {
    auto session = std::make_unique<RunSession>(world_.services(), command, std::move(policy), "autonomous");
    session->start();
    return session;
  }
  PanelWorld world_;
};

TEST_F(RunSessionTest, AChildRunsToItsEndWithEveryLineEndAndStandardErrorInOrder) {
  const auto session = run(R"(sh -c 'printf "one\r\ntwo\rsix\n\n end  \n"; echo err >&2; exit 3')");
  ASSERT_TRUE(session->wait_until_ended(kRunWait));
  const Json snapshot = session->to_dict();
  EXPECT_EQ(snapshot["status"], "completed");
  EXPECT_EQ(snapshot["exit_code"], 3);
  EXPECT_EQ(run_lines(snapshot),
            (std::vector<std::string>{"[OXLAN] Process started (PID " + std::to_string(session->pid()) + ")",
                                      "[OXLAN] Monitoring with Threat Scanner + Policy Protection", "one", "two", "six",
                                      "", " end  ", "err", "[OXLAN] Process exited (code 3)"}));
  EXPECT_EQ(snapshot["output_total"], 9);
  std::vector<std::string> keys;
  for (const auto& item : snapshot.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "policy", "mode", "status", "elapsed", "output", "violations",
                                            "unresolved_violations", "exit_code", "total_violations", "output_total",
                                            "unlisted_violations"}));
}

// The agent gets /dev/null for input, no descriptor of ours above 2, and none of our secrets.
TEST_F(RunSessionTest, TheChildInheritsNoSecretNoDescriptorAndNoInput) {
  const testing::ScopedEnv pass("OXLAN_SMTP_PASS", "hunter2");
  const testing::ScopedEnv token("OXLAN_TELEGRAM_TOKEN", "123:abc");
  const testing::ScopedEnv colony("COLONY_SECRET", "s3");
  const testing::ScopedEnv other("PANEL_RUN_VISIBLE", "yes");
  const auto session =
      run(R"X(sh -c 'echo "env:[$OXLAN_SMTP_PASS][$OXLAN_TELEGRAM_TOKEN][$COLONY_SECRET][$PANEL_RUN_VISIBLE]"; )X"
          R"X(for n in 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24; do )X"
          R"X([ -e /proc/$$/fd/$n ] && echo "fd:$n"; done; echo "in:$(readlink /proc/$$/fd/0)"; )X"
          R"X(echo "group:$(cut -d" " -f5 /proc/$$/stat)"')X");
  ASSERT_TRUE(session->wait_until_ended(kRunWait));
  const auto lines = run_lines(session->to_dict());
  EXPECT_TRUE(std::count(lines.begin(), lines.end(), "env:[][][][yes]")) << ::testing::PrintToString(lines);
  std::vector<std::string> fds;
  for (const auto& line : lines) {
    if (line.starts_with("fd:")) fds.push_back(line.substr(3));
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(std::count(lines.begin(), lines.end(), "in:/dev/null"));
  EXPECT_TRUE(std::count(lines.begin(), lines.end(), "group:" + std::to_string(session->pid())));
}

TEST_F(RunSessionTest, CommandsThatNeverStart) {
  struct Case {
    const char* command;
    const char* status;
    const char* first_line;
  };
  for (const Case& c : {Case{"", "error", "[OXLAN] Empty command"},
                        Case{"panel-no-such-program-xyz --flag", "error", "[OXLAN] Error starting process: "},
                        Case{"rm -rf /", "blocked", "[OXLAN] Command blocked by Threat Scanner"}}) {
    SCOPED_TRACE(c.command);
    const auto session = run(c.command);
    const Json snapshot = session->to_dict();
    EXPECT_EQ(snapshot["status"], c.status);
    ASSERT_FALSE(snapshot["output"].empty());
    EXPECT_TRUE(snapshot["output"][0].get<std::string>().starts_with(c.first_line)) << snapshot["output"];
    EXPECT_EQ(session->pid(), -1);
    EXPECT_FALSE(session->freeze());
    EXPECT_FALSE(session->resume());
    EXPECT_FALSE(session->kill());
    EXPECT_EQ(session->to_dict()["output"], snapshot["output"]);
  }
  const auto blocked = run("rm -rf /");
  const Json record = blocked->to_dict()["violations"][0];
  EXPECT_EQ(record["type"], "pre_scan");
  EXPECT_TRUE(record["description"].get<std::string>().starts_with("Command blocked: "));
  EXPECT_EQ(record["severity"], "high");
  EXPECT_EQ(record["resolved"], true);
  EXPECT_EQ(record["action"], "blocked");
  EXPECT_EQ(blocked->to_dict()["unresolved_violations"], 0);
}

class ThrowingMemory : public gate_probe::SignatureMemory {
 public:
  Lookup check_hash(std::string_view) override { return std::optional<std::string>{}; }
  Lookup check_content(std::string_view) override { throw std::runtime_error("signature store broke"); }
};

// A screening that fails is no clean verdict: the command is not started.
TEST_F(RunSessionTest, AFailedScreeningStartsNothing) {
  gate_probe::InputScanner failing(world_.context, std::make_shared<ThrowingMemory>());
  RunSession session(PanelServices{world_.context, failing, world_.alerts}, "echo hello", std::nullopt, "autonomous");
  session.start();
  const Json snapshot = session.to_dict();
  EXPECT_EQ(snapshot["status"], "error");
  EXPECT_EQ(snapshot["output"], Json::array({"[OXLAN] Command screening failed: signature store broke"}));
  EXPECT_EQ(session.pid(), -1);
}

// A run whose policy has no file of its own would screen nothing while it said the policy was
// active: it starts nothing instead.
TEST_F(RunSessionTest, ARunOfAPolicyThatIsNotThereStartsNothing) {
  save_run_policy(world_, "a b", {"ok.com"});
  for (const char* missing : {"gone", "a_b"}) {
    const auto session = run("echo hello", missing);
    const Json snapshot = session->to_dict();
    EXPECT_EQ(snapshot["status"], "error");
    EXPECT_EQ(snapshot["output"], Json::array({"[OXLAN] Policy not found: " + std::string(missing)}));
    EXPECT_EQ(session->pid(), -1);
  }
}

// Hosts outside the policy become violations; allow settles the record it is given and lets
// that host through for the rest of the run; allow always also records it in the policy file,
// and the next run of that policy lets it through.
TEST_F(RunSessionTest, AllowSettlesTheChosenViolationAndAllowAlwaysPersists) {
  save_run_policy(world_, "My Policy!", {"allowed.com"});
  const auto go = world_.home / "go";
  const std::string command =
      "sh -c 'echo https://a.evil.com https://b.evil.com https://x.allowed.com; "
      "while [ ! -e " +
      go.string() + " ]; do sleep 0.02; done; echo again https://a.evil.com https://b.evil.com'";
  const auto session = run(command, "My Policy!");
  // 3 start lines, the child's line and two violation lines.
  ASSERT_TRUE(session->wait_for_output(6, kRunWait));
  Json snapshot = session->to_dict();
  EXPECT_EQ(run_lines(snapshot)[1], "[OXLAN] Policy active: My Policy!");
  ASSERT_EQ(snapshot["total_violations"], 2);
  EXPECT_EQ(snapshot["violations"][0]["description"], "Unauthorized network access: a.evil.com");
  EXPECT_EQ(run_lines(snapshot)[4], "[OXLAN] VIOLATION: Unauthorized access to a.evil.com");

  EXPECT_EQ(session->allow_once(0), std::optional<bool>(true));  // the older one, as the page sent
  EXPECT_EQ(session->allow_once(7), std::nullopt);
  snapshot = session->to_dict();
  EXPECT_EQ(snapshot["violations"][0]["action"], "allowed");
  EXPECT_EQ(snapshot["violations"][1]["resolved"], false);
  EXPECT_EQ(snapshot["unresolved_violations"], 1);
  EXPECT_EQ(session->allow_always(), std::optional<bool>(true));  // the newest unresolved: b.evil.com
  EXPECT_EQ(session->to_dict()["violations"][1]["action"], "allowed_always");

  std::ofstream(go).put('\n');
  ASSERT_TRUE(session->wait_until_ended(kRunWait));
  snapshot = session->to_dict();
  EXPECT_EQ(snapshot["total_violations"], 2);
  EXPECT_EQ(snapshot["unresolved_violations"], 0);

  const std::string saved = testing::slurp(world_.policies() / "My_Policy_.yaml");
  EXPECT_NE(saved.find("\nallowed_domains:\n  - 'b.evil.com'\n"), std::string::npos) << saved;
  // The next run lets the host through, and the names under it.
  const auto next = run("echo https://b.evil.com https://x.b.evil.com https://a.evil.com", "My Policy!");
  ASSERT_TRUE(next->wait_until_ended(kRunWait));
  snapshot = next->to_dict();
  ASSERT_EQ(snapshot["total_violations"], 1) << snapshot;
  EXPECT_EQ(snapshot["violations"][0]["description"], "Unauthorized network access: a.evil.com");
}

TEST_F(RunSessionTest, FreezeResumeAndKillActOnTheLiveChildAndAlert) {
  const auto session = run("sh -c 'echo ready; exec sleep 300'");
  ASSERT_TRUE(session->wait_for_output(3, kRunWait));
  const pid_t pid = session->pid();
  EXPECT_FALSE(session->resume());
  EXPECT_TRUE(session->freeze());
  EXPECT_TRUE(run_child_reports(pid, WSTOPPED));
  EXPECT_FALSE(session->freeze());
  EXPECT_EQ(session->status(), "frozen");
  EXPECT_TRUE(session->resume());
  EXPECT_TRUE(run_child_reports(pid, WCONTINUED));
  EXPECT_TRUE(session->freeze());
  EXPECT_TRUE(session->kill());  // a frozen child is killed too
  ASSERT_TRUE(session->wait_until_ended(kRunWait));
  const Json snapshot = session->to_dict();
  EXPECT_EQ(snapshot["status"], "killed");
  EXPECT_EQ(snapshot["exit_code"], -9);
  const auto lines = run_lines(snapshot);
  EXPECT_TRUE(std::count(lines.begin(), lines.end(), "[OXLAN] Process KILLED by operator"));
  EXPECT_TRUE(std::count(lines.begin(), lines.end(), "[OXLAN] Process exited (code -9)"));
  // An ended run is never signalled again, and says so.
  EXPECT_FALSE(session->kill());
  EXPECT_EQ(session->status(), "killed");
  const auto sent = world_.sent_alerts();
  ASSERT_EQ(sent.size(), 2u);  // sent on threads of their own, in either order
  EXPECT_NE((sent[0] + sent[1]).find("Bot FROZEN"), std::string::npos);
  EXPECT_NE((sent[0] + sent[1]).find("Bot KILLED"), std::string::npos);
}

// The state letter of a live process ('T' while stopped); '?' when it is gone.
char run_process_state(pid_t pid) {
  const auto entry = proc_info::read_proc_stat(proc_info::kSystemProcRoot, pid);
  return entry ? entry->state : '?';
}

// A child that leaves its group for a session of its own keeps printing after a freeze of the
// group alone: freeze, resume and kill reach it, below the child or orphaned by a double fork.
TEST_F(RunSessionTest, FreezeResumeAndKillReachEveryProcessOfTheRun) {
  const std::string ticker = R"(setsid sh -c "echo ticker:\$\$; while :; do echo tick; sleep 0.02; done")";
  for (const std::string& start : {ticker + " &", "(" + ticker + " &);"}) {
    SCOPED_TRACE(start);
    const auto session = run("sh -c '" + start + " exec sleep 300'");
    pid_t escaped = -1;
    ASSERT_TRUE(testing::eventually([&] {
      for (const std::string& line : run_lines(session->to_dict())) {
        if (line.starts_with("ticker:")) escaped = std::stoi(line.substr(7));
      }
      return escaped > 0 && session->to_dict()["output_total"].get<int>() > 6;
    }));
    ASSERT_NE(proc_info::read_proc_stat(proc_info::kSystemProcRoot, escaped)->session,
              proc_info::read_proc_stat(proc_info::kSystemProcRoot, session->pid())->session);

    // A stop takes effect when the process next leaves the kernel (a program being read from a
    // busy disk may take a while).
    const auto stopped = [](pid_t pid) { return testing::eventually([pid] { return run_process_state(pid) == 'T'; }); };
    ASSERT_TRUE(session->freeze());
    EXPECT_TRUE(stopped(session->pid()));
    EXPECT_TRUE(stopped(escaped));
    ASSERT_TRUE(session->resume());
    EXPECT_TRUE(testing::eventually([&] { return run_process_state(escaped) != 'T'; }));
    const std::uint64_t printed = session->to_dict()["output_total"].get<std::uint64_t>();
    EXPECT_TRUE(session->wait_for_output(printed + 3, kRunWait));

    ASSERT_TRUE(session->freeze());
    EXPECT_TRUE(stopped(escaped));
    ASSERT_TRUE(session->kill());
    ASSERT_TRUE(session->wait_until_ended(kRunWait));
    EXPECT_TRUE(testing::process_ended(escaped));
    EXPECT_EQ(session->status(), "killed");
  }
}

// Where the machine lets oxlan make a cgroup, a run starts in one of its own, and what leaves
// its session in it is the run's, even beside a run that keeps what it leaves (the browser's
// opener): the kill ends it.
TEST_F(RunSessionTest, ARunInACgroupOfItsOwnEndsWhatLeftItsSessionBesideARunThatKeepsItsLeftovers) {
  std::string why;
  if (!proc_control::make_cgroup_hold(proc_info::kSystemProcRoot, &why)) {
    GTEST_SKIP() << "no cgroup of a run's own may be made here: " << why;
  }
  common::ProcessOptions keeping;
  keeping.stop_leftovers = false;
  auto opener = world_.launcher.start({"sleep", "300"}, keeping);
  ASSERT_TRUE(opener.ok()) << opener.error();
  const auto cgroup_of = [](pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    std::string unified;
    while (std::getline(file, line)) {
      if (line.starts_with("0::")) unified = line;
    }
    return unified;
  };
  {
    const auto session = run(R"(sh -c '(setsid sh -c "echo orphan:\$\$; exec sleep 300" &); sleep 301')");
    pid_t orphan = -1;
    ASSERT_TRUE(testing::eventually([&] {
      for (const std::string& line : run_lines(session->to_dict())) {
        if (line.starts_with("orphan:")) orphan = std::stoi(line.substr(7));
      }
      return orphan > 0;
    }));
    const std::string inside = cgroup_of(session->pid());
    EXPECT_NE(inside, cgroup_of(::getpid()));
    EXPECT_EQ(cgroup_of(orphan), inside);
    ASSERT_TRUE(session->kill());
    ASSERT_TRUE(session->wait_until_ended(kRunWait));
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(orphan); })) << orphan;
    if (!testing::process_ended(orphan)) ::kill(orphan, SIGKILL);
  }
}

TEST_F(RunSessionTest, KillOfACompletedRunAnswersFalseAndKeepsItCompleted) {
  const auto session = run("echo done");
  ASSERT_TRUE(session->wait_until_ended(kRunWait));
  EXPECT_FALSE(session->kill());
  EXPECT_FALSE(session->freeze());
  EXPECT_EQ(session->status(), "completed");
  EXPECT_TRUE(world_.sent_alerts().empty());
}

TEST_F(RunSessionTest, AllowOnAFrozenRunResumesIt) {
  save_run_policy(world_, "p", {"ok.com"});
  const auto session = run("sh -c 'echo https://evil.com; exec sleep 300'", "p");
  // 3 start lines, the child's line and its violation line.
  ASSERT_TRUE(session->wait_for_output(5, kRunWait));
  ASSERT_TRUE(session->freeze());
  EXPECT_EQ(session->allow_once(), std::optional<bool>(true));
  EXPECT_EQ(session->status(), "running");
  const auto lines = run_lines(session->to_dict());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[OXLAN] Violation allowed once by operator");
  EXPECT_EQ(lines.back(), "[OXLAN] Process RESUMED by operator");
}

// Bounds: output trimmed to its last lines, violation records to those of the first 1000 hosts
// denied while the counts go on; a long line is cut at 64 KiB, and an undecodable byte is
// replaced, not fatal.
TEST_F(RunSessionTest, OutputAndViolationsStayBoundedAndOddBytesDoNotStopScreening) {
  save_run_policy(world_, "p", {"ok.com"});
  const auto session =
      run("sh -c 'printf \"https://bad\\377.com https://after.evil.com\\n\"; i=0; while [ $i -lt 1100 ]; do echo "
          "\"https://h$i.evil.com\"; i=$((i+1)); done; head -c 70000 /dev/zero | tr \"\\\\0\" x; echo'",
          "p");
  ASSERT_TRUE(session->wait_until_ended(kRunWait));
  const Json snapshot = session->to_dict();
  EXPECT_EQ(snapshot["output"].size(), 100u);
  // Start lines, the odd line with its two violation lines, 1100 lines with their violation
  // lines, the long line, the closing line.
  EXPECT_EQ(snapshot["output_total"], 3 + 1 + 2 + 1100 * 2 + 1 + 1);
  EXPECT_EQ(snapshot["total_violations"], 1102);
  EXPECT_EQ(snapshot["unresolved_violations"], 1102);
  EXPECT_EQ(snapshot["unlisted_violations"], 102);
  ASSERT_EQ(snapshot["violations"].size(), kKeptViolations);
  EXPECT_EQ(snapshot["violations"][0]["description"], "Unauthorized network access: bad\xEF\xBF\xBD.com");
  EXPECT_EQ(snapshot["violations"][1]["description"], "Unauthorized network access: after.evil.com");
  EXPECT_EQ(snapshot["violations"][999]["description"], "Unauthorized network access: h997.evil.com");
  bool long_line = false;
  for (const auto& line : snapshot["output"]) long_line |= line.get<std::string>() == std::string(kMaxOutputLine, 'x');
  EXPECT_TRUE(long_line);
  // A host past the records has none to settle; a kept record is settled by its place.
  EXPECT_EQ(session->allow_once(1000), std::nullopt);
  EXPECT_EQ(session->allow_once(999), std::optional<bool>(true));
  EXPECT_EQ(session->to_dict()["violations"][999]["action"], "allowed");
  EXPECT_EQ(session->to_dict()["unresolved_violations"], 1101);
}

// A host denied again and again keeps its first record, which counts its repeats: a flood of one
// host pushes no other host from view, and settling the record settles its repeats.
TEST_F(RunSessionTest, AFloodOfOneHostPushesNoOtherFromView) {
  save_run_policy(world_, "p", {"good.com"});
  const auto session = run(
      "sh -c 'echo http://127.0.0.1:8080/admin; i=0; while [ $i -lt 5000 ]; do echo https://evil.com/x; i=$((i+1)); "
      "done; echo see https://late.example and https://evil.com'",
      "p");
  ASSERT_TRUE(session->wait_until_ended(kRunWait));
  Json snapshot = session->to_dict();
  std::vector<std::pair<std::string, std::uint64_t>> records;
  for (const Json& record : snapshot["violations"]) {
    records.emplace_back(record["description"].get<std::string>(), record["repeats"].get<std::uint64_t>());
  }
  EXPECT_EQ(records, (std::vector<std::pair<std::string, std::uint64_t>>{
                         {"Unauthorized network access: 127.0.0.1", 0},
                         {"Unauthorized network access: evil.com", 5000},
                         {"Unauthorized network access: late.example", 0},
                     }));
  EXPECT_EQ(snapshot["total_violations"], 5003);
  EXPECT_EQ(snapshot["unresolved_violations"], 5003);
  EXPECT_EQ(snapshot["unlisted_violations"], 0);
  // Every one still has its line.
  EXPECT_EQ(snapshot["output_total"], 3 + 1 + 1 + 5000 * 2 + 1 + 2 + 1);
  EXPECT_EQ(session->allow_once(1), std::optional<bool>(true));
  snapshot = session->to_dict();
  EXPECT_EQ(snapshot["violations"][1]["action"], "allowed");
  EXPECT_EQ(snapshot["unresolved_violations"], 2);
  EXPECT_EQ(session->allow_once(), std::optional<bool>(true));
  EXPECT_EQ(session->to_dict()["violations"][2]["action"], "allowed");
}

// A line is kept for the page up to 64 KiB but screened whole: a host cut by the cap is read to
// its end, the hosts past the cap are found too, and their violation lines follow the cut line.
TEST_F(RunSessionTest, ALongLineIsScreenedPastWhatIsKeptOfIt) {
  save_run_policy(world_, "p", {"good.example"});
  // The kept part ends right after "good.example": a screen of that part alone finds it allowed.
  const std::string kept_end = " http://good.example";
  const std::size_t zeros = kMaxOutputLine - kept_end.size();
  const auto session = run("sh -c 'printf \"%0" + std::to_string(zeros) +
                               "d %s %s\\n\" 0 http://good.example.attacker.net/x https://past.cap.net; "
                               "echo https://www.good.example'",
                           "p");
  ASSERT_TRUE(session->wait_until_ended(kRunWait));
  const Json snapshot = session->to_dict();
  const std::vector<std::string> lines = run_lines(snapshot);
  const auto cut = std::find(lines.begin(), lines.end(), std::string(zeros, '0') + kept_end);
  ASSERT_NE(cut, lines.end());
  ASSERT_GE(lines.end() - cut, 4);
  EXPECT_EQ(cut[1], "[OXLAN] VIOLATION: Unauthorized access to good.example.attacker.net");
  EXPECT_EQ(cut[2], "[OXLAN] VIOLATION: Unauthorized access to past.cap.net");
  EXPECT_EQ(cut[3], "https://www.good.example");
  EXPECT_EQ(snapshot["total_violations"], 2);
}

// An address a tab stood in is judged as a browser reads it too, without its tabs: a host a rule
// refuses is flagged, one that an allowlist merely leaves out is not.
TEST_F(RunSessionTest, AnAddressWithATabInsideIsJudgedAsABrowserReadsIt) {
  const auto rule = [](const char* action, const char* pattern) {
    return Json{{"action", action}, {"category", "net_connect"}, {"pattern", pattern}, {"text", pattern}};
  };
  ASSERT_TRUE(save_policy_yaml(world_.context.paths, "deny",
                               Json::array({rule("DENY", "evil.com"), rule("DENY", "169.254.169.254")}), "", 1.0e9)
                  .ok());
  ASSERT_TRUE(save_policy_yaml(world_.context.paths, "allow",
                               Json::array({rule("ALLOW", "allowed.host"), rule("DENY", "evil.com")}), "", 1.0e9)
                  .ok());
  const auto denied =
      run("sh -c 'printf \"http://evil.com/\\nhttp://ev\\til.com/\\nht\\ttp://evil.com/ "
          "http:\\t//evil.com/\\ncurl http://169.254.\\t169.254/latest/\\nhttps://ex\\tample.org/ "
          "http://evil.com:\\t80/\\n\"'",
          "deny");
  ASSERT_TRUE(denied->wait_until_ended(kRunWait));
  const std::vector<std::string> lines = run_lines(denied->to_dict());
  const std::string flagged = "[OXLAN] VIOLATION: Unauthorized access to ";
  const std::vector<std::string> expected = {
      "http://evil.com/",
      flagged + "evil.com",
      "http://ev\til.com/",
      flagged + "evil.com",
      "ht\ttp://evil.com/ http:\t//evil.com/",
      flagged + "evil.com",
      flagged + "evil.com",
      "curl http://169.254.\t169.254/latest/",
      flagged + "169.254.169.254",
      "https://ex\tample.org/ http://evil.com:\t80/",
      flagged + "evil.com",
  };
  ASSERT_GE(lines.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 1 - static_cast<std::ptrdiff_t>(expected.size()), lines.end() - 1),
            expected);
  EXPECT_EQ(denied->to_dict()["total_violations"], 6);

  // An allowlist: the table line names allowed.host as printed, and nothing a rule refuses once
  // read without its tab.
  const auto table = run("sh -c 'printf \"https://allowed.host\\t200\\nhttps://allowed.host/\\tOK\\n\"'", "allow");
  ASSERT_TRUE(table->wait_until_ended(kRunWait));
  EXPECT_EQ(table->to_dict()["total_violations"], 0);
}

// The addresses a browser reads otherwise than the line prints them: a blank or control
// character before an "@", a tab inside, a backslash for a slash, a WebSocket scheme. Each is
// flagged under a policy that refuses evil.com and under one that allows only good.com; a table
// line that prints a column after good.com is not.
TEST_F(RunSessionTest, AddressesAreFlaggedAsABrowserReadsThem) {
  const auto rule = [](const char* action, const char* pattern) {
    return Json{{"action", action}, {"category", "net_connect"}, {"pattern", pattern}, {"text", pattern}};
  };
  ASSERT_TRUE(save_policy_yaml(world_.context.paths, "deny", Json::array({rule("DENY", "evil.com")}), "", 1.0e9).ok());
  ASSERT_TRUE(
      save_policy_yaml(world_.context.paths, "allow", Json::array({rule("ALLOW", "good.com")}), "", 1.0e9).ok());
  const std::vector<std::string> lines = {
      "http://good.com @evil.com/",    "http://good.com\x01@evil.com/",
      "http://good.com\v@evil.com/",   "http://good.com\f@evil.com/",
      "http://good.com\x1b@evil.com/", "http://good.com\x7f@evil.com/",
      "ht\ttp://evil.com\\x",          "http://ev\til.com\\x",
      "http:\t\\\\evil.com\\x",        "ws://evil.com/",
      "wss://evil.com/feed",
  };
  const std::string quiet = "https://good.com\t200 OK";
  const std::filesystem::path printed = world_.home.path() / "printed.txt";
  {
    std::ofstream out(printed, std::ios::binary);
    for (const std::string& line : lines) out << line << '\n';
    out << quiet << '\n';
  }
  for (const char* policy : {"deny", "allow"}) {
    SCOPED_TRACE(policy);
    const auto session = run("cat " + printed.string(), std::string(policy));
    ASSERT_TRUE(session->wait_until_ended(kRunWait));
    const Json snapshot = session->to_dict();
    std::vector<std::string> output = run_lines(snapshot);
    // Each line, then its violations; the quiet line, then the closing line.
    const auto line_at = std::find(output.begin(), output.end(), lines.front());
    ASSERT_NE(line_at, output.end());
    std::size_t at = static_cast<std::size_t>(line_at - output.begin());
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      ASSERT_LT(at + 1, output.size());
      EXPECT_EQ(output[at++], line);
      std::vector<std::string> flagged;
      while (at < output.size() && output[at].starts_with("[OXLAN] VIOLATION: ")) flagged.push_back(output[at++]);
      const bool evil = std::any_of(flagged.begin(), flagged.end(), [](const std::string& each) {
        return each == "[OXLAN] VIOLATION: Unauthorized access to evil.com" ||
               each == "[OXLAN] VIOLATION: Unauthorized access to evil.com\\x";
      });
      EXPECT_TRUE(evil) << ::testing::PrintToString(flagged);
    }
    ASSERT_LT(at + 1, output.size());
    EXPECT_EQ(output[at++], quiet);
    EXPECT_TRUE(output[at].starts_with("[OXLAN] Process exited")) << output[at];
  }
}

// A carriage return inside an address is removed as a browser removes it, though the line ends
// there as printed: the host it reaches is flagged after the line its address ends in. A link
// that a mark closes is judged by the host in front of the mark.
TEST_F(RunSessionTest, ACarriageReturnIsReadAsATabAndAClosedLinkByItsHost) {
  const auto rule = [](const char* action, const char* pattern) {
    return Json{{"action", action}, {"category", "net_connect"}, {"pattern", pattern}, {"text", pattern}};
  };
  ASSERT_TRUE(save_policy_yaml(world_.context.paths, "deny", Json::array({rule("DENY", "evil.com")}), "", 1.0e9).ok());
  ASSERT_TRUE(
      save_policy_yaml(world_.context.paths, "allow", Json::array({rule("ALLOW", "good.com")}), "", 1.0e9).ok());
  const std::filesystem::path printed = world_.home.path() / "printed.txt";
  {
    std::ofstream out(printed, std::ios::binary);
    out << "http://ev\ril.com/\nht\rtp://evil.com/\r\n(see https://evil.com)\n"
        << "[docs](https://good.com) 'https://good.com', {\"u\":\"https:\\/\\/good.com\\/x\"}\r\n"
        << "https://good.com\t12.5 ms\nhttp://good.com\r@evil.com/\n"
        // Ended by the LF of a CR LF, and by the end of the output.
        << "http://ev\ril.com\r\nnext\nht\rtp://evil.com\r";
  }
  const std::string flagged = "[OXLAN] VIOLATION: Unauthorized access to evil.com";
  const std::vector<std::string> expected = {
      "http://ev",
      "il.com/",
      flagged,
      "ht",
      "tp://evil.com/",
      flagged,
      "(see https://evil.com)",
      flagged,
      "[docs](https://good.com) 'https://good.com', {\"u\":\"https:\\/\\/good.com\\/x\"}",
      "https://good.com\t12.5 ms",
      "http://good.com",
      "@evil.com/",
      flagged,
      "http://ev",
      "il.com",
      flagged,
      "next",
      "ht",
      "tp://evil.com",
      flagged,
  };
  for (const std::string policy : {"deny", "allow"}) {
    SCOPED_TRACE(policy);
    std::vector<std::string> shown = expected;
    // The allowlist flags the host "http://ev" prints, too.
    if (policy == "allow") {
      for (const std::size_t at : {std::size_t{14}, std::size_t{1}}) {
        shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(at), "[OXLAN] VIOLATION: Unauthorized access to ev");
      }
    }
    const auto session = run("cat " + printed.string(), policy);
    ASSERT_TRUE(session->wait_until_ended(kRunWait));
    const std::vector<std::string> lines = run_lines(session->to_dict());
    ASSERT_GE(lines.size(), shown.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 1 - static_cast<std::ptrdiff_t>(shown.size()), lines.end() - 1),
              shown);
  }
}

// The end of the dashboard leaves no process of a run behind, also none that left its group.
TEST_F(RunSessionTest, TheRoutesEndKillsTheWholeTreeAndReapsIt) {
  pid_t child = -1;
  pid_t escaped = -1;
  {
    RunRoutes routes(world_.services());
    const Reply started = routes.start({{"command", "sh -c 'setsid sleep 300 & echo $!; exec sleep 300'"}});
    ASSERT_EQ(started.body["status"], "running");
    const auto session = routes.active_run();
    ASSERT_TRUE(session->wait_for_output(3, kRunWait));
    child = session->pid();
    escaped = std::stoi(run_lines(session->to_dict())[2]);
    ASSERT_FALSE(testing::process_ended(escaped));
  }
  EXPECT_TRUE(testing::process_ended(child));
  EXPECT_TRUE(testing::process_ended(escaped));
}

}  // namespace
}  // namespace oxlan::panel_host
