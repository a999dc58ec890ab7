#pragma once
// Saved policy files: one small line-based YAML-like text file per named policy in
// ~/.oxlan/policies, written by the policy builder's save, listed, read back for the details
// view, and read by a run for what it says of the hosts the run reaches. The readers are line
// scans, not a YAML parser.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "panel_host/host_screen.hpp"

namespace oxlan::panel_host {

// Why a save failed.
enum class PolicySaveError {
  kInvalid = 1,  // a value of the wrong JSON type, or a name that is empty or too long
  kNameTaken,    // another policy name already owns the file name
  kStorage,      // the folder or the file could not be made or written
  kTooLarge,     // the file would be larger than kLongestPolicyFile
};

// The largest policy file a save writes: what every reader of saved policies takes (a run's
// policy loading, the listing, the details, the next save and allow always read no more).
inline constexpr std::size_t kLongestPolicyFile = common::kSettingsReadLimit;

// The longest policy name a save takes, in characters: its file name, and the temporary file
// a save writes beside it, stay well within what a file system allows.
inline constexpr std::size_t kMaxPolicyNameLength = 200;

// The name with every character other than an ASCII letter, digit, "_" or "-" replaced by "_",
// one for one: never a path separator or a dot, so the file stays inside the folder.
std::string safe_name(std::string_view name);

// The file of a policy name: <policies folder>/<safe name>.yaml. Several names can share one
// file; the file belongs to the name its "name:" line gives (its file name without ".yaml"
// when it has none), and only that name finds it.
std::filesystem::path policy_file(const common::UserPaths& paths, std::string_view name);

// Line breaks and the other control characters (C0, DEL, C1, U+2028, U+2029) become blanks, so
// no value of a saved file can start a line of its own.
std::string flatten_controls(std::string_view utf8);

// Writes the policy file of `name` (`rules`: an array of rule objects; `description`: text) and
// answers its path. Saving again under the same name replaces the file and keeps its
// allow-always block; a different name with the same file name is refused (kNameTaken). Every
// value reads back as it was given: the quoted ones are written as YAML single-quoted scalars
// (a quote inside written twice), the action and the category bare when they are plain words
// and quoted otherwise. A file that would be larger than kLongestPolicyFile, its quotes written
// twice and its allow-always block kept, is refused (kTooLarge) and nothing is written: no
// reader could read it back. `now` is the epoch time stamped into the header, in local time.
common::Expected<std::filesystem::path> save_policy_yaml(const common::UserPaths& paths, const common::Json& name,
                                                         const common::Json& rules, const common::Json& description,
                                                         double now);

// A summary per "*.yaml" file of the folder, by file name; unreadable files are left out. Fails
// only when the folder exists but cannot be listed.
common::Expected<common::Json> list_saved_policies(const common::UserPaths& paths);

// The details of the policy `name`; std::nullopt when no file belongs to that name; an error
// when the file of that name cannot be read as UTF-8 text.
common::Expected<std::optional<common::Json>> get_policy_details(const common::UserPaths& paths, std::string_view name);

// Removes the file of the policy `name` through the checked folder: true when it removed it,
// false when no file belongs to that name. A file that cannot be read belongs to its file name.
common::Expected<bool> delete_saved_policy(const common::UserPaths& paths, std::string_view name);

// What a saved policy says of the hosts a run reaches (HostJudge judges by it).
struct PolicyHosts {
  // The rules whose pattern names hosts (names_hosts), in file order: the quoted value of each
  // pattern line, with the action of its rule; a pattern line outside any rule allows. Only
  // network rules ("net_connect", "net_dns") and rules of no category of their own ("general",
  // or none) are taken.
  std::vector<DomainRule> rules;
  // The allow-always entries, in file order.
  std::vector<std::string> allowed_always;
};

// The hosts part of the policy `name`: std::nullopt when no file belongs to that name, an error
// when the file of that name cannot be read. A summary of list_saved_policies lists its rules'
// patterns that allow, as written, as "domains".
common::Expected<std::optional<PolicyHosts>> load_policy_hosts(const common::UserPaths& paths, std::string_view name);

// Adds `host` to the allow-always block of the policy `name`, read and replaced through the
// checked folder; true when it was written, false when no file belongs to that name (then
// nothing is written).
common::Expected<bool> record_allowed_always(const common::UserPaths& paths, std::string_view name,
                                             std::string_view host, const common::Clock& clock);

// The hosts part of every saved policy that can be read, in no particular order.
std::vector<PolicyHosts> load_every_policy_hosts(const common::UserPaths& paths);

}  // namespace oxlan::panel_host
