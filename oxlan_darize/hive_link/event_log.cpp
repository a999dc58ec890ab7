#include "hive_link/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log.hpp"
#include "hive_link/store_files.hpp"

namespace oxlan::hive_link {

struct ColonyEventLog::State {
  // The colony folder, checked once and held: the log is opened, rotated and locked relative to
  // it, so a link swapped in for a folder after the check cannot take the events elsewhere.
  common::HeldFolder folder;
  std::string name;  // of the log in the folder
  std::filesystem::path path;
  const common::Clock* clock = nullptr;
  std::uint64_t rotate_bytes = 0;
  std::mutex mutex{};
  int fd = -1;
  // Why the file is not open although nobody closed it; empty while it is open.
  std::string off_reason{};

  void open_file() {
    fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      turned_off(errno);
      return;
    }
    struct stat info {};
    // Only a regular file: a FIFO or device in its place would block or swallow the log.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close_file();
      turned_off(EINVAL);
      return;
    }
    off_reason.clear();
  }

  // The log is off from here on: said once on the log (not again for the same reason, so a log
  // that stays off does not repeat itself) and kept for the status.
  void turned_off(int error) {
    std::string reason;
    struct stat info {};
    if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
      reason = S_ISLNK(info.st_mode)    ? "it is a symbolic link, which is not followed"
               : S_ISDIR(info.st_mode)  ? "it is a folder"
               : S_ISFIFO(info.st_mode) ? "it is a FIFO"
                                        : "it is no regular file";
    } else {
      reason = std::strerror(error);
    }
    reason = path.string() + ": " + reason;
    if (reason != off_reason) {
      common::Logger::get("oxlan.colony").warning("Colony event log is off, events are not recorded: " + reason);
    }
    off_reason = std::move(reason);
  }

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Before appending `incoming` bytes: when the file would pass the limit, the current file
  // becomes "events.jsonl.1" and a new one begins. Another process on the same file may have
  // rotated it already; then only the new file is opened.
  void rotate_if_full(std::size_t incoming) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return;
    if (static_cast<std::uint64_t>(mine.st_size) + incoming <= rotate_bytes) return;
    const auto lock = store_files::lock(folder, path);
    if (!lock) return;
    struct stat current {};
    const bool still_ours = ::fstatat(folder.fd(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
                            current.st_ino == mine.st_ino && current.st_dev == mine.st_dev;
    if (still_ours) {
      const std::string kept = name + ".1";
      if (::renameat(folder.fd(), name.c_str(), folder.fd(), kept.c_str()) != 0) return;
    }
    close_file();
    open_file();
  }

  void write_line(const std::string& line) {
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t written = ::write(fd, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
};

ColonyEventLog::ColonyEventLog(std::unique_ptr<State> state) : state_(std::move(state)) {}
ColonyEventLog::ColonyEventLog(ColonyEventLog&&) noexcept = default;
ColonyEventLog& ColonyEventLog::operator=(ColonyEventLog&&) noexcept = default;

ColonyEventLog::~ColonyEventLog() {
  if (state_) state_->close_file();
}

common::Expected<ColonyEventLog> ColonyEventLog::open(const ColonyPaths& paths, const common::Clock& clock,
                                                      std::uint64_t rotate_bytes) {
  common::Expected<common::HeldFolder> folder = store_files::make_colony_dir(paths);
  if (!folder) return folder.take_error();
  std::unique_ptr<State> state(new State{.folder = std::move(*folder),
                                         .name = paths.colony_log.filename().string(),
                                         .path = paths.colony_log,
                                         .clock = &clock,
                                         .rotate_bytes = rotate_bytes});
  state->open_file();
  return ColonyEventLog(std::move(state));
}

void ColonyEventLog::log(std::string_view event_type, const Json& values) {
  Json entry = Json::object();
  entry["ts"] = state_->clock->now();
  entry["event"] = std::string(event_type);
  if (values.is_object()) {
    for (const auto& [key, value] : values.items()) entry[key] = value;
  }
  std::string line;
  try {
    line = common::dumps(entry);
  } catch (const std::exception&) {
    return;  // an entry that cannot be written is lost, without a message
  }
  line += '\n';
  const std::lock_guard guard(state_->mutex);
  if (state_->fd < 0) return;
  state_->rotate_if_full(line.size());
  if (state_->fd < 0) return;
  state_->write_line(line);
}

void ColonyEventLog::close() {
  const std::lock_guard guard(state_->mutex);
  state_->close_file();
  state_->off_reason.clear();
}

void ColonyEventLog::reopen() {
  const std::lock_guard guard(state_->mutex);
  if (state_->fd < 0) state_->open_file();
}

bool ColonyEventLog::is_open() const {
  const std::lock_guard guard(state_->mutex);
  return state_->fd >= 0;
}

std::string ColonyEventLog::off_reason() const {
  const std::lock_guard guard(state_->mutex);
  return state_->off_reason;
}

}  // namespace oxlan::hive_link
