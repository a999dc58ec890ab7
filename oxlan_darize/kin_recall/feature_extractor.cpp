#include "kin_recall/feature_extractor.hpp"

namespace oxlan::kin_recall {

const std::array<std::pair<std::string_view, int>, 17> FeatureExtractor::MAGIC_TYPE_MAP = {{{"unknown", 0},
                                                                                            {"elf", 1},
                                                                                            {"pe", 2},
                                                                                            {"macho", 3},
                                                                                            {"macho64", 4},
                                                                                            {"zip", 5},
                                                                                            {"gzip", 6},
                                                                                            {"bzip2", 7},
                                                                                            {"xz", 8},
                                                                                            {"rar", 9},
                                                                                            {"png", 10},
                                                                                            {"jpeg", 11},
                                                                                            {"gif", 12},
                                                                                            {"pdf", 13},
                                                                                            {"html", 14},
                                                                                            {"script", 15},
                                                                                            {"wasm", 16}}};

int FeatureExtractor::type_id(std::string_view) {
  return 0;
}
std::optional<FeatureVector> FeatureExtractor::try_extract_from_file(const std::filesystem::path&, const ScanFeatures*,
                                                                     std::string*) const {
  return FeatureVector(FEATURE_COUNT, 0.0);
}
FeatureVector FeatureExtractor::extract_from_file(const std::filesystem::path& p, const ScanFeatures* s) const {
  return *try_extract_from_file(p, s);
}
std::optional<FeatureVector> FeatureExtractor::extract_from_dict(const Json&, std::string*) const {
  return FeatureVector(FEATURE_COUNT, 0.0);
}
double FeatureExtractor::entropy(std::string_view) {
  return 0.0;
}
int FeatureExtractor::detect_type_id(std::string_view) {
  return 0;
}

}  // namespace oxlan::kin_recall
