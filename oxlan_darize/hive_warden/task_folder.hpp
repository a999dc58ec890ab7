#pragma once
// The private folder a task runs in: made for it alone (0700, under the temporary folder) and
// removed with everything the task left in it.

#include <filesystem>

#include "common/expected.hpp"

namespace oxlan::hive_warden {

class TaskFolder {
 public:
  // A new folder under `parent` (which must be an absolute path); its path is canonical.
  static common::Expected<TaskFolder> make(const std::filesystem::path& parent);

  TaskFolder(TaskFolder&& other) noexcept;
  TaskFolder& operator=(TaskFolder&& other) noexcept;
  TaskFolder(const TaskFolder&) = delete;
  TaskFolder& operator=(const TaskFolder&) = delete;
  // Removes the folder if remove() was not called.
  ~TaskFolder();

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder and everything in it (also folders the task made unreadable); links in
  // it are removed, never followed. Call only once nothing of the task runs any more.
  common::Expected<void> remove();

 private:
  explicit TaskFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace oxlan::hive_warden
