#include "panel_host/saved_policies.hpp"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "common/text.hpp"
#include "rule_forge/allowlist_file.hpp"

namespace oxlan::panel_host {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr std::size_t kDescriptionCut = 200;
constexpr std::string_view kAllowedDomainsKey = "allowed_domains:";
constexpr std::string_view kAllowAlwaysComment = "# Added by allow-always (";

std::string local_time_text(double epoch_seconds, const char* format) {
  const auto seconds = static_cast<std::time_t>(epoch_seconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  const std::size_t size = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, size);
}

// A policy file read as text: CR LF and lone CR turned into LF, and when it was last changed.
struct PolicyText {
  std::string text;
  double modified = 0.0;
};

// Bounded, never through a link in the file's own place, never a FIFO or a folder: `file` as
// opened (by path or in a held folder), `path` naming it.
common::Expected<PolicyText> policy_text_of(common::Expected<common::ReadableFile> file, const fs::path& path) {
  if (!file) return file.take_error();
  auto bytes = file->read_all(kLongestPolicyFile);
  if (!bytes) return bytes.take_error();
  if (!common::text::is_valid_utf8(*bytes)) return common::Error{path.string() + " is not valid UTF-8 text"};
  PolicyText read;
  read.text.reserve(bytes->size());
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    const char c = (*bytes)[i];
    if (c == '\r') {
      read.text += '\n';
      if (i + 1 < bytes->size() && (*bytes)[i + 1] == '\n') ++i;
    } else {
      read.text += c;
    }
  }
  const struct stat& status = file->status();
  read.modified = static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
  return read;
}

// A saved policy's file by its path, opened only while no one else could have written it or its
// folders (a link in its place is never followed); one that fails is said once and answered as
// missing, as if it were not there.
common::Expected<common::ReadableFile> open_policy(const common::UserPaths& paths, const fs::path& path) {
  common::Expected<common::ReadableFile> file = common::open_own_file(paths.oxlan_home(), path, common::Links::kRefuse);
  if (!file && (file.error_code() == common::OwnFileError::kNotTrusted ||
                file.error_code() == std::errc::too_many_symbolic_link_levels)) {
    common::warn_untrusted(file.take_error());
    return common::Error{file.error(), std::errc::no_such_file_or_directory};
  }
  return file;
}

common::Expected<PolicyText> read_policy_text(const common::UserPaths& paths, const fs::path& path) {
  return policy_text_of(open_policy(paths, path), path);
}

// The text after the first colon of `line`, white space removed at both ends.
std::string_view after_colon(std::string_view line) {
  const std::size_t colon = line.find(':');
  return common::text::strip(colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1));
}

