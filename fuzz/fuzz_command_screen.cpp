// The command screen over any words: never a crash, always CLEAN or MALICIOUS; and on short valid
// UTF-8 texts each rule's linear-time search agrees with searching its whole expression, and
// with the rule's own search of a text that short.
// Input: words separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "gate_probe/encoded_tables.hpp"
#include "gate_probe/scanner.hpp"

namespace {

using oxlan::common::Regex;
using oxlan::gate_probe::detail::command_rules;

// Long subjects are left out of the comparison: the whole expression may reach PCRE2's match
// limit there (which is why the screen does not use it), and then the two differ by design.
constexpr std::size_t kCompareLimit = 512;

const std::vector<Regex>& whole_expressions() {
  static const std::vector<Regex> expressions = [] {
    std::vector<Regex> compiled;
    for (const auto& rule : command_rules()) {
      compiled.push_back(Regex::must(rule.pattern, rule.ignore_case ? Regex::kIgnoreCase : Regex::kNone));
    }
    return compiled;
  }();
  return expressions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxlan::gate_probe;
  static const oxlan::common::ManualClock clock;
  static InputScanner scanner = (oxlan::fuzz::quiet_logs(), InputScanner::without_memory(clock));
  const std::string_view input = oxlan::fuzz::as_text(data, size);

  std::vector<std::string> words;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    words.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const ScanResult result = scanner.scan_command(words);
  if (result.threat_level != ThreatLevel::kClean && result.threat_level != ThreatLevel::kMalicious) std::abort();

  if (size <= kCompareLimit && oxlan::common::text::is_valid_utf8(input)) {
    const auto& rules = command_rules();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      // A text this short is searched by the engine; the linear search, which a long text gets,
      // must answer the same.
      const auto outcome = rules[i].matcher.search_linear(input);
      // Every rule is searched in linear time: none may give up, least of all on a short text.
      if (outcome == LinearPattern::Outcome::kUnfinished) std::abort();
      if ((outcome == LinearPattern::Outcome::kMatch) != whole_expressions()[i].search(input).has_value()) std::abort();
      if (rules[i].matcher.search(input) != outcome) std::abort();
    }
  }
  return 0;
}
