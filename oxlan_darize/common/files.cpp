#include "common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "common/context.hpp"
#include "common/large_blocks.hpp"
#include "common/log.hpp"
#include "common/owned_fd.hpp"

namespace oxlan::common {

namespace fs = std::filesystem;

namespace {

const Logger& files_log() {
  return Logger::get("oxlan.files");
}

std::string errno_text(int error) {
  return std::strerror(error);
}

ErrorCode os_error(int error) {
  return static_cast<std::errc>(error);
}

void warn_whatever_the_level(const std::string& message);

}  // namespace

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;  // nothing taken: never spin on it
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Bounded reads

ReadableFile::ReadableFile(int fd, const struct stat& status, fs::path path)
    : fd_(fd), status_(status), path_(std::move(path)) {}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_), path_(std::move(other.path_)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    status_ = other.status_;
    path_ = std::move(other.path_);
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error ReadableFile::failure(int error) const {
  return Error{path_.string() + ": " + errno_text(error), os_error(error)};
}

Expected<ReadableFile> ReadableFile::open(const fs::path& path, Links links) {
  return open_at(AT_FDCWD, path.native(), path, links);
}

Expected<ReadableFile> ReadableFile::open_at(int folder_fd, std::string_view name, const fs::path& path, Links links) {
  const std::string entry(name);
  // O_NONBLOCK: opening a FIFO with no writer returns at once instead of waiting for one, and
  // a device that honours it cannot stall a read. O_NOCTTY: a terminal never becomes ours.
  const int no_follow = links == Links::kRefuse ? O_NOFOLLOW : 0;
  const int fd = ::openat(folder_fd, entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | no_follow);
  if (fd < 0) {
    const int error = errno;
    struct stat status {};
    if (error == ELOOP && no_follow != 0 && ::fstatat(folder_fd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
      return Error{path.string() + ": is a symbolic link, which is not followed",
                   std::errc::too_many_symbolic_link_levels};
    }
    return Error{path.string() + ": " + errno_text(error), os_error(error)};
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return Error{path.string() + ": " + errno_text(error), os_error(error)};
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    const char* kind = S_ISDIR(status.st_mode)    ? "a folder"
                       : S_ISFIFO(status.st_mode) ? "a FIFO"
                       : S_ISSOCK(status.st_mode) ? "a socket"
                                                  : "a device";
    return Error{path.string() + ": not a regular file (" + kind + ")",
                 S_ISDIR(status.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument};
  }
  return ReadableFile(fd, status, path);
}

Expected<std::size_t> ReadableFile::read(char* buffer, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::read(fd_, buffer + filled, count - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

Expected<std::string> ReadableFile::read_all(std::size_t max_bytes) {
  const auto too_large = [&] {
    return Error{path_.string() + ": larger than " + std::to_string(max_bytes) + " bytes", std::errc::file_too_large};
  };
  if (size() > max_bytes) return too_large();
  // The size is a hint (files under /proc say 0, a file may grow meanwhile); the cap holds.
  std::string content;
  content.resize(std::min<std::size_t>(static_cast<std::size_t>(size()), max_bytes) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == content.size()) {
      if (content.size() > max_bytes) return too_large();
      content.resize(std::min(content.size() * 2, max_bytes + 1));
    }
    const Expected<std::size_t> got = read(content.data() + filled, content.size() - filled);
    if (!got) return got.take_error();
    if (*got == 0) break;
    filled += *got;
    if (filled > max_bytes) return too_large();
  }
  content.resize(filled);
  return content;
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      text_(std::move(other.text_)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    if (mapped_ > 0) detail::unmap_large_block(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    text_ = std::move(other.text_);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (mapped_ > 0) detail::unmap_large_block(data_, mapped_);
}

Expected<FileBytes> ReadableFile::read_all_bytes(std::size_t max_bytes) {
  // From this size on a block of its own, which huge pages may back, costs less to fill than
  // heap pages (see common/large_blocks.hpp).
  constexpr std::size_t kLargeRead = detail::kLargeFrom;
  const auto too_large = [&] {
    return Error{path_.string() + ": larger than " + std::to_string(max_bytes) + " bytes", std::errc::file_too_large};
  };
  if (size() > max_bytes) return too_large();
  FileBytes bytes;
  // Files that say nothing of their size (under /proc), and small ones, go through the string
  // reader.
  if (size() < kLargeRead) {
    Expected<std::string> text = read_all(max_bytes);
    if (!text) return text.take_error();
    bytes.text_ = std::move(*text);
    return bytes;
  }
  // Room for what fstat said plus one byte, so that a file that grew meanwhile is noticed.
  const std::size_t room = static_cast<std::size_t>(size()) + 1;
  try {
    bytes.data_ = static_cast<char*>(detail::map_large_block(room));
  } catch (const std::bad_alloc&) {
    return failure(ENOMEM);
  }
  bytes.mapped_ = room;
  const Expected<std::size_t> got = read(bytes.data_, room);
  if (!got) return got.take_error();
  // Grown since fstat: someone writes it in place right now (ours replace it whole).
  if (*got == room)
    return Error{path_.string() + ": changed while being read", std::errc::resource_unavailable_try_again};
  bytes.size_ = *got;
  return bytes;
}

Expected<FileBytes> read_file_bytes(const fs::path& path, std::size_t max_bytes) {
  Expected<ReadableFile> file = ReadableFile::open(path);
  if (!file) return file.take_error();
  return file->read_all_bytes(max_bytes);
}

Expected<std::string> read_file(const fs::path& path, std::size_t max_bytes, Links links) {
  Expected<ReadableFile> file = ReadableFile::open(path, links);
  if (!file) return file.take_error();
  return file->read_all(max_bytes);
}

Expected<std::string> read_file_head(const fs::path& path, std::size_t max_bytes) {
  Expected<ReadableFile> file = ReadableFile::open(path);
  if (!file) return file.take_error();
  std::string head(std::min<std::size_t>(static_cast<std::size_t>(file->size()), max_bytes), '\0');
  if (head.empty() && max_bytes > 0) head.resize(std::min<std::size_t>(max_bytes, 65536));  // /proc says 0
  const Expected<std::size_t> got = file->read(head.data(), head.size());
  if (!got) return got.take_error();
  head.resize(*got);
  return head;
}

// ---------------------------------------------------------------------------------------------
// Folders and writes

namespace {

// A handler installed by someone else, or an ignore inherited, is left alone.
void ignore_when_default(int signal) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
      (current.sa_flags & SA_SIGINFO) == 0) {
    ::signal(signal, SIG_IGN);
  }
}

}  // namespace

void ignore_file_size_signal() {
  ignore_when_default(SIGXFSZ);
}

void ignore_write_signals() {
  ignore_when_default(SIGXFSZ);
  ignore_when_default(SIGPIPE);
}

Expected<void> open_null_on_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Inherited by the programs started from here, as a standard descriptor is.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      return Error{
          "cannot open /dev/null on the closed standard descriptor " + std::to_string(fd) + ": " + errno_text(errno),
          os_error(errno)};
    }
    // The lowest free number, which is `fd` unless another thread opened something meanwhile.
    if (opened != fd) {
      const bool moved = ::dup2(opened, fd) == fd;
      const int error = errno;
      ::close(opened);
      if (!moved) {
        return Error{
            "cannot put /dev/null on the closed standard descriptor " + std::to_string(fd) + ": " + errno_text(error),
            os_error(error)};
      }
    }
  }
  return {};
}

Expected<void> ensure_dir(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  fs::path partial;
  for (const fs::path& component : dir) {
    partial /= component;
    struct stat status {};
    if (::stat(partial.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) continue;
      return Error{partial.string() + " is not a folder", std::errc::not_a_directory};
    }
    if (::mkdir(partial.c_str(), mode) != 0) {
      const int error = errno;
      // Made meanwhile by someone else: theirs, left as it is.
      if (error == EEXIST && ::stat(partial.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
      return Error{"cannot create " + partial.string() + ": " + errno_text(error), os_error(error)};
    }
    // mkdir honours the umask; the folder gets exactly the mode asked for, set through the new
    // folder itself so that a link put in its place is never followed.
    const int fd = ::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      return Error{"cannot open the new folder " + partial.string() + ": " + errno_text(error), os_error(error)};
    }
    ::fchmod(fd, mode);
    ::close(fd);
  }
  return {};
}

Expected<void> refuse_linked_dir(const fs::path& dir) {
  struct stat status {};
  if (::lstat(dir.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return Error{"refusing to use " + dir.string() + ": it is a symbolic link",
                 std::errc::too_many_symbolic_link_levels};
  }
  return {};
}

namespace {

struct AccountsInUse {
  std::mutex mutex;
  const AccountDatabase* accounts = nullptr;
  std::optional<std::optional<AccountDatabase::Id>> private_group;  // once asked
};

AccountsInUse& accounts_in_use() {
  static AccountsInUse in_use;
  return in_use;
}

bool is_private_group(gid_t group) {
  AccountsInUse& in_use = accounts_in_use();
  const std::lock_guard lock(in_use.mutex);
  if (in_use.accounts == nullptr) return false;
  if (!in_use.private_group) in_use.private_group = private_group(*in_use.accounts, ::geteuid());
  return *in_use.private_group == group;
}

// Whether someone but the user may write the entry: an other write bit, or a group write bit
// of a group that is not the user's alone. A link's own mode means nothing; what it leads to
// is checked where it is followed.
bool others_may_write(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return false;
  if ((status.st_mode & S_IWOTH) != 0) return true;
  return (status.st_mode & S_IWGRP) != 0 && !is_private_group(status.st_gid);
}

std::string mode_text(const struct stat& status) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return mode;
}

// The refusal of the folder that holds the user's own folder (HOME for ~/.oxlan): it must be the
// user's or root's, and writable by no one else. A sticky bit is no help: it keeps others from
// moving ~/.oxlan away, but not from making it, or a folder in HOME the user is yet to make,
// before the user does.
std::optional<Error> refuse_untrusted_holder(const fs::path& path, const struct stat& status) {
  const std::string shown = path.string();
  const uid_t user = ::geteuid();
  if (status.st_uid != user && status.st_uid != 0) {
    return Error{"Not using " + shown + ": it belongs to another user (uid " + std::to_string(status.st_uid) +
                     "); fix: chown " + std::to_string(user) + " " + shown +
                     " as root if it is yours, else set HOME to a folder of your own",
                 OwnFileError::kNotTrusted};
  }
  if (others_may_write(status)) {
    return Error{
        "Not using " + shown + ": other users can write it (mode " + mode_text(status) + "); fix: chmod go-w " + shown,
        OwnFileError::kNotTrusted};
  }
  return std::nullopt;
}

// The refusal of `folder`, which holds the file the link `link` leads to (or a folder above it):
// another user who may write it may replace that file with one of their own.
std::optional<Error> refuse_untrusted_way(const fs::path& link, const fs::path& folder, const struct stat& status) {
  std::string which;
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    which = "which belongs to another user (uid " + std::to_string(status.st_uid) + ")";
  } else if (others_may_write(status)) {
    which = "which other users can write (mode " + mode_text(status) + ")";
  } else {
    return std::nullopt;
  }
  return Error{"Not using " + link.string() + ": the link leads through " + folder.string() + ", " + which +
                   "; fix: replace " + link.string() + " with the file itself",
               OwnFileError::kNotTrusted};
}

}  // namespace

const AccountDatabase* use_account_database(const AccountDatabase* accounts) {
  AccountsInUse& in_use = accounts_in_use();
  const std::lock_guard lock(in_use.mutex);
  in_use.private_group.reset();
  return std::exchange(in_use.accounts, accounts);
}

std::optional<Error> refuse_untrusted(const fs::path& path, const struct stat& status) {
  const std::string shown = path.string();
  const bool folder = S_ISDIR(status.st_mode);
  const uid_t user = ::geteuid();
  if (status.st_uid != user) {
    // It may still be the user's own data, copied by root: they can tell, oxlan cannot.
    const std::string chown = std::string(folder ? "chown -R " : "chown ") + std::to_string(user) + " " + shown;
    return Error{"Not using " + shown + ": it belongs to another user (uid " + std::to_string(status.st_uid) +
                     "); fix: " + chown + " as root if it is yours, else " +
                     (folder ? "mv " + shown + " elsewhere" : "rm " + shown),
                 OwnFileError::kNotTrusted};
  }
  if (others_may_write(status)) {
    return Error{"Not using " + shown + ": other users can write it (mode " + mode_text(status) + "); fix: chmod " +
                     (folder ? "700 " : "600 ") + shown,
                 OwnFileError::kNotTrusted};
  }
  return std::nullopt;
}

void warn_untrusted(const Error& refusal) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    const std::lock_guard lock(mutex);
    if (!said.insert(refusal.message).second) return;
  }
  warn_whatever_the_level(refusal.message);
}

