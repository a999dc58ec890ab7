#pragma once
// File I/O for files that a user or another program controls: reads that can neither block nor
// grow without bound, atomic rewrites, private folders that are never reached through a link,
// advisory locks for read-modify-write of shared files, and JSON object files updated under
// that lock.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.hpp"
#include "common/json_text.hpp"

namespace oxlan::common {

class AccountDatabase;  // common/context.hpp

// Size caps of the bounded reads, one per kind of file.
inline constexpr std::size_t kSettingsReadLimit = std::size_t{1} << 20;  // config.json, policy files
inline constexpr std::size_t kStoreReadLimit = std::size_t{512} << 20;   // threats.json

// The bytes of a file read whole into memory of their own. Files from 128 KiB on land in a block
// that huge pages may back where the system offers them: a store then costs a page fault per
// 2 MiB instead of one per 4 KiB page, which on some machines costs more than the parsing.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::string_view view() const { return mapped_ > 0 ? std::string_view(data_, size_) : std::string_view(text_); }

 private:
  friend class ReadableFile;
  char* data_ = nullptr;  // a large block of `mapped_` bytes, or nothing and the bytes in `text_`
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  std::string text_;
};

// Whether a read may follow a symbolic link at the file's own path. The program's stores are
// written as plain files, so they are read as such (kRefuse): a link in their place is named as
// one, never followed to whatever it points at.
enum class Links { kFollow, kRefuse };

// A regular file opened for reading. Opening never blocks and never follows the path into
// anything else: a FIFO, device, socket or folder (also behind a symlink) is refused after an
// fstat on the descriptor, before a byte is read. Failures carry the errno value as their code,
// a std::errc member: no_such_file_or_directory for a missing path (a dangling link too),
// is_a_directory for a folder, invalid_argument for anything else that is no regular file,
// too_many_symbolic_link_levels for a symbolic link that is not followed, file_too_large for a
// file over the cap of read_all, resource_unavailable_try_again for a read that would block.
class ReadableFile {
 public:
  static Expected<ReadableFile> open(const std::filesystem::path& path, Links links = Links::kFollow);
  // The entry `name` of the folder held by `folder_fd`; `path` names it in messages.
  static Expected<ReadableFile> open_at(int folder_fd, std::string_view name, const std::filesystem::path& path,
                                        Links links = Links::kFollow);

  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();

  int fd() const { return fd_; }
  // What fstat said about the open file (its size among it).
  const struct stat& status() const { return status_; }
  std::uint64_t size() const { return static_cast<std::uint64_t>(status_.st_size); }

  // Fills `buffer` from the current offset; answers the number of bytes read, short only at the
  // end of the file.
  Expected<std::size_t> read(char* buffer, std::size_t count);
  // The rest of the file; fails with EFBIG when it holds more than `max_bytes`.
  Expected<std::string> read_all(std::size_t max_bytes);
  // The same into FileBytes, for large files read whole.
  Expected<FileBytes> read_all_bytes(std::size_t max_bytes);

 private:
  ReadableFile(int fd, const struct stat& status, std::filesystem::path path);
  Error failure(int error) const;

  int fd_ = -1;
  struct stat status_ {};
  std::filesystem::path path_;
};

// The whole of a regular file of at most `max_bytes` bytes (ReadableFile's rules and codes).
Expected<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes, Links links = Links::kFollow);
Expected<FileBytes> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes);
// The first `max_bytes` bytes of a regular file (all of a shorter one).
Expected<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

// Ignores SIGXFSZ for the whole process, so that a write past the file-size limit (ulimit -f)
// fails with EFBIG and is reported instead of killing the program. Called at program start; the
// write helpers below call it too. A handler installed by someone else is left alone.
void ignore_file_size_signal();

