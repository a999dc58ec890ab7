#pragma once
// The common file helpers as the node stores use them, in one place: private folders held open,
// atomic replacement, the common lock and the reading of one JSON object file, each through the
// handle of a folder that was checked, so that a link swapped in for a folder after its check
// cannot take a write elsewhere.

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/expected.hpp"
#include "common/files.hpp"
#include "hive_link/colony_paths.hpp"

namespace oxlan::hive_link::store_files {

// Creates a private folder (0700) with its missing parents and holds it open; a symbolic link or
// another user's folder in its place is refused.
common::Expected<common::HeldFolder> make_dir(const std::filesystem::path& dir);

// The colony folder, made as make_dir makes it, below a per-user folder that is held to the same
// rules: a link at ~/.oxlan is refused, as every store refuses it.
common::Expected<common::HeldFolder> make_colony_dir(const ColonyPaths& paths);

// Refuses a per-user folder that is a symbolic link, without creating anything (for reads).
common::Expected<void> refuse_linked_home(const ColonyPaths& paths);

// Replaces `path` (a file in `folder`, named by its last part there) with `content`
// atomically; the file gets mode 0600.
common::Expected<void> replace(const common::HeldFolder& folder, const std::filesystem::path& path,
                               std::string_view content);

// The common lock on `path` ("<path>.lock", in `folder`), held while the answer lives. Failing
// to take it is an error: nothing may then be written.
common::Expected<std::shared_ptr<void>> lock(const common::HeldFolder& folder, const std::filesystem::path& path);

// One JSON object file: a small one (identity) or the shared signature store, which may be large
// and is read leniently (other writers' values that a strict reader refuses are kept). Both are
// read as they are written, as plain files: a symbolic link in their place is kUnreadable, with
// an error that names it a link, and so is one (or a folder above it in ~/.oxlan) that another
// user owns or may write, with the line that names the fix. With `folder`, the file in that
// held folder.
enum class Kind { kSmall, kSignatureStore };
common::JsonObjectFile read_object(const std::filesystem::path& path, Kind kind);
common::JsonObjectFile read_object(const common::HeldFolder& folder, const std::filesystem::path& path, Kind kind);

// The signature store's bytes as read_object reads them (a link in its place is refused, as is
// a store another user could have written, a
// missing file is no_such_file_or_directory), for readers that take them without a tree.
common::Expected<common::FileBytes> read_bytes(const std::filesystem::path& path);

}  // namespace oxlan::hive_link::store_files
