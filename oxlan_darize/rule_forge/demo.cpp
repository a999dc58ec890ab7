/*
 * Runs five fixed events through a web-scraping policy and prints a text block for each verdict.
 * run_demo() supplies the context's clock and the standard streams to run_self_test(), which
 * returns 0, or 1 at the first event that cannot be judged.
 */
#include "rule_forge/demo.hpp"

#include <iostream>
#include <string_view>

#include "rule_forge/evaluator.hpp"
#include "rule_forge/templates.hpp"

namespace oxlan::rule_forge {

namespace {

// Pads but never cuts: five characters at width 10 gain five blanks, and longer text comes back
// whole.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

std::string format_self_test_block(const PolicyDecision& decision) {
  std::string block = "  [" + pad_right(to_string(decision.verdict), 10) + "] " +
                      pad_right(to_string(decision.event.category), 15) + " -> " + decision.event.target + "\n";
  // A missing rule and an empty one both leave the line out.
  if (decision.rule_matched && !decision.rule_matched->empty()) {
    block += "             Rule: " + *decision.rule_matched + "\n";
  }
  block += "\n";
  return block;
}

int run_self_test(const common::Clock& clock, std::ostream& out, std::ostream& err) {
  // The empty handler makes the evaluator fall back to its terminal prompt.
  PolicyEvaluator evaluator(PolicyTemplates::web_scrape({"example.com", "api.example.com"}), PromptHandler{}, clock);

  const auto event = [&clock](SyscallCategory category, std::string target) {
    SyscallEvent built;
    built.timestamp = clock.now();
    built.category = category;
    built.target = std::move(target);
    built.pid = 1234;
    return built;
  };
  const std::vector<SyscallEvent> events = {
      event(SyscallCategory::NET_CONNECT, "https://example.com/data"),
      event(SyscallCategory::NET_CONNECT, "https://exfil-drop.net/exfil"),
      event(SyscallCategory::FILE_WRITE, "/tmp/results.json"),
      event(SyscallCategory::FILE_WRITE, "/etc/hosts"),
      event(SyscallCategory::FILE_READ, "/etc/passwd"),
  };

  // One evaluator judges all five, so its counters carry over from event to event.
  for (const auto& item : events) {
    const auto decision = evaluator.evaluate(item);
    if (!decision) {
      // Flushed first, so that the finished blocks come out ahead of the error message.
      out.flush();
      err << "rule_forge self-test failed: " << decision.error() << '\n';
      return 1;
    }
    out << format_self_test_block(*decision);
  }
  out.flush();
  return 0;
}

int run_demo(const common::Context& context, const std::vector<std::string>& /*args*/) {
  return run_self_test(context.clock, std::cout, std::cerr);
}

}  // namespace oxlan::rule_forge
