/*
 * Prints a fixed walk through the browser cell's parts to a stream, one section per helper. demo()
 * sets up logging, then runs the sections in order; they share only the output stream, and the CPU
 * section also takes the clock. An exception from a section skips the rest, and run_demo turns it
 * into exit status 1.
 */
#include "sight_pod/demo.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <string_view>

#include "common/log.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "sight_pod/container_recipe.hpp"
#include "sight_pod/cpu_monitor.hpp"
#include "sight_pod/openclaw_wrapper.hpp"
#include "sight_pod/page_analyzer.hpp"
#include "sight_pod/policy_presets.hpp"

namespace oxlan::sight_pod {
namespace {

namespace text = common::text;

// Parentheses matter here: braces would build a string from a list of two characters instead of
// repeating "=" 60 times.
const std::string kRule(60, '=');

void show_presets(std::ostream& out) {
  out << "\n--- Browser Policy Templates ---\n";
  for (const BrowserPolicyConfig& preset :
       {BrowserPolicyTemplates::web_browsing(), BrowserPolicyTemplates::screenshot_only(),
        BrowserPolicyTemplates::form_interaction()}) {
    out << "  " << preset.name << ": CPU=" << common::float_repr(preset.max_cpu_percent)
        << "% MEM=" << preset.max_memory_mb << "MB timeout=" << preset.timeout_seconds
        << "s downloads=" << common::py_bool(preset.allow_downloads) << " forms=" << common::py_bool(preset.allow_forms)
        << '\n';
  }
}

void show_analyzer(std::ostream& out) {
  out << "\n--- Screenshot Threat Analyzer ---\n";
  const ScreenshotThreatAnalyzer analyzer;
  const ScreenshotAnalysis phishing = analyzer.analyze_text(
      "Your account has been suspended! Verify your identity immediately. Enter your SSN to continue.",
      "https://paypa1-account-login.com/verify");
  out << "  Phishing test: risk=" << common::format_fixed(phishing.risk_score, 2) << '\n';
  // Control characters are escaped so that a threat text cannot disturb the terminal.
  for (const std::string& threat : phishing.threats) out << "    \u2192 " << text::escape_control(threat) << '\n';
  const ScreenshotAnalysis safe = analyzer.analyze_text(
      "Welcome to our documentation. Here you can find guides and tutorials.", "https://docs.python.org/3/");
  out << "  Safe page test: risk=" << common::format_fixed(safe.risk_score, 2) << '\n';
}

void show_cpu_monitor(std::ostream& out, const common::Clock& clock) {
  out << "\n--- CPU Grace Period Monitor ---\n";
  CPUGracePeriodMonitor monitor(clock, 3.0, 95.0, 10);
  // The monitor took its own start time just before this, so each step's offset is close to the
  // elapsed time it computes. Nothing sleeps; the timestamps are handed in.
  const double base = clock.now();
  struct Step {
    double offset;
    double cpu_percent;
    std::string_view prefix;
    std::string_view fallback;
  };
  // With a 3 s grace period the first two steps print their fallback. At t=4 the last three
  // samples 99, 95 and 99 average 97.67, above 95, so the alert already appears there; t=5 has the
  // same mean and t=6 reaches 99.
  constexpr Step kSteps[] = {
      {1.0, 99.0, "  t=1s CPU=99%: ", "Grace period (allowed)"},
      {2.0, 95.0, "  t=2s CPU=95%: ", "Grace period (allowed)"},
      {4.0, 99.0, "  t=4s CPU=99%: ", "Checking..."},
      {5.0, 99.0, "  t=5s CPU=99%: ", "Checking..."},
      {6.0, 99.0, "  t=6s CPU=99%: ", "Still checking..."},
  };
  std::optional<std::string> answer;
  for (const Step& step : kSteps) {
    answer = monitor.record(step.cpu_percent, base + step.offset);
    out << step.prefix << (answer && !answer->empty() ? *answer : std::string(step.fallback)) << '\n';
  }
  // After the loop the variable holds the last step's answer only, so this line depends on the t=6
  // sample. It prints text and stops no process.
  if (answer && !answer->empty()) out << "  \u26A0\uFE0F  KILL: " << *answer << '\n';
}

void show_wrapper(std::ostream& out) {
  out << "\n--- OpenClaw Integration Wrapper ---\n";
  const OpenClawOxlanWrapper wrapper;
  for (const std::string_view command : {"browse https://example.com", "screenshot https://news.ycombinator.com",
                                         "code python3 analyze.py", "api POST https://api.example.com/data"}) {
    const common::Json config = wrapper.run(command);
    // A reference into config, which must therefore live until the line is printed.
    const common::Json& resources = config.at("resources");
    out << "  '" << command << "' \u2192 type=" << config.at("task_type").get<std::string>()
        << " cpu=" << resources.at("cpu_limit").get<std::string>()
        << " mem=" << resources.at("memory_limit").get<std::string>()
        << " net=" << config.at("network").get<std::string>() << '\n';
  }
}

void show_recipe(std::ostream& out) {
  out << "\n--- Dovev Izi Dockerfile ---\n";
  const SightPodDockerfileGenerator generator;
  // Only this count comes from the recipe; the lines after it are fixed text and need changing by
  // hand if the recipe changes.
  out << "  Generated: " << text::length(generator.generate()) << " chars\n";
  out << "  Base image: playwright:v1.42.0-jammy\n";
  out << "  User: non-root (oxlan)\n";
  out << "  Health check: \u2705\n";
}

}  // namespace

void demo(std::ostream& out, const common::Clock& clock) {
  // Comes before the sections because the CPU monitor logs its alerts while they run.
  common::basic_config("%(levelname)s | %(name)s | %(message)s", common::LogLevel::kInfo);
  out << kRule << "\n  OXLAN DOVEV IZI \u2014 DEMO\n" << kRule << '\n';
  show_presets(out);
  show_analyzer(out);
  show_cpu_monitor(out, clock);
  show_wrapper(out);
  show_recipe(out);
  // Reached only when no section threw; the sections' printed values are not checked.
  out << '\n' << kRule << "\n  ALL DOVEV IZI DEMOS PASSED\n" << kRule << '\n';
}

int run_demo(const common::Context& context, const std::vector<std::string>& /*args*/) {
  try {
    demo(std::cout, context.clock);
    std::cout.flush();
    return 0;
  } catch (const std::exception& error) {
    // Flushed first so that the sections already printed come out ahead of the error message.
    std::cout.flush();
    std::cerr << "sight_pod demo failed: " << error.what() << '\n';
    return 1;
  }
}

}  // namespace oxlan::sight_pod
