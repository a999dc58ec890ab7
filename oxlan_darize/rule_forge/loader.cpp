/*
 * Turns JSON into a Policy and a Policy back into JSON text. from_json reads and parses a file and
 * hands the tree to from_dict, which runs the small readers section by section and stops at the
 * first problem. The readers share one convention: the value goes out through a reference and the
 * returned Fault text is empty on success. Two sections, resource_limits and oddity_watch, are
 * table-driven and refuse member names they don't know; elsewhere unknown members pass without
 * notice. Nothing is kept between calls except those constant tables.
 */
#include "rule_forge/loader.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "common/lifetime.hpp"

namespace oxlan::rule_forge {

namespace {

using common::Json;

// One reading step: an empty text means it went well.
using Fault = std::string;

// Values are quoted in messages as JSON so their type stays visible: the text "5" keeps its
// quotes, the number 5 has none.
std::string shown(const Json& value) {
  return common::dumps(value);
}

// "'<member>' <problem> <value as JSON>", built by appending (g++ 12 misreads the chained +).
std::string field_error(std::string_view member, std::string_view problem, const Json& value) {
  std::string message;
  message += '\'';
  message.append(member);
  message += "' ";
  message.append(problem);
  message += ' ';
  message += shown(value);
  return message;
}

// On a fault `out` is left as it was, so a default already in the record is not disturbed.
Fault read_text(const Json& value, std::string_view member, std::string& out) {
  if (!value.is_string()) return field_error(member, "must be text, not", value);
  out = value.get<std::string>();
  return {};
}

// Whole numbers are accepted too: 80 is stored as 80.0. The text "80" is a fault.
Fault read_float(const Json& value, std::string_view member, double& out) {
  if (!value.is_number()) return field_error(member, "must be a number, not", value);
  out = value.get<double>();
  return {};
}

// JSON numbers arrive in three shapes, signed, unsigned and floating, and each gets its own test.
// 512 and 512.0 both give 512, while 512.5 matches no branch and ends in the fault at the bottom.
Fault read_integer(const Json& value, std::string_view member, std::int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return {};
  }
  // Unsigned values above 9223372036854775807 don't fit the signed result; they skip this branch
  // and the next and are reported as faults instead of wrapping to a negative number.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return {};
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bound lies just under 2^63 (about 9.223e18), because converting a double outside the
    // signed range is undefined behaviour. The trunc comparison is what turns away fractions: 3.0
    // equals its truncation, 3.5 does not.
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.2e18) {
      out = static_cast<std::int64_t>(number);
      return {};
    }
  }
  return field_error(member, "must be a whole number, not", value);
}

// Replaces the list's old content instead of adding to it. When a later item is not text, `out`
// already holds the items before it, so a caller must discard the record on a fault, as from_dict
// does.
Fault read_text_list(const Json& value, std::string_view member, std::vector<std::string>& out) {
  if (!value.is_array()) return field_error(member, "must be a list of text, not", value);
  out.clear();
  for (const auto& item : value) {
    if (!item.is_string()) return field_error(member, "holds a value that is not text:", item);
    out.push_back(item.get<std::string>());
  }
  return {};
}

// A section: every member must name a field of its record; the rest keep their defaults.
template <class Record>
Fault read_section(const Json& data, std::string_view key, Record& record,
                   const std::map<std::string, std::function<Fault(const Json&, Record&)>, std::less<>>& fields) {
  // An absent section is fine and leaves the defaults in the record. A section given as null is
  // present but no object, so it is a fault.
  const auto found = data.find(std::string(key));
  if (found == data.end()) return {};
  if (!found->is_object()) return field_error(key, "must be an object, not", *found);
  for (const auto& [member, value] : found->items()) {
    const auto field = fields.find(member);
    // Refusing unknown names keeps a misspelt limit from being dropped silently while the default
    // stays in force.
    if (field == fields.end()) return "unknown member '" + member + "' in '" + std::string(key) + "'";
    if (Fault fault = field->second(value, record); !fault.empty()) return fault;
  }
  return {};
}

// Builds one table entry: the JSON name and a reader that stores through a pointer to member. The
// lambda keeps `name` as a bare pointer, so it must outlive the table; the string literals passed
// here do.
template <class Record>
auto float_field(double Record::*field, const char* name) {
  return std::pair<const std::string, std::function<Fault(const Json&, Record&)>>(
      name, [field, name](const Json& value, Record& record) { return read_float(value, name, record.*field); });
}

// The whole-number twin of float_field, so 512.0 is accepted for these members and 512.5 is not.
template <class Record>
auto integer_field(std::int64_t Record::*field, const char* name) {
  return std::pair<const std::string, std::function<Fault(const Json&, Record&)>>(
      name, [field, name](const Json& value, Record& record) { return read_integer(value, name, record.*field); });
}

