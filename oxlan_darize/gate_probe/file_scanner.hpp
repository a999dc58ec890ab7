#pragma once
// The file screen: decides from a file's existence, size, name suffix and bytes whether it is
// clean, suspicious, malicious or refused, and fills a ScanResult with its facts (type, size,
// entropy, SHA-256). Archives are listed (never extracted) and PDFs searched for active markers.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/large_blocks.hpp"
#include "common/log.hpp"
#include "gate_probe/scan_result.hpp"

namespace oxlan::gate_probe {

struct MagicSignature {
  std::string_view prefix;  // leading bytes
  std::string_view file_type;
  std::string_view description;
};

// File type by leading bytes, tried in this order (no prefix is a prefix of another).
inline constexpr std::array<MagicSignature, 18> MAGIC_BYTES = {{
    {std::string_view("\x7f"
                      "ELF",
                      4),
     "elf", "Linux executable"},
    {"MZ", "pe", "Windows executable"},
    {"\xfe\xed\xfa", "macho", "macOS executable"},
    {"\xcf\xfa\xed\xfe", "macho64", "macOS 64-bit executable"},
    {std::string_view("PK\x03\x04", 4), "zip", "ZIP archive"},
    {std::string_view("PK\x05\x06", 4), "zip_empty", "Empty ZIP archive"},
    {"\x1f\x8b", "gzip", "GZIP archive"},
    {"BZ", "bzip2", "BZIP2 archive"},
    {"\xfd"
     "7zXZ",
     "xz", "XZ archive"},
    {"Rar!", "rar", "RAR archive"},
    {"\x89PNG", "png", "PNG image"},
    {"\xff\xd8\xff", "jpeg", "JPEG image"},
    {"GIF8", "gif", "GIF image"},
    {"%PDF", "pdf", "PDF document"},
    {"<!DOCTYPE", "html", "HTML document"},
    {"<html", "html", "HTML document"},
    {"#!/", "script", "Shell/interpreter script"},
    {std::string_view("\0asm", 4), "wasm", "WebAssembly binary"},
}};

// Name suffixes of executables and scripts that are refused unread (lower case, with the dot).
inline constexpr std::array<std::string_view, 34> BLOCKED_EXTENSIONS = {
    ".exe", ".dll", ".bat", ".cmd", ".com", ".scr", ".pif",      ".vbs", ".vbe", ".js",  ".jse", ".wsf",
    ".wsh", ".ps1", ".msi", ".msp", ".mst", ".cpl", ".hta",      ".inf", ".ins", ".reg", ".rgs", ".sct",
    ".shb", ".shs", ".ws",  ".elf", ".bin", ".run", ".appimage", ".dmg", ".pkg", ".app"};

bool is_blocked_extension(std::string_view lowered_suffix);

// The lower-cased suffix of the last component of a name: from its last dot, when that dot is
// neither its first nor its last character ("archive.tar.gz" -> ".gz"; ".bashrc", "name." ->
// ""). Trailing "/" and "." components are ignored ("x.app/" -> ".app").
std::string path_suffix(std::string_view name);

class FileScanner {
 public:
  static constexpr std::int64_t MAX_SCAN_SIZE = 104857600;  // 100 MiB
  static constexpr double HIGH_ENTROPY_THRESHOLD = 7.5;
  static constexpr int ZIP_BOMB_RATIO = 100;
  static constexpr int MAX_ARCHIVE_DEPTH = 3;  // declared beside the archive limits; unused
  static constexpr int MAX_ARCHIVE_FILES = 1000;
  static constexpr int MAX_NESTED_ARCHIVES = 5;
  static constexpr std::size_t HEADER_SIZE = 8192;
  // How much of a file's beginning the signature memory's content look-up reads.
  static constexpr std::size_t CONTENT_LOOKUP_SIZE = 1048576;

  // `clock` times each screening (scan_time_ms); it must outlive the scanner.
  explicit FileScanner(const common::Clock& clock);

  // Screens the file at `filepath` (used as passed; symbolic links followed). Expected refusals
  // (missing, too large, refused suffix, unreadable, not a regular file) are findings; any other
  // failure to examine the file (a directory, an input/output error) is an error. The size,
  // type, digest and entropy are those of the bytes actually read, whatever the file's size was
  // when it was looked up.
  common::Expected<ScanResult> scan(std::string_view filepath) const;

  // A screen's verdict with the file's first CONTENT_LOOKUP_SIZE bytes when the screen read them
  // (empty otherwise), so that the caller need not read the file again.
  struct Screening {
    ScanResult result;
    common::LargeBlockString leading_bytes;
    // The entropy of exactly `leading_bytes`, when the screen counted it: for a file it read
    // whole, no longer than them, of a type whose entropy it counts.
    std::optional<double> leading_entropy;
  };
  // scan(), keeping the bytes it read.
  common::Expected<Screening> screen(std::string_view filepath) const;

  // File type of a header by MAGIC_BYTES; when none matches, "pdf" for a "%PDF" header that
  // starts within the first 1024 bytes (as PDF readers accept it), else "unknown".
  static std::string_view detect_magic(std::string_view header);
  // Shannon entropy of the byte values, bits per byte (0.0 for no data).
  static double calculate_entropy(std::string_view data);
  // Findings of the member list of the ZIP archive that the file ends with, whatever its first
  // bytes (never extracted); nothing for a file that holds no ZIP archive.
  static std::vector<std::string> scan_archive(const std::filesystem::path& path, std::int64_t file_size);
  // Findings of active-content markers in a PDF's bytes, in table order.
  static std::vector<std::string> scan_pdf(std::string_view content);

  const common::Logger& logger() const { return *logger_; }

 private:
  // The screen; `kept`, when given, receives the bytes (and their entropy) screen() answers.
  common::Expected<ScanResult> screen_file(std::string_view filepath, Screening* kept) const;

  const common::Clock* clock_;
  const common::Logger* logger_;
};

}  // namespace oxlan::gate_probe
