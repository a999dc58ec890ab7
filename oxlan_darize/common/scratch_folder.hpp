#pragma once
// A scratch folder of our own: made owner-only (0700) under a random name nobody can have taken,
// and removed with everything in it when the object goes. The removal copes with what a program
// that ran in the folder may have left: folders it locked (chmod 000, the folder itself too),
// symbolic links, FIFOs, trees too deep for a path. It never follows a link, never leaves the
// folder, and gives back only the owner's rights, only to folders inside it.

#include <filesystem>
#include <string_view>

#include "common/expected.hpp"

namespace oxlan::common {

class Environment;

class ScratchFolder {
 public:
  // A new folder "`root`/`prefix`" plus six random characters. `root` must be an absolute path
  // (common::temporary_root gives one). A failure's message is the reason alone ("Permission
  // denied", "No such file or directory"), for the caller to put in its own words.
  static Expected<ScratchFolder> make(const std::filesystem::path& root, std::string_view prefix);

  ScratchFolder(ScratchFolder&& other) noexcept;
  ScratchFolder& operator=(ScratchFolder&& other) noexcept;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  // Removes the folder unless remove() already did; a removal that fails leaves it, silently.
  ~ScratchFolder();

  // Empty once removed (or moved from).
  const std::filesystem::path& path() const { return path_; }

  // Removes the folder and everything in it. Call once nothing runs in it any more: what cannot
  // be removed is left, and the failure's message is the reason alone. After a failure the
  // object still holds the folder and tries again when it goes.
  Expected<void> remove();

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The one maker of the program's private temporary folders (a dashboard's, an uploaded file's, a
// task's, the quickstart's and the demonstration's): a ScratchFolder "`prefix`XXXXXX" in the
// temporary folder the environment names (common::temporary_root), its path canonical, so a
// child that works in it sees the same path. A failure's message says where it was to be made:
// "cannot make a private folder in /tmp: Permission denied".
Expected<ScratchFolder> make_private_folder(const Environment& environment, std::string_view prefix);

}  // namespace oxlan::common
