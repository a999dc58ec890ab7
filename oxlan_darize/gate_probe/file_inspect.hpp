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

// Byte-value counts for the Shannon entropy, summed in the order in which values first occur
// (so the result is the same bit for bit as one pass over the whole data).
class EntropyCounter {
 public:
  void add(std::string_view data);
  double entropy() const;

 private:
  void count_block(const unsigned char* data, std::size_t size);
  std::array<std::uint64_t, 256> counts_{};
  std::array<unsigned char, 256> first_seen_order_{};
  std::size_t distinct_ = 0;
  std::uint64_t total_ = 0;
};

// The eight PDF active-content markers, found anywhere in the bytes fed to it, across chunk
// boundaries.
class PdfMarkerSearch {
 public:
  void add(std::string_view chunk);
  // Findings in table order, one per marker present.
  std::vector<std::string> findings() const;

 private:
  std::array<bool, 8> found_{};
  std::string tail_;  // the last bytes of the previous chunk, shorter than the longest marker
};

// Whether the file behind `fd` ends with a ZIP end-of-central-directory record (behind which
// only the archive comment may follow). Reads with pread; the file offset is not used.
bool has_zip_end_record(int fd);

// The archive findings for the open file `fd` (not consumed); `file_size` is the size reported
// by the file system before reading.
std::vector<std::string> inspect_archive(int fd, std::int64_t file_size);

}  // namespace oxlan::gate_probe::detail