// What each program calls first thing, before it writes anything: ignores SIGXFSZ as above and
// SIGPIPE too, so that a write to a reader that has gone fails with EPIPE and the loss is reported
// (common/standard_output.hpp) instead of the signal ending the program without a word (and
// without removing what it made). Each only when left to its default. An ignored signal stays
// ignored through exec: every program oxlan starts gets both back to their default from
// proc_control's launcher, so an agent's own `yes | head` still ends.
void ignore_write_signals();

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed (0 for reading,
// 1 and 2 for writing). Called first thing in main: a descriptor left closed would be taken by
// the next file the program opens, and a folder would then be read as typed input, a store
// written to as if it were the terminal. A closed input then reads as an end of input.
Expected<void> open_null_on_closed_standard_descriptors();

// Creates `dir` and missing parents; folders it creates get exactly `mode`, set through the
// new folder itself (never through a path that could meanwhile be a link).
Expected<void> ensure_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// ensure_dir for a folder of the user's own data (~/.oxlan and the folders in it): the folder
// must be a real folder owned by the user, never a symlink or someone else's (an error names
// it), and gets exactly `mode`, also when it existed with other permissions.
Expected<void> ensure_private_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// The refusal ensure_private_dir gives a symbolic link in place of `dir` ("refusing to use DIR:
// it is a symbolic link"), for callers that must not create the folder; nothing otherwise.
Expected<void> refuse_linked_dir(const std::filesystem::path& dir);

// ensure_private_dir for `home` (~/.oxlan), then for each folder from it down to `dir` (`home`
// itself or a folder below it): how every writer of the user's own files reaches its folder, so
// that a link in place of ~/.oxlan, or of a folder in it, is refused wherever it is met and never
// followed into someone else's files.
Expected<void> ensure_private_dir_below(const std::filesystem::path& home, const std::filesystem::path& dir,
                                        mode_t mode = 0700);

// The user's own files: ~/.oxlan, each folder in it and each file there is used only while it
// belongs to the user and no one else can write it (no other write bit, and no group write bit
// but that of the user's private group), as ssh checks its own folder. So is ~/.oxlan only
// while HOME, which holds it, belongs to the user or root and no one else can write it: whoever
// may write HOME may move ~/.oxlan away, or make one before the user does. A file reached
// through a link the user made is used only while every folder that holds it, up to HOME (or
// up to / for a file outside HOME), is root's or the user's and no one else can write it.
// Anything else may hold what another local user put there (settings that mail alerts to them,
// a record that calls a harmless file dangerous), so it is not used as it stands. A refusal
// carries this code; its message is the one line that names the entry and the fix.
enum class OwnFileError { kNotTrusted = 1 };

// The user and group databases that tell the user's private group (common::private_group), whose
// write bit the checks above accept: set once where the program's real world is made, before
// any file is checked. With none, every group write bit is refused. They are asked once, the
// first time such a bit is met. Answers the databases set before.
const AccountDatabase* use_account_database(const AccountDatabase* accounts);

// The refusal of an entry that lstat or fstat described as `status` ("Not using PATH: it belongs
// to another user (uid N); fix: ..." or "Not using PATH: other users can write it (mode 0777);
// fix: chmod 700 PATH"), or nothing when it may be used.
std::optional<Error> refuse_untrusted(const std::filesystem::path& path, const struct stat& status);

// Says a refusal of the user's own files on standard error (on the log when its level shows
// warnings): once per text in the process, however often the file is met.
void warn_untrusted(const Error& refusal);

// Writes all of `content` to `fd`, retrying interrupted and partial writes; false (errno set)
// on a failure.
bool write_all(int fd, std::string_view content);

// Writes a temporary file in the same folder, fsyncs it, renames it over `path`. The file
// gets `mode` (umask not applied), or keeps the old file's mode when `keep_existing_mode`. On
// any failure the temporary file is removed; temporary files of earlier writers of `path` that
// were killed mid-write are removed once they are an hour old.
Expected<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600,
                                 bool keep_existing_mode = false);
// The same with the content in pieces, written one after the other: a large text and what
// follows it are never joined in memory first.
Expected<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                 mode_t mode = 0600, bool keep_existing_mode = false);

// Creates a new file exclusively (never replaces one); `path` gets a "-2", "-3" ... suffix
// before the extension while the name is taken. Answers the path written.
Expected<std::filesystem::path> write_file_exclusive(const std::filesystem::path& path, std::string_view content,
                                                     mode_t mode = 0600);