namespace {

// The folder `name` in the folder held by `at` (made with `mode` when missing), opened without
// following a link and checked on the handle: a real folder, the user's own, exactly `mode`.
// `shown` names it in the refusals. Answers the open handle.
Expected<int> open_private_component(int at, const std::string& name, const fs::path& shown, mode_t mode) {
  const auto refuse = [&](const std::string& why, ErrorCode code) {
    return Error{"refusing to use " + shown.string() + ": " + why, code};
  };
  int fd = -1;
  // A folder another process makes or removes meanwhile sends the loop round again, a few times.
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) break;
    const int error = errno;
    const bool last = attempt >= 3;
    struct stat status {};
    if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(status.st_mode)) return refuse("it is a symbolic link", std::errc::too_many_symbolic_link_levels);
      if (!S_ISDIR(status.st_mode)) return Error{shown.string() + " is not a folder", std::errc::not_a_directory};
      if (error != ENOENT || last) return refuse(errno_text(error), os_error(error));
      continue;  // made since the open looked
    }
    if (error != ENOENT || last) return refuse(errno_text(error), os_error(error));
    // Made meanwhile by someone else: opened and checked as any other that was there.
    if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) {
      const int made_error = errno;
      return Error{"cannot create " + shown.string() + ": " + errno_text(made_error), os_error(made_error)};
    }
  }
  const auto close_with = [fd](Error error) {
    ::close(fd);
    return error;
  };
  struct stat status {};
  if (::fstat(fd, &status) != 0) return close_with(refuse(errno_text(errno), os_error(errno)));
  // Someone else's folder, or one that others could write (and so may have filled), is not
  // narrowed into one of ours: what is in it stays unused until the user has looked.
  if (std::optional<Error> untrusted = refuse_untrusted(shown, status);
      untrusted && (status.st_uid != ::geteuid() || (status.st_mode & ~mode & (S_IWGRP | S_IWOTH)) != 0)) {
    warn_untrusted(*untrusted);
    return close_with(std::move(*untrusted));
  }
  // mkdirat honours the umask; the folder gets exactly the mode asked for, through its handle.
  if ((status.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    return close_with(refuse("cannot set its permissions: " + errno_text(errno), os_error(errno)));
  }
  return fd;
}

