#include "hive_warden/task_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace oxlan::hive_warden {

namespace fs = std::filesystem;

namespace {

// Gives the owner back the right to list and empty every folder below `root` that the task
// locked (chmod 000), walking without following links.
void unlock_folders(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_error;
    const fs::file_status status = it->symlink_status(status_error);
    if (!status_error && fs::is_directory(status)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, status_error);
    }
  }
}

}  // namespace

common::Expected<TaskFolder> TaskFolder::make(const fs::path& parent) {
  if (!parent.is_absolute()) return common::Error{"temporary folder is not an absolute path: " + parent.string()};
  std::string pattern = (parent / "oxlan-task-XXXXXX").string();
  // mkdtemp makes the folder 0700, with a name no one else can have taken.
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int error = errno;
    return common::Error{"cannot make the task's folder in " + parent.string() + ": " + std::strerror(error)};
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(pattern, ec);
  if (ec) {
    fs::remove(pattern, ec);
    return common::Error{"cannot resolve the task's folder " + pattern};
  }
  return TaskFolder(std::move(canonical));
}

TaskFolder::TaskFolder(TaskFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TaskFolder& TaskFolder::operator=(TaskFolder&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TaskFolder::~TaskFolder() {
  if (!path_.empty()) (void)remove();
}

common::Expected<void> TaskFolder::remove() {
  if (path_.empty()) return {};
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    unlock_folders(path_);
    ec.clear();
    fs::remove_all(path_, ec);
  }
  if (ec) return common::Error{"cannot remove the task's folder " + path_.string() + ": " + ec.message()};
  path_.clear();
  return {};
}

}  // namespace oxlan::hive_warden
