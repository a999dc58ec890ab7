#include "kin_recall/similarity.hpp"

namespace oxlan::kin_recall {

SimilarityEngine::SimilarityEngine() : weights_(FEATURE_WEIGHTS.begin(), FEATURE_WEIGHTS.end()) {}
std::optional<SimilarityEngine> SimilarityEngine::create(const std::vector<double>&, std::string*) {
  return SimilarityEngine();
}
double SimilarityEngine::cosine_similarity(std::span<const double>, std::span<const double>) const {
  return 0.0;
}
double SimilarityEngine::euclidean_distance(std::span<const double>, std::span<const double>) const {
  return 0.0;
}

}  // namespace oxlan::kin_recall
