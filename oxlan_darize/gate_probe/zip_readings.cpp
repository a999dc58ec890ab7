// The archive findings of the file screen. Extractors do not agree on how a ZIP archive is read:
// which end record they take, whether they follow a ZIP64 record and which, which copy of a
// repeated extra field counts, or whether they go by the central directory at all rather than
// walk the local headers from the file's start. An archive is therefore read every way one of
// the common extractors (Info-ZIP's unzip, Python's zipfile, libarchive, 7-Zip) may read it, and
// judged by every name any of those readings gives, also as the extractors write it (Windows
// drops trailing dots and blanks; unzip cuts a long name, drops control characters and a VMS
// version, and escapes a Unicode name outside a UTF-8 locale); readings that list different
// members are a finding of their own. Nothing is decompressed or extracted, and memory stays
// bounded whatever the archive declares.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_places.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "gate_probe/file_inspect.hpp"
#include "gate_probe/file_scanner.hpp"
#include "gate_probe/leading_archive.hpp"

namespace oxlan::gate_probe::detail {
namespace {

__extension__ typedef unsigned __int128 Uint128;
__extension__ typedef __int128 Int128;

constexpr std::string_view kEndRecordSignature("PK\x05\x06", 4);
constexpr std::string_view kZip64LocatorSignature("PK\x06\x07", 4);
constexpr std::string_view kZip64EndSignature("PK\x06\x06", 4);
constexpr std::string_view kDirectorySignature("PK\x01\x02", 4);
constexpr std::string_view kLocalHeaderSignature("PK\x03\x04", 4);
constexpr std::string_view kDescriptorSignature("PK\x07\x08", 4);  // also the spanned-archive marker
constexpr std::string_view kTemporarySpanningSignature("PK00", 4);
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kUnicodePathExtra = 0x7075;  // Info-ZIP's UTF-8 name, which extractors prefer
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;
constexpr std::uint64_t kAllOnes32 = 0xFFFFFFFF;

// How far back from the file's end end records are looked for. Info-ZIP's unzip looks
// farthest: 66,000 bytes, in blocks of 8 KiB counted from the file's end, so a record that
// starts up to 74,191 bytes before the end can be its (Python's zipfile looks 65,558 bytes back,
// libarchive 16 KiB). A file that starts like an archive is walked from its local headers
// whatever its end holds, as libarchive and 7-Zip read it when they find no end record.
constexpr std::uint64_t kEndSearch = 66000 + 8192;
// The most distinct readings of a central directory that are listed. An ordinary archive has
// one; more than this is no archive any writer makes, and is a finding rather than a cost.
constexpr std::size_t kMostReadings = 4;
// How much of the file is held at once.
constexpr std::size_t kBlock = 64 * 1024;

constexpr std::array<std::string_view, 7> kArchiveSuffixes = {".zip", ".tar", ".gz", ".bz2", ".xz", ".rar", ".7z"};

class ListingError : public std::exception {
 public:
  explicit ListingError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The same for four bytes, in one load: for loops over millions of fields.
std::uint32_t load_le32(const char* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}

std::string entry_text(std::size_t index) {
  return "entry " + std::to_string(index + 1);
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

// The file's bytes, read with pread through one block that is refilled where a read falls
// outside it (or taken from the bytes already read, when those are the whole file), so reading
// front to back costs one read per block.
class Source {
 public:
  Source(int fd, std::uint64_t length, std::string_view whole)
      : fd_(fd), length_(length), whole_(whole), use_whole_(whole.size() == length) {}

  std::uint64_t length() const { return length_; }

  // Up to `size` bytes at `offset`, fewer only where the file ends; valid until the next call.
  std::string_view at(std::uint64_t offset, std::size_t size) {
    if (offset >= length_) return {};
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - offset));
    if (use_whole_) return whole_.substr(static_cast<std::size_t>(offset), size);
    if (offset < start_ || offset - start_ + size > filled_) {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(size, kBlock), length_ - offset));
      if (block_.size() < wanted) block_.resize(wanted);
      const std::optional<std::size_t> got = read_into(fd_, offset, block_.data(), wanted);
      if (!got) throw ListingError(std::string("read error: ") + std::strerror(errno));
      start_ = offset;
      filled_ = *got;
      size = std::min(size, filled_);  // cut short meanwhile
    }
    return std::string_view(block_.data() + (offset - start_), size);
  }

  // The bytes from `offset` to the end of those held, at least `least` of them (fewer only where
  // the file ends): a search that goes on where the last one stopped reads nothing again.
  std::string_view ahead(std::uint64_t offset, std::size_t least) {
    if (offset >= length_) return {};
    if (use_whole_) return whole_.substr(static_cast<std::size_t>(offset));
    if (offset >= start_ && offset - start_ < filled_ && filled_ - (offset - start_) >= least) {
      return std::string_view(block_.data() + (offset - start_), filled_ - (offset - start_));
    }
    return at(offset, std::max(least, kBlock));
  }

  bool has(std::uint64_t offset, std::string_view signature) { return at(offset, signature.size()) == signature; }

