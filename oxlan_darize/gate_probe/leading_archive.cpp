// Leading archives. Which forms count, and how strictly each is recognised, was settled against
// bsdtar 3.6 and 7-Zip 26 with a ZIP archive appended: both extract a tar archive (ustar, GNU,
// pax, or old v7 with a valid checksum), an odc, newc or crc cpio archive, a 7z, ar or xar
// archive and an ISO 9660 image in front; 7-Zip also a binary cpio archive of either byte order,
// an ext image and any stream it decompresses (a gzip stream under the name its header gives);
// bsdtar also an mtree listing, a WARC or uuencoded archive and a gzip, bzip2, lzma or lz4
// stream that holds an archive. The other forms here are those 7-Zip detects by their first
// bytes.
#include "gate_probe/leading_archive.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/hex_digit.hpp"
#include "gate_probe/file_inspect.hpp"

namespace oxlan::gate_probe::detail {
namespace {
// Named apart from the ZIP reading's helpers, with which a unity build joins this file.
namespace leading {

constexpr std::size_t kBlock = 512;  // a tar header, and the unit its members are padded to
// How much of the file is held at once.
constexpr std::size_t kHeldBytes = 64 * 1024;
// How far into the file a form is looked for: libarchive looks this far for a uuencoded
// archive's "begin" line; ISO 9660 and UDF mark themselves at 32769.
constexpr std::size_t kHeadSize = 128 * 1024;
// The longest GNU long name or pax header read; longer ones are not listed.
constexpr std::uint64_t kLongestExtension = 64 * 1024;
// The most names extended headers may give one member; a writer gives it two at most.
constexpr std::size_t kMostPendingNames = 8;

bool all_of_class(std::string_view bytes, bool (*in_class)(char)) {
  return std::all_of(bytes.begin(), bytes.end(), in_class);
}
bool is_octal(char c) {
  return c >= '0' && c <= '7';
}
bool is_hex(char c) {
  return common::hex_digit_value(c) >= 0;
}

// ---- Forms recognised by their first bytes -----------------------------------------------

// Checks beyond a form's magic bytes, on the file's head (as much as there is of its first
// kHeadSize bytes).
bool odc_fields(std::string_view head) {
  return head.size() >= 76 && all_of_class(head.substr(6, 70), is_octal);
}
bool newc_fields(std::string_view head) {
  return head.size() >= 110 && all_of_class(head.substr(6, 104), is_hex);
}
bool binary_cpio_little(std::string_view head) {
  return head.size() >= 26 && read_le(head, 20, 2) != 0;
}
bool binary_cpio_big(std::string_view head) {
  return head.size() >= 26 && (static_cast<unsigned char>(head[20]) | static_cast<unsigned char>(head[21])) != 0;
}
bool bzip2_block(std::string_view head) {
  return head.size() >= 10 && head[3] >= '1' && head[3] <= '9' &&
         (head.substr(4, 6) == "1AY&SY" || head.substr(4, 6) == std::string_view("\x17\x72\x45\x38\x50\x90", 6));
}
bool compress_flags(std::string_view head) {
  if (head.size() < 3) return false;
  const auto flags = static_cast<unsigned char>(head[2]);
  return (flags & 0x60) == 0 && (flags & 0x1F) >= 9 && (flags & 0x1F) <= 16;
}
// A raw LZMA stream has no magic: its properties byte, a dictionary size of the forms the
// encoders write, a plausible size and the range coder's leading zero. An empty stream
// writes nothing, so only one that holds data counts.
bool lzma_header(std::string_view head) {
  if (head.size() < 14 || static_cast<unsigned char>(head[0]) >= 9 * 5 * 5) return false;
  const std::uint64_t size = read_le(head, 5, 8);
  if (size == 0 || (size != ~std::uint64_t{0} && size >= (std::uint64_t{1} << 56)) || head[13] != 0) return false;
  const auto dictionary = static_cast<std::uint32_t>(read_le(head, 1, 4));
  if (dictionary == 1 || dictionary == 0xFFFFFFFF) return true;
  for (unsigned i = 0; i <= 30; ++i) {
    if (dictionary == (std::uint32_t{2} << i) || dictionary == (std::uint32_t{3} << i)) return true;
  }
  return false;
}
bool lha_method(std::string_view head) {
  return head.size() >= 7 && (head[4] == 'h' || head[4] == 'z') && head[6] == '-';
}
bool arj_header(std::string_view head) {
  if (head.size() < 4) return false;
  const std::uint64_t size = read_le(head, 2, 2);
  return size > 0 && size <= 2600;
}
bool ext_superblock(std::string_view head) {
  return head.size() >= 1024 + 28 && read_le(head, 1024 + 24, 4) <= 6 && read_le(head, 1024, 4) != 0;
}
// A boot sector's closing 55 AA: a FAT boot sector's jump, or a partition table whose entries
// are each unused or marked inactive or bootable and of which one is used.
bool boot_sector(std::string_view head) {
  if (head.size() < 512) return false;
  const auto first = static_cast<unsigned char>(head[0]);
  if (first == 0xEB || first == 0xE9) return true;
  bool used = false;
  for (std::size_t entry = 446; entry < 510; entry += 16) {
    const auto status = static_cast<unsigned char>(head[entry]);
    if (status != 0x00 && status != 0x80) return false;
    used = used || head[entry + 4] != 0;
  }
  return used;
}
// libarchive takes a uuencoded archive from its "begin" line, after any lines of text.
bool uuencoded(std::string_view head) {
  std::size_t line = 0;
  while (line < head.size()) {
    for (const std::string_view begin : {std::string_view("begin "), std::string_view("begin-base64 ")}) {
      if (head.substr(line, begin.size()) != begin) continue;
      std::size_t at = line + begin.size();
      const std::size_t digits = at;
      while (at < head.size() && is_octal(head[at])) ++at;
      if (at > digits && at < head.size() && head[at] == ' ') return true;
    }
    std::size_t end = line;
    while (end < head.size() && head[end] != '\n' && head[end] != '\0' &&
           static_cast<unsigned char>(head[end]) < 0x80) {
      ++end;
    }
    if (end >= head.size() || head[end] != '\n') return false;  // not text
    line = end + 1;
  }
  return false;
}

struct Form {
  std::string_view name;
  std::size_t offset;
  std::string_view magic;
  bool (*check)(std::string_view head) = nullptr;
};

using namespace std::string_view_literals;
const std::array kForms = {
    Form{"7z archive", 0, "7z\xBC\xAF\x27\x1C"sv},
    Form{"cpio archive", 0, "070707"sv, odc_fields},
    Form{"cpio archive", 0, "070701"sv, newc_fields},
    Form{"cpio archive", 0, "070702"sv, newc_fields},
    Form{"cpio archive", 0, "\xC7\x71"sv, binary_cpio_little},
    Form{"cpio archive", 0, "\x71\xC7"sv, binary_cpio_big},
    Form{"ar archive", 0, "!<arch>\n"sv},
    Form{"xar archive", 0, "xar!"sv},
    Form{"RAR archive", 0, "Rar!\x1A\x07"sv},
    Form{"cab archive", 0, "MSCF\0\0\0\0"sv},
    Form{"LHA archive", 2, "-l"sv, lha_method},
    Form{"ARJ archive", 0, "\x60\xEA"sv, arj_header},
    Form{"RPM package", 0, "\xED\xAB\xEE\xDB"sv},
    Form{"mtree listing", 0, "#mtree"sv},
    Form{"WARC archive", 0, "WARC/"sv},
    Form{"uuencoded archive", 0, ""sv, uuencoded},
    Form{"gzip stream", 0, "\x1F\x8B\x08"sv},
    Form{"bzip2 stream", 0, "BZh"sv, bzip2_block},
    Form{"xz stream", 0,
         "\xFD"
         "7zXZ\0"sv},
    Form{"lzma stream", 0, ""sv, lzma_header},
    Form{"lzip stream", 0, "LZIP"sv},
    Form{"zstd stream", 0, "\x28\xB5\x2F\xFD"sv},
    Form{"lz4 stream", 0, "\x04\x22\x4D\x18"sv},
    Form{"lz4 stream", 0, "\x02\x21\x4C\x18"sv},
    Form{"compress stream", 0, "\x1F\x9D"sv, compress_flags},
    Form{"PPMd stream", 0, "\x8F\xAF\xAC\x84"sv},
    Form{"MS LZ stream", 0, "SZDD\x88\xF0\x27\x33\x41"sv},
    Form{"ISO 9660 image", 32769, "CD001"sv},
    Form{"UDF image", 32769, "BEA01"sv},
    Form{"ext image", 1080, "\x53\xEF"sv, ext_superblock},
    Form{"disk image", 510, "\x55\xAA"sv, boot_sector},
    Form{"GPT disk image", 512, "EFI PART"sv},
    Form{"NTFS image", 3, "NTFS    \0"sv},
    Form{"HFS image", 1024, "H+\0\x04"sv},
    Form{"HFS image", 1024, "HX\0\x05"sv},
    Form{"APFS image", 32, "NXSB"sv},
    Form{"SquashFS image", 0, "hsqs"sv},
    Form{"SquashFS image", 0, "sqsh"sv},
    Form{"SquashFS image", 0, "shsq"sv},
    Form{"SquashFS image", 0, "qshs"sv},
    Form{"CramFS image", 16, "Compressed ROMFS"sv},
    Form{"compound document", 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv},
    Form{"CHM file", 0, "ITSF\x03\0\0\0"sv},
    Form{"WIM image", 0, "MSWIM\0\0\0"sv},
    Form{"NSIS installer", 4, "\xEF\xBE\xAD\xDENullsoftInst"sv},
    Form{"QCOW image", 0, "QFI\xFB"sv},
    Form{"VMDK image", 0, "KDMV"sv},
    Form{"VHDX image", 0, "vhdxfile"sv},
    Form{"VDI image", 64, "\x7F\x10\xDA\xBE"sv},
    Form{"sparse image", 0, ":\xFF\x26\xED\x01\x00"sv},
    Form{"Android LP image", 4096, "gDla\x04\0\0\0"sv},
};

// ---- tar ---------------------------------------------------------------------------------

// The value of a tar number field as libarchive reads it: blanks, then octal digits up to the
// first other byte. A field of anything but blanks, NULs and digits is no number.
std::optional<std::uint64_t> lax_octal(std::string_view field) {
  if (!std::all_of(field.begin(), field.end(), [](char c) { return c == ' ' || c == '\0' || is_octal(c); })) {
    return std::nullopt;
  }
  std::size_t at = 0;
  while (at < field.size() && field[at] == ' ') ++at;
  std::uint64_t value = 0;
  for (; at < field.size() && is_octal(field[at]); ++at)
    value = value * 8 + static_cast<std::uint64_t>(field[at] - '0');
  return value;
}

// A size every reader takes alike: blanks, octal digits, then only NULs and blanks. Anything
// else (base-256, digits after a blank) is read differently by some and not listed.
std::optional<std::uint64_t> plain_octal(std::string_view field) {
  std::size_t at = 0;
  while (at < field.size() && field[at] == ' ') ++at;
  const std::size_t digits = at;
  std::uint64_t value = 0;
  for (; at < field.size() && is_octal(field[at]); ++at) {
    if (value >> 60 != 0) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[at] - '0');
  }
  if (at == digits) return std::nullopt;
  for (; at < field.size(); ++at) {
    if (field[at] != ' ' && field[at] != '\0') return std::nullopt;
  }
  return value;
}

// Whether a block's checksum holds, summed over unsigned bytes or, as old tars wrote it, over
// signed ones.
bool tar_checksum_holds(std::string_view block) {
  const std::optional<std::uint64_t> stored = lax_octal(block.substr(148, 8));
  if (!stored) return false;
  std::int64_t unsigned_sum = 8 * ' ';
  std::int64_t signed_sum = 8 * ' ';
  for (std::size_t i = 0; i < kBlock; ++i) {
    if (i >= 148 && i < 156) continue;
    unsigned_sum += static_cast<unsigned char>(block[i]);
    signed_sum += static_cast<signed char>(block[i]);
  }
  return static_cast<std::int64_t>(*stored) == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

bool all_zero(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// A text up to its first NUL, as a C reader takes it.
std::string_view c_text(std::string_view field) {
  return field.substr(0, field.find('\0'));
}

// The file's bytes at an offset, read through one block that is refilled where a read falls
// outside it (or taken from the bytes already read, when those are the whole file), so walking
// headers front to back costs one read per block.
class Bytes {
 public:
  Bytes(int fd, std::uint64_t length, std::string_view whole)
      : fd_(fd),
        length_(length),
        whole_(whole.size() == length ? whole : std::string_view()),
        use_whole_(whole.size() == length) {}

  std::uint64_t length() const { return length_; }

  // Up to `size` bytes at `offset`, fewer only where the file ends; valid until the next call.
  std::string_view at(std::uint64_t offset, std::size_t size) {
    if (offset >= length_) return {};
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - offset));
    if (use_whole_) return whole_.substr(static_cast<std::size_t>(offset), size);
    if (offset < start_ || offset - start_ + size > filled_) {
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max(size, kHeldBytes), length_ - offset));
      if (buffer_.size() < wanted) buffer_.resize(wanted);
      std::size_t got = 0;
      while (got < wanted) {
        const ssize_t n = ::pread(fd_, buffer_.data() + got, wanted - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("read error: ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      start_ = offset;
      filled_ = got;
      size = std::min(size, got);  // cut short meanwhile
    }
    return std::string_view(buffer_.data() + (offset - start_), size);
  }

 private:
  int fd_;
  std::uint64_t length_;
  std::string_view whole_;
  bool use_whole_;
  std::vector<char> buffer_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// ---- The member that holds the ZIP archive -------------------------------------------------

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    table[i] = value;
  }
  return table;
}();

std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
  crc = ~crc;
  for (const char c : bytes) crc = kCrcTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The checksum of `size` bytes of the file at `offset`, read a block at a time.
std::uint32_t crc32_of(Bytes& bytes, std::uint64_t offset, std::uint64_t size) {
  std::uint32_t crc = 0;
  while (size > 0) {
    const std::string_view block =
        bytes.at(offset, static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeldBytes)));
    if (block.empty()) break;
    crc = crc32_update(crc, block);
    offset += block.size();
    size -= block.size();
  }
  return crc;
}