// The table is built on the first call and reused. That works because its entries hold member
// pointers and names, never a particular record. A new limit needs an entry here, or a policy that
// names it is refused.
Fault read_limits(const Json& data, ResourceLimits& limits) {
  using R = ResourceLimits;
  static const std::map<std::string, std::function<Fault(const Json&, R&)>, std::less<>> fields = {
      float_field<R>(&R::max_cpu_percent, "max_cpu_percent"),
      integer_field<R>(&R::max_memory_mb, "max_memory_mb"),
      integer_field<R>(&R::max_disk_write_mb, "max_disk_write_mb"),
      integer_field<R>(&R::max_net_egress_mb, "max_net_egress_mb"),
      integer_field<R>(&R::max_open_files, "max_open_files"),
      integer_field<R>(&R::max_child_processes, "max_child_processes"),
      integer_field<R>(&R::max_execution_seconds, "max_execution_seconds"),
  };
  return read_section(data, "resource_limits", limits, fields);
}

Fault read_thresholds(const Json& data, thresholds::OddityWatch& watch) {
  using W = thresholds::OddityWatch;
  static const std::map<std::string, std::function<Fault(const Json&, W&)>, std::less<>> fields = {
      float_field<W>(&W::max_egress_ingress_ratio, "max_egress_ingress_ratio"),
      float_field<W>(&W::idle_burst_threshold_seconds, "idle_burst_threshold_seconds"),
      integer_field<W>(&W::burst_syscall_count, "burst_syscall_count"),
      integer_field<W>(&W::max_dns_queries_per_minute, "max_dns_queries_per_minute"),
      float_field<W>(&W::max_write_entropy, "max_write_entropy"),
      integer_field<W>(&W::max_process_tree_depth, "max_process_tree_depth"),
      float_field<W>(&W::loop_threshold, "loop_threshold"),
      float_field<W>(&W::rate_spike_multiplier, "rate_spike_multiplier"),
      float_field<W>(&W::stall_timeout, "stall_timeout"),
      integer_field<W>(&W::max_requests_per_minute, "max_requests_per_minute"),
      float_field<W>(&W::cpu_violation_seconds, "cpu_violation_seconds"),
  };
  return read_section(data, "oddity_watch", watch, fields);
}

// The pointer leads into `object` and is valid only while that lives unchanged. Null means the key
// is absent; a key holding JSON null still gives a pointer, which is why callers that tolerate
// null test is_null as well.
const Json* member(const Json& object OXLAN_LIFETIMEBOUND, std::string_view key) {
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

Fault missing(std::string_view key, std::string_view where) {
  return "missing required member '" + std::string(key) + "'" + std::string(where);
}

// Category, pattern, verdict and description are required and checked in that order, so the first
// one at fault is reported. The pattern is only checked to be text here; one that does not compile
// surfaces later, when the evaluator judges an event.
Fault read_rule(const Json& item, std::size_t index, BehavioralRule& rule) {
  // Rules are counted from 1 in messages: index 0 is reported as "rule 1".
  const std::string where = " in rule " + std::to_string(index + 1);
  if (!item.is_object()) return "rule " + std::to_string(index + 1) + " must be an object, not " + shown(item);

  const Json* category = member(item, "category");
  if (category == nullptr) return missing("category", where);
  // get_ref demands a string, so the type test has to come first. A number and an unknown word
  // both end up empty and share the message below.
  const auto category_value =
      category->is_string() ? category_from_value(category->get_ref<const std::string&>()) : std::nullopt;
  if (!category_value) return "unknown category " + shown(*category) + where;
  rule.category = *category_value;

  const Json* pattern = member(item, "pattern");
  if (pattern == nullptr) return missing("pattern", where);
  if (Fault fault = read_text(*pattern, "pattern", rule.pattern); !fault.empty()) return fault + where;

  const Json* verdict = member(item, "verdict");
  if (verdict == nullptr) return missing("verdict", where);
  const auto verdict_value =
      verdict->is_string() ? verdict_from_name(verdict->get_ref<const std::string&>()) : std::nullopt;
  if (!verdict_value) return "unknown verdict " + shown(*verdict) + where;
  rule.verdict = *verdict_value;

  const Json* description = member(item, "description");
  if (description == nullptr) return missing("description", where);
  if (Fault fault = read_text(*description, "description", rule.description); !fault.empty()) return fault + where;

  rule.max_count.reset();
  if (const Json* max_count = member(item, "max_count"); max_count != nullptr && !max_count->is_null()) {
    std::int64_t count = 0;
    if (Fault fault = read_integer(*max_count, "max_count", count); !fault.empty()) return fault + where;
    rule.max_count = count;
  }
  rule.rate_window_seconds = 10.0;
  // A null window reads like a missing one, as a null count does.
  if (const Json* window = member(item, "rate_window_seconds"); window != nullptr && !window->is_null()) {
    if (Fault fault = read_float(*window, "rate_window_seconds", rule.rate_window_seconds); !fault.empty()) {
      return fault + where;
    }
  }
  return {};
}

}  // namespace

