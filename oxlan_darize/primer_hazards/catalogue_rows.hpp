#pragma once
// The catalogue's rows as held in the program (base64 texts); only catalogue.cpp reads them.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace oxlan::primer_hazards::detail {

using FeatureValues = std::array<double, 15>;

// Base64 texts of one row: the pattern and its description.
struct EncodedRow {
  std::string_view pattern;
  std::string_view description;
};

// What follows the category's label prefix: the whole pattern (phishing hosts) or the
// description cut to 40 code points.
enum class LabelSource { kPattern, kDescription };

struct EncodedCategory {
  std::string_view id_prefix;
  bool cut_id_input;  // id from the first 30 code points of the pattern instead of all of it
  std::string_view label_prefix;
  LabelSource label_source;
  std::string_view threat_type;
  double severity;
  double confidence;
  FeatureValues feature_vector;
  std::span<const EncodedRow> rows;
};

// A supplementary row carries its own type, severity and vector (texts in base64).
struct EncodedExtraRow {
  std::string_view pattern;
  std::string_view description;
  std::string_view threat_type;
  double severity;
  FeatureValues feature_vector;
};

// The twelve categories in build order, then the supplementary rows that close the catalogue.
std::span<const EncodedCategory> encoded_categories();
std::span<const EncodedExtraRow> encoded_extra_rows();

}  // namespace oxlan::primer_hazards::detail