// The largest 7z header whose checksum is tested; a larger one is not taken for a header.
constexpr std::uint64_t kLargestSevenZipHeader = 16 * 1024 * 1024;

// A 7z header that 7-Zip reads otherwise than as this one is read, or refuses.
struct BentSevenZipHeader {};

// A 7z header's fields, read front to back through the file's block up to the header's end.
class SevenZipFields {
 public:
  SevenZipFields(Bytes& bytes, ByteRange header) : bytes_(bytes), at_(header.begin), end_(header.end) {}

  std::uint8_t byte() {
    if (at_ >= end_) throw BentSevenZipHeader{};
    const std::string_view one = bytes_.at(at_++, 1);
    if (one.empty()) throw BentSevenZipHeader{};
    return static_cast<std::uint8_t>(one[0]);
  }

  // A number: as many bytes follow the first as it has leading one bits, the low bytes first,
  // and the first byte's other bits are the highest.
  std::uint64_t number() {
    const std::uint8_t first = byte();
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i) {
      const auto mask = static_cast<std::uint8_t>(0x80u >> i);
      if ((first & mask) == 0) return value | (std::uint64_t{first & (mask - 1u)} << (8 * i));
      value |= std::uint64_t{byte()} << (8 * i);
    }
    return value;
  }

  // A count of things, which 7-Zip takes up to 2^31 - 1.
  std::uint64_t count() {
    const std::uint64_t value = number();
    if (value > 0x7FFFFFFF) throw BentSevenZipHeader{};
    return value;
  }

  void expect(std::uint64_t id) {
    if (number() != id) throw BentSevenZipHeader{};
  }

  void skip(std::uint64_t size) {
    if (size > end_ - at_) throw BentSevenZipHeader{};
    at_ += size;
  }

  // A list of `items` checksums: a byte saying whether all are given, else a bit for each (the
  // highest first) saying whether it is; then four bytes for each that is.
  void skip_digests(std::uint64_t items) {
    std::uint64_t given = items;
    if (byte() == 0) {
      given = 0;
      for (std::uint64_t i = 0; i < items; i += 8) {
        const std::uint64_t bits = std::min<std::uint64_t>(8, items - i);
        given += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(byte() & (0xFF00u >> bits))));
      }
    }
    if (given > (end_ - at_) / 4) throw BentSevenZipHeader{};
    skip(4 * given);
  }

 private:
  Bytes& bytes_;
  std::uint64_t at_;
  std::uint64_t end_;
};

