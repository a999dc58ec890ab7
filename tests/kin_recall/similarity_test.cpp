/*
 * Checks the weighted comparison of 15-position feature vectors, the validation of custom weights,
 * and the building of such vectors from a dictionary, along with the entropy function. The engine
 * gives two measures: a cosine, where higher means more alike, and a distance, where lower does.
 * Expected values are worked out from the default weights, so changing a weight means
 * recalculating the table.
 */
#include "kin_recall/similarity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_text.hpp"
#include "kin_recall/feature_extractor.hpp"

namespace oxlan::kin_recall {
namespace {

FeatureVector one_hot(std::size_t position) {
  FeatureVector vector(15, 0.0);
  vector[position] = 1.0;
  return vector;
}

// The variant differs from the miner by at most 0.1 in each position, while the safe vector has
// its weight elsewhere.
const FeatureVector kMiner = {0.6, 0.95, 0.06, 0, 0, 0, 1.0, 0, 0.3, 0.8, 0, 0.9, 0.95, 0.9, 1.0};
const FeatureVector kVariant = {0.65, 0.92, 0.06, 0, 0, 0, 1.0, 0, 0.25, 0.75, 0.1, 0.85, 0.9, 0.85, 0.95};
const FeatureVector kSafe = {0.3, 0.4, 0.81, 0, 0, 0, 0, 0, 0.1, 0, 0.8, 0, 0, 0, 0};

TEST(SimilarityEngine, CosineAndDistanceValues) {
  const SimilarityEngine engine;
  const FeatureVector zeros(15, 0.0);
  const FeatureVector ones(15, 1.0);
  FeatureVector first_two = one_hot(0);
  first_two[1] = 1.0;
  struct Case {
    FeatureVector a, b;
    double cosine, distance;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The distance weights each squared difference once; the cosine multiplies both vectors by the
  // weights first. Positions 0 and 1 weigh 0.5 and 0.9: as one-hot vectors they lie sqrt(0.5 +
  // 0.9) = sqrt(1.4) apart. Against first_two the cosine is 0.25 / (0.5 * sqrt(0.25 + 0.81)) = 0.5
  // / sqrt(1.06). A zero vector has no direction and scores 0. A length other than 15 gives 0 and
  // infinity, even when both vectors are equal.
  const Case cases[] = {
      {kMiner, kVariant, 0.99942, 0.13345},
      {kMiner, kSafe, 0.23906, 2.36056},
      {one_hot(6), one_hot(14), 0.0, std::sqrt(2.0)},
      {one_hot(0), one_hot(1), 0.0, std::sqrt(1.4)},
      {one_hot(0), first_two, 0.5 / std::sqrt(1.06), std::sqrt(0.9)},
      {ones, zeros, 0.0, std::sqrt(11.1)},
      {zeros, zeros, 0.0, 0.0},
      {FeatureVector(14, 1.0), FeatureVector(14, 1.0), 0.0, inf},
      {FeatureVector(16, 1.0), ones, 0.0, inf},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(engine.cosine_similarity(c.a, c.b), c.cosine, 5e-6);
    EXPECT_NEAR(engine.cosine_similarity(c.b, c.a), c.cosine, 5e-6);
    // Infinity minus infinity is NaN, so a tolerance check cannot compare the two.
    if (std::isinf(c.distance)) {
      EXPECT_TRUE(std::isinf(engine.euclidean_distance(c.a, c.b)));
    } else {
      EXPECT_NEAR(engine.euclidean_distance(c.a, c.b), c.distance, 5e-6);
    }
  }
  FeatureVector negated = kMiner;
  for (double& value : negated) value = -value;
  EXPECT_NEAR(engine.cosine_similarity(kMiner, negated), -1.0, 1e-12);
  EXPECT_NEAR(engine.cosine_similarity(kMiner, kMiner), 1.0, 1e-12);
  // A low-weight position moves the score less than a high-weight one.
  FeatureVector low = kMiner, high = kMiner;
  low[10] += 0.5;
  high[6] += 0.5;
  EXPECT_GT(engine.cosine_similarity(kMiner, low), engine.cosine_similarity(kMiner, high));
}

TEST(SimilarityEngine, WeightsMustNumberFifteen) {
  const auto fourteen = SimilarityEngine::create(std::vector<double>(14, 1.0));
  ASSERT_FALSE(fourteen);
  EXPECT_EQ(fourteen.error(), "Expected 15 weights, got 14");
  // An empty list asks for the default weights and is not an error.
  const auto defaults = SimilarityEngine::create({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->weights(), std::vector<double>(FEATURE_WEIGHTS.begin(), FEATURE_WEIGHTS.end()));
  const auto flat = SimilarityEngine::create(std::vector<double>(15, 1.0));
  ASSERT_TRUE(flat);
  EXPECT_NEAR(flat->euclidean_distance(FeatureVector(15, 1.0), FeatureVector(15, 0.0)), std::sqrt(15.0), 1e-12);
}

TEST(FeatureExtractor, ExtractFromDictAndEntropy) {
  const FeatureExtractor extractor;
  const auto empty = extractor.extract_from_dict(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, FeatureVector(15, 0.0));

  // Values are taken as given, so 7.5 is not divided by 8 as the extraction from a file does.
  // Unknown names are skipped, and numeric text may have blanks around it.
  const auto mixed =
      extractor.extract_from_dict(common::parse_json(R"({"entropy": 7.5, "bogus": 3, "has_script": " 1 "})").value());
  ASSERT_TRUE(mixed);
  FeatureVector expected(15, 0.0);
  expected[1] = 7.5;
  expected[7] = 1.0;
  EXPECT_EQ(*mixed, expected);
  EXPECT_EQ((*extractor.extract_from_dict(common::parse_json(R"({"has_script": true})").value()))[7], 1.0);
  const auto high = extractor.extract_from_dict(common::parse_json(R"({"entropy": "high"})").value());
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error(), "could not convert string to float: 'high'");

  EXPECT_EQ(FeatureExtractor::entropy(""), 0.0);
  EXPECT_EQ(FeatureExtractor::entropy("a"), 0.0);
  // One repeated byte gives negative zero, which compares equal to 0.0, so only the sign bit shows
  // it.
  EXPECT_TRUE(std::signbit(FeatureExtractor::entropy("aaaa")));
  EXPECT_EQ(FeatureExtractor::entropy(std::string("\x00\x01", 2)), 1.0);
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  // 256 equally frequent values give log2(256) = 8 bits, the most that bytes can reach.
  EXPECT_EQ(FeatureExtractor::entropy(all_bytes), 8.0);
}

}  // namespace
}  // namespace oxlan::kin_recall
