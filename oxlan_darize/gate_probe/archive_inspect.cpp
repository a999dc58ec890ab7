// The file screen's entry to the archive findings (zip_readings.cpp), and its PDF marker search.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/hex_digit.hpp"
#include "gate_probe/encoded_tables.hpp"
#include "gate_probe/file_inspect.hpp"
#include "gate_probe/file_scanner.hpp"

namespace oxlan::gate_probe {
namespace detail {
namespace {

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

}  // namespace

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
      const int digit = common::hex_digit_value(static_cast<char>(byte));
      if (digit >= 0) {
        if (escape_ == 1) {
          escape_digit_ = byte;
          escape_ = 2;
        } else {
          append(static_cast<unsigned char>(common::hex_digit_value(static_cast<char>(escape_digit_)) * 16 + digit));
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