// The policy is built in a local and handed over only at the end, so a caller never receives a
// half-read one. The reading order decides which fault is reported: with a bad rule and no name,
// the rule is named.
common::Expected<Policy> PolicyLoader::from_dict(const Json& data) {
  using R = common::Expected<Policy>;
  if (!data.is_object()) return R::failure("a policy must be a JSON object, not " + shown(data));

  Policy policy;
  if (Fault fault = read_limits(data, policy.resource_limits); !fault.empty()) return R::failure(fault);
  if (Fault fault = read_thresholds(data, policy.oddity_watch); !fault.empty()) return R::failure(fault);

  if (const Json* rules = member(data, "rules"); rules != nullptr) {
    if (!rules->is_array()) return R::failure("'rules' must be a list, not " + shown(*rules));
    for (std::size_t i = 0; i < rules->size(); ++i) {
      BehavioralRule rule;
      if (Fault fault = read_rule((*rules)[i], i, rule); !fault.empty()) return R::failure(fault);
      // File order is kept, and it matters: the evaluator applies the first rule that matches.
      policy.rules.push_back(std::move(rule));
    }
  }

  policy.mode = MonitoringMode::AUTONOMOUS;
  if (const Json* mode = member(data, "mode"); mode != nullptr) {
    if (!mode->is_string()) return R::failure("'mode' must be text, not " + shown(*mode));
    // Mode values are ASCII words: lower-casing ASCII is all a match can need.
    std::string lowered = mode->get<std::string>();
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Text that names no known mode falls back to AUTONOMOUS without a fault, unlike an unknown
    // default_verdict, which is refused.
    policy.mode = mode_from_value(lowered).value_or(MonitoringMode::AUTONOMOUS);
  }

  // The one required top-level member. The others may be absent and then keep their defaults.
  const Json* name = member(data, "name");
  if (name == nullptr) return R::failure(missing("name", ""));
  if (Fault fault = read_text(*name, "name", policy.name); !fault.empty()) return R::failure(fault);
  if (const Json* description = member(data, "description"); description != nullptr) {
    if (Fault fault = read_text(*description, "description", policy.description); !fault.empty()) {
      return R::failure(fault);
    }
  }
  if (const Json* version = member(data, "version"); version != nullptr) {
    if (Fault fault = read_text(*version, "version", policy.version); !fault.empty()) return R::failure(fault);
  }
  if (const Json* verdict = member(data, "default_verdict"); verdict != nullptr) {
    const auto value = verdict->is_string() ? verdict_from_name(verdict->get_ref<const std::string&>()) : std::nullopt;
    if (!value) return R::failure("unknown default_verdict " + shown(*verdict));
    policy.default_verdict = *value;
  }
  // Pairs each JSON key with the list it fills. The pointers lead into the local policy, so this
  // has to finish before the policy is moved out.
  for (const auto& [key, list] :
       {std::pair<const char*, std::vector<std::string>*>{"allowed_domains", &policy.allowed_domains},
        {"allowed_paths", &policy.allowed_paths},
        {"allowed_commands", &policy.allowed_commands}}) {
    if (const Json* value = member(data, key); value != nullptr) {
      if (Fault fault = read_text_list(*value, key, *list); !fault.empty()) return R::failure(fault);
    }
  }
  return R::success(std::move(policy));
}

common::Expected<Policy> PolicyLoader::from_json(const std::filesystem::path& filepath) {
  std::error_code ec;
  // Given `ec`, the check doesn't throw on a file system error; it yields false, and read_file
  // then reports the problem.
  if (std::filesystem::is_directory(filepath, ec)) {
    return common::Expected<Policy>::failure("cannot read policy file " + filepath.string() + ": it is a directory");
  }
  const auto text = common::read_file(filepath, common::kSettingsReadLimit);
  if (!text)
    return common::Expected<Policy>::failure("cannot read policy file " + filepath.string() + ": " + text.error());
  const auto parsed = common::parse_json(*text);
  if (!parsed) {
    return common::Expected<Policy>::failure("policy file " + filepath.string() +
                                             " is not valid JSON: " + parsed.error());
  }
  // Faults from here on carry no file path, unlike the read and parse failures above.
  return from_dict(*parsed);
}

// The same text to_json writes to disk.
std::string PolicyLoader::to_text(const Policy& policy) {
  return common::dumps_indented(policy.to_dict());
}

common::Expected<void> PolicyLoader::to_json(const Policy& policy, const std::filesystem::path& filepath) {
  // Policy files hold no secrets; a replaced file keeps its own permissions.
  return common::write_file_atomic(filepath, to_text(policy), 0644, true);
}

}  // namespace oxlan::rule_forge
