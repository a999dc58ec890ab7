// Hosts as a dashboard run reads and judges them, over any text and any rules:
//   - A host read as browsers read it reads again as itself; the quick test for the usual host
//     agrees with the full reading.
//   - The judge agrees with a plain reading of its rules, one rule after the other in policy
//     order: the first rule that speaks for the host decides; a host no rule speaks for is
//     refused by an allowlist and passes a denylist; a host no client reads as one, or a name of
//     other characters than letters, digits, dots and hyphens, never passes.
//   - A host judged as written is judged as it is reached.
//   - Only a host whose deciding rule refuses is refused by a rule.
//   - A link in running text ends at a mark that closes it only where the rest adds no label:
//     no dot, no "%", and a reading of the whole with as many labels as the host in front. A
//     host is flagged where a rule refuses it or the host in front of its link's end, or where
//     it does not pass and does not close a link right after a host that passes; it is named by
//     that host in front where that one is what is flagged.
//   - A line read without its tabs and carriage returns names only hosts that its text without
//     them names, and every one of those that the line as printed does not name; such a host is
//     flagged where a rule refuses it, or where it is flagged as printed unless its link ends in
//     front of the tab, the tab only glued a word onto a host that is not flagged, or browsers
//     refuse it for a last label that is a number.
// Input: lines. The first byte of the input tells how many lines from the top are rules (its
// value modulo 6); a rule line is "+" (ALLOW) or anything else (a refusal) and then its pattern.
// Every other line is a host as written, and also a line of output whose addresses are judged.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/web_host.hpp"
#include "fuzz_support.hpp"
#include "host_reading.hpp"
#include "panel_host/host_screen.hpp"

namespace {

namespace common = oxlan::common;
namespace panel_host = oxlan::panel_host;
using oxlan::fuzz::glued_adds_label;
using oxlan::fuzz::joiner_at;
using oxlan::fuzz::number_ended_no_address;
using oxlan::fuzz::wide_blank_at;
using panel_host::ReachedHost;

constexpr std::string_view kRegexMarks = "\\^$|?*+()[]{}";

std::string_view around_stripped(std::string_view value) {
  constexpr std::string_view kOtherDots[] = {"\u3002", "\uff0e", "\uff61"};
  for (;;) {
    std::string_view stripped = common::text::strip_chars(common::text::strip(value), ".");
    for (const std::string_view dot : kOtherDots) {
      if (stripped.starts_with(dot)) stripped.remove_prefix(dot.size());
      if (stripped.ends_with(dot)) stripped.remove_suffix(dot.size());
    }
    if (stripped.size() == value.size()) return stripped;
    value = stripped;
  }
}

std::optional<ReachedHost> plain_value(std::string_view value) {
  if (value.find(':') != std::string_view::npos && value.find('[') == std::string_view::npos) {
    return panel_host::reached_host("[" + std::string(value) + "]");
  }
  const std::optional<ReachedHost> host = panel_host::reached_host(value);
  if (host && host->kind == ReachedHost::Kind::kName && host->text.starts_with('.')) {
    const std::string_view name = common::text::strip_chars(host->text, ".");
    return name.empty() ? std::nullopt : panel_host::reached_host(name);
  }
  return host;
}

bool lies_below(std::string_view name, std::string_view above) {
  return name.size() > above.size() && name.ends_with(above) && name[name.size() - above.size() - 1] == '.';
}

// Whether one rule speaks for the host, read the plain way; std::nullopt when it names no host.
std::optional<bool> speaks(const panel_host::DomainRule& rule, const ReachedHost& host) {
  const std::string_view pattern = common::text::strip(rule.pattern);
  if (pattern.empty() || pattern == "*") return std::nullopt;
  const bool name = host.kind == ReachedHost::Kind::kName;
  if (pattern.find_first_of(kRegexMarks) == std::string_view::npos) {
    const std::optional<ReachedHost> named = plain_value(around_stripped(pattern));
    if (!named) return std::nullopt;
    if (named->kind != ReachedHost::Kind::kName) return host.kind == named->kind && host.text == named->text;
    if (named->text.find('.') == std::string::npos) return std::nullopt;
    return name && (host.text == named->text || lies_below(host.text, named->text));
  }
  if (pattern.starts_with("*.")) {
    const std::string_view below = around_stripped(pattern.substr(2));
    if (below.find_first_of(kRegexMarks) == std::string_view::npos) {
      const std::optional<ReachedHost> named = plain_value(below);
      if (named && named->kind == ReachedHost::Kind::kName) return name && lies_below(host.text, named->text);
    }
  }
  if (pattern.starts_with('[') && pattern.ends_with(']')) {
    const std::optional<ReachedHost> named = panel_host::reached_host(pattern);
    if (named && named->kind != ReachedHost::Kind::kName) return host.kind == named->kind && host.text == named->text;
  }
  const common::Expected<common::Regex> regex = common::Regex::compile(pattern, common::Regex::kIgnoreCase);
  if (!regex) return !rule.allows;
  std::vector<std::string> forms;
  if (host.kind == ReachedHost::Kind::kIpv6) {
    forms.push_back(host.text.substr(1, host.text.size() - 2));
  } else {
    forms.push_back(host.text);
  }
  if (name) {
    if (std::optional<std::string> unicode = common::web_domain_unicode(host.text)) forms.push_back(*unicode);
  } else if (!host.mapped_from.empty()) {
    forms.push_back(host.mapped_from);
  }
  bool gave_up = false;
  for (const std::string& form : forms) {
    const auto found = rule.allows ? regex->fullmatch_checked(form) : regex->search_checked(form);
    if (!found) {
      gave_up = true;
    } else if (found->has_value()) {
      return true;
    }
  }
  return gave_up && !rule.allows;
}

std::size_t dots(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '.'));
}

