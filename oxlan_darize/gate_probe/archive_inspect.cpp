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
  layout.directory_size = directory_size;
  if (directory_end >= directory_size && directory_end - directory_size > directory_offset) {
    const std::uint64_t directory_start = directory_end - directory_size;
    if (directory_size == 0 || has_signature_at(fd, directory_start, kDirectorySignature)) {
      layout.start = directory_start - directory_offset;
      layout.directory_start = directory_start;
      candidate.found = true;
    }
    layout.directory_found = candidate.found;
    return candidate;
  }
  candidate.found = directory_offset <= directory_end && directory_end - directory_offset == directory_size;
  layout.directory_start = directory_offset;
  layout.directory_found = candidate.found;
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

class ListingError : public std::exception {
 public:
  explicit ListingError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kUnicodePathExtra = 0x7075;  // Info-ZIP's UTF-8 name, which extractors prefer
constexpr std::size_t kDirectoryBlock = 64 * 1024;

std::string entry_text(std::size_t index) {
  return "entry " + std::to_string(index + 1);
}

// Reads the central directory front to back through one block of memory, however large it is.
class DirectoryStream {
 public:
  DirectoryStream(int fd, std::uint64_t start, std::uint64_t size)
      : fd_(fd), next_(start), end_(start + std::min(size, UINT64_MAX - start)), block_(kDirectoryBlock) {}

  // The next `count` bytes of the directory into `to`; the listing fails where the directory
  // (or the file) ends first.
  void take(char* to, std::size_t count, std::size_t entry) {
    while (count > 0) {
      if (at_ == filled_) refill(entry);
      const std::size_t part = std::min(count, filled_ - at_);
      std::memcpy(to, block_.data() + at_, part);
      at_ += part;
      to += part;
      count -= part;
    }
  }
  void take(std::string& to, std::size_t count, std::size_t entry) {
    to.resize(count);
    take(to.data(), count, entry);
  }
  void skip(std::size_t count, std::size_t entry) {
    while (count > 0) {
      if (at_ == filled_) refill(entry);
      const std::size_t part = std::min(count, filled_ - at_);
      at_ += part;
      count -= part;
    }
  }
  // Whether any of the directory is still to be taken.
  bool more() const { return at_ < filled_ || next_ < end_; }

 private:
  void refill(std::size_t entry) {
    if (next_ >= end_) throw ListingError("central directory ends inside " + entry_text(entry));
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), end_ - next_));
    const std::optional<std::size_t> got = read_into(fd_, next_, block_.data(), wanted);
    if (!got) throw ListingError(std::string("read error: ") + std::strerror(errno));
    if (*got == 0) throw ListingError("file ends inside the central directory, at " + entry_text(entry));
    next_ += *got;
    at_ = 0;
    filled_ = *got;
  }

  int fd_;
  std::uint64_t next_;  // the file offset after what the block holds
  std::uint64_t end_;
  std::vector<char> block_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
};

// The Unicode code points of code page 437's upper half, in which ZIP names that are not UTF-8
// are written.
constexpr std::array<char16_t, 128> kCodePage437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// A stored name as text, written into `text` (whose memory is used again from name to name): as
// an extractor takes it, up to its first NUL byte; as UTF-8 when it is that, otherwise read in
// code page 437.
void member_name(std::string_view stored, std::string& text) {
  const std::string_view name = stored.substr(0, stored.find('\0'));
  text.clear();
  if (common::text::is_valid_utf8(name)) {
    text.append(name);
    return;
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    common::text::append_utf8(text, byte < 0x80 ? char32_t{byte} : char32_t{kCodePage437[byte - 0x80]});
  }
}

// What the listing keeps of all the members: sums and counts, and the first executable's name.
// Each member's names are held only while the member is judged.
struct Listing {
  std::uint64_t members = 0;
  Uint128 total_size = 0;
  std::size_t nested_archives = 0;
  std::optional<std::string> executable;
};

// The fields of an extra block that the listing reads.
struct ExtraFields {
  std::optional<std::uint64_t> size;          // the ZIP64 uncompressed size
  std::optional<std::uint64_t> local_offset;  // the ZIP64 local header offset
  std::optional<std::string_view> unicode_name;
};

// `size32`, `compressed32` and `offset32` say which ZIP64 values the block holds (those whose
// 32-bit field is all ones). A field that runs past the block ends the reading quietly, as
// padding does.
ExtraFields read_extra(std::string_view extra, std::uint64_t size32, std::uint64_t compressed32,
                       std::uint64_t offset32) {
  ExtraFields fields;
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const auto id = static_cast<std::uint16_t>(read_le(extra, at, 2));
    const auto length = static_cast<std::size_t>(read_le(extra, at + 2, 2));
    if (at + 4 + length > extra.size()) break;
    const std::string_view data = extra.substr(at + 4, length);
    if (id == kZip64Extra) {
      std::size_t field = 0;
      const auto next = [&]() -> std::optional<std::uint64_t> {
        if (field + 8 > data.size()) return std::nullopt;
        field += 8;
        return read_le(data, field - 8, 8);
      };
      if (size32 == 0xFFFFFFFF) fields.size = next();
      if (compressed32 == 0xFFFFFFFF) next();
      if (offset32 == 0xFFFFFFFF) fields.local_offset = next();
    } else if (id == kUnicodePathExtra && length >= 5) {
      fields.unicode_name = data.substr(5);  // after a version byte and the stored name's CRC
    }
    at += 4 + length;
  }
  return fields;
}

