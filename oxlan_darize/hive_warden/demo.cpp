/*
 * Runs a fixed script against a real HiveWarden and prints each result as it comes. run_demo
 * starts the signal watch, hands its stop token to demo and turns the outcome into an exit status.
 * demo passes the token on to the warden, so one stop request ends both the running task and the
 * report. The line builders take plain values and return text, which keeps the layout apart from
 * the runs.
 */
#include "hive_warden/demo.hpp"

#include <exception>
#include <iostream>
#include <stop_token>
#include <string_view>
#include <utility>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "hive_warden/encoded_texts.hpp"
#include "hive_warden/task_type.hpp"
#include "hive_warden/warden.hpp"
#include "proc_control/interrupt_watch.hpp"

namespace oxlan::hive_warden {

namespace {

const std::string kRule(60, '=');
constexpr std::size_t kCommandWidth = 40;
constexpr std::size_t kPolicyNameWidth = 30;
constexpr double kQuickTimeout = 10.0;
// Far below the 100 seconds the second task sleeps, so that run reaches its limit instead of
// finishing.
constexpr double kOverrunTimeout = 2.0;
constexpr std::string_view kInterruptedBy = "Interrupted by ";

std::string demo_decode(const char* encoded) {
  return common::base64_must_decode(encoded);
}

// `text` cut to `width` code points, then padded with blanks to `width`.
std::string fit(std::string_view text, std::size_t width, bool cut) {
  // Lengths are counted in code points, not bytes, so accented text still lines up. With width 5,
  // "abc" gets two blanks; "abcdefg" becomes "abcde" when cut is true and stays whole otherwise.
  std::string fitted(cut ? common::text::head(text, width) : text);
  const std::size_t length = common::text::length(fitted);
  if (length < width) fitted.append(width - length, ' ');
  return fitted;
}

struct SampleCommand {
  std::vector<std::string> words;
  std::string expected;
};

std::vector<SampleCommand> sample_commands() {
  // The expected types come from the shared table, so a text changed there changes here too.
  const WardenTexts& t = texts();
  return {
      {{"python3", "-c", demo_decode("cHJpbnQoJ2hlbGxvJyk=")}, t.code_execution},
      {{"curl", demo_decode("aHR0cHM6Ly9hcGkuZXhhbXBsZS5jb20vZGF0YQ==")}, t.api_interaction},
      {{t.playwright, "browse", demo_decode("aHR0cHM6Ly9leGFtcGxlLmNvbQ==")}, t.browser_web_browsing},
      {{"scrapy", "crawl", demo_decode("bXlzcGlkZXI=")}, t.web_scrape},
      {{"cat", demo_decode("cmVwb3J0LnBkZg==")}, t.file_analysis},
  };
}

}  // namespace

std::string detection_line(const std::vector<std::string>& command, std::string_view detected,
                           std::string_view expected) {
  // A mismatch changes the mark alone: the row still shows the detected type, and the expected one
  // is not printed.
  const std::string mark = detected == expected ? "\u2705" : "\u26A0\uFE0F";
  return "  " + mark + " " + fit(common::text::join(command, " "), kCommandWidth, true) + " \u2192 " +
         std::string(detected);
}

std::string policy_line(const common::Json& summary) {
  // A name longer than the column pushes the rest of its row along: one of 34 characters moves the
  // bar four places to the right.
  return "  " + fit(common::py_str(summary.at("name")), kPolicyNameWidth, false) + " | " +
         common::py_str(summary.at("rules")) + " rules | hash=" + common::py_str(summary.at("hash"));
}

// For {"a": 1, "b": {"c": 2}} the lines are "  a: 1", "  b:" and "    c: 2". A map inside an inner
// map is not unfolded further but printed on one line by py_str, and an empty map still gets its
// heading.
std::string stats_lines(const common::Json& stats) {
  std::string lines;
  for (const auto& [key, value] : stats.items()) {
    if (value.is_object()) {
      lines += "  " + key + ":\n";
      for (const auto& [inner_key, inner_value] : value.items()) {
        lines += "    " + inner_key + ": " + common::py_str(inner_value) + "\n";
      }
    } else {
      lines += "  " + key + ": " + common::py_str(value) + "\n";
    }
  }
  return lines;
}

// False comes from the two checks that follow the task runs; the sections after them start no task
// and print what the warden has gathered.
bool demo(std::ostream& out, const common::Context& context, Layers layers, std::stop_token stop) {
  // Comes before the warden is built, so that records logged during its construction already have
  // this format.
  common::basic_config(demo_decode("JShsZXZlbG5hbWUpcyB8ICUobmFtZSlzIHwgJShtZXNzYWdlKXM="), common::LogLevel::kInfo);

  out << kRule << "\n" << demo_decode("ICBPWExBTiBISVZFIFdBUkRFTiB2MiDigJQgREVNTw==") << "\n" << kRule << "\n";
  HiveWarden warden(context, std::move(layers), demo_decode("ZGVtb19ub2Rl"));
  // Must precede the first run_task, or a stop during that run would not reach the task.
  warden.stop_on(stop);
  // Flushing first puts the lines of the finished section on the terminal before the caller
  // reports the stop.
  const auto stopped = [&] {
    out.flush();
    return stop.stop_requested();
  };

  out << "\n--- Task Type Auto-Detection ---\n";
  for (const SampleCommand& sample : sample_commands()) {
    out << detection_line(sample.words, detect_task_type(sample.words), sample.expected) << "\n";
  }

  out << "\n--- Safe Task Execution ---\n";
  const TaskResult quick = warden.run_task({"python3", "-c", demo_decode("cHJpbnQoJ0hlbGxvIGZyb20gT3hsYW4hJyk=")},
                                           std::nullopt, kQuickTimeout);
  // The status is printed, not tested: a run that ends badly still lets the demonstration go on.
  out << "  Status: " << to_string(quick.status) << "\n";
  // The child's words reach the terminal with their controls escaped.
  out << "  Output: "
      << common::text::escape_control(common::text::strip(quick.output), common::text::Escape::kKeepTabAndLineFeed)
      << "\n";
  out << "  Duration: " << common::format_fixed(quick.duration_seconds, 3) << "s\n";
  out << "  Policy: " << quick.policy_used << "\n";
  if (stopped()) return false;

  out << "\n--- Timeout Kill ---\n";
  const TaskResult overrun =
      warden.run_task({"python3", "-c", "import time; time.sleep(100)"}, std::nullopt, kOverrunTimeout);
  out << "  Status: " << to_string(overrun.status) << "\n";
  out << "  Threats: " << common::py_repr(common::Json(overrun.threats_detected)) << "\n";
  if (stopped()) return false;

  out << "\n--- Available Policies ---\n";
  for (const common::Json& summary : warden.get_policies()) out << policy_line(summary) << "\n";

  out << "\n--- Hive Warden Stats ---\n";
  out << stats_lines(warden.get_stats());

  out << "\n" << kRule << "\n" << demo_decode("ICBBTEwgSElWRSBXQVJERU4gREVNT1MgUEFTU0VE") << "\n" << kRule << "\n";
  out.flush();
  return true;
}

// A full report gives 0, an exception 1, and a stop 128 plus the signal's number.
int run_demo(const common::Context& context, const std::vector<std::string>& /*args*/) {
  // Made before the orchestrator starts anything: every thread leaves these signals to the watch.
  proc_control::InterruptWatch interrupts(proc_control::terminating_signals());
  // A step that fails ends the demonstration there, with what was printed so far.
  try {
    if (!demo(std::cout, context, built_in_layers(), interrupts.token())) {
      // demo answers false just when this watch's token was stopped, so a signal has arrived by
      // now.
      const int signal = interrupts.signal();
      std::cout << "\n"
                << kInterruptedBy << proc_control::signal_name(signal)
                << ": the task was stopped with everything it started and its folder removed\n";
      std::cout.flush();
      // The shell convention for a death by signal: SIGINT, number 2, gives 130 and SIGTERM,
      // number 15, gives 143.
      return 128 + signal;
    }
  } catch (const std::exception& error) {
    // Standard output and standard error are separate streams; without this flush the failure
    // could appear above report lines printed before it.
    std::cout.flush();
    std::cerr << "hive_warden demonstration failed: " << common::text::escape_control(error.what()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace oxlan::hive_warden