  // The first place at or after `from` where one of `signatures` (each "PK" and two bytes) starts.
  std::optional<std::uint64_t> find(std::uint64_t from, std::initializer_list<std::string_view> signatures) {
    while (from < length_ && length_ - from >= 4) {
      const std::string_view bytes = ahead(from, 4);
      if (bytes.size() < 4) return std::nullopt;
      for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
        const void* lead = std::memchr(bytes.data() + i, 'P', bytes.size() - 3 - i);
        if (lead == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const char*>(lead) - bytes.data());
        const std::string_view four = bytes.substr(i, 4);
        for (const std::string_view signature : signatures) {
          if (four == signature) return from + i;
        }
      }
      from += bytes.size() - 3;  // consecutive blocks share three bytes, so no signature is split
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::uint64_t length_;
  std::string_view whole_;
  bool use_whole_;
  std::vector<char> block_;
  std::uint64_t start_ = 0;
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

// The fields of extra blocks that the readings use, every copy of each in stored order:
// extractors differ on which copy of a repeated field counts.
struct ExtraFields {
  std::vector<std::uint64_t> sizes;       // ZIP64 uncompressed sizes
  std::vector<std::uint64_t> compressed;  // ZIP64 compressed sizes
  std::vector<std::uint64_t> offsets;     // ZIP64 local header offsets
  std::vector<std::string_view> unicode_names;

  void clear() {
    sizes.clear();
    compressed.clear();
    offsets.clear();
    unicode_names.clear();
  }
};

// `has_size`, `has_compressed` and `has_offset` say which ZIP64 values the block holds (those
// whose 32-bit field is all ones). A field that runs past the block ends the reading quietly,
// as padding does.
void read_extra(std::string_view extra, bool has_size, bool has_compressed, bool has_offset, ExtraFields& fields) {
  fields.clear();
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const auto id = static_cast<std::uint16_t>(read_le(extra, at, 2));
    const auto length = static_cast<std::size_t>(read_le(extra, at + 2, 2));
    if (at + 4 + length > extra.size()) break;
    const std::string_view data = extra.substr(at + 4, length);
    if (id == kZip64Extra) {
      std::size_t field = 0;
      const auto take = [&](bool present, std::vector<std::uint64_t>& into) {
        if (!present || field + 8 > data.size()) return;
        into.push_back(read_le(data, field, 8));
        field += 8;
      };
      take(has_size, fields.sizes);
      take(has_compressed, fields.compressed);
      take(has_offset, fields.offsets);
    } else if (id == kUnicodePathExtra && length >= 5) {
      fields.unicode_names.push_back(data.substr(5));  // after a version byte and the stored name's CRC
    }
    at += 4 + length;
  }
}

// A place where an extractor may find the central directory: `size` bytes at `start`, whose
// entries' local header offsets count from `base` (which data in front of the archive moves,
// and which a damaged record may put before the file's start).
struct View {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  Int128 base = 0;
  std::uint64_t declared = 0;  // the member count the record gives
  std::string label;           // the record it comes from, for a finding
};

// What one reading of the archive gives: sums and counts, the first executable's name, and the
// local headers it goes by. Each member's names are held only while the member is judged.
struct Reading {
  std::string label;
  std::uint64_t members = 0;
  Uint128 total_size = 0;
  std::size_t nested_archives = 0;
  std::optional<std::string> executable;
  // Where the members' local headers are and their compressed sizes, for the first members
  // (as many as a listing judges, and one more).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> headers;
  // Of a walk: where it met its first local header, whether or not it got past it.
  std::optional<std::uint64_t> first_header;
  std::uint64_t digest = 14695981039346656037ull;  // of the entries' names and local headers
  std::optional<std::string> failure;
  // The bytes the reading's local headers and their data take, from the first to the last.
  std::uint64_t lowest = ~std::uint64_t{0};
  Uint128 highest = 0;

  void spans(std::uint64_t begin, Uint128 end) {
    lowest = std::min(lowest, begin);
    highest = std::max(highest, end);
  }

  void mix(std::string_view bytes) {
    for (const char c : bytes) {
      digest ^= static_cast<unsigned char>(c);
      digest *= 1099511628211ull;
    }
  }
  void mix(std::uint64_t value) {
    std::array<char, 8> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    mix(std::string_view(bytes.data(), bytes.size()));
  }
};

constexpr auto kMostMembers = static_cast<std::uint64_t>(FileScanner::MAX_ARCHIVE_FILES);

// The suffix of a member name's last component as Windows writes the member: "\" separates
// components as "/" does, and trailing dots and blanks are dropped ("setup.exe." and
// "setup.exe " are written as setup.exe, "evil.exe\." as evil.exe).
std::string member_suffix(std::string_view name) {
  std::size_t end = name.size();
  while (end > 0) {
    const std::size_t separator = name.find_last_of("/\\", end - 1);
    const std::size_t begin = separator == std::string_view::npos ? 0 : separator + 1;
    std::string_view component = name.substr(begin, end - begin);
    while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.remove_suffix(1);
    if (!component.empty()) return path_suffix(component);
    if (separator == std::string_view::npos) break;
    end = separator;
  }
  return {};
}

// The upper half of the OEM code page as Info-ZIP's unzip turns it into Latin-1 for a name it
// takes to be written on MS-DOS, OS/2 or Windows, as unzip 6.00 writes the names on Unix. A few
// bytes become ASCII: "\xd5" an "i", so "setup.ms\xd5" is written as setup.msi; "\x98" becomes
// 0xFF, which unzip then drops.
constexpr std::array<unsigned char, 128> kUnzipOemToLatin1 = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5, 0xC9, 0xE6, 0xC6,
    0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x83, 0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1,
    0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xC1, 0xC2, 0xC0, 0xA9,
    0xA6, 0xA6, 0x2B, 0x2B, 0xA2, 0xA5, 0x2B, 0x2B, 0x2D, 0x2D, 0x2B, 0x2D, 0x2B, 0xE3, 0xC3, 0x2B, 0x2B, 0x2D, 0x2D,
    0xA6, 0x2D, 0x2B, 0xA4, 0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x69, 0xCD, 0xCE, 0xCF, 0x2B, 0x2B, 0xA6, 0x5F, 0xA6, 0xCC,
    0xAF, 0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4, 0xAD, 0xB1,
    0x3D, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0xA6, 0xA0};