// The folder `name` in the folder held by `at`, opened for reading alone without following a
// link and checked on the handle as refuse_untrusted checks; nothing is made or changed.
Expected<int> open_own_component(int at, const std::string& name, const fs::path& shown) {
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat status {};
    if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(status.st_mode)) {
        return Error{"refusing to use " + shown.string() + ": it is a symbolic link",
                     std::errc::too_many_symbolic_link_levels};
      }
      if (!S_ISDIR(status.st_mode)) return Error{shown.string() + " is not a folder", std::errc::not_a_directory};
    }
    return Error{shown.string() + ": " + errno_text(error), os_error(error)};
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return Error{shown.string() + ": " + errno_text(error), os_error(error)};
  }
  if (std::optional<Error> untrusted = refuse_untrusted(shown, status)) {
    ::close(fd);
    return std::move(*untrusted);
  }
  return fd;
}

}  // namespace

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), own_(other.own_), holder_(other.holder_) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    own_ = other.own_;
    holder_ = other.holder_;
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<HeldFolder::Identity> HeldFolder::check_holder(int fd, const fs::path& path) {
  const fs::path shown = path.empty() ? fs::path(".") : path;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Error{shown.string() + ": " + errno_text(errno), os_error(errno)};
  if (std::optional<Error> untrusted = refuse_untrusted_holder(shown, status)) return std::move(*untrusted);
  return Identity{status.st_dev, status.st_ino};
}