// What a 7z folder (a chain of coders) reads and writes.
struct SevenZipFolder {
  std::uint64_t packed = 0;    // streams read from the file
  std::uint64_t unpacked = 0;  // streams its coders write, those bound to another's input too
  bool copies = false;         // one coder that copies its one packed stream
};

// One folder's coders, the binds between them and the indexes of its packed streams.
SevenZipFolder read_seven_zip_folder(SevenZipFields& fields) {
  constexpr std::uint64_t kMostStreams = 64;  // in one folder, as 7-Zip takes them
  const std::uint64_t coders = fields.count();
  if (coders == 0 || coders > kMostStreams) throw BentSevenZipHeader{};
  std::uint64_t in = 0, out = 0;
  bool copies = coders == 1;
  for (std::uint64_t c = 0; c < coders; ++c) {
    const std::uint8_t flags = fields.byte();
    if ((flags & 0xC0) != 0 || (flags & 0x0F) > 8) throw BentSevenZipHeader{};
    std::uint64_t method = 0;
    for (unsigned i = 0; i < (flags & 0x0Fu); ++i) method = (method << 8) | fields.byte();
    std::uint64_t coder_in = 1, coder_out = 1;
    if ((flags & 0x10) != 0) {
      coder_in = fields.count();
      coder_out = fields.count();
    }
    if (coder_in > kMostStreams || coder_out > kMostStreams) throw BentSevenZipHeader{};
    if ((flags & 0x20) != 0) {
      fields.skip(fields.number());
      copies = false;  // 7-Zip's copy takes no properties
    }
    copies = copies && method == 0 && coder_in == 1 && coder_out == 1;
    in += coder_in;
    out += coder_out;
  }
  if (in < out) throw BentSevenZipHeader{};  // no packed stream
  for (std::uint64_t bind = 0; bind + 1 < out; ++bind) {
    fields.number();
    fields.number();
  }
  const std::uint64_t packed = in - (out - 1);
  if (packed > 1) {
    for (std::uint64_t i = 0; i < packed; ++i) fields.number();
  }
  return SevenZipFolder{packed, out, copies};
}

