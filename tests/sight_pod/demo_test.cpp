/*
 * Runs the demonstration twice, once inside the test process and once as a separate program, and
 * holds both outputs against one expected report. The in-process run uses a clock that stands
 * still, so its text must match exactly. The separate run uses real time, so the tenths of a
 * second are stripped from both sides before its lines are compared. That second run also checks
 * the log output on stderr, that docker is not called and that no file is left in the home folder.
 */
#include "sight_pod/demo.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "sight_pod/helpers.hpp"
#include "support/test_support.hpp"

namespace oxlan::sight_pod {
namespace {

// Has to stay above the report, which copies it: globals of one source file are initialised in the
// order of their definitions.
const std::string kRule(60, '=');

// The report, line by line, with a clock that stands still between the monitor and its samples.
const std::vector<std::string> kReport = {
    kRule,
    "  OXLAN DOVEV IZI \u2014 DEMO",
    kRule,
    "",
    "--- Browser Policy Templates ---",
    "  browser_web_browsing: CPU=95.0% MEM=512MB timeout=120s downloads=False forms=False",
    "  browser_screenshot_only: CPU=80.0% MEM=256MB timeout=30s downloads=False forms=False",
    "  browser_form_interaction: CPU=90.0% MEM=384MB timeout=60s downloads=False forms=True",
    "",
    "--- Screenshot Threat Analyzer ---",
    "  Phishing test: risk=0.80",
    "    \u2192 Phishing: account verification prompt",
    "    \u2192 Phishing: account threat",
    "    \u2192 Urgency language",
    "    \u2192 Phishing: sensitive data request",
    "  Safe page test: risk=0.00",
    "",
    "--- CPU Grace Period Monitor ---",
    "  t=1s CPU=99%: Grace period (allowed)",
    "  t=2s CPU=95%: Grace period (allowed)",
    "  t=4s CPU=99%: Sustained 98% CPU after 4.0s grace period",
    "  t=5s CPU=99%: Sustained 98% CPU after 5.0s grace period",
    "  t=6s CPU=99%: Sustained 99% CPU after 6.0s grace period",
    "  \u26A0\uFE0F  KILL: Sustained 99% CPU after 6.0s grace period",
    "",
    "--- OpenClaw Integration Wrapper ---",
    "  'browse https://example.com' \u2192 type=browser_web_browsing cpu=95% mem=512m net=restricted",
    "  'screenshot https://news.ycombinator.com' \u2192 type=browser_screenshot_only cpu=80% mem=256m net=restricted",
    "  'code python3 analyze.py' \u2192 type=code_execution cpu=90% mem=512m net=none",
    "  'api POST https://api.example.com/data' \u2192 type=api_interaction cpu=50% mem=256m net=restricted",
    "",
    "--- Dovev Izi Dockerfile ---",
    "  Generated: 806 chars",
    "  Base image: playwright:v1.42.0-jammy",
    "  User: non-root (oxlan)",
    "  Health check: \u2705",
    "",
    kRule,
    "  ALL DOVEV IZI DEMOS PASSED",
    kRule,
};

// Cuts off the final newline first, because splitting on it would add an empty last line. The
// check is an EXPECT since an ASSERT cannot be used in a function that returns a value.
std::vector<std::string> lines_of(const std::string& text) {
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return common::text::split(text.substr(0, text.empty() ? 0 : text.size() - 1), "\n");
}

TEST(Demo, ReportWithAStillClock) {
  const common::ManualClock clock;
  std::ostringstream out;
  {
    const testing::CapturedLogs logs;
    demo(out, clock);
    // The readings 99, 95 and 99 average 97.67, printed as 98. The two earlier samples cannot
    // alert, as a mean needs three.
    EXPECT_TRUE(logs.capture().contains("CPU ALERT: Sustained 98% CPU after 4.0s grace period"));
  }
  // Comes after the block because the end of CapturedLogs sets the logger's saved level again,
  // which would otherwise happen after the reset.
  common::reset_logging();
  EXPECT_EQ(lines_of(out.str()), kReport);
}

TEST(Demo, WholeProgramPrintsFortyLinesAndCallsNoDocker) {
  const oxlan::testing::TempDir home;
  const testing::RecordingDocker docker;
  // The recorder's folder leads PATH, so a lookup of docker finds the script before a real one.
  const auto run = oxlan::testing::run_program("oxlan-module", {"sight_pod"}, home.path(),
                                               {{"PATH", docker.folder().string() + ":/usr/bin:/bin"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  // Stops the test on a wrong count, since the loop below uses the same index on the expected
  // report, which has 40 lines.
  ASSERT_EQ(lines.size(), 40u) << run.out;
  // The real clock moves a little between the monitor's start and the samples' base time.
  const common::Regex elapsed = common::Regex::must(R"(after ([0-9]+)\.[0-9]s grace period)");
  // Turns "after 4.0s grace period" and "after 4.3s grace period" alike into "after 4s" and leaves
  // other text as it is. A delay that carries the figure to the next whole second still shows as a
  // difference.
  const auto whole_seconds = [&elapsed](std::string_view line) {
    std::string kept;
    std::size_t from = 0;
    for (const common::RegexMatch& found : elapsed.find_all(line)) {
      kept.append(line.substr(from, found.begin - from)).append("after ").append(found.group(line, 1)).append("s");
      from = found.end;
    }
    return kept.append(line.substr(from));
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(whole_seconds(lines[i]), whole_seconds(kReport[i])) << "line " << i + 1;
  }
  // The searched text ends at "4." because the tenths depend on the real clock.
  EXPECT_NE(run.err.find("WARNING | oxlan.vision.cpu | CPU ALERT: Sustained 98% CPU after 4."), std::string::npos)
      << run.err;
  // One string with its newlines, so the three messages must follow each other directly and in
  // this order.
  EXPECT_NE(run.err.find("INFO | oxlan.openclaw | Built Docker args for OpenClaw command (not executed): "
                         "code python3 analyze.py\n"
                         "INFO | oxlan.openclaw | Task type: code_execution\n"
                         "INFO | oxlan.openclaw | Docker config: CPU=90% MEM=512m NET=none\n"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(docker.called()) << oxlan::testing::slurp(docker.calls());
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "the demonstration writes no file";
}

}  // namespace
}  // namespace oxlan::sight_pod
