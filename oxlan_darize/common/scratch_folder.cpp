#include "common/scratch_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/owned_fd.hpp"

namespace oxlan::common {

namespace {

namespace fs = std::filesystem;

// Folders deeper than this below the scratch folder are moved up into it and emptied from
// there, so a removal holds a bounded number of descriptors and stack frames however deep the
// tree a program left.
constexpr int kDeepestOpenFolder = 32;

// A folder found by lstat, opened for listing; a link put in its place is not followed.
int open_folder(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Gives the owner back the right to list and empty a folder that was locked (chmod 000 and
// the like), through the entry itself: a link in its place is never followed. A failure shows
// when the folder is opened.
void unlock(int parent, const char* name, const struct stat& status) {
  if ((status.st_mode & S_IRWXU) == S_IRWXU) return;
  (void)::fchmodat(parent, name, (status.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
}

// Removes everything in the scratch folder, open as `top`, with directory descriptors only:
// each step is taken relative to a folder already open, so no link on the way is followed.
class Removal {
 public:
  Removal(int top, dev_t device) : top_(top), device_(device) {}

  // True when the folder is empty. Subtrees moved up into it are emptied in further rounds.
  bool empty_top() {
    for (;;) {
      const unsigned long moves_before = moves_;
      if (empty(top_, 0)) return true;
      if (moves_ == moves_before) return false;
    }
  }
  // The first failure's errno.
  int error() const { return error_ != 0 ? error_ : ENOTEMPTY; }

 private:
  // One pass over the folder open as `folder`, `depth` levels below the scratch folder; true
  // when every entry went.
  bool empty(int folder, int depth) {
    const std::optional<std::vector<std::string>> names = list(folder);
    if (!names) return false;
    bool all = true;
    for (const std::string& name : *names) all = remove_entry(folder, name.c_str(), depth + 1) && all;
    return all;
  }

  bool remove_entry(int folder, const char* name, int depth) {
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || fail(errno);
    if (!S_ISDIR(status.st_mode)) return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT || fail(errno);
    // Another file system mounted here is not ours to empty.
    if (status.st_dev != device_) return fail(EXDEV);
    unlock(folder, name, status);
    if (depth > kDeepestOpenFolder) return move_up(folder, name);
    {
      const OwnedFd inner(open_folder(folder, name));
      if (!inner) return fail(errno);
      if (!empty(inner.get(), depth)) return false;
    }
    return ::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT || fail(errno);
  }

  // Moves a deep folder up into the scratch folder, under a name not taken there. Answers
  // false: the folder is not gone yet.
  bool move_up(int folder, const char* name) {
    for (;;) {
      const std::string target = ".deep-" + std::to_string(++moves_);
      if (::renameat2(folder, name, top_, target.c_str(), RENAME_NOREPLACE) == 0) return false;
      if (errno != EEXIST) return fail(errno);
    }
  }

  // The folder's entries but "." and "..", read through a descriptor of its own (a listing
  // starts at the beginning every time).
  std::optional<std::vector<std::string>> list(int folder) {
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_empty(errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int error = errno;
      ::close(fd);
      return fail_empty(error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return fail_empty(error);
    return names;
  }

  bool fail(int error) {
    if (error_ == 0) error_ = error;
    return false;
  }
  std::nullopt_t fail_empty(int error) {
    fail(error);
    return std::nullopt;
  }

  const int top_;
  const dev_t device_;
  unsigned long moves_ = 0;
  int error_ = 0;
};

// Removes the folder at `path` and everything in it; answers 0 or the first failure's errno.
int remove_tree(const fs::path& path) {
  // The root is trusted; below it nothing is reached through a path again.
  const OwnedFd parent(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return errno == ENOENT ? 0 : errno;
  const std::string name = path.filename().string();
  struct stat status {};
  if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  // The folder was renamed away and something else put under its name: that goes, unfollowed.
  if (!S_ISDIR(status.st_mode)) return ::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  unlock(parent.get(), name.c_str(), status);
  {
    const OwnedFd top(open_folder(parent.get(), name.c_str()));
    if (!top) return errno;
    Removal removal(top.get(), status.st_dev);
    if (!removal.empty_top()) return removal.error();
  }
  return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

Expected<ScratchFolder> ScratchFolder::make(const fs::path& root, std::string_view prefix) {
  if (!root.is_absolute()) return Error{"not an absolute path: " + root.string()};
  if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos) {
    return Error{"not a folder name: " + std::string(prefix)};
  }
  std::string path = (root / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(path.data()) == nullptr) return Error{std::strerror(errno)};
  // mkdtemp asks for 0700, which a umask can narrow; the mode is set through the new entry
  // itself, never through a link in its place.
  struct stat status {};
  int error = 0;
  if (::lstat(path.c_str(), &status) != 0) {
    error = errno;
  } else if (!S_ISDIR(status.st_mode)) {
    error = ENOTDIR;
  } else if ((status.st_mode & 07777) != 0700 && ::fchmodat(AT_FDCWD, path.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::rmdir(path.c_str());
    return Error{std::strerror(error)};
  }
  return ScratchFolder(fs::path(std::move(path)));
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchFolder& ScratchFolder::operator=(ScratchFolder&& other) noexcept {
  if (this != &other) {
    (void)remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchFolder::~ScratchFolder() {
  (void)remove();
}

Expected<void> ScratchFolder::remove() {
  if (path_.empty()) return {};
  if (const int error = remove_tree(path_); error != 0) return Error{std::strerror(error)};
  path_.clear();
  return {};
}

Expected<ScratchFolder> make_private_folder(const Environment& environment, std::string_view prefix) {
  const fs::path root = temporary_root(environment);
  const auto failed = [&](const std::string& why) {
    return Error{"cannot make a private folder in " + root.string() + ": " + why};
  };
  std::error_code error;
  const fs::path real_root = fs::canonical(root, error);
  if (error) return failed(std::strerror(error.value()));
  Expected<ScratchFolder> folder = ScratchFolder::make(real_root, prefix);
  if (!folder) return failed(folder.error());
  return folder;
}

}  // namespace oxlan::common
