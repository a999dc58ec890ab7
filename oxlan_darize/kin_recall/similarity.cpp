/*
 * Compares feature vectors position by position under one weight list, which the default
 * constructor fills from FEATURE_WEIGHTS and create can replace. Both measures read that list
 * without changing it, and a vector of the wrong length gets the answer for "nothing alike"
 * instead of an error.
 */
#include "kin_recall/similarity.hpp"

#include <cmath>
#include <limits>

namespace oxlan::kin_recall {

SimilarityEngine::SimilarityEngine() : weights_(FEATURE_WEIGHTS.begin(), FEATURE_WEIGHTS.end()) {}

common::Expected<SimilarityEngine> SimilarityEngine::create(const std::vector<double>& weights) {
  SimilarityEngine engine;
  // An empty list keeps the default weights the constructor has just set.
  if (weights.empty()) return engine;
  if (weights.size() != FEATURE_COUNT) {
    return common::Error{"Expected 15 weights, got " + std::to_string(weights.size())};
  }
  engine.weights_ = weights;
  return engine;
}

double SimilarityEngine::cosine_similarity(std::span<const double> vec_a, std::span<const double> vec_b) const {
  if (vec_a.size() != FEATURE_COUNT || vec_b.size() != FEATURE_COUNT) return 0.0;
  // Sums run in position order so that scores are the same, bit for bit, wherever computed.
  double dot = 0.0;
  double sum_a = 0.0;
  double sum_b = 0.0;
  for (std::size_t i = 0; i < FEATURE_COUNT; ++i) {
    // Both sides are weighted, so a weight of 2 counts fourfold in the dot product.
    const double wa = vec_a[i] * weights_[i];
    const double wb = vec_b[i] * weights_[i];
    dot += wa * wb;
    sum_a += wa * wa;
    sum_b += wb * wb;
  }
  const double mag_a = std::sqrt(sum_a);
  const double mag_b = std::sqrt(sum_b);
  // An all-zero vector has no direction, and dividing would give NaN.
  if (mag_a == 0.0 || mag_b == 0.0) return 0.0;
  return dot / (mag_a * mag_b);
}

double SimilarityEngine::euclidean_distance(std::span<const double> vec_a, std::span<const double> vec_b) const {
  if (vec_a.size() != FEATURE_COUNT || vec_b.size() != FEATURE_COUNT) {
    return std::numeric_limits<double>::infinity();
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < FEATURE_COUNT; ++i) {
    const double difference = vec_a[i] - vec_b[i];
    // Here the weight counts once, on the squared difference.
    sum += weights_[i] * (difference * difference);
  }
  return std::sqrt(sum);
}

}  // namespace oxlan::kin_recall