// The data of the 7z archive's member that holds `zip`, read from its header where that is
// plain (as 7-Zip writes it with -mhc=off), when both checksums of the start header hold as
// 7-Zip tests them: the member's bytes are its stream's, one of those a folder of one copying
// coder unpacks into, each its size in the header, one after the other from where the folder's
// packed stream starts. A header that is compressed or encrypted is not unpacked: its packed
// data as a whole is taken for the member. Nothing holds the ZIP archive where the header holds
// anything read otherwise, or that 7-Zip refuses.
std::optional<ByteRange> seven_zip_holder(Bytes& bytes, ByteRange zip) {
  const std::string start(bytes.at(0, 32));
  if (start.size() < 32 || crc32_update(0, std::string_view(start).substr(12, 20)) != read_le(start, 8, 4)) {
    return std::nullopt;
  }
  const std::uint64_t offset = read_le(start, 12, 8);
  const std::uint64_t size = read_le(start, 20, 8);
  const std::uint64_t rest = bytes.length() - 32;
  if (size == 0 || size > kLargestSevenZipHeader || offset > rest || size > rest - offset) return std::nullopt;
  if (crc32_of(bytes, 32 + offset, size) != read_le(start, 28, 4)) return std::nullopt;
  const ByteRange data{32, 32 + offset};

  // Property ids, as the header's numbers.
  enum : std::uint64_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kMainStreamsInfo = 0x04,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEncodedHeader = 0x17,
  };
  SevenZipFields fields(bytes, ByteRange{32 + offset, 32 + offset + size});
  try {
    const std::uint64_t kind = fields.number();
    if (kind == kEncodedHeader) return data.holds(zip) ? std::optional<ByteRange>(data) : std::nullopt;
    if (kind != kHeader) return std::nullopt;
    std::uint64_t id = fields.number();
    if (id == kArchiveProperties) {
      for (std::uint64_t property = fields.number(); property != kEnd; property = fields.number()) {
        fields.skip(fields.number());
      }
      id = fields.number();
    }
    if (id != kMainStreamsInfo) return std::nullopt;  // no data, or streams 7-Zip keeps apart
    fields.expect(kPackInfo);

    // The packed stream that holds the ZIP archive.
    const std::uint64_t pack_position = fields.number();
    const std::uint64_t pack_streams = fields.count();
    fields.expect(kSize);
    std::optional<std::uint64_t> pack_index;
    ByteRange pack;
    std::uint64_t at = data.begin;
    if (pack_position > data.end - at) throw BentSevenZipHeader{};
    at += pack_position;
    for (std::uint64_t i = 0; i < pack_streams; ++i) {
      const std::uint64_t stream = fields.number();
      if (stream > data.end - at) throw BentSevenZipHeader{};
      if (ByteRange{at, at + stream}.holds(zip)) {
        pack_index = i;
        pack = ByteRange{at, at + stream};
      }
      at += stream;
    }
    id = fields.number();
    if (id == kCrc) {
      fields.skip_digests(pack_streams);
      id = fields.number();
    }
    if (id != kEnd || !pack_index) return std::nullopt;

    // The folder that unpacks it.
    fields.expect(kUnpackInfo);
    fields.expect(kFolder);
    const std::uint64_t folders = fields.count();
    if (fields.byte() != 0) return std::nullopt;  // the folders are kept in another stream
    std::optional<std::uint64_t> folder;          // the one that reads it, if it copies
    std::uint64_t out_stream = 0;                 // the first stream it writes, among all folders'
    std::uint64_t packed_before = 0, unpacked_before = 0;
    for (std::uint64_t f = 0; f < folders; ++f) {
      const SevenZipFolder read = read_seven_zip_folder(fields);
      if (*pack_index >= packed_before && *pack_index - packed_before < read.packed) {
        if (!read.copies) return std::nullopt;
        folder = f;
        out_stream = unpacked_before;
      }
      packed_before += read.packed;
      unpacked_before += read.unpacked;
    }
    if (!folder) return std::nullopt;
    fields.expect(kCodersUnpackSize);
    std::uint64_t unpack_size = 0;
    for (std::uint64_t i = 0; i < unpacked_before; ++i) {
      const std::uint64_t stream = fields.number();
      if (i == out_stream) unpack_size = stream;
    }
    // A copy longer or shorter than its packed stream is data 7-Zip reads otherwise.
    if (unpack_size != pack.end - pack.begin) return std::nullopt;
    id = fields.number();
    if (id == kCrc) {
      fields.skip_digests(folders);
      id = fields.number();
    }
    if (id != kEnd) throw BentSevenZipHeader{};

    // The streams the folder unpacks into: one of its whole size unless the header says more.
    id = fields.number();
    std::uint64_t streams = 1;
    std::uint64_t sizes_before = 0;  // the sizes listed for the folders in front of it
    if (id == kSubStreamsInfo) {
      id = fields.number();
      if (id == kNumUnpackStream) {
        for (std::uint64_t f = 0; f < folders; ++f) {
          const std::uint64_t count = fields.count();
          if (f < *folder && count > 0) sizes_before += count - 1;
          if (f == *folder) streams = count;
        }
        id = fields.number();
      }
      if (streams > 1) {
        if (id != kSize) return std::nullopt;
        for (std::uint64_t i = 0; i < sizes_before; ++i) fields.number();
      }
    } else if (id != kEnd) {
      throw BentSevenZipHeader{};
    }
    at = pack.begin;
    for (std::uint64_t i = 0; i < streams; ++i) {
      const std::uint64_t stream = i + 1 < streams ? fields.number() : pack.end - at;
      if (stream > pack.end - at) throw BentSevenZipHeader{};
      if (ByteRange{at, at + stream}.holds(zip)) return ByteRange{at, at + stream};
      at += stream;
    }
    return std::nullopt;
  } catch (const BentSevenZipHeader&) {
    return std::nullopt;
  }
}

