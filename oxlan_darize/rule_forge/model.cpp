/*
 * Gives the policy model its text and JSON forms, its pattern matching and its fingerprint. Enum
 * names come from tables indexed by enum value, and the reverse lookups scan the same names, so
 * both directions agree. A policy is turned into JSON along two separate paths: the stored form
 * with plain enum texts, and a tree with qualified names that is dumped with sorted keys and
 * hashed. Rule matching goes through a lazily filled compile cache, and a pattern that does not
 * compile comes back as a failure value. Event details are a small ordered list searched by key.
 */
#include "rule_forge/model.hpp"

#include <utility>
#include <variant>

#include "common/crypto.hpp"
#include "common/regex.hpp"

namespace oxlan::rule_forge {

namespace {

using common::Json;

// Each table follows the declaration order of its enum in model.hpp, because the enum value is the
// index. A member inserted in the middle of an enum needs its text at the same place here, or the
// later members take their neighbour's name.
constexpr std::string_view kVerdictNames[] = {"ALLOW", "DENY", "QUARANTINE", "KILL"};
constexpr std::string_view kModeValues[] = {"autonomous", "supervised"};
constexpr std::string_view kModeNames[] = {"AUTONOMOUS", "SUPERVISED"};
constexpr std::string_view kCategoryValues[] = {
    "file_read",     "file_write",   "file_delete",          "net_connect", "net_listen",    "net_dns",
    "process_spawn", "process_exec", "privilege_escalation", "memory_map",  "device_access",
};
constexpr std::string_view kCategoryNames[] = {
    "FILE_READ",     "FILE_WRITE",   "FILE_DELETE",          "NET_CONNECT", "NET_LISTEN",    "NET_DNS",
    "PROCESS_SPAWN", "PROCESS_EXEC", "PRIVILEGE_ESCALATION", "MEMORY_MAP",  "DEVICE_ACCESS",
};

std::size_t index_of(Verdict verdict) {
  // Verdict values start at 1 while the table starts at 0: KILL is 4, so it reads entry 3. The
  // other two enums start at 0 and index their tables directly.
  return static_cast<std::size_t>(verdict) - 1;
}

// The fingerprint's tree: field names as keys, enums in qualified form, every number as held.
Json hash_tree(const Policy& policy) {
  // An array keeps the policy's rule order, and key sorting does not touch it, so swapping two
  // rules gives a different fingerprint.
  Json rules = Json::array();
  for (const auto& rule : policy.rules) {
    Json item = Json::object();
    item["category"] = qualified_name(rule.category);
    item["pattern"] = rule.pattern;
    item["verdict"] = qualified_name(rule.verdict);
    item["description"] = rule.description;
    // An unset count is written as null, which keeps it distinct from a limit of 0.
    item["max_count"] = rule.max_count ? Json(*rule.max_count) : Json(nullptr);
    item["rate_window_seconds"] = rule.rate_window_seconds;
    rules.push_back(std::move(item));
  }
  Json tree = Json::object();
  tree["name"] = policy.name;
  tree["description"] = policy.description;
  tree["version"] = policy.version;
  // Limits and thresholds use the same to_dict as the stored form, so renaming a key there changes
  // the fingerprint as well as the file.
  tree["resource_limits"] = policy.resource_limits.to_dict();
  tree["rules"] = std::move(rules);
  tree["oddity_watch"] = policy.oddity_watch.to_dict();
  tree["default_verdict"] = qualified_name(policy.default_verdict);
  tree["mode"] = qualified_name(policy.mode);
  tree["allowed_domains"] = policy.allowed_domains;
  tree["allowed_paths"] = policy.allowed_paths;
  tree["allowed_commands"] = policy.allowed_commands;
  return tree;
}

}  // namespace

std::string_view to_string(Verdict verdict) {
  return kVerdictNames[index_of(verdict)];
}
std::string_view to_string(MonitoringMode mode) {
  return kModeValues[static_cast<std::size_t>(mode)];
}
std::string_view to_string(SyscallCategory category) {
  return kCategoryValues[static_cast<std::size_t>(category)];
}
std::string_view member_name(SyscallCategory category) {
  return kCategoryNames[static_cast<std::size_t>(category)];
}
std::string_view member_name(MonitoringMode mode) {
  return kModeNames[static_cast<std::size_t>(mode)];
}

std::string qualified_name(Verdict verdict) {
  return "Verdict." + std::string(to_string(verdict));
}
std::string qualified_name(MonitoringMode mode) {
  return "MonitoringMode." + std::string(member_name(mode));
}
std::string qualified_name(SyscallCategory category) {
  return "SyscallCategory." + std::string(member_name(category));
}

std::optional<Verdict> verdict_from_name(std::string_view name) {
  // Walks kAllVerdicts, not the name table, so a new member must be added to that list too before
  // its text can be read back. The mode and category lookups depend on their own lists in the same
  // way.
  for (const Verdict verdict : kAllVerdicts) {
    if (to_string(verdict) == name) return verdict;
  }
  return std::nullopt;
}

std::optional<MonitoringMode> mode_from_value(std::string_view value) {
  for (const MonitoringMode mode : kAllModes) {
    if (to_string(mode) == value) return mode;
  }
  return std::nullopt;
}

std::optional<SyscallCategory> category_from_value(std::string_view value) {
  for (const SyscallCategory category : kAllCategories) {
    if (to_string(category) == value) return category;
  }
  return std::nullopt;
}

Json ResourceLimits::to_dict() const {
  Json out = Json::object();
  out["max_cpu_percent"] = max_cpu_percent;
  out["max_memory_mb"] = max_memory_mb;
  out["max_disk_write_mb"] = max_disk_write_mb;
  out["max_net_egress_mb"] = max_net_egress_mb;
  out["max_open_files"] = max_open_files;
  out["max_child_processes"] = max_child_processes;
  out["max_execution_seconds"] = max_execution_seconds;
  return out;
}

Json thresholds::OddityWatch::to_dict() const {
  Json out = Json::object();
  out["max_egress_ingress_ratio"] = max_egress_ingress_ratio;
  out["idle_burst_threshold_seconds"] = idle_burst_threshold_seconds;
  out["burst_syscall_count"] = burst_syscall_count;
  out["max_dns_queries_per_minute"] = max_dns_queries_per_minute;
  out["max_write_entropy"] = max_write_entropy;
  out["max_process_tree_depth"] = max_process_tree_depth;
  out["loop_threshold"] = loop_threshold;
  out["rate_spike_multiplier"] = rate_spike_multiplier;
  out["stall_timeout"] = stall_timeout;
  out["max_requests_per_minute"] = max_requests_per_minute;
  out["cpu_violation_seconds"] = cpu_violation_seconds;
  return out;
}

// The compiled form of one pattern text, kept until the rule's pattern changes. A pattern
// that does not compile keeps its error, so a broken rule fails every match the same way.
struct BehavioralRule::Compiled {
  std::string pattern;
  std::optional<common::Regex> regex;
  std::string error;
};

BehavioralRule::BehavioralRule(SyscallCategory category, std::string pattern, Verdict verdict, std::string description,
                               std::optional<std::int64_t> max_count, double rate_window_seconds)
    : category(category),
      pattern(std::move(pattern)),
      verdict(verdict),
      description(std::move(description)),
      max_count(max_count),
      rate_window_seconds(rate_window_seconds) {}

const BehavioralRule::Compiled& BehavioralRule::compiled() const {
  // The pattern is a public field that may be reassigned at any time, so the cached text is
  // compared on each call instead of relying on a setter to clear the cache.
  if (!compiled_ || compiled_->pattern != pattern) {
    auto fresh = std::make_shared<Compiled>();
    fresh->pattern = pattern;
    common::Expected<common::Regex> regex = common::Regex::compile(pattern);
    if (regex) {
      fresh->regex = std::move(*regex);
    } else {
      fresh->error = regex.error();
    }
    // The cache entry is replaced, never altered. Copies of a rule share one entry through the
    // shared pointer, and changing the pattern of one copy leaves the other's entry intact. A
    // reference returned earlier may dangle after this line.
    compiled_ = std::move(fresh);
  }
  return *compiled_;
}

common::Expected<bool> BehavioralRule::matches(std::string_view target) const {
  const Compiled& code = compiled();
  if (!code.regex) {
    return common::Expected<bool>::failure("invalid pattern '" + pattern + "' in rule '" + description +
                                           "': " + code.error);
  }
  return common::Expected<bool>::success(code.regex->matches_anywhere(target));
}

common::Expected<bool> BehavioralRule::matches_within(
    std::string_view target, const std::function<bool(std::size_t, std::size_t)>& admits) const {
  const Compiled& code = compiled();
  if (!code.regex) {
    return common::Expected<bool>::failure("invalid pattern '" + pattern + "' in rule '" + description +
                                           "': " + code.error);
  }
  // Only the existence of an admitted match is reported; its position is dropped.
  return common::Expected<bool>::success(code.regex->search_where(target, admits).has_value());
}

common::Expected<bool> BehavioralRule::matches(const std::map<std::string, std::string>& syscall_event) const {
  const auto found = syscall_event.find("target");
  // A missing key is searched as empty text rather than reported, so a pattern that can match
  // nothing, such as "a*", still matches.
  return matches(found == syscall_event.end() ? std::string_view() : std::string_view(found->second));
}

Json BehavioralRule::to_dict() const {
  Json out = Json::object();
  out["category"] = std::string(to_string(category));
  out["pattern"] = pattern;
  out["verdict"] = std::string(to_string(verdict));
  out["description"] = description;
  out["max_count"] = max_count ? Json(*max_count) : Json(nullptr);
  out["rate_window_seconds"] = rate_window_seconds;
  return out;
}

bool BehavioralRule::operator==(const BehavioralRule& other) const {
  // Written out by hand to leave out compiled_: a defaulted comparison would compare the cache
  // pointers, and a rule that has already matched something would differ from an identical unused
  // one.
  return category == other.category && pattern == other.pattern && verdict == other.verdict &&
         description == other.description && max_count == other.max_count &&
         rate_window_seconds == other.rate_window_seconds;
}

Json Policy::to_dict() const {
  Json rule_list = Json::array();
  for (const auto& rule : rules) rule_list.push_back(rule.to_dict());
  Json out = Json::object();
  out["name"] = name;
  out["description"] = description;
  out["version"] = version;
  out["resource_limits"] = resource_limits.to_dict();
  out["rules"] = std::move(rule_list);
  out["oddity_watch"] = oddity_watch.to_dict();
  // Plain "DENY" here, where the fingerprint's tree has "Verdict.DENY"; the two forms are not
  // interchangeable, and hashing this one would give other fingerprints.
  out["default_verdict"] = std::string(to_string(default_verdict));
  out["mode"] = std::string(to_string(mode));
  out["allowed_domains"] = allowed_domains;
  out["allowed_paths"] = allowed_paths;
  out["allowed_commands"] = allowed_commands;
  return out;
}

std::string Policy::canonical_text() const {
  common::JsonTextOptions options;
  // Sorting makes the text independent of the order in which hash_tree assigns its keys.
  options.sort_keys = true;
  options.ensure_ascii = true;
  return common::dumps(hash_tree(*this), options);
}

std::string Policy::get_policy_hash() const {
  // Keeps the first 16 hex digits, which is 64 bits of the digest. Widening an allowlist in place
  // changes the result, so a hash taken earlier no longer describes the policy.
  return common::sha256_hex(canonical_text()).substr(0, 16);
}

EventDetails::EventDetails(std::initializer_list<Entry> entries) {
  // Goes through set so that a repeated key is merged: {"a", 1}, {"b", 2}, {"a", 3} ends as a = 3,
  // b = 2, in that order.
  for (const Entry& entry : entries) set(entry.first, entry.second);
}

EventDetails::EventDetails(const std::map<std::string, double>& figures) {
  entries_.reserve(figures.size());
  // Map keys are already unique, so entries are appended without the search. Each figure is held
  // as a double, even a whole one.
  for (const auto& [key, value] : figures) entries_.emplace_back(key, value);
}

void EventDetails::set(std::string key, DetailValue value) {
  for (Entry& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  // Appending may reallocate the list, so a pointer obtained from find must not be kept across a
  // call to set.
  entries_.emplace_back(std::move(key), std::move(value));
}

const DetailValue* EventDetails::find(std::string_view key) const {
  for (const Entry& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

std::optional<double> EventDetails::number(std::string_view key) const {
  const DetailValue* value = find(key);
  if (value == nullptr) return std::nullopt;
  // Conversion to double is exact up to 2^53 in magnitude; larger integers may be rounded.
  if (const auto* whole = std::get_if<std::int64_t>(value)) return static_cast<double>(*whole);
  if (const auto* measured = std::get_if<double>(value)) return *measured;
  return std::nullopt;
}

std::optional<std::string> EventDetails::text(std::string_view key) const {
  const DetailValue* value = find(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* words = std::get_if<std::string>(value)) return *words;
  return std::nullopt;
}

Json EventDetails::to_dict() const {
  Json out = Json::object();
  for (const Entry& entry : entries_) {
    // The generic lambda is instantiated for each alternative, so the value reaches the JSON with
    // its own type and a whole number is not turned into a float.
    std::visit([&out, &entry](const auto& held) { out[entry.first] = held; }, entry.second);
  }
  return out;
}

}  // namespace oxlan::rule_forge