// The value of a YAML single-quoted scalar that `text` begins with: the text between its
// quotes, each quote written twice inside read as one. None unless the scalar closes and
// nothing but a comment follows it.
std::optional<std::string> single_quoted(std::string_view text) {
  if (!text.starts_with('\'')) return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '\'') {
      value += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\'') {
      value += '\'';
      ++i;
    } else {
      const std::string_view rest = text.substr(i + 1);
      const std::string_view after = common::text::lstrip(rest);
      if (after.empty() || (after.starts_with('#') && after.size() < rest.size())) return value;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A value as it stands after its key (`text`, trimmed): a whole single-quoted scalar is read as
// YAML reads it. Any other text, a value that earlier versions wrote between quotes as it was
// among it, is read as they read it: with the characters of `quotes` removed at both ends.
std::string value_of(std::string_view text, std::string_view quotes) {
  if (std::optional<std::string> value = single_quoted(text)) return std::move(*value);
  return std::string(common::text::strip_chars(text, quotes));
}

// A value written so that value_of gives it back whole.
std::string as_quoted(std::string_view value) {
  return rule_forge::single_quoted_scalar(value);
}

// An action or a category: bare when it is one plain word, as the generator's are; quoted
// otherwise, so that it too reads back as it was given.
std::string keyword(std::string_view value) {
  const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
  return plain ? std::string(value) : as_quoted(value);
}

// The header values of a file: its last "name:" and "description:" lines.
struct PolicyHeader {
  std::optional<std::string> name;
  std::string description;
};

PolicyHeader read_header(const std::vector<std::string>& lines) {
  PolicyHeader header;
  for (const std::string& line : lines) {
    if (line.starts_with("name:")) {
      header.name = std::string(after_colon(line));
    } else if (line.starts_with("description:")) {
      header.description = value_of(after_colon(line), "'");
    }
  }
  return header;
}

// The value of a pattern line. Only lines that are pattern lines themselves count (also the
// line that begins a rule with its pattern), never a line that merely holds the word somewhere
// in another value, and only those with a quote: a value that is not a whole quoted scalar is
// the text between its first two quotes (or after the only one), as earlier versions read it.
std::optional<std::string> pattern_value(std::string_view line) {
  std::string_view key = common::text::strip(line);
  if (key.starts_with("- ")) key = common::text::strip(key.substr(2));
  if (!key.starts_with("pattern:")) return std::nullopt;
  const std::string_view text = after_colon(key);
  if (std::optional<std::string> value = single_quoted(text)) return value;
  const std::size_t first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('\'', first + 1);
  return std::string(
      text.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
}

// Whether a rule of this category speaks of the hosts a run reaches: a network rule, or one
// without a category of its own.
bool names_hosts_by_category(std::string_view category) {
  const std::string lower = common::text::ascii_lower(category);
  return lower.empty() || lower == "general" || lower == "net_connect" || lower == "net_dns";
}

// The rules that name hosts, in file order, each pattern with its rule's action. A rule is a
// list entry ("- " begins it; a key at the left margin ends it), and its action and category
// stand anywhere in it, so its patterns are taken once it ends. A pattern line outside any rule
// allows.
std::vector<DomainRule> domain_rules(const std::vector<std::string>& lines) {
  std::vector<DomainRule> rules;
  std::vector<std::string> rule_patterns;
  bool in_rule = false;
  bool allows = false;
  std::string category;
  const auto end_rule = [&] {
    if (names_hosts_by_category(category)) {
      for (std::string& pattern : rule_patterns) rules.push_back(DomainRule{std::move(pattern), allows});
    }
    rule_patterns.clear();
    in_rule = false;
    allows = false;
    category.clear();
  };
  for (const std::string& line : lines) {
    const std::string_view trimmed = common::text::strip(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    if (trimmed.starts_with("- ") || trimmed == "-") {
      end_rule();
      in_rule = true;
    } else if (line.front() != ' ' && line.front() != '\t') {
      end_rule();
    }
    std::string_view key = trimmed.starts_with('-') ? common::text::strip(trimmed.substr(1)) : trimmed;
    if (in_rule && key.starts_with("action:")) allows = value_of(after_colon(key), "'\"") == "ALLOW";
    if (in_rule && key.starts_with("category:")) category = value_of(after_colon(key), "'\"");
    std::optional<std::string> value = pattern_value(line);
    if (!value || !names_hosts(*value)) continue;
    if (in_rule) {
      rule_patterns.push_back(std::move(*value));
    } else {
      rules.push_back(DomainRule{std::move(*value), true});
    }
  }
  end_rule();
  return rules;
}

// The allow-always block of a file: its comment line (when it stands right above), the key line
// and the entry lines below it.
std::vector<std::string> allow_always_block(const std::vector<std::string>& lines) {
  for (std::size_t key = 0; key < lines.size(); ++key) {
    if (!common::text::strip(lines[key]).starts_with(kAllowedDomainsKey)) continue;
    std::size_t begin = key;
    if (key > 0 && lines[key - 1].starts_with(kAllowAlwaysComment)) begin = key - 1;
    std::size_t end = key + 1;
    while (end < lines.size() && common::text::strip(lines[end]).starts_with("- '")) ++end;
    return {lines.begin() + static_cast<std::ptrdiff_t>(begin), lines.begin() + static_cast<std::ptrdiff_t>(end)};
  }
  return {};
}

// One allow-always entry line ("  - 'host'", quotes inside written twice) back to its value.
std::optional<std::string> allow_always_entry(std::string_view line) {
  const std::string_view trimmed = common::text::strip(line);
  if (!trimmed.starts_with("- '") || trimmed.size() < 4 || trimmed.back() != '\'') return std::nullopt;
  const std::string_view quoted = trimmed.substr(3, trimmed.size() - 4);
  std::string value;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    value += quoted[i];
    if (quoted[i] == '\'' && i + 1 < quoted.size() && quoted[i + 1] == '\'') ++i;
  }
  return value;
}

PolicyHosts policy_hosts(const std::vector<std::string>& lines) {
  PolicyHosts hosts;
  hosts.rules = domain_rules(lines);
  for (const std::string& line : allow_always_block(lines)) {
    if (auto entry = allow_always_entry(line); entry && !entry->empty())
      hosts.allowed_always.push_back(std::move(*entry));
  }
  return hosts;
}

common::Error invalid(std::string message) {
  return common::Error{std::move(message), PolicySaveError::kInvalid};
}

common::Error too_large(std::size_t bytes) {
  return common::Error{"The policy is too large to save (" + std::to_string(bytes) + " bytes once written, at most " +
                           std::to_string(kLongestPolicyFile) + ")",
                       PolicySaveError::kTooLarge};
}

std::string_view json_type(const Json& value) {
  return value.type_name();
}

// A rule value as given: text as it is, anything else in its JSON form; on one line either way.
std::string rule_value(const Json& rule, const char* key, std::string_view fallback) {
  const auto found = rule.find(key);
  if (found == rule.end()) return std::string(fallback);
  return flatten_controls(found->is_string() ? found->get_ref<const std::string&>() : common::dumps(*found));
}

// A policy file that belongs to the name it was looked up by, as read.
struct OwnFile {
  PolicyText read;
  std::vector<std::string> lines;
  PolicyHeader header;
};

// The file `file` (as opened, `path` naming it) when it belongs to the policy `name`: its
// "name:" line gives that name, or it has none and its file name without ".yaml" is that name.
// None when there is no file or it belongs to another name. A file that cannot be read belongs
// to its file name: the error then, none for any other name.
common::Expected<std::optional<OwnFile>> own_file(common::Expected<common::ReadableFile> file, const fs::path& path,
                                                  std::string_view name) {
  if (!file && (file.error_code() == std::errc::no_such_file_or_directory ||
                file.error_code() == std::errc::filename_too_long)) {
    return std::optional<OwnFile>{};
  }
  const std::string stem = path.stem().string();
  common::Expected<PolicyText> read = policy_text_of(std::move(file), path);
  if (!read) {
    if (name != stem) return std::optional<OwnFile>{};
    return read.take_error();
  }
  OwnFile own;
  own.lines = common::text::splitlines(read->text);
  own.header = read_header(own.lines);
  if (own.header.name.value_or(stem) != name) return std::optional<OwnFile>{};
  own.read = std::move(*read);
  return std::optional<OwnFile>(std::move(own));
}

common::Expected<std::optional<OwnFile>> own_file(const common::UserPaths& paths, const fs::path& path,
                                                  std::string_view name) {
  return own_file(open_policy(paths, path), path, name);
}

// The policies folder, checked and held, for a change to a file that should be in it; none when
// there is no such folder (nothing to change, and nothing is made).
common::Expected<std::optional<common::HeldFolder>> existing_policies_folder(const common::UserPaths& paths) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(paths.policies(), ec))) return std::optional<common::HeldFolder>{};
  common::Expected<common::HeldFolder> folder =
      common::HeldFolder::open_private_below(paths.oxlan_home(), paths.policies());
  if (!folder) return folder.take_error();
  return std::optional<common::HeldFolder>(std::move(*folder));
}

}  // namespace

