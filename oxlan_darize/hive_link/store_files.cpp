#include "hive_link/store_files.hpp"

namespace oxlan::hive_link::store_files {

// OXLAN_COMMON_FILES_EXPECTED: the common file helpers answer common::Expected and FileLock is
// taken through acquire() (set by CMake from common/files.hpp).
#if OXLAN_COMMON_FILES_EXPECTED

common::Expected<void> make_dir(const std::filesystem::path& dir) {
  return common::ensure_private_dir(dir, 0700);
}

common::Expected<void> replace(const std::filesystem::path& path, std::string_view content) {
  return common::write_file_atomic(path, content, 0600);
}

common::Expected<std::shared_ptr<void>> lock(const std::filesystem::path& path) {
  common::Expected<common::FileLock> taken = common::FileLock::acquire(path);
  if (!taken) return taken.take_error();
  return std::shared_ptr<void>(std::make_shared<common::FileLock>(std::move(*taken)));
}

common::JsonObjectFile read_object(const std::filesystem::path& path, Kind kind) {
  common::JsonFileOptions options;
  if (kind == Kind::kSignatureStore) {
    options.max_bytes = common::kStoreReadLimit;
    options.reading = common::JsonReading::kLenient;
  }
  return common::read_json_object_file(path, options);
}

#else

common::Expected<void> make_dir(const std::filesystem::path& dir) {
  const common::FileStatus made = common::ensure_dir(dir, 0700);
  if (!made) return common::Error{made.error};
  return {};
}

common::Expected<void> replace(const std::filesystem::path& path, std::string_view content) {
  const common::FileStatus written = common::write_file_atomic(path, content, 0600);
  if (!written) return common::Error{written.error};
  return {};
}

common::Expected<std::shared_ptr<void>> lock(const std::filesystem::path& path) {
  auto taken = std::make_shared<common::FileLock>(path);
  if (!taken->locked()) return common::Error{"cannot lock " + path.string() + ".lock"};
  return std::shared_ptr<void>(std::move(taken));
}

common::JsonObjectFile read_object(const std::filesystem::path& path, Kind /*kind*/) {
  return common::read_json_object_file(path);
}

#endif

}  // namespace oxlan::hive_link::store_files
