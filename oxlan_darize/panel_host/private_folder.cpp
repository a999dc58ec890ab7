#include "panel_host/private_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace oxlan::panel_host {

common::Expected<PrivateFolder> PrivateFolder::make(const common::Context& context, std::string_view prefix) {
  const std::filesystem::path base = common::temporary_root(context.environment);
  // mkdtemp makes the folder itself with mode 0700, under a name nobody could have taken before.
  std::string name = (base / (std::string(prefix) + "XXXXXXXX")).string();
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    return common::Error{"Could not make a private folder in " + base.string() + ": " + std::strerror(errno)};
  }
  return PrivateFolder(std::filesystem::path(buffer.data()));
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  remove();
}

void PrivateFolder::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace oxlan::panel_host
