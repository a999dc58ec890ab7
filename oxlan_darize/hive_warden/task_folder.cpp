/*
 * Makes and removes a task's folder through a ScratchFolder, keeping the canonical path beside it;
 * an empty path_ marks a folder already removed.
 */
#include "hive_warden/task_folder.hpp"

#include <string>
#include <system_error>
#include <utility>

namespace oxlan::hive_warden {

namespace fs = std::filesystem;

common::Expected<TaskFolder> TaskFolder::make(const fs::path& parent) {
  if (!parent.is_absolute()) return common::Error{"temporary folder is not an absolute path: " + parent.string()};
  common::Expected<common::ScratchFolder> folder = common::ScratchFolder::make(parent, "oxlan-task-");
  if (!folder) return common::Error{"cannot make the task's folder in " + parent.string() + ": " + folder.error()};
  std::error_code ec;
  fs::path canonical = fs::canonical(folder->path(), ec);
  // Returning here destroys `folder`, which removes the directory just made.
  if (ec) return common::Error{"cannot resolve the task's folder " + folder->path().string()};
  return TaskFolder(std::move(*folder), std::move(canonical));
}

common::Expected<void> TaskFolder::remove() {
  if (path_.empty()) return {};
  if (common::Expected<void> removed = folder_.remove(); !removed) {
    return common::Error{"cannot remove the task's folder " + path_.string() + ": " + removed.error()};
  }
  // Cleared only after success: a failed removal can be tried again, while a call after a
  // successful one does nothing.
  path_.clear();
  return {};
}

}  // namespace oxlan::hive_warden
