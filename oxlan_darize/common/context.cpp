/*
 * Works out the user's folders, the temporary root, the running program's folder and whether a
 * primary group is its user's alone, from the paths and interfaces passed in.
 */
#include "common/context.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oxlan::common {

namespace fs = std::filesystem;

// home_ is declared before oxlan_home_ and so is initialised first; swapping the members would
// build oxlan_home_ from an unset path.
UserPaths::UserPaths(fs::path home) : home_(std::move(home)), oxlan_home_(home_ / ".oxlan") {}

std::optional<AccountDatabase::Id> private_group(const AccountDatabase& accounts, AccountDatabase::Id user) {
  const std::optional<AccountDatabase::User> entry = accounts.user(user);
  if (!entry) return std::nullopt;
  const std::optional<AccountDatabase::Group> group = accounts.group(entry->group);
  if (!group || group->name != entry->name) return std::nullopt;
  for (const std::string& member : group->members) {
    if (member != entry->name) return std::nullopt;
  }
  for (const AccountDatabase::User& other : accounts.users_of_group(entry->group)) {
    if (other.uid != user) return std::nullopt;
  }
  return entry->group;
}

std::filesystem::path temporary_root(const Environment& environment) {
  const std::optional<std::string> tmpdir = environment.get("TMPDIR");
  // A relative value such as "tmp" would name another folder after each change of working
  // directory, so it is passed over like an empty one.
  if (tmpdir && !tmpdir->empty() && std::filesystem::path(*tmpdir).is_absolute()) return *tmpdir;
  return "/tmp";
}

fs::path program_folder(const Context& context) {
  std::error_code error;
  const fs::path program = fs::read_symlink(context.proc_root / "self" / "exe", error);
  return error ? fs::path() : program.parent_path();
}

}  // namespace oxlan::common