// A number field of digits in base 8, 10 or 16 (all of the field), as cpio and ar store them.
std::optional<std::uint64_t> field_number(std::string_view field, unsigned base, bool blanks_after = false) {
  std::uint64_t value = 0;
  std::size_t at = 0;
  for (; at < field.size(); ++at) {
    const int digit = common::hex_digit_value(field[at]);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) break;
    value = value * base + static_cast<unsigned>(digit);
  }
  if (at == 0) return std::nullopt;
  for (; at < field.size(); ++at) {
    if (!blanks_after || field[at] != ' ') return std::nullopt;
  }
  return value;
}

std::uint64_t aligned(std::uint64_t offset, std::uint64_t unit) {
  return (offset + unit - 1) / unit * unit;
}

// The data of the cpio archive's member that holds `zip`, from the members' headers up to it:
// odc, newc and crc headers, and binary ones of either byte order.
std::optional<ByteRange> cpio_holder(Bytes& bytes, ByteRange zip) {
  std::uint64_t at = 0;
  while (at <= zip.begin) {
    const std::string header(bytes.at(at, 110));
    std::uint64_t header_size = 0, name_size = 0, size = 0, unit = 1;
    const std::string_view magic = std::string_view(header).substr(0, 6);
    if (magic == "070707") {
      if (!odc_fields(header)) return std::nullopt;
      header_size = 76;
      name_size = *field_number(std::string_view(header).substr(59, 6), 8);
      size = *field_number(std::string_view(header).substr(65, 11), 8);
    } else if (magic == "070701" || magic == "070702") {
      if (!newc_fields(header)) return std::nullopt;
      header_size = 110;
      unit = 4;
      name_size = *field_number(std::string_view(header).substr(94, 8), 16);
      size = *field_number(std::string_view(header).substr(54, 8), 16);
    } else if (header.size() >= 26 && (header.starts_with("\xC7\x71") || header.starts_with("\x71\xC7"))) {
      // Each 32-bit number is two 16-bit words, the high one first.
      const bool little = header[0] == '\xC7';
      const auto word = [&](std::size_t offset) {
        const std::uint64_t value = read_le(header, offset, 2);
        return little ? value : ((value & 0xFF) << 8) | (value >> 8);
      };
      header_size = 26;
      unit = 2;
      name_size = word(20);
      size = (word(22) << 16) | word(24);
    } else {
      return std::nullopt;
    }
    if (name_size == 0 || bytes.length() - std::min(bytes.length(), at + header_size) < name_size) {
      return std::nullopt;
    }
    // The trailer is the name that is "TRAILER!!!" up to its end or a NUL, which its first 11
    // bytes tell: a name as long as the file is not read whole.
    constexpr std::string_view kTrailer = "TRAILER!!!";
    const std::uint64_t name_head = std::min<std::uint64_t>(name_size, kTrailer.size() + 1);
    if (c_text(bytes.at(at + header_size, static_cast<std::size_t>(name_head))) == kTrailer) return std::nullopt;
    const std::uint64_t data = aligned(at + header_size + name_size, unit);
    if (data > bytes.length() || size > bytes.length() - data) return std::nullopt;
    const ByteRange member{data, data + size};
    if (member.holds(zip)) return member;
    at = aligned(member.end, unit);
  }
  return std::nullopt;
}

