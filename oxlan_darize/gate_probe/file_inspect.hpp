#pragma once
// Pieces of the file screen that work on a file's bytes as they stream past, so a file is read
// once and never held whole in memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxlan::gate_probe::detail {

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

// Where a ZIP archive lies inside a file: found from the end-of-central-directory record at
// the file's end, as ZIP readers find it, whatever the file's first bytes are.
struct ZipLayout {
  // Bytes in front of the archive (a stub, a script line, a stray byte); the archive's own
  // offsets count from here.
  std::uint64_t start = 0;
  // The member count the end records declare; std::nullopt when a ZIP64 record that should
  // hold it cannot be read.
  std::optional<std::uint64_t> declared_members;
  // Where the central directory lies in the file, as the end records place it; `directory_found`
  // is false when they place it nowhere readable (a damaged archive).
  std::uint64_t directory_start = 0;
  std::uint64_t directory_size = 0;
  bool directory_found = false;
};

// The archive inside the file behind `fd`, or std::nullopt when the file holds none. Reads with
// pread; the file offset is not used. `whole` may hold the file's bytes as they were just read
// from `fd`: when it is as long as the file, the end records are looked for there.
std::optional<ZipLayout> locate_zip(int fd, std::string_view whole);

// The archive findings for the open file `fd` (not consumed); `file_size` is the size of the
// whole file, the divisor of the expansion ratio. Nothing for a file that holds no ZIP archive.
// `whole` as for locate_zip.
std::vector<std::string> inspect_archive(int fd, std::int64_t file_size, std::string_view whole);

}  // namespace oxlan::gate_probe::detail