// Whether Info-ZIP's unzip writes a name as it is stored, or turns it from the OEM code page
// first, or writes it as the name of a Unicode path field (as stored where the locale's
// characters are UTF-8, escaped where they are not); a name unzip never writes (a local
// header's, which gives way to its central entry's) has no such reading.
enum class UnzipWrites { kNot, kAsStored, kFromOem, kUnicodePath };

// The bytes of a name that unzip keeps, its path buffer on Unix less the closing NUL: it cuts a
// longer name there before it drops or turns anything, and a Unicode path field's name after
// escaping it. So "evil.exe" and 4,100 control characters and ".txt" is written as evil.exe.
constexpr std::size_t kUnzipLongestName = 4095;

// How unzip writes the name of a central directory entry: from the OEM code page when the entry
// was made on MS-DOS (host 0), unless by version 2.5, 2.6 or 4.0 with Unix modes in its external
// attributes; on OS/2's HPFS (host 6); or on NTFS (host 11) by version 5.0. The UTF-8 flag does
// not change it.
UnzipWrites unzip_writes(std::uint64_t made_by, std::uint64_t external_attributes) {
  const auto host = static_cast<unsigned>(made_by >> 8);
  const auto version = static_cast<unsigned>(made_by & 0xFF);
  const bool unix_modes = (external_attributes >> 16) != 0;
  const bool oem = (host == 0 && !(unix_modes && (version == 25 || version == 26 || version == 40))) || host == 6 ||
                   (host == 11 && version == 50);
  return oem ? UnzipWrites::kFromOem : UnzipWrites::kAsStored;
}

// The name Info-ZIP's unzip writes on Unix for a stored name: its first 4095 bytes, up to the
// first NUL, turned from the OEM code page when `how` says so, without control characters (0x01
// to 0x1F, 0x7F) and 0xFF bytes wherever they stand, and without a VMS version at its end: the
// last ";" when only digits follow it. So "evil.exe;1", "evil.e\rxe" and "evil.exe\xff" are
// written as evil.exe.
void unzip_written_name(std::string_view stored, UnzipWrites how, std::string& written) {
  written.clear();
  const std::string_view kept = stored.substr(0, kUnzipLongestName);
  for (const char c : kept.substr(0, kept.find('\0'))) {
    auto byte = static_cast<unsigned char>(c);
    if (how == UnzipWrites::kFromOem && byte >= 0x80) byte = kUnzipOemToLatin1[byte - 0x80];
    if (byte < 0x20 || byte == 0x7F || byte == 0xFF) continue;
    written += static_cast<char>(byte);
  }
  const std::size_t semicolon = written.rfind(';');
  if (semicolon != std::string::npos && std::all_of(written.begin() + static_cast<std::ptrdiff_t>(semicolon) + 1,
                                                    written.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    written.resize(semicolon);
  }
}

// A Unicode path field's name as unzip writes it where the locale's characters are not UTF-8
// (the C and POSIX locales of containers and cron jobs), before it is cut and control characters
// are dropped: decoded as unzip decodes UTF-8, which takes overlong and out-of-range sequences
// ("\xc0\xae" is a "."), up to the first NUL, and every character outside ASCII written as "#U"
// and four hex digits, or "#L" and six or eight ("#U00e9", "#L01f600"). False where unzip refuses
// the name (a sequence it cannot decode) and writes nothing.
bool unzip_escaped_name(std::string_view stored, std::string& escaped) {
  escaped.clear();
  std::size_t at = 0;
  while (at < stored.size()) {
    const auto lead = static_cast<unsigned char>(stored[at]);
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC0 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF8 ? 4
                               : lead < 0xFC ? 5
                               : lead < 0xFE ? 6
                                             : 0;
    if (length == 0 || stored.size() - at < length) return false;
    std::uint32_t value = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(stored[at + i]);
      if (next < 0x80 || next >= 0xC0) return false;
      value = (value << 6) | (next & 0x3Fu);
    }
    at += length;
    if (value == 0) break;
    if (escaped.size() >= kUnzipLongestName) continue;  // cut off, but a bad sequence still refuses it
    if (value < 0x80) {
      escaped += static_cast<char>(value);
      continue;
    }
    const int digits = value <= 0xFFFF ? 4 : value <= 0xFFFFFF ? 6 : 8;
    escaped += digits == 4 ? "#U" : "#L";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) escaped += "0123456789abcdef"[(value >> shift) & 0xF];
  }
  return true;
}

// Buffers for judging names, whose memory is used again from name to name.
struct NameBuffers {
  std::string text, written, written_text, escaped;
};

