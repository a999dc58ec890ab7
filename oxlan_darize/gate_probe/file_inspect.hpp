#pragma once
// Pieces of the file screen that work on a file's bytes as they stream past, so a file is read
// once and never held whole in memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oxlan::gate_probe::detail {

// The little-endian number of `width` bytes (at most eight) at `offset`, as archive headers
// store their numbers.
inline std::uint64_t read_le(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// Where in a file a finding points, as findings say it.
inline std::string at_byte(std::uint64_t offset) {
  return "byte " + std::to_string(offset);
}

// The eight PDF active-content markers, found anywhere in the bytes fed to it, across chunk
// boundaries. Markers are PDF names: "#xx" escapes are decoded before comparing (/J#61vaScript
// is /JavaScript), and /JS, /AA and /URI count when the name ends there, whatever delimiter
// follows (a blank, "(", "<<" ...).
class PdfMarkerSearch {
 public:
  void add(std::string_view chunk);
  // Findings in table order, one per marker present.
  std::vector<std::string> findings() const;

  static constexpr std::size_t kLongestName = 10;

 private:
  void start_name();
  void append(unsigned char byte);
  void end_name();

  std::array<bool, 8> found_{};
  bool in_name_ = false;
  int escape_ = 0;  // hex digits of a "#xx" escape seen so far, plus one; 0 outside an escape
  unsigned char escape_digit_ = 0;
  std::array<unsigned char, kLongestName> name_{};  // the decoded name's first bytes
  std::size_t name_length_ = 0;                     // its whole decoded length
};

// The archive findings for the open file `fd` (not consumed), read with pread; `file_size` is
// the size of the whole file, the divisor of the expansion ratio. Nothing for a file that holds
// no ZIP archive. The archive is read every way the common extractors read it: from each end
// record one of them may take (the file's last 74,192 bytes are searched), through the ZIP64
// records in front of it, and from the local headers as a streaming extractor walks them.
// `whole` may hold the file's bytes as they were just read from `fd`: when it is as long as the
// file, the archive is read there.
std::vector<std::string> inspect_archive(int fd, std::int64_t file_size, std::string_view whole);

}  // namespace oxlan::gate_probe::detail
