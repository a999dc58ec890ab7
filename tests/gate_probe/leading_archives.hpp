#pragma once
// Hand-built archives of other forms than ZIP, each holding members with data, to stand in front
// of a ZIP archive as bsdtar and 7-Zip read them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zip_bytes.hpp"

namespace oxlan::gate_probe::testing {

enum class TarForm { kUstar, kGnu, kV7, kPax };

// `value` in octal, `width` - 1 digits and a NUL.
inline std::string octal_field(std::uint64_t value, std::size_t width) {
  std::string digits(width - 1, '0');
  for (std::size_t i = width - 1; i-- > 0 && value != 0; value /= 8) digits[i] = static_cast<char>('0' + value % 8);
  return digits + '\0';
}

inline std::string padded(std::string text, std::size_t width) {
  text.resize(width, '\0');
  return text;
}

// A tar header block of type `type`; the checksum is set unless `checksum` gives the one stored.
inline std::string tar_header(const std::string& name, std::uint64_t size, char type, TarForm form,
                              const std::string& prefix = {}) {
  std::string block = padded(name, 100);
  block += octal_field(0644, 8) + octal_field(0, 8) + octal_field(0, 8);
  block += octal_field(size, 12) + octal_field(1700000000, 12);
  block += std::string(8, ' ');
  block += type;
  block += std::string(100, '\0');  // link name
  if (form == TarForm::kGnu) {
    block += std::string("ustar  \0", 8);
  } else if (form != TarForm::kV7) {
    block += std::string(
        "ustar\0"
        "00",
        8);
  } else {
    block += std::string(8, '\0');
  }
  block += form == TarForm::kV7 ? std::string(64, '\0') : padded("user", 32) + padded("group", 32);
  block += std::string(16, '\0');  // device numbers
  block += padded(prefix, 155);
  block.resize(512, '\0');
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  block.replace(148, 8, octal_field(sum, 7) + ' ');
  return block;
}

inline std::string tar_padded(const std::string& data) {
  return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// One member with its data: in the pax form its name is in a pax header (the ustar header holds
// another), in the GNU form a name longer than the header's goes in a long-name member.
inline std::string tar_member(TarForm form, const std::string& name, const std::string& data) {
  std::string out;
  std::string stored = name;
  if (form == TarForm::kPax) {
    std::string record = " path=" + name + "\n";
    std::size_t length = record.size() + 1;
    while (std::to_string(length).size() + record.size() != length) ++length;
    record = std::to_string(length) + record;
    out += tar_header("PaxHeaders/x", record.size(), 'x', form) + tar_padded(record);
    stored = "pax-name";
  } else if (form == TarForm::kGnu && name.size() > 99) {
    out += tar_header("././@LongLink", name.size() + 1, 'L', form) + tar_padded(name + '\0');
    stored = name.substr(0, 99);
  }
  return out + tar_header(stored, data.size(), '0', form) + tar_padded(data);
}

// A tar archive of `members` (name, data), closed by its two blocks of zeros.
inline std::string tar_archive(TarForm form, const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  for (const auto& [name, data] : members) out += tar_member(form, name, data);
  return out + std::string(1024, '\0');
}

enum class CpioForm { kOdc, kNewc, kCrc, kBinaryLittle, kBinaryBig };

inline std::string hex_field(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(8, '0');
  for (std::size_t i = 8; i-- > 0; value >>= 4) out[i] = kDigits[value & 0xF];
  return out;
}

inline std::string cpio_entry(CpioForm form, const std::string& name, const std::string& data, std::uint64_t inode) {
  const std::string stored_name = name + '\0';
  const std::uint64_t mode = name == "TRAILER!!!" ? 0 : 0100644;
  std::string out;
  if (form == CpioForm::kOdc) {
    const auto octal = [](std::uint64_t value, std::size_t width) {
      return octal_field(value, width + 1).substr(0, width);
    };
    out = "070707" + octal(0, 6) + octal(inode, 6) + octal(mode, 6) + octal(0, 6) + octal(0, 6) + octal(1, 6) +
          octal(0, 6) + octal(1700000000, 11) + octal(stored_name.size(), 6) + octal(data.size(), 11) + stored_name +
          data;
    return out;
  }
  if (form == CpioForm::kNewc || form == CpioForm::kCrc) {
    std::uint32_t sum = 0;
    for (const char c : data) sum += static_cast<unsigned char>(c);
    out = form == CpioForm::kNewc ? "070701" : "070702";
    for (const std::uint64_t field :
         {inode, mode, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1700000000},
          std::uint64_t{data.size()}, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0},
          std::uint64_t{stored_name.size()}, std::uint64_t{form == CpioForm::kCrc ? sum : 0}}) {
      out += hex_field(field);
    }
    out += stored_name;
    out.resize((out.size() + 3) / 4 * 4, '\0');
    out += data;
    out.resize((out.size() + 3) / 4 * 4, '\0');
    return out;
  }
  const bool little = form == CpioForm::kBinaryLittle;
  const auto put16 = [&](std::uint64_t value) {
    const char low = static_cast<char>(value & 0xFF), high = static_cast<char>((value >> 8) & 0xFF);
    out += little ? low : high;
    out += little ? high : low;
  };
  // Each 32-bit number is two 16-bit words, the high one first, in either byte order.
  const auto put32 = [&](std::uint64_t value) {
    put16(value >> 16);
    put16(value & 0xFFFF);
  };
  for (const std::uint64_t field : {std::uint64_t{070707}, std::uint64_t{0}, inode, mode, std::uint64_t{0},
                                    std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0}}) {
    put16(field);
  }
  put32(1700000000);
  put16(stored_name.size());
  put32(data.size());
  out += stored_name;
  if (out.size() % 2 != 0) out += '\0';
  out += data;
  if (out.size() % 2 != 0) out += '\0';
  return out;
}