std::string safe_name(std::string_view name) {
  std::string safe;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto byte = static_cast<unsigned char>(name[pos]);
    const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                      byte == '_' || byte == '-';
    if (keep) {
      safe += static_cast<char>(byte);
      ++pos;
    } else {
      // One "_" per character, however many bytes it takes.
      (void)common::text::next_code_point(name, pos);
      safe += '_';
    }
  }
  return safe;
}

fs::path policy_file(const common::UserPaths& paths, std::string_view name) {
  return paths.policies() / (safe_name(name) + ".yaml");
}

std::string flatten_controls(std::string_view utf8) {
  std::string flat;
  flat.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::size_t start = pos;
    const char32_t code = common::text::next_code_point(utf8, pos);
    const bool control = code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029;
    if (control) {
      flat += ' ';
    } else if (code == 0xFFFD) {
      common::text::append_utf8(flat, code);
    } else {
      flat.append(utf8.substr(start, pos - start));
    }
  }
  return flat;
}

common::Expected<fs::path> save_policy_yaml(const common::UserPaths& paths, const Json& name, const Json& rules,
                                            const Json& description, double now) {
  // Every value is looked at before anything is made or written.
  if (!name.is_string()) return invalid("name must be text, not " + std::string(json_type(name)));
  if (!rules.is_array()) return invalid("rules must be a list, not " + std::string(json_type(rules)));
  if (!description.is_string()) {
    return invalid("description must be text, not " + std::string(json_type(description)));
  }
  for (const Json& rule : rules) {
    if (!rule.is_object()) return invalid("a rule must be an object, not " + std::string(json_type(rule)));
  }
  const std::string policy_name(common::text::strip(flatten_controls(name.get_ref<const std::string&>())));
  if (policy_name.empty()) return invalid("Missing name");
  if (const std::size_t length = common::text::length(policy_name); length > kMaxPolicyNameLength) {
    return invalid("The policy name is too long (" + std::to_string(length) + " characters, at most " +
                   std::to_string(kMaxPolicyNameLength) + ")");
  }
  const std::string flat_description = flatten_controls(description.get_ref<const std::string&>());
  const std::string cut(common::text::head(flat_description, kDescriptionCut));

  std::vector<std::string> lines = {
      "# Oxlan Darize Policy: " + policy_name,
      "# Generated: " + local_time_text(now, "%Y-%m-%d %H:%M:%S"),
      "# Description: " + cut,
      "",
      "name: " + policy_name,
      "version: '1.0'",
      "description: " + as_quoted(cut),
      "mode: autonomous",
      "",
      "rules:",
  };
  for (const Json& rule : rules) {
    // The action and the category are words: blanks around them are no part of them.
    lines.push_back("  - action: " + keyword(common::text::strip(rule_value(rule, "action", "DENY"))));
    lines.push_back("    category: " + keyword(common::text::strip(rule_value(rule, "category", "general"))));
    lines.push_back("    pattern: " + as_quoted(rule_value(rule, "pattern", "*")));
    lines.push_back("    description: " + as_quoted(rule_value(rule, "text", "")));
    lines.emplace_back();
  }
  std::string content = common::text::join(lines, "\n");
  // Refused before the folder is made, and again once the kept block is added.
  if (content.size() > kLongestPolicyFile) return too_large(content.size());

  const fs::path path = policy_file(paths, policy_name);
  // The folder is checked once and held: the file is read and replaced through its handle, so a
  // link swapped in for a folder after the check cannot take the policy elsewhere.
  const common::Expected<common::HeldFolder> folder =
      common::HeldFolder::open_private_below(paths.oxlan_home(), paths.policies());
  if (!folder) return common::Error{folder.error(), PolicySaveError::kStorage};
  const std::string file_name = path.filename().string();
  std::vector<std::string> kept_block;
  if (folder->holds(file_name)) {
    const auto existing = policy_text_of(folder->open_file(file_name, common::Links::kRefuse), path);
    if (!existing) {
      return common::Error{"cannot read the saved policy " + path.filename().string() + ": " + existing.error(),
                           PolicySaveError::kStorage};
    }
    const std::vector<std::string> existing_lines = common::text::splitlines(existing->text);
    const std::string owner = read_header(existing_lines).name.value_or(path.stem().string());
    if (owner != policy_name) {
      return common::Error{"The file name " + path.filename().string() + " already holds the policy '" + owner +
                               "'; choose another name",
                           PolicySaveError::kNameTaken};
    }
    kept_block = allow_always_block(existing_lines);
  }
  if (!kept_block.empty()) content += "\n" + common::text::join(kept_block, "\n") + "\n";
  if (content.size() > kLongestPolicyFile) return too_large(content.size());

  // The error names the file and what stopped the write.
  if (auto written = folder->write_atomic(file_name, content, 0600); !written) {
    return common::Error{written.error(), PolicySaveError::kStorage};
  }
  return path;
}