// An exclusive advisory lock (flock) on "<path>.lock", held while the object lives.
class FileLock {
 public:
  // Waits for the lock. Fails, naming the lock file, when it cannot be taken (a folder or a
  // link in its place, no permission, no lock support): nothing may then be written unlocked.
  static Expected<FileLock> acquire(const std::filesystem::path& guarded_file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend class HeldFolder;
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A file as lstat sees it: a text read while its stamp held still is the file's text for as
// long as the stamp stays the same (every writer of the program's stores replaces the file by a
// rename). Readers that keep what they read use it to skip a read of an unchanged file.
struct FileStamp {
  dev_t device;
  ino_t inode;
  off_t size;
  struct timespec modified;
  struct timespec changed;

  // The stamp of the regular file at `path` (a link there is not followed); std::nullopt for
  // anything else, or nothing.
  static std::optional<FileStamp> of(const std::filesystem::path& path);

  bool operator==(const FileStamp& other) const;
};

// Moves a damaged file aside as "<name>.corrupt-<epoch>" and warns, naming both: on the log when
// its level shows warnings, else straight on standard error, so that the user is told whatever
// the command's log level (from here on the file's records are no longer used).
std::optional<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& path, std::string_view reason);

enum class JsonLoad { kMissing, kLoaded, kCorrupt, kUnreadable };

struct JsonObjectFile {
  JsonLoad state = JsonLoad::kMissing;
  Json object = Json::object();  // empty unless kLoaded
  std::string error;
  ErrorCode code{};  // of a kUnreadable file's failure (OwnFileError for a refused one)
};

// How a JSON object file is read and written back.
struct JsonFileOptions {
  std::size_t max_bytes = kSettingsReadLimit;  // a larger file is kUnreadable, never damaged
  JsonReading reading = JsonReading::kStrict;
  Links links = Links::kFollow;  // kRefuse: a link in the file's place is kUnreadable
  mode_t mode = 0600;            // of the rewritten file
};

// Reads a file that should hold one JSON object.
JsonObjectFile read_json_object_file(const std::filesystem::path& path, const JsonFileOptions& options = {});

// Reads of the user's own file `path`, in ~/.oxlan (`home`) or a folder below it: the folder
// that holds `home` (HOME) is checked, each folder from `home` down is opened without following
// a link and checked as refuse_untrusted checks, and so is the file (and, where a link is
// followed, the link itself and the folders that hold what it leads to). Nothing is made or
// changed. A refusal is OwnFileError (a file that is a link where none is followed among them),
// or too_many_symbolic_link_levels for a folder that is a link. open_own_file answers it as it
// is, for a caller that stops there; the reads say it once through warn_untrusted and answer it
// as a missing file (no_such_file_or_directory, or kMissing), so that every reader goes on as if
// the file were not there. The writers refuse the same file with the same line and write
// nothing (HeldFolder).
Expected<ReadableFile> open_own_file(const std::filesystem::path& home, const std::filesystem::path& path,
                                     Links links = Links::kFollow);
Expected<std::string> read_own_file(const std::filesystem::path& home, const std::filesystem::path& path,
                                    std::size_t max_bytes, Links links = Links::kFollow);
// The signature store is never read through a link.
Expected<FileBytes> read_own_file_bytes(const std::filesystem::path& home, const std::filesystem::path& path,
                                        std::size_t max_bytes, Links links = Links::kRefuse);
JsonObjectFile read_own_json_object_file(const std::filesystem::path& home, const std::filesystem::path& path,
                                         const JsonFileOptions& options = {});

// Read-modify-write of a JSON object file under FileLock: the current object (empty when the
// file is missing; a damaged file is moved aside first, never silently lost) is handed to
// `change`, then written back atomically in the stored layout (two-space indent, ASCII).
// `change` answers false to leave the file as it is. A lock that cannot be taken, or a file that
// is there but cannot be read, fails the update with nothing written.
Expected<void> update_json_object_file(const std::filesystem::path& path, const std::function<bool(Json&)>& change,
                                       const JsonFileOptions& options = {});

// A folder held open: every file in it is read, made, written, renamed and locked relative to
// the descriptor, never by a path looked up again, so that a folder (or a link) put in its place
// after it was opened and checked cannot take a write meant for it. Names are plain names of
// entries in the folder; `path()` only names the folder in messages.
class HeldFolder {
 public:
  // ~/.oxlan (`home`) and each folder from it down to `dir` (`home` itself or a folder below
  // it), made where missing: each is opened from the one above it without following a link and
  // checked on that handle (a real folder, the user's own, exactly `mode`), as ensure_private_dir
  // checks it and with its refusals, and so is the folder that holds `home` (HOME, which must be
  // the user's or root's and writable by no one else). The handle of `dir` is held.
  // A folder of the user's own that is there already with a group or other write bit is refused
  // (OwnFileError) and left as it is: what another user may have put in it is never taken in by
  // narrowing its mode (that refusal is also said through warn_untrusted, as its callers may
  // go on without the folder). Every file of a folder opened so is checked as refuse_untrusted
  // checks before it is read or locked, and a link in a file's place where none is followed is
  // refused alike (OwnFileError): a file that fails is read as unreadable, so nothing is written
  // over it.
  static Expected<HeldFolder> open_private_below(const std::filesystem::path& home, const std::filesystem::path& dir,
                                                 mode_t mode = 0700);
  // The same for `dir` alone: the folders above it are taken as the path names them.
  static Expected<HeldFolder> open_private(const std::filesystem::path& dir, mode_t mode = 0700);
  // The same checks for reading alone: nothing is made or changed, a missing folder fails with
  // no_such_file_or_directory.
  static Expected<HeldFolder> open_own_below(const std::filesystem::path& home, const std::filesystem::path& dir);
  // The folder a file the user named lies in, as its path names it (links followed), unchecked.
  static Expected<HeldFolder> open_parent_of(const std::filesystem::path& file);

  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // The path of the entry `name`, for messages and for callers that report where a file went.
  std::filesystem::path path(std::string_view name) const { return path_ / name; }