// Judges one name a member goes by: as it is stored and, where unzip writes it, as unzip writes
// it; `nested` is set when either names an archive. An executable is named as stored.
void judge(Reading& reading, std::string_view stored, UnzipWrites unzip, bool& nested, NameBuffers& names) {
  const auto judge_suffix = [&](std::string_view name) {
    const std::string suffix = member_suffix(name);
    nested = nested || std::find(kArchiveSuffixes.begin(), kArchiveSuffixes.end(), suffix) != kArchiveSuffixes.end();
    if (!reading.executable && is_blocked_extension(suffix)) reading.executable = names.text;
  };
  member_name(stored, names.text);
  judge_suffix(names.text);
  if (unzip == UnzipWrites::kNot) return;
  unzip_written_name(stored, unzip, names.written);
  if (names.written != stored.substr(0, stored.find('\0'))) {
    member_name(names.written, names.written_text);
    judge_suffix(names.written_text);
  }
  if (unzip == UnzipWrites::kUnicodePath && unzip_escaped_name(stored, names.escaped)) {
    unzip_written_name(names.escaped, UnzipWrites::kAsStored, names.written);
    judge_suffix(names.written);  // ASCII alone
  }
}

// ---- End records -------------------------------------------------------------------------

// Where the end record signatures within the search window begin, the last first.
std::vector<std::uint64_t> end_signatures(Source& source) {
  std::vector<std::uint64_t> places;
  const std::uint64_t length = source.length();
  if (length < kEndRecordSize) return places;
  const std::uint64_t window_start = length > kEndSearch ? length - kEndSearch : 0;
  const std::string window(source.at(window_start, static_cast<std::size_t>(length - window_start)));
  // A record needs its 22 bytes within the file.
  std::size_t from = window.size() >= kEndRecordSize ? window.size() - kEndRecordSize : 0;
  while (true) {
    const std::size_t at = window.rfind(kEndRecordSignature, from);
    if (at == std::string::npos) break;
    places.push_back(window_start + at);
    if (at == 0) break;
    from = at - 1;
  }
  return places;
}

// Every place the end record at `position` may put the central directory, as extractors read
// the record: the 32-bit fields and each ZIP64 record the locator in front of it leads to
// (the one it names, the one right before it), whether or not the 32-bit fields call for
// ZIP64; the directory right before the records (data in front of the archive then moves its
// offsets) or at its stored offset. Only places that hold a directory are kept. `settles` is
// set when the record describes an ordinary archive that every extractor stops its search at.
std::vector<View> record_views(Source& source, std::uint64_t position, bool& settles) {
  std::vector<View> views;
  settles = false;
  const std::string record(source.at(position, kEndRecordSize));
  if (record.size() < kEndRecordSize) return views;
  const std::uint64_t length = source.length();
  const auto add = [&](std::uint64_t start, std::uint64_t size, Int128 base, std::uint64_t declared,
                       const std::string& label, bool before_records) {
    if (start > length || size > length - start) return;
    if (size > 0 && !source.has(start, kDirectorySignature)) return;
    views.push_back(View{start, size, base, declared, label});
    if (before_records && size > 0 && base >= 0) settles = true;
  };
  const std::uint64_t members = read_le(record, 10, 2);
  const std::uint64_t size32 = read_le(record, 12, 4);
  const std::uint64_t offset32 = read_le(record, 16, 4);
  const std::string label = "the end record at " + at_byte(position);
  if (position >= size32) {
    const std::uint64_t start = position - size32;
    add(start, size32, static_cast<Int128>(start) - offset32, members, label, true);
  }
  add(offset32, size32, 0, members, label, false);

  if (position >= kZip64LocatorSize && source.has(position - kZip64LocatorSize, kZip64LocatorSignature)) {
    const std::uint64_t locator = position - kZip64LocatorSize;
    const std::uint64_t named = read_le(source.at(locator, kZip64LocatorSize), 8, 8);
    std::vector<std::uint64_t> places = {named};
    if (locator >= kZip64EndSize && locator - kZip64EndSize != named) places.push_back(locator - kZip64EndSize);
    for (const std::uint64_t place : places) {
      if (place > length || length - place < kZip64EndSize || !source.has(place, kZip64EndSignature)) continue;
      const std::string zip64(source.at(place, kZip64EndSize));
      const std::uint64_t members64 = read_le(zip64, 32, 8);
      const std::uint64_t size64 = read_le(zip64, 40, 8);
      const std::uint64_t offset64 = read_le(zip64, 48, 8);
      const std::string label64 = "the ZIP64 end record at " + at_byte(place);
      // The record's own values, and the 32-bit fields with only those that are all ones taken
      // from it.
      const std::array<std::array<std::uint64_t, 3>, 2> readings = {{
          {members64, size64, offset64},
          {members == 0xFFFF ? members64 : members, size32 == kAllOnes32 ? size64 : size32,
           offset32 == kAllOnes32 ? offset64 : offset32},
      }};
      for (const auto& [count, size, offset] : readings) {
        if (place >= size) {
          const std::uint64_t start = place - size;
          add(start, size, static_cast<Int128>(start) - offset, count, label64, true);
        }
        // Where a reader that takes the ZIP64 record to stand right before the locator looks.
        const std::uint64_t assumed = kZip64LocatorSize + kZip64EndSize;
        if (position >= assumed && position - assumed >= size && position - assumed != place) {
          const std::uint64_t start = position - assumed - size;
          add(start, size, static_cast<Int128>(start) - offset, count, label64, false);
        }
        add(offset, size, 0, count, label64, false);
      }
    }
  }
  // Readers that check a record refuse one that spans disks or counts its entries twice apart.
  if (read_le(record, 4, 2) != 0 || read_le(record, 6, 2) != 0 || read_le(record, 8, 2) != members) settles = false;
  return views;
}