// What the judge flags for a host as printed, by the plain reading above.
std::optional<std::string_view> plain_flagged(const panel_host::HostJudge& judge, std::string_view host) {
  if (!judge.judges()) return std::nullopt;
  if (judge.refused_by_rule(host)) return host;
  const std::size_t end = panel_host::link_end(host);
  if (end == host.size()) return judge.passes(host) ? std::nullopt : std::optional(host);
  const std::string_view front = host.substr(0, end);
  if (judge.refused_by_rule(front)) return front;
  if (judge.passes(host) || judge.passes(front)) return std::nullopt;
  return front;
}

// Where a link ends in a host: nowhere in a host that holds a backslash or "@"; else at the first
// blank beyond ASCII, whatever follows, or at a joiner where the text in front of that blank is
// no host a client reaches; or, in front of there, at a mark, the rest adding no label.
void check_link_end(std::string_view host) {
  const std::size_t end = panel_host::link_end(host);
  if (end > host.size()) std::abort();
  const bool read_whole = host.find_first_of("\\@") != std::string_view::npos;
  if (read_whole && end != host.size()) std::abort();
  // An IPv6 address's brackets are its own: the end lies past them.
  std::size_t from = 1;
  if (host.starts_with('[')) from = host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1;
  std::string_view cut = host;
  if (!read_whole) {
    for (std::size_t at = from; at < cut.size(); ++at) {
      if (wide_blank_at(cut, at) > 0) cut = cut.substr(0, at);
    }
    for (std::size_t at = from; at < cut.size(); ++at) {
      if (joiner_at(cut, at) > 0) {
        if (!panel_host::reached_host(cut)) cut = cut.substr(0, at);
        break;
      }
    }
  }
  if (end > cut.size()) std::abort();
  if (end == cut.size()) return;
  if (end == 0) std::abort();
  const std::string_view rest = cut.substr(end);
  if (rest.find_first_of(".%") != std::string_view::npos) std::abort();
  const char first = rest[0];
  if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9') ||
      first == '-') {
    std::abort();
  }
  if (glued_adds_label(rest)) {
    // Letters beyond ASCII: the whole reads with as many labels as the host in front.
    const std::optional<ReachedHost> whole = panel_host::reached_host(cut);
    const std::optional<ReachedHost> front = panel_host::reached_host(cut.substr(0, end));
    if (!whole || !front || whole->kind != ReachedHost::Kind::kName || dots(whole->text) != dots(front->text)) {
      std::abort();
    }
  }
}

bool plain_name(std::string_view name) {
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return true;
}

// The judge's answer, read the plain way; std::nullopt when the rules name no host. `refused`:
// whether a rule that refuses decides for it.
std::optional<bool> plain_judgement(const std::vector<panel_host::DomainRule>& rules, std::string_view written,
                                    bool& refused) {
  refused = false;
  bool named = false;
  bool allowlist = false;
  const std::optional<ReachedHost> host = panel_host::reached_host(written);
  std::optional<bool> decided;
  for (const panel_host::DomainRule& rule : rules) {
    // Every rule is read, for whether the rules name a host at all.
    const std::optional<bool> says =
        host ? speaks(rule, *host) : speaks(rule, ReachedHost{ReachedHost::Kind::kName, "x.invalid", {}});
    if (!says) continue;
    named = true;
    allowlist = allowlist || rule.allows;
    if (host && *says && !decided) decided = rule.allows;
  }
  if (!named) return std::nullopt;
  if (!host || (host->kind == ReachedHost::Kind::kName && !plain_name(host->text))) return false;
  refused = decided && !*decided;
  return decided ? *decided : !allowlist;
}