  // Whether the folder has an entry `name` of any kind (a link there is not followed).
  bool holds(std::string_view name) const;
  // ReadableFile::open, read_file and FileStamp::of for the entry `name`.
  Expected<ReadableFile> open_file(std::string_view name, Links links = Links::kFollow) const;
  Expected<std::string> read_file(std::string_view name, std::size_t max_bytes, Links links = Links::kFollow) const;
  std::optional<FileStamp> stamp(std::string_view name) const;
  // write_file_atomic, write_file_exclusive, FileLock::acquire, move_aside_corrupt,
  // read_json_object_file and update_json_object_file for the entry `name`, with their texts.
  Expected<void> write_atomic(std::string_view name, std::span<const std::string_view> pieces, mode_t mode = 0600,
                              bool keep_existing_mode = false) const;
  Expected<void> write_atomic(std::string_view name, std::string_view content, mode_t mode = 0600,
                              bool keep_existing_mode = false) const;
  Expected<std::filesystem::path> write_exclusive(std::string_view name, std::string_view content,
                                                  mode_t mode = 0600) const;
  Expected<FileLock> lock(std::string_view name) const;
  // Removes the entry `name`, never a folder: a link there goes itself, never what it points at.
  // False when there was none.
  Expected<bool> remove(std::string_view name) const;
  std::optional<std::filesystem::path> move_aside_corrupt(std::string_view name, std::string_view reason) const;
  JsonObjectFile read_json_object(std::string_view name, const JsonFileOptions& options) const;
  Expected<void> update_json_object(std::string_view name, const std::function<bool(Json&)>& change,
                                    const JsonFileOptions& options) const;

 private:
  // The device and inode of a folder, which tell it wherever it is reached from.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  HeldFolder(int fd, std::filesystem::path path, bool own = false, std::optional<Identity> holder = std::nullopt)
      : fd_(fd), path_(std::move(path)), own_(own), holder_(holder) {}
  // The folder `fd` (named `path`) that holds the top own folder, checked: its identity, or its
  // refusal.
  static Expected<Identity> check_holder(int fd, const std::filesystem::path& path);
  // The refusal of the way to the file that the link `name` led to, opened as `file`.
  std::optional<Error> refuse_linked_way(std::string_view name, const ReadableFile& file) const;
  int fd_ = -1;
  std::filesystem::path path_;
  bool own_ = false;  // a folder of the user's own data: its files are checked before use
  // Of an own folder: the folder that holds the top one (HOME for ~/.oxlan), where the check of
  // the way to a linked file ends, as ssh's ends at HOME.
  std::optional<Identity> holder_;
};

}  // namespace oxlan::common