// ---- Central directory -------------------------------------------------------------------

// Reads a central directory front to back; the listing fails where the directory ends first.
class DirectoryStream {
 public:
  DirectoryStream(Source& source, const View& view)
      : source_(source), next_(view.start), end_(view.start + view.size) {}

  void take(std::string& to, std::size_t count, std::size_t entry) {
    to.clear();
    if (end_ - next_ < count) throw ListingError("central directory ends inside " + entry_text(entry));
    while (count > 0) {
      const std::string_view part = source_.at(next_, std::min(count, kBlock));
      if (part.empty()) throw ListingError("file ends inside the central directory, at " + entry_text(entry));
      to.append(part);
      next_ += part.size();
      count -= part.size();
    }
  }
  void skip(std::size_t count, std::size_t entry) {
    if (end_ - next_ < count) throw ListingError("central directory ends inside " + entry_text(entry));
    next_ += count;
  }
  bool more() const { return next_ < end_; }

 private:
  Source& source_;
  std::uint64_t next_;
  std::uint64_t end_;
};

// Judges every name the directory at `view` gives its members, in its entries and in each
// local header an entry points to (under every copy of a repeated ZIP64 offset). Extractors
// read the directory to its end, whatever count the end record gives (it may count fewer, as
// Info-ZIP's count of the members modulo 65536 does): so does the listing, and past the most
// members a listing judges, the rest are only counted.
Reading list_directory(Source& directory_source, Source& headers, const View& view) {
  Reading reading;
  reading.label = view.label;
  std::string fixed, name, extra, local, local_names;
  NameBuffers names;
  ExtraFields fields, local_fields;
  std::vector<std::uint64_t> places;
  try {
    DirectoryStream directory(directory_source, view);
    for (std::size_t index = 0; index < view.declared || directory.more(); ++index) {
      directory.take(fixed, kDirectoryEntrySize, index);
      if (std::string_view(fixed).substr(0, 4) != kDirectorySignature) {
        throw ListingError("central directory " + entry_text(index) + " is damaged");
      }
      const std::uint64_t compressed32 = read_le(fixed, 20, 4);
      const std::uint64_t size32 = read_le(fixed, 24, 4);
      const auto name_length = static_cast<std::size_t>(read_le(fixed, 28, 2));
      const auto extra_length = static_cast<std::size_t>(read_le(fixed, 30, 2));
      const auto comment_length = static_cast<std::size_t>(read_le(fixed, 32, 2));
      const std::uint64_t offset32 = read_le(fixed, 42, 4);
      const UnzipWrites unzip = unzip_writes(read_le(fixed, 4, 2), read_le(fixed, 38, 4));
      if (++reading.members > kMostMembers) {
        directory.skip(name_length + extra_length + comment_length, index);
        continue;
      }
      directory.take(name, name_length, index);
      directory.take(extra, extra_length, index);
      directory.skip(comment_length, index);
      read_extra(extra, size32 == kAllOnes32, compressed32 == kAllOnes32, offset32 == kAllOnes32, fields);
      // The largest size any copy declares.
      reading.total_size += fields.sizes.empty() ? size32 : *std::max_element(fields.sizes.begin(), fields.sizes.end());
      const std::uint64_t compressed = fields.compressed.empty() ? compressed32 : fields.compressed.front();
      reading.mix(name);

      bool nested = false;
      judge(reading, name, unzip, nested, names);
      for (const std::string_view unicode : fields.unicode_names) {
        judge(reading, unicode, UnzipWrites::kUnicodePath, nested, names);
      }

      // The member's local header, where the entry places it: under every offset a copy gives.
      places.assign(fields.offsets.begin(), fields.offsets.end());
      if (places.empty()) places.push_back(offset32);
      std::sort(places.begin(), places.end());
      places.erase(std::unique(places.begin(), places.end()), places.end());
      for (const std::uint64_t offset : places) {
        const Int128 header = view.base + static_cast<Int128>(offset);
        if (header < 0 || header > static_cast<Int128>(headers.length())) {
          throw ListingError("local header of " + entry_text(index) + " lies outside the file");
        }
        const auto position = static_cast<std::uint64_t>(header);
        local.assign(headers.at(position, kLocalHeaderSize));
        if (local.size() < kLocalHeaderSize || std::string_view(local).substr(0, 4) != kLocalHeaderSignature) {
          throw ListingError("local header of " + entry_text(index) + " is missing");
        }
        const auto local_name_length = static_cast<std::size_t>(read_le(local, 26, 2));
        const auto local_extra_length = static_cast<std::size_t>(read_le(local, 28, 2));
        local_names.assign(headers.at(position + kLocalHeaderSize, local_name_length + local_extra_length));
        if (local_names.size() < local_name_length + local_extra_length) {
          throw ListingError("local header of " + entry_text(index) + " is cut short");
        }
        read_extra(std::string_view(local_names).substr(local_name_length), false, false, false, local_fields);
        judge(reading, std::string_view(local_names).substr(0, local_name_length), UnzipWrites::kNot, nested, names);
        for (const std::string_view unicode : local_fields.unicode_names) {
          judge(reading, unicode, UnzipWrites::kNot, nested, names);
        }
        reading.mix(position);
        reading.spans(position,
                      Uint128{position} + kLocalHeaderSize + local_name_length + local_extra_length + compressed);
        if (reading.headers.size() <= kMostMembers) reading.headers.emplace_back(position, compressed);
      }
      if (nested) ++reading.nested_archives;
    }
  } catch (const ListingError& error) {
    reading.failure = error.what();
  }
  return reading;
}

