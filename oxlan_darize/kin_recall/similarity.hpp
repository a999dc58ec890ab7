#pragma once
// Weighted comparison of two feature vectors: cosine similarity (decides every vector match)
// and Euclidean distance.

#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "kin_recall/threat_signature.hpp"

namespace oxlan::kin_recall {

class SimilarityEngine {
 public:
  // Weighs with FEATURE_WEIGHTS.
  SimilarityEngine();

  // Weighs with `weights` (an empty list means FEATURE_WEIGHTS). Any other length than 15 is
  // refused with "Expected 15 weights, got N".
  static common::Expected<SimilarityEngine> create(const std::vector<double>& weights);

  const std::vector<double>& weights() const { return weights_; }

  // 0.0 when either vector does not hold exactly 15 values or either weighted magnitude is 0;
  // otherwise dot(wa, wb) / (|wa| * |wb|), not clamped.
  double cosine_similarity(std::span<const double> vec_a, std::span<const double> vec_b) const;

  // sqrt(sum w_i * (a_i - b_i)^2); positive infinity unless both vectors hold 15 values.
  double euclidean_distance(std::span<const double> vec_a, std::span<const double> vec_b) const;

 private:
  std::vector<double> weights_;
};

}  // namespace oxlan::kin_recall
