#include "common/context.hpp"

#include <utility>

namespace oxlan::common {

namespace fs = std::filesystem;

UserPaths::UserPaths(fs::path home) : home_(std::move(home)), oxlan_home_(home_ / ".oxlan") {}

std::filesystem::path temporary_root(const Environment& environment) {
  const std::optional<std::string> tmpdir = environment.get("TMPDIR");
  if (tmpdir && !tmpdir->empty() && std::filesystem::path(*tmpdir).is_absolute()) return *tmpdir;
  return "/tmp";
}

fs::path program_folder(const Context& context) {
  std::error_code error;
  const fs::path program = fs::read_symlink(context.proc_root / "self" / "exe", error);
  return error ? fs::path() : program.parent_path();
}

}  // namespace oxlan::common
