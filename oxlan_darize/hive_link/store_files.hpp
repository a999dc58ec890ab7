#pragma once
// The common file helpers as the node stores use them, in one place: private folders, atomic
// replacement, the common lock and the reading of one JSON object file.

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/expected.hpp"
#include "common/files.hpp"

namespace oxlan::hive_link::store_files {

// Creates a private folder (0700) with its missing parents.
common::Expected<void> make_dir(const std::filesystem::path& dir);

// Replaces `path` with `content` atomically; the file gets mode 0600.
common::Expected<void> replace(const std::filesystem::path& path, std::string_view content);

// The common lock on `path` ("<path>.lock"), held while the answer lives. Failing to take it is
// an error: nothing may then be written.
common::Expected<std::shared_ptr<void>> lock(const std::filesystem::path& path);

// One JSON object file: a small one (identity) or the shared signature store, which may be large
// and is read leniently (other writers' values that a strict reader refuses are kept).
enum class Kind { kSmall, kSignatureStore };
common::JsonObjectFile read_object(const std::filesystem::path& path, Kind kind);

}  // namespace oxlan::hive_link::store_files