// The data of the ar archive's member that holds `zip`, from the members' headers up to it; of
// a BSD member whose name ("#1/" and its length) stands in front of its data, the data alone.
std::optional<ByteRange> ar_holder(Bytes& bytes, ByteRange zip) {
  constexpr std::size_t kHeader = 60;
  std::uint64_t at = 8;
  while (at <= zip.begin) {
    const std::string header(bytes.at(at, kHeader));
    if (header.size() < kHeader || std::string_view(header).substr(58, 2) != "`\n") return std::nullopt;
    const std::optional<std::uint64_t> size = field_number(std::string_view(header).substr(48, 10), 10, true);
    std::uint64_t data = at + kHeader;
    if (!size || data > bytes.length() || *size > bytes.length() - data) return std::nullopt;
    const std::uint64_t end = data + *size;
    if (header.starts_with("#1/")) {
      const std::optional<std::uint64_t> name = field_number(std::string_view(header).substr(3, 13), 10, true);
      if (!name || *name > *size) return std::nullopt;
      data += *name;
    }
    const ByteRange member{data, end};
    if (member.holds(zip)) return member;
    at = aligned(end, 2);
  }
  return std::nullopt;
}

// The members of the tar archive at the file's start, header by header to its first block of
// zeros, where libarchive and 7-Zip both stop. Each member's names (its header's, with the
// ustar prefix, a GNU long name, a pax path) go to the judge. Whatever the two may read apart
// is not listed: a damaged header (libarchive looks ahead for the next good one), a size that
// is not plain octal or that a pax header changes, sparse and other special members, data on a
// member that has none, a header that the file's end cuts.
// `holder` is set to the data of the member that holds `zip`, where one does.
std::optional<std::string> list_tar(Bytes& bytes, const LeadingMemberJudge& judge, std::optional<ByteRange> zip,
                                    std::optional<ByteRange>& holder) {
  std::vector<std::string> pending;  // names from long-name and pax headers, for the next member
  std::string header;
  std::uint64_t at = 0;
  const auto not_listed = [](const std::string& why) {
    return "the tar archive in front of the ZIP archive is not listed: " + why;
  };
  while (true) {
    header.assign(bytes.at(at, kBlock));
    if (header.size() < kBlock) return not_listed("the header at " + at_byte(at) + " is cut short");
    if (all_zero(header)) return std::nullopt;
    if (!tar_checksum_holds(header)) return not_listed("damaged header at " + at_byte(at));
    const std::optional<std::uint64_t> size = plain_octal(std::string_view(header).substr(124, 12));
    if (!size) return not_listed("the size at " + at_byte(at) + " is not plain");
    const std::uint64_t data = at + kBlock;
    if (*size > bytes.length() - std::min(bytes.length(), data)) {
      return not_listed("the member at " + at_byte(at) + " is cut short");
    }
    const char type = header[156];
    const std::string_view name = c_text(std::string_view(header).substr(0, 100));
    if (type == 'L' || type == 'x' || type == 'X' || type == 'g') {
      if (*size > kLongestExtension) return not_listed("the extended header at " + at_byte(at) + " is too long");
      if (pending.size() >= kMostPendingNames) return not_listed("too many extended headers at " + at_byte(at));
      const std::string extension(bytes.at(data, static_cast<std::size_t>(*size)));
      if (type == 'L') {
        pending.emplace_back(c_text(extension));
      } else {
        // Records of "length key=value\n"; a path names the member, a size or a sparse map
        // changes where readers find its data.
        std::size_t record = 0;
        while (record < extension.size()) {
          std::size_t digits = record;
          std::uint64_t length = 0;
          while (digits < extension.size() && extension[digits] >= '0' && extension[digits] <= '9' &&
                 length < 1000000) {
            length = length * 10 + static_cast<std::uint64_t>(extension[digits] - '0');
            ++digits;
          }
          if (digits == record || digits >= extension.size() || extension[digits] != ' ' ||
              length < digits - record + 2 || length > extension.size() - record ||
              extension[record + length - 1] != '\n') {
            return not_listed("damaged extended header at " + at_byte(at));
          }
          const std::string_view text = std::string_view(extension).substr(digits + 1, record + length - digits - 2);
          const std::size_t equals = text.find('=');
          if (equals == std::string_view::npos) return not_listed("damaged extended header at " + at_byte(at));
          const std::string_view key = text.substr(0, equals);
          if (key == "size" || key.starts_with("GNU.sparse.") || (type == 'g' && key == "path")) {
            return not_listed("the extended header at " + at_byte(at) + " sets " + std::string(key));
          }
          if (key == "path") pending.emplace_back(text.substr(equals + 1));
          record += length;
        }
      }
    } else if (type == 'K') {
      if (*size > kLongestExtension) return not_listed("the extended header at " + at_byte(at) + " is too long");
    } else if (type == '0' || type == '\0' || type == '7' || (type >= '1' && type <= '6')) {
      const bool holds_data = type == '0' || type == '\0' || type == '7';
      if ((!holds_data || name.ends_with('/')) && *size != 0) {
        return not_listed("the member at " + at_byte(at) + " has data it should not have");
      }
      // The fullest name first, as a finding names the member.
      std::vector<std::string_view> names(pending.begin(), pending.end());
      const std::string_view prefix = c_text(std::string_view(header).substr(345, 155));
      const std::string joined = prefix.empty() ? std::string() : std::string(prefix) + "/" + std::string(name);
      if (!prefix.empty()) names.push_back(joined);
      names.push_back(name);
      judge(names);
      pending.clear();
      if (zip && ByteRange{data, data + *size}.holds(*zip)) holder = ByteRange{data, data + *size};
    } else {
      const auto code = static_cast<unsigned char>(type);
      const std::string shown = code > 0x20 && code < 0x7F ? std::string(1, type) : std::to_string(code);
      return not_listed("a member of type " + shown + " at " + at_byte(at));
    }
    at = data + (*size + kBlock - 1) / kBlock * kBlock;
  }
}

}  // namespace leading
}  // namespace

