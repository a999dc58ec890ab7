#pragma once
// Turns a file (and optionally what a screening learned about it) into the 15-value feature
// vector of the signature memory.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.hpp"
#include "common/large_blocks.hpp"
#include "kin_recall/threat_signature.hpp"

namespace oxlan::kin_recall {

// What a screening found about a file, by the names the extractor reads. Absent numbers count
// as 0.0; an absent file_type means the type is taken from the file's header.
struct ScanFeatures {
  std::optional<std::string> file_type;
  std::optional<double> compression_ratio;
  std::optional<double> archive_depth;
  std::optional<double> archive_file_count;
  std::optional<double> source_reputation;
  std::optional<double> trigger_severity;
  std::optional<double> syscall_anomaly;
  std::optional<double> resource_anomaly;
  std::optional<double> behavioral_match;
};

// A file's first bytes as a reader already took them, with what the extractor needs of them
// taken in one pass: handed to the extractor (and to a content look-up) so that a file screened
// once is neither read nor decoded again. The vector is then that of these bytes, which are also
// the ones the screen judged.
struct FileHead {
  std::uint64_t file_size = 0;    // of the file the bytes begin
  std::string header;             // the first bytes, as many as the type is told from
  double entropy = 0.0;           // FeatureExtractor::entropy of the bytes the vector counts
  common::LargeBlockString text;  // the UTF-8 decoding of the bytes, ill-formed bytes dropped
  // The decodings of the shorter prefixes the extractor reads are prefixes of `text`, this long.
  std::size_t network_text_size = 0;
  std::size_t obfuscation_text_size = 0;

  // The head of a file of `file_size` bytes that begins with `bytes` (its first
  // min(file_size, HEAD_READ_LIMIT) bytes), decoded where they lie. `counted_entropy`, when
  // given, is the entropy of exactly `bytes` as a common::EntropyCounter gives it, so that they
  // are not counted again.
  static FileHead decode(common::LargeBlockString bytes, std::uint64_t file_size,
                         std::optional<double> counted_entropy);
};

class FeatureExtractor {
 public:
  // How much of a file's beginning the vector is taken from.
  static constexpr std::size_t HEAD_READ_LIMIT = 1048576;

  // File type name -> type id, "unknown" 0 through "wasm" 16.
  static const std::array<std::pair<std::string_view, int>, 17> MAGIC_TYPE_MAP;

  // The MAGIC_TYPE_MAP id of `type_name`, 0 for a name not in the table.
  static int type_id(std::string_view type_name);

  // The file's vector. A missing path gives fifteen zeros; parts of the file that cannot be
  // read leave their positions at 0.0. When the path cannot even be examined (no permission on
  // a parent folder) it answers why.
  common::Expected<FeatureVector> try_extract_from_file(const std::filesystem::path& filepath,
                                                        const ScanFeatures* scan_result = nullptr) const;

  // The vector of the file at `filepath` whose beginning `head` holds, as try_extract_from_file
  // gives it for a file of those bytes; nothing is read.
  FeatureVector extract_from_head(const std::filesystem::path& filepath, const FileHead& head,
                                  const ScanFeatures* scan_result = nullptr) const;

  // As above, with fifteen zeros when the path cannot be examined.
  FeatureVector extract_from_file(const std::filesystem::path& filepath,
                                  const ScanFeatures* scan_result = nullptr) const;

  // Position i takes data[FEATURE_DIMENSIONS[i]] as a number (numbers, true/false, decimal
  // text); other keys are ignored. A value that does not convert refuses the whole dictionary.
  common::Expected<FeatureVector> extract_from_dict(const Json& data) const;

  // Shannon entropy of the bytes, in bits per byte (0.0 .. 8.0).
  static double entropy(std::string_view data);

  // Type id of the first known magic number that `header` begins with, else 0.
  static int detect_type_id(std::string_view header);
};

namespace detail {

// The UTF-8 decodings (ill-formed bytes dropped) of `raw` cut at `cut` and of the whole of it,
// with one pass over the bytes where the cut falls between two sequences.
std::pair<std::string, std::string> decode_two_prefixes(std::string_view raw, std::size_t cut);

// How many dotted-quad addresses (one to three digits, any script's, four times, joined by dots)
// a text holds, counted as the regular expression's successive matches would be.
std::size_t count_addresses(std::string_view text);

}  // namespace detail

}  // namespace oxlan::kin_recall