common::Expected<Json> list_saved_policies(const common::UserPaths& paths) {
  Json policies = Json::array();
  const fs::path folder = paths.policies();
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (!fs::exists(status)) return policies;
  if (!fs::is_directory(status)) return common::Error{folder.string() + " is not a folder"};

  std::vector<std::string> names;
  fs::directory_iterator entries(folder, ec);
  if (ec) return common::Error{"cannot list " + folder.string() + ": " + ec.message()};
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    std::string file_name = entries->path().filename().string();
    if (file_name.ends_with(".yaml")) names.push_back(std::move(file_name));
  }
  if (ec) return common::Error{"cannot list " + folder.string() + ": " + ec.message()};
  std::sort(names.begin(), names.end());

  for (const std::string& file_name : names) {
    const auto read = read_policy_text(paths, folder / file_name);
    if (!read) continue;
    const std::vector<std::string> lines = common::text::splitlines(read->text);
    const PolicyHeader header = read_header(lines);
    // The rules the details show: lines that begin one, never the words inside a value.
    const auto rule_count = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return common::text::strip(line).starts_with("- action:");
    });
    const PolicyHosts hosts = policy_hosts(lines);
    Json domains = Json::array();
    for (const DomainRule& rule : hosts.rules) {
      if (rule.allows) domains.push_back(rule.pattern);
    }
    Json summary = Json::object();
    summary["name"] = header.name.value_or(file_name.substr(0, file_name.size() - 5));
    summary["file"] = file_name;
    summary["rule_count"] = rule_count;
    summary["created"] = local_time_text(read->modified, "%Y-%m-%d");
    summary["domains"] = std::move(domains);
    summary["description"] = header.description;
    policies.push_back(std::move(summary));
  }
  return policies;
}