// A cpio archive of `members` (name, data) and its trailer.
inline std::string cpio_archive(CpioForm form, const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  std::uint64_t inode = 1;
  for (const auto& [name, data] : members) out += cpio_entry(form, name, data, inode++);
  return out + cpio_entry(form, "TRAILER!!!", {}, 0);
}

// An ar archive (as GNU ar writes it) of `members` (name, data).
inline std::string ar_archive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "!<arch>\n";
  for (const auto& [name, data] : members) {
    const auto field = [](std::string text, std::size_t width) {
      text.resize(width, ' ');
      return text;
    };
    out += field(name + "/", 16) + field("1700000000", 12) + field("0", 6) + field("0", 6) + field("100644", 8) +
           field(std::to_string(data.size()), 10) + "`\n" + data;
    if (out.size() % 2 != 0) out += '\n';
  }
  return out;
}

// A gzip stream of `data`, stored uncompressed, with `name` in its header when given.
inline std::string gzip_stream(const std::string& data, const std::string& name = {}) {
  std::string out("\x1F\x8B\x08", 3);
  out += static_cast<char>(name.empty() ? 0 : 0x08);
  put_le(out, 1700000000, 4);
  out += std::string("\x00\x03", 2);
  if (!name.empty()) out += name + '\0';
  std::size_t at = 0;
  do {
    const std::size_t part = std::min<std::size_t>(data.size() - at, 65535);
    out += static_cast<char>(at + part == data.size() ? 1 : 0);
    put_le(out, part, 2);
    put_le(out, ~part & 0xFFFF, 2);
    out += data.substr(at, part);
    at += part;
  } while (at < data.size());
  put_le(out, crc32_of(data), 4);
  put_le(out, data.size(), 4);
  return out;
}

// A 7z archive, as bsdtar writes it, of one member evil.exe holding "MZ evil\n" (LZMA-compressed).
inline std::string seven_zip_with_evil_exe() {
  static const unsigned char kBytes[] = {
      0x37, 0x7a, 0xbc, 0xaf, 0x27, 0x1c, 0x00, 0x03, 0xb8, 0x4d, 0x92, 0x4f, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x68, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe5, 0xfb, 0x81, 0xbf, 0x00, 0x26, 0x96, 0x80,
      0x05, 0x52, 0x3a, 0x51, 0x7b, 0xb8, 0xa5, 0xad, 0x75, 0xff, 0xff, 0xaa, 0x76, 0x00, 0x00, 0x01, 0x04, 0x06,
      0x00, 0x01, 0x09, 0x13, 0x00, 0x07, 0x0b, 0x01, 0x00, 0x01, 0x23, 0x03, 0x01, 0x01, 0x05, 0x5d, 0x00, 0x00,
      0x80, 0x00, 0x0c, 0x08, 0x00, 0x08, 0x0a, 0x01, 0xfd, 0x81, 0xae, 0x26, 0x00, 0x00, 0x05, 0x01, 0x11, 0x13,
      0x00, 0x65, 0x00, 0x76, 0x00, 0x69, 0x00, 0x6c, 0x00, 0x2e, 0x00, 0x65, 0x00, 0x78, 0x00, 0x65, 0x00, 0x00,
      0x00, 0x14, 0x0a, 0x01, 0x00, 0x1f, 0x8e, 0xdb, 0xbe, 0xe8, 0x93, 0xdd, 0x01, 0x12, 0x0a, 0x01, 0x00, 0x1f,
      0x8e, 0xdb, 0xbe, 0xe8, 0x93, 0xdd, 0x01, 0x13, 0x0a, 0x01, 0x00, 0x60, 0x05, 0xf7, 0xbe, 0xe8, 0x93, 0xdd,
      0x01, 0x15, 0x06, 0x01, 0x00, 0x20, 0x80, 0xa4, 0x81, 0x00, 0x00,
  };
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}