// ---- Local headers -----------------------------------------------------------------------

// The first data descriptor at or after `data` that counts the bytes from `data` to itself, in
// its 32-bit compressed size or in a 64-bit one. Data of nothing but descriptor signatures that
// do not count has one at every fourth byte: each is checked where the search holds it, without
// a search call of its own, so the search costs what reading the data costs.
std::optional<std::uint64_t> counting_descriptor(Source& source, std::uint64_t data) {
  constexpr std::size_t kDescriptorSpan = 16;  // signature, CRC and a 64-bit size
  const std::uint32_t kDescriptorWord = load_le32(kDescriptorSignature.data());
  const std::uint64_t length = source.length();
  std::uint64_t from = data;
  while (from < length && length - from >= 4) {
    const std::string_view bytes = source.ahead(from, kDescriptorSpan);
    // Signatures whose fields run past what is held are checked in the next piece, which
    // starts with them; at the file's end, with the fields there are.
    const bool last = bytes.size() < kDescriptorSpan || length - from == bytes.size();
    const std::size_t checked = last ? bytes.size() : bytes.size() - (kDescriptorSpan - 1);
    const std::uint64_t before = from - data;
    common::BytePlaces leads(bytes.substr(0, checked), 'P');
    for (std::size_t i = leads.next(); i != std::string_view::npos; i = leads.next()) {
      if (bytes.size() - i < 12 || load_le32(bytes.data() + i) != kDescriptorWord) continue;
      // Either size counts the bytes only where its low 32 bits do.
      const std::uint64_t stored = before + i;
      if (load_le32(bytes.data() + i + 8) != static_cast<std::uint32_t>(stored)) continue;
      if (stored <= kAllOnes32 || (bytes.size() - i >= 16 && read_le(bytes, i + 8, 8) == stored)) return from + i;
    }
    if (last) break;
    from += checked;
  }
  return std::nullopt;
}

// The members a streaming extractor finds, reading the file from `from`: one member after
// another, each behind its data, skipping whatever is not a header (a spanning marker, data
// between members) until the next one however far off, and stopping at the central directory
// or an end record. Where a member's data ends is its header's compressed size; a member whose
// header leaves its size to a data descriptor behind the data ends where a central directory
// entry says (`known`, sorted), or, stored uncompressed, at the first descriptor that counts
// its bytes; otherwise only decompressing it would tell, and the walk fails there.
Reading walk_local_headers(Source& source, std::uint64_t from,
                           const std::vector<std::pair<std::uint64_t, std::uint64_t>>& known) {
  Reading reading;
  reading.label = "the local headers read from the file's start";
  std::string header, local_names;
  NameBuffers names;
  ExtraFields fields;
  const std::uint64_t length = source.length();
  try {
    std::uint64_t at = from;
    while (true) {
      const std::string_view four = source.at(at, 4);
      if (four.size() < 4) break;
      if (four == kDirectorySignature || four == kEndRecordSignature || four == kZip64EndSignature) break;
      if (four != kLocalHeaderSignature) {
        const std::optional<std::uint64_t> next =
            source.find(at + 1, {kLocalHeaderSignature, kDirectorySignature, kEndRecordSignature, kZip64EndSignature});
        if (!next) break;
        at = *next;
        continue;
      }
      if (!reading.first_header) reading.first_header = at;
      header.assign(source.at(at, kLocalHeaderSize));
      if (header.size() < kLocalHeaderSize) throw ListingError("local header at " + at_byte(at) + " is cut short");
      const auto flags = static_cast<std::uint16_t>(read_le(header, 6, 2));
      const auto method = static_cast<std::uint16_t>(read_le(header, 8, 2));
      const std::uint64_t compressed32 = read_le(header, 18, 4);
      const std::uint64_t size32 = read_le(header, 22, 4);
      const auto name_length = static_cast<std::size_t>(read_le(header, 26, 2));
      const auto extra_length = static_cast<std::size_t>(read_le(header, 28, 2));
      local_names.assign(source.at(at + kLocalHeaderSize, name_length + extra_length));
      if (local_names.size() < name_length + extra_length) {
        throw ListingError("local header at " + at_byte(at) + " is cut short");
      }
      read_extra(std::string_view(local_names).substr(name_length), size32 == kAllOnes32, compressed32 == kAllOnes32,
                 false, fields);
      ++reading.members;
      if (reading.members <= kMostMembers) {
        bool nested = false;
        judge(reading, std::string_view(local_names).substr(0, name_length), UnzipWrites::kNot, nested, names);
        for (const std::string_view unicode : fields.unicode_names)
          judge(reading, unicode, UnzipWrites::kNot, nested, names);
        if (nested) ++reading.nested_archives;
        reading.total_size +=
            fields.sizes.empty() ? size32 : *std::max_element(fields.sizes.begin(), fields.sizes.end());
      }
      const std::uint64_t data = at + kLocalHeaderSize + name_length + extra_length;
      std::optional<std::uint64_t> end;
      if ((flags & kDataDescriptorFlag) != 0) {
        const auto entry = std::lower_bound(known.begin(), known.end(), std::make_pair(at, std::uint64_t{0}));
        if (entry != known.end() && entry->first == at) {
          if (entry->second <= length - data) end = data + entry->second;
        } else if (method == 0) {
          end = counting_descriptor(source, data);
          if (!end) throw ListingError("no data descriptor ends the member at " + at_byte(at));
        } else {
          throw ListingError("only decompressing tells where the member at " + at_byte(at) + " ends");
        }
      } else {
        std::uint64_t compressed = compressed32;
        if (!fields.compressed.empty()) {
          compressed = fields.compressed.front();
          for (const std::uint64_t copy : fields.compressed) {
            if (copy != compressed) throw ListingError("the member at " + at_byte(at) + " has two sizes");
          }
        }
        if (compressed <= length - data) end = data + compressed;
      }
      if (!end) throw ListingError("the member at " + at_byte(at) + " is cut short");
      reading.spans(at, *end);
      if (reading.headers.size() <= kMostMembers) reading.headers.emplace_back(at, *end - data);
      at = *end;
    }
  } catch (const ListingError& error) {
    reading.failure = error.what();
  }
  return reading;
}

