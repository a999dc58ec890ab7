#pragma once
// The private folder a task runs in: made for it alone (0700, under the temporary folder) and
// removed with everything the task left in it.

#include <filesystem>

#include "common/expected.hpp"
#include "common/scratch_folder.hpp"

namespace oxlan::hive_warden {

class TaskFolder {
 public:
  // A new folder under `parent` (which must be an absolute path); its path is canonical.
  static common::Expected<TaskFolder> make(const std::filesystem::path& parent);

  TaskFolder(TaskFolder&& other) noexcept = default;
  TaskFolder& operator=(TaskFolder&& other) noexcept = default;
  // Removes the folder if remove() was not called.
  ~TaskFolder() = default;

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder and everything in it (also folders the task made unreadable); links in
  // it are removed, never followed. Call only once nothing of the task runs any more.
  common::Expected<void> remove();

 private:
  TaskFolder(common::ScratchFolder folder, std::filesystem::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}
  common::ScratchFolder folder_;
  std::filesystem::path path_;  // the folder's canonical path
};

}  // namespace oxlan::hive_warden
