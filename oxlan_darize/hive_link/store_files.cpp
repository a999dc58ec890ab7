/*
 * Applies one set of rules to the node stores' files: private folders, refused links and atomic
 * writes. A writer gets a held folder from make_dir or make_colony_dir, takes the lock in it and
 * then replaces the file, each step through that same handle. A reader without a folder passes a
 * path, whose parent folder is opened and checked for that one read.
 */
#include "hive_link/store_files.hpp"

namespace oxlan::hive_link::store_files {

namespace {

// kSmall keeps the default size limit and parsing of JsonFileOptions; the signature store sets its
// own for both.
common::JsonFileOptions object_options(Kind kind) {
  common::JsonFileOptions options;
  options.links = common::Links::kRefuse;
  if (kind == Kind::kSignatureStore) {
    options.max_bytes = common::kStoreReadLimit;
    options.reading = common::JsonReading::kLenient;
  }
  return options;
}

}  // namespace

common::Expected<common::HeldFolder> make_dir(const std::filesystem::path& dir) {
  return common::HeldFolder::open_private(dir, 0700);
}

common::Expected<common::HeldFolder> make_colony_dir(const ColonyPaths& paths) {
  return common::HeldFolder::open_private_below(paths.oxlan_home, paths.colony_dir, 0700);
}

common::Expected<void> refuse_linked_home(const ColonyPaths& paths) {
  return common::refuse_linked_dir(paths.oxlan_home);
}

common::Expected<void> replace(const common::HeldFolder& folder, const std::filesystem::path& path,
                               std::string_view content) {
  // Just the last part of `path` counts: for a/b/c.json the write goes to c.json in the held
  // folder, wherever a/b leads by now.
  return folder.write_atomic(path.filename().string(), content, 0600);
}

common::Expected<std::shared_ptr<void>> lock(const common::HeldFolder& folder, const std::filesystem::path& path) {
  common::Expected<common::FileLock> taken = folder.lock(path.filename().string());
  if (!taken) return taken.take_error();
  // The void pointer hides the lock's type but still destroys the FileLock with its last copy, so
  // the caller keeps the answer until its write is done.
  return std::shared_ptr<void>(std::make_shared<common::FileLock>(std::move(*taken)));
}

// The files read by path lie in a folder of the user's own (~/.oxlan itself for the store):
// read only while no one else could have written them, and a refusal is the node's error.
common::JsonObjectFile read_object(const std::filesystem::path& path, Kind kind) {
  const std::filesystem::path folder = path.parent_path();
  common::Expected<common::HeldFolder> held = common::HeldFolder::open_own_below(folder, folder);
  if (!held) {
    common::JsonObjectFile file;
    // A missing folder is no failure: the result goes back as constructed, with no state, error or
    // code set here.
    if (held.error_code() == std::errc::no_such_file_or_directory) return file;
    if (held.error_code() == common::OwnFileError::kNotTrusted) common::warn_untrusted(held.take_error());
    file.state = common::JsonLoad::kUnreadable;
    file.error = held.error();
    file.code = held.error_code();
    return file;
  }
  return held->read_json_object(path.filename().string(), object_options(kind));
}

common::JsonObjectFile read_object(const common::HeldFolder& folder, const std::filesystem::path& path, Kind kind) {
  return folder.read_json_object(path.filename().string(), object_options(kind));
}

common::Expected<common::FileBytes> read_bytes(const std::filesystem::path& path) {
  common::Expected<common::ReadableFile> file = common::open_own_file(path.parent_path(), path, common::Links::kRefuse);
  if (!file) return file.take_error();
  return file->read_all_bytes(common::kStoreReadLimit);
}

}  // namespace oxlan::hive_link::store_files
