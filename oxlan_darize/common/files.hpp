#pragma once
// File I/O that never leaves a half-written file: atomic rewrites, private folders, advisory
// locks for read-modify-write of shared files, and JSON object files updated under that lock.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json_text.hpp"

namespace oxlan::common {

// Creates `dir` and missing parents; folders it creates get `mode` (default owner-only).
Expected<void> ensure_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// Reads a whole file, or answers why it cannot. `max_bytes` caps the read.
Expected<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = std::string::npos);

// Writes a temporary file in the same folder, fsyncs it, renames it over `path`. The file
// gets `mode` (umask not applied), or keeps the old file's mode when `keep_existing_mode`.
Expected<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600,
                                 bool keep_existing_mode = false);

// Creates a new file exclusively (never replaces one); `path` gets a "-2", "-3" ... suffix
// before the extension while the name is taken. Answers the path written.
Expected<std::filesystem::path> write_file_exclusive(const std::filesystem::path& path, std::string_view content,
                                                     mode_t mode = 0600);

// An exclusive advisory lock (flock) on "<path>.lock", held while the object lives.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& guarded_file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Moves a damaged file aside as "<name>.corrupt-<epoch>" and logs a warning naming both.
std::optional<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& path, std::string_view reason);

enum class JsonLoad { kMissing, kLoaded, kCorrupt, kUnreadable };

struct JsonObjectFile {
  JsonLoad state = JsonLoad::kMissing;
  Json object = Json::object();  // empty unless kLoaded
  std::string error;
};

// Reads a file that should hold one JSON object.
JsonObjectFile read_json_object_file(const std::filesystem::path& path);

// Read-modify-write of a JSON object file under FileLock: the current object (empty when the
// file is missing; a damaged file is moved aside first, never silently lost) is handed to
// `change`, then written back atomically in the stored layout (two-space indent, ASCII).
// `change` answers false to leave the file as it is.
Expected<void> update_json_object_file(const std::filesystem::path& path, const std::function<bool(Json&)>& change,
                                       mode_t mode = 0600);

}  // namespace oxlan::common