Expected<HeldFolder> HeldFolder::open_private(const fs::path& dir, mode_t mode) {
  fs::path clean = dir.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();  // a trailing "/"
  if (!clean.has_filename()) {
    return Error{"refusing to use " + dir.string() + ": it names no folder", std::errc::invalid_argument};
  }
  const fs::path parent = clean.parent_path();
  // The folders above are the user's choice (HOME among them), taken as the path names them.
  if (Expected<void> made = ensure_dir(parent, mode); !made) return made.take_error();
  const int parent_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    const int error = errno;
    return Error{"refusing to use " + dir.string() + ": " + errno_text(error), os_error(error)};
  }
  const Expected<HeldFolder::Identity> holder = check_holder(parent_fd, parent);
  if (!holder) {
    ::close(parent_fd);
    // Said here too, as the writers may go on without the folder.
    if (holder.error_code() == OwnFileError::kNotTrusted) warn_untrusted(holder.take_error());
    return holder.take_error();
  }
  Expected<int> fd = open_private_component(parent_fd, clean.filename().string(), dir, mode);
  ::close(parent_fd);
  if (!fd) return fd.take_error();
  return HeldFolder(*fd, dir, true, *holder);
}

Expected<HeldFolder> HeldFolder::open_private_below(const fs::path& home, const fs::path& dir, mode_t mode) {
  const fs::path below = dir.lexically_relative(home);
  if (below.empty() || *below.begin() == "..") {
    return Error{"refusing to use " + dir.string() + ": it is not inside " + home.string(),
                 std::errc::invalid_argument};
  }
  Expected<HeldFolder> held = open_private(home, mode);
  if (!held) return held;
  fs::path folder = home;
  for (const fs::path& part : below) {
    if (part == "." || part.empty()) continue;
    folder /= part;
    Expected<int> fd = open_private_component(held->fd(), part.string(), folder, mode);
    if (!fd) return fd.take_error();
    *held = HeldFolder(*fd, folder, true, held->holder_);
  }
  return held;
}