common::Expected<std::optional<Json>> get_policy_details(const common::UserPaths& paths, std::string_view name) {
  common::Expected<std::optional<OwnFile>> own = own_file(paths, policy_file(paths, name), name);
  if (!own) return own.take_error();
  if (!*own) return std::optional<Json>{};
  const OwnFile& file = **own;

  Json rules = Json::array();
  std::optional<Json> current;
  for (const std::string& line : file.lines) {
    const std::string_view trimmed = common::text::strip(line);
    if (trimmed.starts_with("- action:")) {
      if (current) rules.push_back(std::move(*current));
      current = Json::object();
      (*current)["action"] = value_of(after_colon(trimmed), "");
    } else if (current) {
      if (trimmed.starts_with("category:")) {
        (*current)["category"] = value_of(after_colon(trimmed), "");
      } else if (trimmed.starts_with("pattern:")) {
        (*current)["pattern"] = value_of(after_colon(trimmed), "'");
      } else if (trimmed.starts_with("description:")) {
        (*current)["text"] = value_of(after_colon(trimmed), "'");
      }
    }
  }
  if (current) rules.push_back(std::move(*current));

  Json details = Json::object();
  details["name"] = std::string(name);
  details["description"] = file.header.description;
  details["rules"] = std::move(rules);
  details["created"] = local_time_text(file.read.modified, "%Y-%m-%d %H:%M:%S");
  details["yaml"] = file.read.text;
  return std::optional<Json>(std::move(details));
}

common::Expected<bool> delete_saved_policy(const common::UserPaths& paths, std::string_view name) {
  common::Expected<std::optional<common::HeldFolder>> folder = existing_policies_folder(paths);
  if (!folder) return folder.take_error();
  if (!*folder) return false;
  const fs::path path = policy_file(paths, name);
  const std::string file_name = path.filename().string();
  // Looked at and removed through the folder that was checked: a link swapped in for a folder
  // meanwhile cannot take the removal elsewhere. A link (or a FIFO) in the file's own place goes
  // itself; what a link points at is never touched.
  const common::Expected<std::optional<OwnFile>> own =
      own_file((*folder)->open_file(file_name, common::Links::kRefuse), path, name);
  if (own && !*own) return false;
  return (*folder)->remove(file_name);
}

std::vector<PolicyHosts> load_every_policy_hosts(const common::UserPaths& paths) {
  std::vector<PolicyHosts> every;
  const fs::path folder = paths.policies();
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return every;
  for (fs::directory_iterator entries(folder, ec); !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    if (!entries->path().filename().string().ends_with(".yaml")) continue;
    if (const auto read = read_policy_text(paths, entries->path())) {
      every.push_back(policy_hosts(common::text::splitlines(read->text)));
    }
  }
  return every;
}

common::Expected<std::optional<PolicyHosts>> load_policy_hosts(const common::UserPaths& paths, std::string_view name) {
  common::Expected<std::optional<OwnFile>> own = own_file(paths, policy_file(paths, name), name);
  if (!own) return own.take_error();
  if (!*own) return std::optional<PolicyHosts>{};
  return std::optional<PolicyHosts>(policy_hosts((*own)->lines));
}

common::Expected<bool> record_allowed_always(const common::UserPaths& paths, std::string_view name,
                                             std::string_view host, const common::Clock& clock) {
  common::Expected<std::optional<common::HeldFolder>> folder = existing_policies_folder(paths);
  if (!folder) return folder.take_error();
  if (!*folder) return false;
  const fs::path path = policy_file(paths, name);
  const std::string file_name = path.filename().string();
  common::Expected<std::optional<OwnFile>> own =
      own_file((*folder)->open_file(file_name, common::Links::kRefuse), path, name);
  if (!own) return own.take_error();
  if (!*own) return false;
  const rule_forge::AllowlistAppendResult added =
      rule_forge::append_allowlist_to_yaml(**folder, file_name, "domain", host, clock, common::Links::kRefuse);
  if (added.written()) return true;
  if (added.outcome == rule_forge::AllowlistAppend::kNoFile) return false;
  return common::Error{added.error.empty() ? "the allow-always entry was not written to " + path.string()
                                           : added.error};
}

}  // namespace oxlan::panel_host