// The local header positions a reading goes by, sorted, each once.
std::vector<std::uint64_t> header_places(const Reading& reading) {
  std::vector<std::uint64_t> places;
  for (const auto& [place, size] : reading.headers) places.push_back(place);
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  return places;
}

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

std::string member_count_finding(std::uint64_t count) {
  return "Archive bomb: " + std::to_string(count) + " files (max " + std::to_string(FileScanner::MAX_ARCHIVE_FILES) +
         ")";
}

std::optional<std::uint64_t> file_length(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

// The findings, or an empty list for a file that holds no archive; throws ListingError where
// the file cannot be read.
std::vector<std::string> judge_archive(int fd, std::int64_t file_size, std::string_view whole) {
  std::vector<std::string> findings;
  const std::optional<std::uint64_t> length = file_length(fd);
  if (!length) return findings;
  Source source(fd, *length, whole);

  // The end records an extractor may take: from the last one back to the first that describes
  // an ordinary archive, where every extractor's search stops.
  std::vector<View> views;
  bool too_many = false;
  const std::vector<std::uint64_t> records = end_signatures(source);
  Uint128 records_end = 0;  // the end of the last end record that places a directory
  for (const std::uint64_t position : records) {
    bool settles = false;
    std::vector<View> placed = record_views(source, position, settles);
    if (!placed.empty()) records_end = std::max(records_end, Uint128{position} + kEndRecordSize);
    for (View& view : placed) {
      const auto same = std::find_if(views.begin(), views.end(), [&](const View& seen) {
        return seen.start == view.start && seen.size == view.size && seen.base == view.base;
      });
      if (same != views.end()) {
        same->declared = std::max(same->declared, view.declared);
      } else if (views.size() < kMostReadings) {
        views.push_back(std::move(view));
      } else {
        too_many = true;
      }
    }
    if (settles) break;
  }

  // Where the local headers are walked from: the file's start, when that is a local header or a
  // spanning marker (libarchive takes a file that starts with either for an archive and, from
  // the marker, looks ahead for the first local header however far off it lies, as it does
  // between members); and, in a file that ends like an archive but starts with other data, the
  // first local header in it, where a reader that passes over data in front of an archive starts.
  // Within `bytes` of the file.
  const auto walk_starts_in = [&](ByteRange bytes) {
    std::vector<std::uint64_t> starts;
    const std::string head(source.at(bytes.begin, 4));
    if (head == kLocalHeaderSignature || head == kDescriptorSignature || head == kTemporarySpanningSignature) {
      starts.push_back(bytes.begin);
    }
    if (head != kLocalHeaderSignature && !records.empty()) {
      const std::optional<std::uint64_t> first = source.find(bytes.begin, {kLocalHeaderSignature});
      if (first && *first < bytes.end) starts.push_back(*first);
    }
    return starts;
  };
  const std::string head(source.at(0, 4));
  const bool starts_like_zip = head == kLocalHeaderSignature || head == kEndRecordSignature;
  std::vector<std::uint64_t> walk_starts = walk_starts_in(ByteRange{0, *length});
  if (views.empty() && walk_starts.empty() && !starts_like_zip) return findings;

  // A bomb of millions of entries is refused from its declared count, before any listing: the
  // largest count a reading declares (a 32-bit record counts 65535 when its ZIP64 record holds
  // the count).
  std::uint64_t declared = 0;
  for (const View& view : views) declared = std::max(declared, view.declared);
  if (declared > kMostMembers) {
    findings.push_back(member_count_finding(declared));
    return findings;
  }

  std::vector<Reading> readings;
  Source headers(fd, *length, whole);
  for (const View& view : views) readings.push_back(list_directory(source, headers, view));
  const std::size_t directories = readings.size();

  // An archive of another form at the file's start is what libarchive and 7-Zip extract. Where
  // one of its members holds the whole ZIP archive that the central directories describe, the
  // file is that archive and the ZIP archive that member's data: its local headers are walked
  // as a reader of the member walks them, from the member's start.
  Reading leading;
  NameBuffers leading_names;
  const auto judge_leading = [&](std::span<const std::string_view> names) {
    bool nested = false;
    for (const std::string_view name : names) judge(leading, name, UnzipWrites::kNot, nested, leading_names);
    if (nested) ++leading.nested_archives;
  };
  std::optional<LeadingArchive> leading_archive;
  if (directories > 0) {
    std::uint64_t lowest = ~std::uint64_t{0};
    Uint128 highest = records_end;
    for (const View& view : views) {
      lowest = std::min(lowest, view.start);
      highest = std::max(highest, Uint128{view.start} + view.size);
    }
    for (const Reading& reading : readings) {
      lowest = std::min(lowest, reading.lowest);
      highest = std::max(highest, reading.highest);
    }
    std::optional<ByteRange> zip;
    if (lowest < highest && highest <= *length) zip = ByteRange{lowest, static_cast<std::uint64_t>(highest)};
    leading_archive = read_leading_archive(fd, *length, whole, judge_leading, zip);
    if (leading_archive->holder) walk_starts = walk_starts_in(*leading_archive->holder);
  }

  if (!walk_starts.empty()) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> known;
    for (const Reading& reading : readings) known.insert(known.end(), reading.headers.begin(), reading.headers.end());
    std::sort(known.begin(), known.end());
    for (const std::uint64_t start : walk_starts) {
      // A walk that reached this header first is the walk from it, whether or not it got past.
      if (readings.size() > directories && readings.back().first_header == start) continue;
      readings.push_back(walk_local_headers(source, start, known));
    }
  }
  const auto walks = std::span<const Reading>(readings).subspan(directories);
  if (directories == 0 && !starts_like_zip &&
      std::all_of(walks.begin(), walks.end(), [](const Reading& walk) { return walk.members == 0 && !walk.failure; })) {
    return findings;  // a stray signature in other data: no archive
  }

  for (const Reading& reading : readings) {
    if (reading.members > kMostMembers) {
      findings.push_back(member_count_finding(reading.members));
      return findings;
    }
  }

  if (!leading_archive) leading_archive = read_leading_archive(fd, *length, whole, judge_leading, std::nullopt);
  leading.failure = leading_archive->failure;

  // At most 1000 sizes of 64 bits each: a 128-bit sum cannot overflow.
  Uint128 total_size = 0;
  std::size_t nested_archives = 0;
  const std::string* executable = nullptr;
  for (const Reading& reading : readings) {
    total_size = std::max(total_size, reading.total_size);
    nested_archives = std::max(nested_archives, reading.nested_archives);
    if (executable == nullptr && reading.executable) executable = &*reading.executable;
  }
  nested_archives = std::max(nested_archives, leading.nested_archives);
  if (executable == nullptr && leading.executable) executable = &*leading.executable;
  if (file_size > 0) {
    const double ratio = static_cast<double>(total_size) / static_cast<double>(file_size);
    if (ratio > static_cast<double>(FileScanner::ZIP_BOMB_RATIO)) {
      findings.push_back("Zip bomb: ratio " + common::format_fixed(ratio, 0) + "x (" + std::to_string(file_size) +
                         " \u2192 " + to_decimal(total_size) + " bytes)");
    }
  }
  if (nested_archives > static_cast<std::size_t>(FileScanner::MAX_NESTED_ARCHIVES)) {
    findings.push_back("Nested archive bomb: " + std::to_string(nested_archives) + " archives inside");
  }
  if (executable != nullptr) findings.push_back("Executable in archive: " + *executable);

  // Damage, then readings that disagree: the one failure an archive gives.
  std::optional<std::string> failure;
  for (const Reading& reading : readings) {
    if (reading.failure) {
      failure = reading.failure;
      break;
    }
  }
  if (!failure) failure = leading.failure;
  if (!failure && too_many) failure = "more than " + std::to_string(kMostReadings) + " central directories to read";
  if (!failure && directories == 0 && !records.empty()) failure = "no central directory where the end record places it";
  if (!failure && directories > 1) {
    const Reading& first = readings.front();
    for (std::size_t i = 1; i < directories && !failure; ++i) {
      const Reading& other = readings[i];
      if (other.members == first.members && other.digest == first.digest) continue;
      failure = other.label == first.label
                    ? first.label + " places its central directory two ways that list different members"
                    : first.label + " and " + other.label + " list different members";
    }
  }
  // A walk that finds no member writes nothing, whatever the directory lists.
  for (std::size_t i = directories; i < readings.size() && !failure && directories > 0; ++i) {
    if (readings[i].members == 0) continue;
    const std::vector<std::uint64_t> walked = header_places(readings[i]);
    const std::vector<std::uint64_t> listed = header_places(readings.front());
    if (walked != listed) {
      const auto unlisted = std::find_if(walked.begin(), walked.end(), [&](std::uint64_t place) {
        return !std::binary_search(listed.begin(), listed.end(), place);
      });
      failure = unlisted != walked.end()
                    ? "the local header at " + at_byte(*unlisted) + " is in no central directory entry"
                    : "the local headers read from the file's start and " + readings.front().label +
                          " list different members";
    }
  }
  if (failure) findings.push_back("Archive scan failed: " + std::string(common::text::head(*failure, 100)));
  return findings;
}

}  // namespace

std::vector<std::string> inspect_archive(int fd, std::int64_t file_size, std::string_view whole) {
  try {
    return judge_archive(fd, file_size, whole);
  } catch (const std::bad_alloc&) {
    return {"Archive scan failed: out of memory"};
  } catch (const std::exception& error) {
    return {"Archive scan failed: " + std::string(common::text::head(error.what(), 100))};
  }
}

}  // namespace oxlan::gate_probe::detail
