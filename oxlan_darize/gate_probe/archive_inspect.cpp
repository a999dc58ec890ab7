// Archive listing and PDF marker search of the file screen.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "gate_probe/encoded_tables.hpp"
#include "gate_probe/file_inspect.hpp"
#include "gate_probe/file_scanner.hpp"
#include "gate_probe/zip_library.hpp"

namespace oxlan::gate_probe {
namespace detail {
namespace {

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxCommentSize = 65535;
constexpr std::string_view kEndRecordSignature("PK\x05\x06", 4);
constexpr std::string_view kZip64LocatorSignature("PK\x06\x07", 4);
constexpr std::string_view kZip64EndSignature("PK\x06\x06", 4);
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::string_view kDirectorySignature("PK\x01\x02", 4);
constexpr std::string_view kLocalHeaderSignature("PK\x03\x04", 4);

constexpr std::array<std::string_view, 7> kArchiveSuffixes = {".zip", ".tar", ".gz", ".bz2", ".xz", ".rar", ".7z"};
// The PDF names behind the eight markers, in table order. The short action names count only
// as whole names (/JS but not /JSON); the others also as the start of a longer name.
struct PdfMarker {
  std::string_view name;
  bool whole_name;
};
constexpr std::array<PdfMarker, 8> kPdfMarkers = {{{"JavaScript", false},
                                                   {"JS", true},
                                                   {"Launch", false},
                                                   {"OpenAction", false},
                                                   {"AA", true},
                                                   {"RichMedia", false},
                                                   {"ObjStm", false},
                                                   {"URI", true}}};
static_assert(PdfMarkerSearch::kLongestName >= 10);

// Bytes that end a PDF name: white space and delimiters.
constexpr std::array<bool, 256> kEndsName = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("\0\t\n\f\r ()<>[]{}/%", 16)) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The value of a hexadecimal digit, -1 for any other byte.
int hex_value(unsigned char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

__extension__ typedef unsigned __int128 Uint128;

std::uint64_t read_le(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// Reads up to `size` bytes at `offset` into `to`; short only at the end of the file.
std::optional<std::size_t> read_into(int fd, std::uint64_t offset, char* to, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, to + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::optional<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  const std::optional<std::size_t> got = read_into(fd, offset, out.data(), size);
  if (!got) return std::nullopt;
  out.resize(*got);
  return out;
}

std::optional<std::uint64_t> file_length(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

struct EndRecord {
  std::uint64_t position = 0;
  std::string bytes;  // the 22 bytes of the record
};

// The last place in bytes[from, end) where the end record's signature begins and ends.
std::optional<std::size_t> last_end_signature(std::string_view bytes, std::size_t from, std::size_t end) {
  const std::size_t width = kEndRecordSignature.size();
  while (end >= from + width) {
    const void* lead = ::memrchr(bytes.data() + from, kEndRecordSignature[0], end - width + 1 - from);
    if (lead == nullptr) return std::nullopt;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(lead) - bytes.data());
    if (bytes.substr(at, width) == kEndRecordSignature) return at;
    end = at + width - 1;
  }
  return std::nullopt;
}

// The end-of-central-directory records that the file may end with, nearest the end first: the
// signature anywhere within the final 64 KiB (the longest comment) and 22 bytes. A comment may
// itself hold the signature, so every place is a candidate, as ZIP readers try them. `whole`,
// when it is as long as the file, is the file's bytes as already read, and the window is
// searched there.
std::vector<EndRecord> find_end_records(int fd, std::string_view whole) {
  std::vector<EndRecord> records;
  const auto length = file_length(fd);
  if (!length || *length < kEndRecordSize) return records;
  const std::uint64_t window_start =
      *length > kMaxCommentSize + kEndRecordSize ? *length - kMaxCommentSize - kEndRecordSize : 0;
  constexpr std::size_t kSignature = 4;
  static_assert(kEndRecordSignature.size() == kSignature);
  // The records whose signatures bytes[from, end) holds, the last first; `bytes` begins at
  // `offset` in the file, which each record is read from.
  const auto take_each = [&](std::string_view bytes, std::size_t from, std::size_t end, std::uint64_t offset) {
    for (std::optional<std::size_t> at = last_end_signature(bytes, from, end); at;
         at = last_end_signature(bytes, from, *at + kSignature - 1)) {
      std::optional<std::string> record = read_at(fd, offset + *at, kEndRecordSize);
      if (record && record->size() == kEndRecordSize) records.push_back(EndRecord{offset + *at, std::move(*record)});
    }
  };
  std::uint64_t highest = *length - kEndRecordSize;  // the last place a record may begin
  if (whole.size() == *length) {
    take_each(whole, static_cast<std::size_t>(window_start), static_cast<std::size_t>(highest) + kSignature, 0);
    return records;
  }
  // Otherwise the window is searched from its end a block at a time, through one small buffer:
  // most files hold no archive, and their window then costs no fresh memory. Consecutive blocks
  // share three bytes, so that a signature across two is seen whole, and once.
  constexpr std::size_t kBlock = 4096;
  std::array<char, kBlock> block;
  while (true) {
    const std::uint64_t lowest =
        highest - window_start > kBlock - kSignature ? highest - (kBlock - kSignature) : window_start;
    const auto size = static_cast<std::size_t>(highest - lowest) + kSignature;
    const std::optional<std::size_t> got = read_into(fd, lowest, block.data(), size);
    if (!got || *got < size) return records;  // cut short meanwhile: no more records to be had
    take_each(std::string_view(block.data(), size), 0, size, lowest);
    if (lowest == window_start) return records;
    highest = lowest - 1;
  }
}

bool has_signature_at(int fd, std::uint64_t offset, std::string_view signature) {
  const auto bytes = read_at(fd, offset, signature.size());
  return bytes && *bytes == signature;
}

}  // namespace

namespace {

// What one end record says of the archive, and whether the archive it describes is there:
// its central directory where the record puts it.
struct Candidate {
  ZipLayout layout;
  bool found = false;
};

Candidate read_candidate(int fd, const EndRecord& end) {
  Candidate candidate;
  ZipLayout& layout = candidate.layout;
  std::uint64_t members = read_le(end.bytes, 10, 2);
  std::uint64_t directory_size = read_le(end.bytes, 12, 4);
  std::uint64_t directory_offset = read_le(end.bytes, 16, 4);
  // Where the central directory ends: at the end record, or at the ZIP64 end record in front
  // of it.
  std::uint64_t directory_end = end.position;
  const bool zip64 = members == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF;
  if (zip64 && end.position >= kZip64LocatorSize) {
    const std::uint64_t locator_position = end.position - kZip64LocatorSize;
    const auto locator = read_at(fd, locator_position, kZip64LocatorSize);
    if (locator && locator->size() == kZip64LocatorSize && locator->substr(0, 4) == kZip64LocatorSignature) {
      // The locator's offset counts from the archive's beginning; with data in front of the
      // archive the record is found right before the locator instead.
      std::optional<std::uint64_t> record_position;
      const std::uint64_t declared = read_le(*locator, 8, 8);
      if (has_signature_at(fd, declared, kZip64EndSignature)) {
        record_position = declared;
      } else if (locator_position >= kZip64EndSize &&
                 has_signature_at(fd, locator_position - kZip64EndSize, kZip64EndSignature)) {
        record_position = locator_position - kZip64EndSize;
      }
      const auto record = record_position ? read_at(fd, *record_position, kZip64EndSize) : std::nullopt;
      if (!record || record->size() != kZip64EndSize) return candidate;  // the count is unknown
      members = read_le(*record, 32, 8);
      directory_size = read_le(*record, 40, 8);
      directory_offset = read_le(*record, 48, 8);
      directory_end = *record_position;
    }
  }
  layout.declared_members = members;

  // The directory ends where the end records begin, so it starts `directory_size` bytes before
  // them; its stored offset counts from the archive's beginning. A difference between the two
  // is data in front of the archive, which readers skip once the directory is found there.
  if (directory_end >= directory_size && directory_end - directory_size > directory_offset) {
    const std::uint64_t directory_start = directory_end - directory_size;
    if (directory_size == 0 || has_signature_at(fd, directory_start, kDirectorySignature)) {
      layout.start = directory_start - directory_offset;
      candidate.found = true;
    }
    return candidate;
  }
  candidate.found = directory_offset <= directory_end && directory_end - directory_offset == directory_size;
  return candidate;
}

}  // namespace

std::optional<ZipLayout> locate_zip(int fd, std::string_view whole) {
  const std::vector<EndRecord> records = find_end_records(fd, whole);
  if (records.empty()) return std::nullopt;
  for (const EndRecord& record : records) {
    const Candidate candidate = read_candidate(fd, record);
    if (candidate.found) return candidate.layout;
  }
  // No record points at its directory. A file that starts like an archive is taken as one that
  // starts the file, so the listing reports the damage; in other data a stray signature is no
  // archive.
  if (has_signature_at(fd, 0, kLocalHeaderSignature) || has_signature_at(fd, 0, kEndRecordSignature)) {
    return read_candidate(fd, records.front()).layout;
  }
  return std::nullopt;
}

namespace {

std::string to_decimal(Uint128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

struct Member {
  std::string name;
  std::uint64_t size = 0;
};

class ListingError : public std::exception {
 public:
  explicit ListingError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

const ZipLibrary& zip() {
  const char* why = nullptr;
  const ZipLibrary* library = zip_library(&why);
  if (library == nullptr) throw ListingError(why);
  return *library;
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip().discard(archive); }
};

std::string zip_error_text(int code) {
  zip_error_t error;
  zip().error_init_with_code(&error, code);
  std::string text = zip().error_strerror(&error);
  zip().error_fini(&error);
  return text;
}

// Names and declared sizes of every member, read from the central directory through libzip,
// with the archive taken to run from `start` to the end of the file (length -1). Nothing is
// decompressed. Throws ListingError on a damaged archive.
std::vector<Member> list_members(int fd, std::uint64_t start) {
  const ZipLibrary& lib = zip();
  const int own_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own_fd < 0) throw ListingError(std::strerror(errno));
  FILE* stream = ::fdopen(own_fd, "rb");
  if (stream == nullptr) {
    const int saved = errno;
    ::close(own_fd);
    throw ListingError(std::strerror(saved));
  }
  zip_error_t error;
  lib.error_init(&error);
  zip_source_t* source = lib.source_filep_create(stream, start, -1, &error);
  if (source == nullptr) {
    std::fclose(stream);
    const std::string text = lib.error_strerror(&error);
    lib.error_fini(&error);
    throw ListingError(text);
  }
  zip_t* raw = lib.open_from_source(source, ZIP_RDONLY, &error);
  if (raw == nullptr) {
    lib.source_free(source);
    const std::string text = lib.error_strerror(&error);
    lib.error_fini(&error);
    throw ListingError(text);
  }
  lib.error_fini(&error);
  const std::unique_ptr<zip_t, ArchiveCloser> archive(raw);

  const zip_int64_t count = lib.get_num_entries(archive.get(), 0);
  if (count < 0) throw ListingError(zip_error_text(ZIP_ER_INCONS));
  // The caller refuses archives that declare more members than this before listing.
  const auto limit = static_cast<zip_uint64_t>(FileScanner::MAX_ARCHIVE_FILES) + 1;
  std::vector<Member> members;
  members.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(static_cast<zip_uint64_t>(count), limit)));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count) && i < limit; ++i) {
    zip_stat_t stat;
    lib.stat_init(&stat);
    if (lib.stat_index(archive.get(), i, 0, &stat) != 0) throw ListingError(lib.strerror(archive.get()));
    Member member;
    if ((stat.valid & ZIP_STAT_NAME) != 0 && stat.name != nullptr) member.name = stat.name;
    if ((stat.valid & ZIP_STAT_SIZE) != 0) member.size = stat.size;
    members.push_back(std::move(member));
  }
  if (static_cast<zip_uint64_t>(count) > limit) members.resize(limit);
  return members;
}