Expected<HeldFolder> HeldFolder::open_own_below(const fs::path& home, const fs::path& dir) {
  const fs::path below = dir.lexically_relative(home);
  if (below.empty() || *below.begin() == "..") {
    return Error{"refusing to use " + dir.string() + ": it is not inside " + home.string(),
                 std::errc::invalid_argument};
  }
  fs::path clean = home.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();  // a trailing "/"
  if (!clean.has_filename()) {
    return Error{"refusing to use " + home.string() + ": it names no folder", std::errc::invalid_argument};
  }
  const fs::path parent = clean.parent_path();
  // The folders above are the user's choice (HOME among them), taken as the path names them.
  const int parent_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return Error{home.string() + ": " + errno_text(errno), os_error(errno)};
  const Expected<HeldFolder::Identity> holder = check_holder(parent_fd, parent);
  if (!holder) {
    ::close(parent_fd);
    return holder.take_error();
  }
  Expected<int> fd = open_own_component(parent_fd, clean.filename().string(), home);
  ::close(parent_fd);
  if (!fd) return fd.take_error();
  HeldFolder held(*fd, home, true, *holder);
  fs::path folder = home;
  for (const fs::path& part : below) {
    if (part == "." || part.empty()) continue;
    folder /= part;
    Expected<int> inner = open_own_component(held.fd(), part.string(), folder);
    if (!inner) return inner.take_error();
    held = HeldFolder(*inner, folder, true, held.holder_);
  }
  return held;
}

Expected<HeldFolder> HeldFolder::open_parent_of(const fs::path& file) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{dir.string() + ": " + errno_text(errno), os_error(errno)};
  return HeldFolder(fd, dir);
}

Expected<void> ensure_private_dir(const fs::path& dir, mode_t mode) {
  const Expected<HeldFolder> held = HeldFolder::open_private(dir, mode);
  if (!held) return held.take_error();
  return {};
}

Expected<void> ensure_private_dir_below(const fs::path& home, const fs::path& dir, mode_t mode) {
  const Expected<HeldFolder> held = HeldFolder::open_private_below(home, dir, mode);
  if (!held) return held.take_error();
  return {};
}

namespace {

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempSuffixLength = 6;  // as mkstemp's XXXXXX
constexpr double kStaleTempSeconds = 3600.0;

std::string temp_prefix(std::string_view name) {
  return "." + std::string(name) + std::string(kTempMarker);
}

double modified_time(const struct stat& status) {
  return static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec / 1e9;
}

// A new file "<prefix>XXXXXX" in the folder held by `folder_fd`, made exclusively (never an
// entry that is there, never through a link), as mkstemp makes one by path. Answers the
// descriptor and the name; errno tells a failure.
std::optional<std::pair<int, std::string>> make_temporary(int folder_fd, const std::string& prefix) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kTempSuffixLength] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    std::string name = prefix;
    for (const unsigned char byte : random) name += kLetters[byte % kLetters.size()];
    const int fd = ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