LeadingArchive read_leading_archive(int fd, std::uint64_t length, std::string_view whole,
                                    const LeadingMemberJudge& judge, std::optional<ByteRange> zip) {
  leading::Bytes bytes(fd, length, whole);
  const std::string head(bytes.at(0, leading::kHeadSize));
  LeadingArchive found;
  for (const leading::Form& form : leading::kForms) {
    if (head.size() < form.offset + form.magic.size()) continue;
    if (std::string_view(head).substr(form.offset, form.magic.size()) != form.magic) continue;
    if (form.check != nullptr && !form.check(head)) continue;
    found.form = form.name;
    if (zip && form.name == "7z archive") {
      found.holder = leading::seven_zip_holder(bytes, *zip);
    } else if (zip && form.name == "cpio archive") {
      found.holder = leading::cpio_holder(bytes, *zip);
    } else if (zip && form.name == "ar archive") {
      found.holder = leading::ar_holder(bytes, *zip);
    }
    if (!found.holder) found.failure = "the " + std::string(form.name) + " in front of the ZIP archive is not listed";
    return found;
  }
  if (head.size() >= leading::kBlock && !leading::all_zero(std::string_view(head).substr(0, leading::kBlock)) &&
      leading::tar_checksum_holds(head)) {
    found.form = "tar archive";
    found.failure = leading::list_tar(bytes, judge, zip, found.holder);
  }
  return found;
}

}  // namespace oxlan::gate_probe::detail