std::string member_count_finding(std::uint64_t count) {
  return "Archive bomb: " + std::to_string(count) + " files (max " + std::to_string(FileScanner::MAX_ARCHIVE_FILES) +
         ")";
}

}  // namespace

std::vector<std::string> inspect_archive(int fd, std::int64_t file_size, std::string_view whole) {
  std::vector<std::string> findings;
  const auto layout = locate_zip(fd, whole);
  if (!layout) return findings;
  try {
    // A bomb of millions of entries is refused from its declared count, before any listing.
    const auto declared = layout->declared_members;
    if (declared && *declared > static_cast<std::uint64_t>(FileScanner::MAX_ARCHIVE_FILES)) {
      findings.push_back(member_count_finding(*declared));
      return findings;
    }
    const std::vector<Member> members = list_members(fd, layout->start);
    if (members.size() > static_cast<std::size_t>(FileScanner::MAX_ARCHIVE_FILES)) {
      findings.push_back(member_count_finding(members.size()));
      return findings;
    }

    // At most 1000 sizes of 64 bits each: a 128-bit sum cannot overflow.
    Uint128 total = 0;
    for (const Member& member : members) total += member.size;
    if (file_size > 0) {
      const double ratio = static_cast<double>(total) / static_cast<double>(file_size);
      if (ratio > static_cast<double>(FileScanner::ZIP_BOMB_RATIO)) {
        findings.push_back("Zip bomb: ratio " + common::format_fixed(ratio, 0) + "x (" + std::to_string(file_size) +
                           " \u2192 " + to_decimal(total) + " bytes)");
      }
    }

    std::size_t nested = 0;
    for (const Member& member : members) {
      const std::string suffix = path_suffix(member.name);
      if (std::find(kArchiveSuffixes.begin(), kArchiveSuffixes.end(), suffix) != kArchiveSuffixes.end()) ++nested;
    }
    if (nested > static_cast<std::size_t>(FileScanner::MAX_NESTED_ARCHIVES)) {
      findings.push_back("Nested archive bomb: " + std::to_string(nested) + " archives inside");
    }

    for (const Member& member : members) {
      if (is_blocked_extension(path_suffix(member.name))) {
        findings.push_back("Executable in archive: " + member.name);
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    findings.emplace_back("Archive scan failed: out of memory");
  } catch (const std::exception& error) {
    findings.push_back("Archive scan failed: " + std::string(common::text::head(error.what(), 100)));
  }
  return findings;
}

void PdfMarkerSearch::start_name() {
  in_name_ = true;
  escape_ = 0;
  name_length_ = 0;
}

void PdfMarkerSearch::append(unsigned char byte) {
  if (name_length_ < name_.size()) name_[name_length_] = byte;
  ++name_length_;
}

void PdfMarkerSearch::end_name() {
  // An escape cut short by the name's end stands for itself.
  if (escape_ >= 1) append('#');
  if (escape_ == 2) append(escape_digit_);
  in_name_ = false;
  escape_ = 0;
  if (name_length_ < 2) return;  // shorter than every marker
  const std::string_view name(reinterpret_cast<const char*>(name_.data()), std::min(name_length_, name_.size()));
  for (std::size_t i = 0; i < kPdfMarkers.size(); ++i) {
    const PdfMarker& marker = kPdfMarkers[i];
    if (found_[i] || name.substr(0, marker.name.size()) != marker.name) continue;
    found_[i] = !marker.whole_name || name_length_ == marker.name.size();
  }
}

void PdfMarkerSearch::add(std::string_view chunk) {
  const char* at = chunk.data();
  const char* const end = at + chunk.size();
  while (at < end) {
    if (!in_name_) {
      // Outside names only a solidus matters: skip to it.
      at = static_cast<const char*>(std::memchr(at, '/', static_cast<std::size_t>(end - at)));
      if (at == nullptr) return;
      ++at;
      start_name();
      continue;
    }
    const auto byte = static_cast<unsigned char>(*at++);
    if (escape_ > 0) {
      if (hex_value(byte) >= 0) {
        if (escape_ == 1) {
          escape_digit_ = byte;
          escape_ = 2;
        } else {
          append(static_cast<unsigned char>(hex_value(escape_digit_) * 16 + hex_value(byte)));
          escape_ = 0;
        }
        continue;
      }
      // Not an escape after all: the "#" (and a lone digit) are name bytes.
      append('#');
      if (escape_ == 2) append(escape_digit_);
      escape_ = 0;
    }
    if (kEndsName[byte]) {
      end_name();
      if (byte == '/') start_name();
    } else if (byte == '#') {
      escape_ = 1;
    } else {
      append(byte);
    }
  }
}

std::vector<std::string> PdfMarkerSearch::findings() const {
  PdfMarkerSearch finished = *this;
  if (finished.in_name_) finished.end_name();  // a name that runs to the end of the data
  std::vector<std::string> out;
  const auto& texts = pdf_findings();
  for (std::size_t i = 0; i < finished.found_.size(); ++i) {
    if (finished.found_[i]) out.push_back(texts[i]);
  }
  return out;
}

}  // namespace detail

std::vector<std::string> FileScanner::scan_archive(const std::filesystem::path& path, std::int64_t file_size) {
  const common::Expected<common::ReadableFile> file = common::ReadableFile::open(path);
  if (!file) return {};
  return detail::inspect_archive(file->fd(), file_size, {});
}

std::vector<std::string> FileScanner::scan_pdf(std::string_view content) {
  detail::PdfMarkerSearch search;
  search.add(content);
  return search.findings();
}

}  // namespace oxlan::gate_probe