// A 7z archive whose packed data is `data` (stored, as 7-Zip's copy method writes it) and whose
// member list is `header`, with both checksums of its start header set.
inline std::string seven_zip_stored(const std::string& data, const std::string& header) {
  std::string next;
  put_le(next, data.size(), 8);
  put_le(next, header.size(), 8);
  put_le(next, crc32_of(header), 4);
  std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
  put_le(out, crc32_of(next), 4);
  return out + next + data + header;
}

// A number of a 7z header: as many bytes after the first as it has leading one bits, the low
// bytes first, and the first byte's other bits the highest.
inline std::string seven_zip_number(std::uint64_t value) {
  for (unsigned extra = 0; extra < 8; ++extra) {
    if (value >> (7 * (extra + 1)) != 0) continue;
    std::string out(1, static_cast<char>(((0xFF00u >> extra) & 0xFFu) | (value >> (8 * extra))));
    for (unsigned i = 0; i < extra; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
  }
  std::string out(1, '\xFF');
  put_le(out, value, 8);
  return out;
}

// A folder of a 7z archive: one coder (`method`, copying unless given) with one packed stream, as
// long as its files together unless `packed` says otherwise, that it unpacks into its files.
struct SevenZipFolder {
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name, size
  std::string method = std::string(1, '\0');
  std::optional<std::uint64_t> packed = std::nullopt;
};

// A plain 7z member list (as 7-Zip writes it with -mhc=off) of `folders`, whose packed streams
// follow the start header one after the other.
inline std::string seven_zip_plain_header(const std::vector<SevenZipFolder>& folders) {
  const auto number = seven_zip_number;
  const auto unpacked = [](const SevenZipFolder& folder) {
    std::uint64_t sum = 0;
    for (const auto& file : folder.files) sum += file.second;
    return sum;
  };
  std::string out("\x01\x04\x06", 3);  // the header, its streams, their packed streams
  out += number(0) + number(folders.size()) + '\x09';
  for (const SevenZipFolder& folder : folders) out += number(folder.packed.value_or(unpacked(folder)));
  out += std::string("\x00\x07\x0B", 3) + number(folders.size()) + '\0';  // the folders, listed here
  for (const SevenZipFolder& folder : folders) {
    out += '\x01' + std::string(1, static_cast<char>(folder.method.size())) + folder.method;
  }
  out += '\x0C';
  for (const SevenZipFolder& folder : folders) out += number(unpacked(folder));
  out += std::string("\x00\x08\x0D", 3);  // each folder's files and their sizes, the last one's left out
  for (const SevenZipFolder& folder : folders) out += number(folder.files.size());
  out += '\x09';
  std::size_t files = 0;
  std::string names(1, '\0');
  for (const SevenZipFolder& folder : folders) {
    for (std::size_t i = 0; i < folder.files.size(); ++i) {
      if (i + 1 < folder.files.size()) out += number(folder.files[i].second);
      for (const char c : folder.files[i].first + '\0') names += std::string{c, '\0'};  // UTF-16LE
      ++files;
    }
  }
  out += std::string("\x00\x00\x05", 3) + number(files) + '\x11' + number(names.size()) + names;
  return out + std::string("\x00\x00", 2);
}

// A ZIP archive of one member with data, as one made alone and appended to other bytes:
// its offsets count from its own start.
inline std::string appended_zip(const std::string& name, const std::string& data) {
  const std::string member = local_member(name, data);
  const std::string directory = central_entry(name, data, 0);
  return member + directory + end_record_with(1, directory.size(), member.size(), {});
}

}  // namespace oxlan::gate_probe::testing