// Temporary files of a writer of `name` that was killed mid-write: ours (same owner, the name
// make_temporary gives), regular files, untouched for an hour. Younger ones may belong to a
// writer that is still at work. `now` is the folder's file system's own time (the modification
// time of a file just made there), so a clock that is not the file system's cannot age files
// wrongly.
void remove_stale_temporaries(const HeldFolder& folder, std::string_view name, double now) {
  const int listing_fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  const std::string prefix = temp_prefix(name);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name(entry->d_name);
    if (!entry_name.starts_with(prefix) || entry_name.size() != prefix.size() + kTempSuffixLength) continue;
    struct stat status {};
    if (::fstatat(folder.fd(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) continue;
    if (now - modified_time(status) < kStaleTempSeconds) continue;
    if (::unlinkat(folder.fd(), entry->d_name, 0) == 0) {
      files_log().info("Removed the stale temporary file " + folder.path(entry_name).string());
    }
  }
  ::closedir(listing);
}

// A warning the user must see whatever level the command runs its log at: once, on the log when
// it shows warnings, else on standard error itself.
void warn_whatever_the_level(const std::string& message) {
  if (files_log().enabled_for(LogLevel::kWarning)) {
    files_log().warning(message);
    return;
  }
  const std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

JsonObjectFile json_object_of(const Expected<std::string>& text, const JsonFileOptions& options) {
  JsonObjectFile result;
  if (!text) {
    if (text.error_code() == std::errc::no_such_file_or_directory) return result;
    result.state = JsonLoad::kUnreadable;
    result.error = text.error();
    result.code = text.error_code();
    return result;
  }
  Expected<Json> parsed = parse_json(*text, options.reading);
  if (!parsed) {
    result.state = JsonLoad::kCorrupt;
    result.error = parsed.error();
    return result;
  }
  if (!parsed->is_object()) {
    result.state = JsonLoad::kCorrupt;
    result.error = "top level is not a JSON object";
    return result;
  }
  result.state = JsonLoad::kLoaded;
  result.object = std::move(*parsed);
  return result;
}

}  // namespace

Expected<ReadableFile> HeldFolder::open_file(std::string_view name, Links links) const {
  if (!own_) return ReadableFile::open_at(fd_, name, path(name), links);
  const fs::path shown = path(name);
  bool linked = false;
  if (links == Links::kFollow) {
    // A link the user made may lead to a file of theirs elsewhere; one that someone else made
    // leads wherever they chose.
    const std::string entry(name);
    struct stat link {};
    if (::fstatat(fd_, entry.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
      if (std::optional<Error> untrusted = refuse_untrusted(shown, link)) return std::move(*untrusted);
      linked = true;
    }
  }
  // What was no link when it was looked at is opened as none: a link put there since is refused,
  // never followed unchecked.
  Expected<ReadableFile> file = ReadableFile::open_at(fd_, name, shown, linked ? Links::kFollow : Links::kRefuse);
  if (!file) {
    if (file.error_code() == std::errc::too_many_symbolic_link_levels) {
      return Error{
          "Not using " + shown.string() + ": it is a symbolic link, which is not followed; fix: rm " + shown.string(),
          OwnFileError::kNotTrusted};
    }
    return file;
  }
  if (std::optional<Error> untrusted = refuse_untrusted(shown, file->status())) return std::move(*untrusted);
  if (linked) {
    if (std::optional<Error> untrusted = refuse_linked_way(name, *file)) return std::move(*untrusted);
  }
  return file;
}

std::optional<Error> HeldFolder::refuse_linked_way(std::string_view name, const ReadableFile& file) const {
  // Deeper than any folder a path can name.
  constexpr int kMostFolders = PATH_MAX / 2;
  const fs::path shown = path(name);
  const auto failed = [&](int error) { return Error{shown.string() + ": " + errno_text(error), os_error(error)}; };
  char* const resolved = ::realpath(shown.c_str(), nullptr);
  if (resolved == nullptr) return failed(errno);
  const fs::path target(resolved);
  std::free(resolved);
  // The folder the path names now must hold the very file that was opened: the folders are
  // then checked on handles, up from the one that holds it, wherever the path leads meanwhile.
  std::optional<OwnedFd> at;
  at.emplace(::open(target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!*at) return failed(errno);
  const std::string base = target.filename().string();
  struct stat entry {};
  if (::fstatat(at->get(), base.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || entry.st_dev != file.status().st_dev ||
      entry.st_ino != file.status().st_ino) {
    return Error{shown.string() + ": what it links to changed while it was opened",
                 std::errc::resource_unavailable_try_again};
  }
  // As ssh goes: every folder up from the one that holds the file, to HOME (which is checked as
  // it was when ~/.oxlan was opened) or, for a file outside HOME, to /.
  fs::path folder = target.parent_path();
  for (int depth = 0; depth < kMostFolders; ++depth) {
    struct stat status {};
    if (::fstat(at->get(), &status) != 0) return failed(errno);
    if (holder_ && Identity{status.st_dev, status.st_ino} == *holder_) return refuse_untrusted_holder(folder, status);
    if (std::optional<Error> untrusted = refuse_untrusted_way(shown, folder, status)) return untrusted;
    const int up = ::openat(at->get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return failed(errno);
    struct stat above {};
    if (::fstat(up, &above) != 0) {
      const int error = errno;
      ::close(up);
      return failed(error);
    }
    if (above.st_dev == status.st_dev && above.st_ino == status.st_ino) {  // / is its own parent
      ::close(up);
      return std::nullopt;
    }
    at.emplace(up);
    folder = folder.parent_path();
  }
  return failed(ENAMETOOLONG);
}

Expected<std::string> HeldFolder::read_file(std::string_view name, std::size_t max_bytes, Links links) const {
  Expected<ReadableFile> file = open_file(name, links);
  if (!file) return file.take_error();
  return file->read_all(max_bytes);
}

bool HeldFolder::holds(std::string_view name) const {
  const std::string entry(name);
  struct stat info {};
  return ::fstatat(fd_, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

Expected<bool> HeldFolder::remove(std::string_view name) const {
  const std::string entry(name);
  if (::unlinkat(fd_, entry.c_str(), 0) == 0) return true;
  const int error = errno;
  if (error == ENOENT) return false;
  return Error{"cannot delete " + path(name).string() + ": " + errno_text(error), os_error(error)};
}

std::optional<FileStamp> HeldFolder::stamp(std::string_view name) const {
  const std::string entry(name);
  struct stat info {};
  if (::fstatat(fd_, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

Expected<void> HeldFolder::write_atomic(std::string_view name, std::string_view content, mode_t mode,
                                        bool keep_existing_mode) const {
  return write_atomic(name, std::span<const std::string_view>(&content, 1), mode, keep_existing_mode);
}

Expected<void> HeldFolder::write_atomic(std::string_view name, std::span<const std::string_view> pieces, mode_t mode,
                                        bool keep_existing_mode) const {
  ignore_file_size_signal();
  const std::string entry(name);
  const fs::path shown = path(name);
  if (keep_existing_mode) {
    struct stat existing {};
    if (::fstatat(fd_, entry.c_str(), &existing, 0) == 0) mode = existing.st_mode & 07777;
  }
  const std::optional<std::pair<int, std::string>> made = make_temporary(fd_, temp_prefix(name));
  if (!made) return Error{"cannot write " + shown.string() + ": " + errno_text(errno), os_error(errno)};
  const auto& [fd, temp] = *made;
  if (struct stat status{}; ::fstat(fd, &status) == 0) remove_stale_temporaries(*this, name, modified_time(status));
  const auto fail = [&](const std::string& what) {
    const int saved = errno;
    ::close(fd);
    ::unlinkat(fd_, temp.c_str(), 0);
    return Error{what + " " + shown.string() + ": " + errno_text(saved), os_error(saved)};
  };
  for (const std::string_view piece : pieces) {
    if (!write_all(fd, piece)) return fail("cannot write");
  }
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of");
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlinkat(fd_, temp.c_str(), 0);
    return Error{"cannot write " + shown.string() + ": " + errno_text(saved), os_error(saved)};
  }
  // Within the held folder: the new file replaces the old one there, wherever its path leads now.
  if (::renameat(fd_, temp.c_str(), fd_, entry.c_str()) != 0) {
    const int saved = errno;
    ::unlinkat(fd_, temp.c_str(), 0);
    return Error{"cannot replace " + shown.string() + ": " + errno_text(saved), os_error(saved)};
  }
  ::fsync(fd_);
  return {};
}

Expected<fs::path> HeldFolder::write_exclusive(std::string_view name, std::string_view content, mode_t mode) const {
  ignore_file_size_signal();
  const fs::path wanted(name);
  const std::string stem = wanted.stem().string();
  const std::string extension = wanted.extension().string();
  for (int attempt = 1; attempt < 10000; ++attempt) {
    const std::string candidate = attempt == 1 ? std::string(name) : stem + "-" + std::to_string(attempt) + extension;
    const int fd = ::openat(fd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error{path(candidate).string() + ": " + errno_text(errno), os_error(errno)};
    }
    const bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ok) {
      ::unlinkat(fd_, candidate.c_str(), 0);
      return Error{path(candidate).string() + ": " + errno_text(saved), os_error(saved)};
    }
    return path(candidate);
  }
  return Error{path(name).string() + ": no free name"};
}

Expected<FileLock> HeldFolder::lock(std::string_view name) const {
  const std::string lock_name = std::string(name) + ".lock";
  const fs::path shown = path(lock_name);
  const auto refuse = [&](const std::string& why, ErrorCode code) {
    return Error{"cannot lock " + shown.string() + ": " + why, code};
  };
  const int fd =
      ::openat(fd_, lock_name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    const int error = errno;
    struct stat status {};
    if (error == ELOOP && ::fstatat(fd_, lock_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
      return refuse("it is a symbolic link", std::errc::too_many_symbolic_link_levels);
    }
    return refuse(errno_text(error), os_error(error));
  }
  FileLock lock(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return refuse(errno_text(errno), os_error(errno));
  if (!S_ISREG(status.st_mode)) return refuse("not a regular file", std::errc::invalid_argument);
  // Another user's lock file in the user's own folder could be held by them for ever.
  if (own_) {
    if (std::optional<Error> untrusted = refuse_untrusted(shown, status)) return std::move(*untrusted);
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return refuse(errno_text(errno), os_error(errno));
  }
  return lock;
}

std::optional<fs::path> HeldFolder::move_aside_corrupt(std::string_view name, std::string_view reason) const {
  const std::string base = std::string(name) + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string target = base;
  struct stat status {};
  for (int suffix = 2; ::fstatat(fd_, target.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0; ++suffix) {
    target = base + "-" + std::to_string(suffix);
  }
  const std::string entry(name);
  if (::renameat(fd_, entry.c_str(), fd_, target.c_str()) != 0) {
    warn_whatever_the_level("Cannot move damaged file " + path(name).string() + " aside: " + errno_text(errno));
    return std::nullopt;
  }
  warn_whatever_the_level("Damaged file " + path(name).string() + " (" + std::string(reason) + ") moved aside to " +
                          path(target).string());
  return path(target);
}

JsonObjectFile HeldFolder::read_json_object(std::string_view name, const JsonFileOptions& options) const {
  return json_object_of(read_file(name, options.max_bytes, options.links), options);
}

Expected<void> HeldFolder::update_json_object(std::string_view name, const std::function<bool(Json&)>& change,
                                              const JsonFileOptions& options) const {
  const Expected<FileLock> taken = lock(name);
  if (!taken) return taken.take_error();
  JsonObjectFile current = read_json_object(name, options);
  switch (current.state) {
    case JsonLoad::kUnreadable:
      // Something is there that we cannot read (a folder, no permission, too large): never
      // replace it blindly.
      return Error{current.error, current.code};
    case JsonLoad::kCorrupt:
      if (!move_aside_corrupt(name, current.error)) {
        return Error{"damaged file " + path(name).string() + " could not be moved aside"};
      }
      current.object = Json::object();
      break;
    case JsonLoad::kMissing:
    case JsonLoad::kLoaded:
      break;
  }
  if (!change(current.object)) return {};
  return write_atomic(name, dumps_indented(current.object), options.mode);
}

namespace {

// A refusal of open_own_file: the entry is read as missing.
bool is_refusal(const Error& error) {
  return error.code == OwnFileError::kNotTrusted || error.code == std::errc::too_many_symbolic_link_levels;
}

Error as_missing_when_refused(Error error) {
  if (is_refusal(error)) {
    warn_untrusted(error);
    error.code = std::errc::no_such_file_or_directory;
  }
  return error;
}

}  // namespace

Expected<ReadableFile> open_own_file(const fs::path& home, const fs::path& path, Links links) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Expected<HeldFolder> folder = HeldFolder::open_own_below(home, dir);
  if (!folder) return folder.take_error();
  return folder->open_file(path.filename().native(), links);
}

Expected<std::string> read_own_file(const fs::path& home, const fs::path& path, std::size_t max_bytes, Links links) {
  Expected<ReadableFile> file = open_own_file(home, path, links);
  if (!file) return as_missing_when_refused(file.take_error());
  return file->read_all(max_bytes);
}

Expected<FileBytes> read_own_file_bytes(const fs::path& home, const fs::path& path, std::size_t max_bytes,
                                        Links links) {
  Expected<ReadableFile> file = open_own_file(home, path, links);
  if (!file) return as_missing_when_refused(file.take_error());
  return file->read_all_bytes(max_bytes);
}

JsonObjectFile read_own_json_object_file(const fs::path& home, const fs::path& path, const JsonFileOptions& options) {
  return json_object_of(read_own_file(home, path, options.max_bytes, options.links), options);
}

Expected<void> write_file_atomic(const fs::path& path, std::string_view content, mode_t mode, bool keep_existing_mode) {
  return write_file_atomic(path, std::span<const std::string_view>(&content, 1), mode, keep_existing_mode);
}

Expected<void> write_file_atomic(const fs::path& path, std::span<const std::string_view> pieces, mode_t mode,
                                 bool keep_existing_mode) {
  const Expected<HeldFolder> folder = HeldFolder::open_parent_of(path);
  if (!folder) {
    return Error{"cannot write " + path.string() + ": " + errno_text(static_cast<int>(folder.error_code().value())),
                 folder.error_code()};
  }
  return folder->write_atomic(path.filename().native(), pieces, mode, keep_existing_mode);
}

Expected<fs::path> write_file_exclusive(const fs::path& path, std::string_view content, mode_t mode) {
  const Expected<HeldFolder> folder = HeldFolder::open_parent_of(path);
  if (!folder) {
    return Error{path.string() + ": " + errno_text(static_cast<int>(folder.error_code().value())), folder.error_code()};
  }
  return folder->write_exclusive(path.filename().native(), content, mode);
}

Expected<FileLock> FileLock::acquire(const fs::path& guarded_file) {
  const Expected<HeldFolder> folder = HeldFolder::open_parent_of(guarded_file);
  if (!folder) {
    return Error{
        "cannot lock " + guarded_file.string() + ".lock: " + errno_text(static_cast<int>(folder.error_code().value())),
        folder.error_code()};
  }
  return folder->lock(guarded_file.filename().native());
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

std::optional<fs::path> move_aside_corrupt(const fs::path& path, std::string_view reason) {
  const Expected<HeldFolder> folder = HeldFolder::open_parent_of(path);
  if (!folder) {
    warn_whatever_the_level("Cannot move damaged file " + path.string() + " aside: " + folder.error());
    return std::nullopt;
  }
  return folder->move_aside_corrupt(path.filename().native(), reason);
}

JsonObjectFile read_json_object_file(const fs::path& path, const JsonFileOptions& options) {
  return json_object_of(read_file(path, options.max_bytes, options.links), options);
}

Expected<void> update_json_object_file(const fs::path& path, const std::function<bool(Json&)>& change,
                                       const JsonFileOptions& options) {
  if (Expected<void> dir = ensure_dir(path.parent_path()); !dir) return dir;
  const Expected<HeldFolder> folder = HeldFolder::open_parent_of(path);
  if (!folder) return folder.take_error();
  return folder->update_json_object(path.filename().native(), change, options);
}

std::optional<FileStamp> FileStamp::of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

}  // namespace oxlan::common