// Judges every name the archive gives its members, in the central directory and in each
// member's local header (which streaming extractors go by), read straight from the file
// without extracting anything. What is kept between members is bounded whatever the names'
// and fields' sizes. Extractors read the directory to its end, whatever count the end record
// gives (it may count fewer, as Info-ZIP's count of the members modulo 65536 does): so does the
// listing, and past the most members a listing judges, the rest are only counted. Throws
// ListingError on a damaged archive.
Listing list_members(int fd, const ZipLayout& layout) {
  if (!layout.declared_members) throw ListingError("the ZIP64 end record cannot be read");
  if (!layout.directory_found) throw ListingError("no central directory where the end record places it");
  Listing listing;
  DirectoryStream directory(fd, layout.directory_start, layout.directory_size);
  std::array<char, kDirectoryEntrySize> fixed;
  std::array<char, kLocalHeaderSize> local;
  std::string name, extra, local_name_and_extra, text;
  const auto most = static_cast<std::uint64_t>(FileScanner::MAX_ARCHIVE_FILES);
  for (std::size_t index = 0; index < *layout.declared_members || directory.more(); ++index) {
    directory.take(fixed.data(), fixed.size(), index);
    const std::string_view entry(fixed.data(), fixed.size());
    if (entry.substr(0, 4) != kDirectorySignature)
      throw ListingError("central directory " + entry_text(index) + " is damaged");
    const std::uint64_t compressed32 = read_le(entry, 20, 4);
    const std::uint64_t size32 = read_le(entry, 24, 4);
    const auto name_length = static_cast<std::size_t>(read_le(entry, 28, 2));
    const auto extra_length = static_cast<std::size_t>(read_le(entry, 30, 2));
    const auto comment_length = static_cast<std::size_t>(read_le(entry, 32, 2));
    const std::uint64_t offset32 = read_le(entry, 42, 4);
    if (++listing.members > most) {
      directory.skip(name_length + extra_length + comment_length, index);
      continue;
    }
    directory.take(name, name_length, index);
    directory.take(extra, extra_length, index);
    directory.skip(comment_length, index);
    const ExtraFields fields = read_extra(extra, size32, compressed32, offset32);
    listing.total_size += fields.size.value_or(size32);

    // The member's local header, where its entry places it.
    const std::uint64_t offset = fields.local_offset.value_or(offset32);
    if (offset > UINT64_MAX - layout.start - kLocalHeaderSize) {
      throw ListingError("local header of " + entry_text(index) + " lies beyond the file");
    }
    const std::uint64_t header = layout.start + offset;
    const std::optional<std::size_t> got = read_into(fd, header, local.data(), local.size());
    if (!got) throw ListingError(std::string("read error: ") + std::strerror(errno));
    const std::string_view local_header(local.data(), *got);
    if (*got < local.size() || local_header.substr(0, 4) != kLocalHeaderSignature) {
      throw ListingError("local header of " + entry_text(index) + " is missing");
    }
    const auto local_name_length = static_cast<std::size_t>(read_le(local_header, 26, 2));
    const auto local_extra_length = static_cast<std::size_t>(read_le(local_header, 28, 2));
    local_name_and_extra.resize(local_name_length + local_extra_length);
    const std::optional<std::size_t> got_names =
        read_into(fd, header + kLocalHeaderSize, local_name_and_extra.data(), local_name_and_extra.size());
    if (!got_names) throw ListingError(std::string("read error: ") + std::strerror(errno));
    if (*got_names < local_name_and_extra.size()) {
      throw ListingError("local header of " + entry_text(index) + " is cut short");
    }
    const std::string_view local_name = std::string_view(local_name_and_extra).substr(0, local_name_length);
    const ExtraFields local_fields =
        read_extra(std::string_view(local_name_and_extra).substr(local_name_length), 0, 0, 0);

    // Every name the member goes by, in the order extractors weigh them.
    bool nested = false;
    for (const std::optional<std::string_view> stored :
         {std::optional<std::string_view>(name), fields.unicode_name, std::optional<std::string_view>(local_name),
          local_fields.unicode_name}) {
      if (!stored) continue;
      member_name(*stored, text);
      const std::string suffix = path_suffix(text);
      nested = nested || std::find(kArchiveSuffixes.begin(), kArchiveSuffixes.end(), suffix) != kArchiveSuffixes.end();
      if (!listing.executable && is_blocked_extension(suffix)) listing.executable = text;
    }
    if (nested) ++listing.nested_archives;
  }
  return listing;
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
    const Listing listing = list_members(fd, *layout);
    if (listing.members > static_cast<std::uint64_t>(FileScanner::MAX_ARCHIVE_FILES)) {
      findings.push_back(member_count_finding(listing.members));
      return findings;
    }

    // At most 1000 sizes of 64 bits each: a 128-bit sum cannot overflow.
    if (file_size > 0) {
      const double ratio = static_cast<double>(listing.total_size) / static_cast<double>(file_size);
      if (ratio > static_cast<double>(FileScanner::ZIP_BOMB_RATIO)) {
        findings.push_back("Zip bomb: ratio " + common::format_fixed(ratio, 0) + "x (" + std::to_string(file_size) +
                           " \u2192 " + to_decimal(listing.total_size) + " bytes)");
      }
    }
    if (listing.nested_archives > static_cast<std::size_t>(FileScanner::MAX_NESTED_ARCHIVES)) {
      findings.push_back("Nested archive bomb: " + std::to_string(listing.nested_archives) + " archives inside");
    }
    if (listing.executable) findings.push_back("Executable in archive: " + *listing.executable);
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
