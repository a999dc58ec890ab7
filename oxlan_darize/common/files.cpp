#include "common/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/log.hpp"

namespace oxlan::common {

namespace fs = std::filesystem;

namespace {

const Logger& files_log() {
  return Logger::get("oxlan.files");
}

std::string errno_text(int error) {
  return std::strerror(error);
}

bool write_all(int fd, std::string_view content) {
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Expected<void> ensure_dir(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path partial;
  for (const fs::path& component : dir) {
    partial /= component;
    if (fs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: theirs, left as it is
      return Error{"cannot create " + partial.string() + ": " + errno_text(errno)};
    }
    // mkdir honours the umask; the folders we create get exactly the mode asked for.
    ::chmod(partial.c_str(), mode);
  }
  if (!fs::is_directory(dir, ec)) return Error{dir.string() + " is not a folder"};
  return {};
}

Expected<std::string> read_file(const fs::path& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{path.string() + ": " + errno_text(errno), errno};
  std::string content;
  char buffer[65536];
  while (content.size() < max_bytes) {
    const size_t want = std::min(sizeof buffer, max_bytes - content.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return Error{path.string() + ": " + errno_text(saved), saved};
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return content;
}

Expected<void> write_file_atomic(const fs::path& path, std::string_view content, mode_t mode, bool keep_existing_mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (keep_existing_mode) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  }
  std::string temp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Error{"cannot write " + path.string() + ": " + errno_text(errno)};
  const auto fail = [&](const std::string& what) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Error{what + " " + path.string() + ": " + errno_text(saved)};
  };
  if (!write_all(fd, content)) return fail("cannot write");
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of");
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return Error{"cannot write " + path.string() + ": " + errno_text(saved)};
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return Error{"cannot replace " + path.string() + ": " + errno_text(saved)};
  }
  sync_dir(dir);
  return {};
}

Expected<fs::path> write_file_exclusive(const fs::path& path, std::string_view content, mode_t mode) {
  const fs::path dir = path.parent_path();
  const std::string stem = path.stem().string();
  const std::string extension = path.extension().string();
  for (int attempt = 1; attempt < 10000; ++attempt) {
    const fs::path candidate = attempt == 1 ? path : dir / (stem + "-" + std::to_string(attempt) + extension);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error{candidate.string() + ": " + errno_text(errno), errno};
    }
    const bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(candidate.c_str());
      return Error{candidate.string() + ": " + errno_text(saved), saved};
    }
    return candidate;
  }
  return Error{path.string() + ": no free name"};
}

FileLock::FileLock(const fs::path& guarded_file) {
  const fs::path lock_path = guarded_file.string() + ".lock";
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

std::optional<fs::path> move_aside_corrupt(const fs::path& path, std::string_view reason) {
  const std::string base = path.string() + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  fs::path target = base;
  std::error_code ec;
  for (int suffix = 2; fs::exists(target, ec); ++suffix) target = base + "-" + std::to_string(suffix);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    files_log().warning("Cannot move damaged file " + path.string() + " aside: " + errno_text(errno));
    return std::nullopt;
  }
  files_log().warning("Damaged file " + path.string() + " (" + std::string(reason) + ") moved aside to " +
                      target.string());
  return target;
}

JsonObjectFile read_json_object_file(const fs::path& path) {
  JsonObjectFile result;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return result;
  const Expected<std::string> text = read_file(path);
  if (!text) {
    result.state = JsonLoad::kUnreadable;
    result.error = text.error();
    return result;
  }
  Expected<Json> parsed = parse_json(*text);
  if (!parsed) {
    result.state = JsonLoad::kCorrupt;
    result.error = parsed.error().empty() ? "not valid JSON" : parsed.error();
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

Expected<void> update_json_object_file(const fs::path& path, const std::function<bool(Json&)>& change, mode_t mode) {
  if (Expected<void> dir = ensure_dir(path.parent_path()); !dir) return dir;
  FileLock lock(path);
  JsonObjectFile current = read_json_object_file(path);
  switch (current.state) {
    case JsonLoad::kUnreadable:
      // Something is there that we cannot read (a folder, no permission): never replace it blindly.
      return Error{current.error};
    case JsonLoad::kCorrupt:
      if (!move_aside_corrupt(path, current.error)) {
        return Error{"damaged file " + path.string() + " could not be moved aside"};
      }
      current.object = Json::object();
      break;
    case JsonLoad::kMissing:
    case JsonLoad::kLoaded:
      break;
  }
  if (!change(current.object)) return {};
  return write_file_atomic(path, dumps_indented(current.object), mode);
}

}  // namespace oxlan::common