void check_reading(std::string_view written) {
  const std::optional<common::WebHost> web = common::read_web_host(written);
  if (web) {
    const std::optional<common::WebHost> again = common::read_web_host(web->text);
    if (!again || again->text != web->text || again->kind != web->kind) std::abort();
  }
  if (common::reads_as_itself(written) && (!web || web->text != written)) std::abort();
  if (const std::optional<ReachedHost> reached = panel_host::reached_host(written)) {
    const std::optional<ReachedHost> again = panel_host::reached_host(reached->text);
    if (!again || again->text != reached->text || again->kind != reached->kind) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  if (size == 0) return 0;
  const std::size_t rule_count = data[0] % 6;
  const std::vector<std::string> lines = common::text::split(oxlan::fuzz::as_text(data + 1, size - 1), "\n");
  std::vector<panel_host::DomainRule> rules;
  std::vector<std::string_view> hosts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (i < rule_count) {
      rules.push_back(panel_host::DomainRule{std::string(line.empty() ? line : line.substr(1)), line.starts_with('+')});
    } else {
      hosts.push_back(line);
    }
  }
  const panel_host::HostJudge judge({}, rules);
  for (const std::string_view line : hosts) {
    check_reading(line);
    std::vector<std::string> written = panel_host::hosts_in_line(line);
    written.emplace_back(line);
    // Read without its tabs, the line names only hosts that the text without them names, in
    // the same order; none when it holds no tab.
    const std::vector<std::string> tab_removed = panel_host::tab_removed_hosts_in_line(line);
    std::string untabbed(line);
    std::erase(untabbed, '\t');
    std::erase(untabbed, '\r');
    const std::vector<std::string> all_untabbed = panel_host::hosts_in_line(untabbed);
    if (untabbed.size() == line.size() && !tab_removed.empty()) std::abort();
    std::size_t matched = 0;
    for (const std::string& host : all_untabbed) {
      if (matched < tab_removed.size() && host == tab_removed[matched]) ++matched;
    }
    if (matched != tab_removed.size()) std::abort();
    // And every host that it names there but not as printed is one of them.
    std::vector<std::string> beyond = all_untabbed;
    for (const std::string& host : written) {
      if (const auto found = std::find(beyond.begin(), beyond.end(), host); found != beyond.end()) beyond.erase(found);
    }
    for (const std::string& host : beyond) {
      if (std::find(tab_removed.begin(), tab_removed.end(), host) == tab_removed.end()) std::abort();
    }
    // A host read without tabs is flagged where a rule refuses it, or where it is flagged as
    // printed, unless its link ends in front of the tab, the tab did not only glue a word onto a
    // host that is not flagged, or browsers refuse it for a last label that is a number.
    const std::vector<panel_host::TabRemovedHost> readings = panel_host::tab_removed_readings_in_line(line);
    if (readings.size() != tab_removed.size()) std::abort();
    for (std::size_t i = 0; i < readings.size(); ++i) {
      const panel_host::TabRemovedHost& read = readings[i];
      if (read.host != tab_removed[i]) std::abort();
      const std::string_view host = read.host;
      const std::size_t tab = read.tab_in_host;
      const bool inside = tab > 0 && tab < host.size();
      std::optional<std::string_view> expected;
      if (judge.judges() && judge.refused_by_rule(host)) {
        expected = host;
      } else if (!(inside && panel_host::link_end(host) <= tab)) {
        expected = plain_flagged(judge, host);
        const bool refused_in_front = expected && expected->size() < host.size() && judge.refused_by_rule(*expected);
        if (expected && !refused_in_front) {
          if (number_ended_no_address(host)) {
            expected.reset();
          } else if (inside && !glued_adds_label(host.substr(tab)) && !plain_flagged(judge, host.substr(0, tab))) {
            expected.reset();
          }
        }
      }
      if (judge.flags_tab_removed(host, tab) != expected) std::abort();
    }
    written.insert(written.end(), tab_removed.begin(), tab_removed.end());
    for (const std::string& host : written) {
      bool refused = false;
      const std::optional<bool> expected = plain_judgement(rules, host, refused);
      if (judge.judges() != expected.has_value()) std::abort();
      const bool passes = judge.passes(host);
      if (passes != expected.value_or(true)) std::abort();
      if (judge.refused_by_rule(host) != (expected.has_value() && refused)) std::abort();
      const std::optional<ReachedHost> reached = panel_host::reached_host(host);
      if (reached && judge.passes(*reached) != passes) std::abort();
      check_link_end(host);
      if (judge.flagged(host) != plain_flagged(judge, host)) std::abort();
    }
  }
  return 0;
}
