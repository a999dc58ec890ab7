// `oxlan policies`: the built-in policies and their friendly aliases.
#include <algorithm>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "common/py_format.hpp"
#include "darize_cli/handlers.hpp"
#include "darize_cli/policies_listing.hpp"

namespace oxlan::darize {

using rule_forge::Verdict;

namespace {

// Filled with spaces on the right; a longer text is kept whole.
std::string left_aligned(std::string_view text, std::size_t width) {
  std::string padded(text);
  // The size test also guards the subtraction, which is unsigned and would wrap for a longer text.
  // A five-letter text in an 11-wide column gets six spaces; a text of 11 or more gets none.
  if (padded.size() < width) padded.append(width - padded.size(), ' ');
  return padded;
}

// DENY and QUARANTINE share yellow, so in the listing the verdict's text, not its colour, tells
// them apart.
std::string verdict_colour(Verdict verdict, const common::Palette& colours) {
  switch (verdict) {
    case Verdict::ALLOW:
      return colours.green;
    case Verdict::DENY:
    case Verdict::QUARANTINE:
      return colours.yellow;
    case Verdict::KILL:
      return colours.red;
  }
  // Reached only by a value outside the enumerators handled above; its text is then printed
  // without a colour.
  return {};
}

// Each line is composed whole before it is written, so a failure never leaves half a line.
void write_line(std::ostream& out, const std::string& line) {
  out << line << "\n";
}

// Writes one policy as a heading, four detail lines, one line per rule and a blank line. Colour
// codes are joined into the text itself, and each coloured stretch closes with `c.reset` so it
// cannot run on into what follows.
void print_policy(const rule_forge::Policy& policy, std::ostream& out, const common::Palette& c) {
  const rule_forge::ResourceLimits& limits = policy.resource_limits;
  write_line(out, "  " + c.bold + c.cyan + policy.name + c.reset);
  write_line(out, "  " + policy.description);
  write_line(out, "  " + c.dim + "Hash: " + policy.get_policy_hash() + " | " + std::to_string(policy.rules.size()) +
                      " rules" + c.reset);
  write_line(out, "  " + c.dim + "Limits: CPU " + common::float_repr(limits.max_cpu_percent) + "% | MEM " +
                      std::to_string(limits.max_memory_mb) + "MB | Disk " + std::to_string(limits.max_disk_write_mb) +
                      "MB | Net " + std::to_string(limits.max_net_egress_mb) + "MB | Timeout " +
                      std::to_string(limits.max_execution_seconds) + "s" + c.reset);
  write_line(out,
             "  " + c.dim + "Default verdict: " + std::string(rule_forge::to_string(policy.default_verdict)) + c.reset);
  for (const rule_forge::BehavioralRule& rule : policy.rules) {
    // Both columns are padded on the bare text, before the colour codes are joined on, so
    // invisible escape bytes do not count towards the width. A ten-letter verdict gets one filling
    // space plus the separate one, and the category still starts in the same column.
    write_line(out, "    " + verdict_colour(rule.verdict, c) + left_aligned(rule_forge::to_string(rule.verdict), 11) +
                        c.reset + " " + left_aligned(rule_forge::to_string(rule.category), 20) + " " +
                        rule.description);
  }
  // The blank line parts this policy from the next one, or from the alias heading after the last.
  write_line(out, "");
}

}  // namespace

void print_policy_listing(const std::vector<PolicyEntry>& entries, const std::vector<PolicyAlias>& aliases,
                          std::ostream& out, const common::Palette& c) {
  const std::string rule(60, '=');
  write_line(out, "\n" + c.bold + rule + "\n  OXLAN DARIZE | Available Security Policies\n" + rule + c.reset + "\n");
  for (const PolicyEntry& entry : entries) {
    // Held by value for this one turn of the loop: `print_policy` borrows it, and it goes before
    // the next factory is called.
    const rule_forge::Policy policy = entry.factory();
    print_policy(policy, out, c);
  }

  write_line(out, "  " + c.bold + "Friendly aliases (use with --policy):" + c.reset);
  // Sorted on a copy, since the caller's table is const and keeps its own order.
  std::vector<PolicyAlias> sorted = aliases;
  std::sort(sorted.begin(), sorted.end(), [](const PolicyAlias& a, const PolicyAlias& b) {
    // Equal aliases fall back to the task type. `std::sort` does not keep the order of equal
    // elements, so without this their lines could come out in either order.
    return a.alias != b.alias ? a.alias < b.alias : a.task_type < b.task_type;
  });
  for (const PolicyAlias& alias : sorted) {
    write_line(out, "    " + c.cyan + left_aligned(alias.alias, 20) + c.reset + " \u2192 " + alias.task_type);
  }

  write_line(out, "\n  " + c.dim + "Auto-detection maps commands to policies automatically." + c.reset);
  write_line(out, "  " + c.dim + "python/node -> code_execution | curl/wget -> api_interaction" + c.reset);
  write_line(out, "  " + c.dim + "scrapy -> web_scrape | cp/mv/rm -> file_analysis" + c.reset);
  write_line(out,
             "\n  " + c.dim + "Usage: oxlan darize run --policy email_assistant python my_bot.py" + c.reset + "\n");
  // Lines end in "\n" and are not flushed one by one, so the whole listing is pushed out here.
  out.flush();
}

int run_policies_command(const ParsedArgs& /*args*/, const common::Context& /*context*/) {
  // No library's log record may fall between the lines of the listing.
  common::Logger::get("oxlan").set_level(common::LogLevel::kCritical);
  // Stream and colours are left to the defaults in the header: standard output and the console's
  // palette.
  print_policy_listing(policy_map(), policy_aliases());
  return 0;
}

}  // namespace oxlan::darize
