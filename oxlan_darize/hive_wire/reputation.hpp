#pragma once
// Trust levels and the reputation book of colony nodes: every reported outcome of a node's
// threat reports (accurate, or a false positive) moves its score and level; three false
// positives exclude a node for good.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"

namespace oxlan::hive_wire {

using common::Json;

// Trust levels cross deliverables as their integer values 0 to 4.
enum class TrustLevel { UNTRUSTED = 0, PROBATIONARY = 1, TRUSTED = 2, VERIFIED = 3, CORE = 4 };

inline constexpr std::array<TrustLevel, 5> kTrustLevels = {TrustLevel::UNTRUSTED, TrustLevel::PROBATIONARY,
                                                           TrustLevel::TRUSTED, TrustLevel::VERIFIED, TrustLevel::CORE};
inline constexpr std::array<std::string_view, 5> kTrustLevelNames = {"UNTRUSTED", "PROBATIONARY", "TRUSTED", "VERIFIED",
                                                                     "CORE"};

// The member name ("UNTRUSTED" ... "CORE").
std::string_view to_string(TrustLevel level);
// The member of an integer value; an error outside 0 to 4.
common::Expected<TrustLevel> trust_level_from_value(std::int64_t value);

// The lowest score that earns each level, in member order.
inline constexpr std::array<std::pair<TrustLevel, double>, 5> TRUST_THRESHOLDS = {{
    {TrustLevel::UNTRUSTED, 0.0},
    {TrustLevel::PROBATIONARY, 0.3},
    {TrustLevel::TRUSTED, 0.6},
    {TrustLevel::VERIFIED, 0.85},
    {TrustLevel::CORE, 0.95},
}};

// One node's entry in the book.
struct NodeReputation {
  std::string node_id;
  TrustLevel trust_level = TrustLevel::UNTRUSTED;
  double reputation_score = 0.0;
  std::int64_t total_reports = 0;
  std::int64_t accurate_reports = 0;
  std::int64_t false_positives = 0;
  std::int64_t false_negatives = 0;
  double first_seen = 0.0;
  double last_seen = 0.0;
  std::int64_t warnings = 0;

  // accurate_reports / total_reports; 0.0 without reports.
  double accuracy() const;
  // The ten fields in order, "trust_level" by member name.
  Json to_dict() const;
};

// The per-node reputation book. Asking about a node it does not hold enters the node as
// UNTRUSTED. Not thread-safe: each user calls its engine from one thread.
class ReputationEngine {
 public:
  static constexpr double ACCURACY_WEIGHT = 0.6;
  static constexpr double LONGEVITY_WEIGHT = 0.2;
  static constexpr double VOLUME_WEIGHT = 0.2;
  static constexpr std::int64_t MAX_WARNINGS = 3;
  // Nodes the book holds at most. Senders of incoming records enter it unasked, so a flood of
  // made-up node ids must not grow it without end: past the cap the oldest node without any
  // report is forgotten first, then the one heard of longest ago; a node with MAX_WARNINGS or
  // more is never forgotten, so an excluded node cannot come back fresh.
  static constexpr std::size_t MAX_NODES = 10000;

  explicit ReputationEngine(const common::Clock& clock, std::size_t max_nodes = MAX_NODES);

  // The node's record in the book (made with its defaults when new). The reference stays valid
  // until a later call enters another node into a full book.
  NodeReputation& get_or_create(std::string_view node_id);
  void report_accurate(std::string_view node_id);
  void report_false_positive(std::string_view node_id);
  // True when the node's level is PROBATIONARY or above.
  bool should_accept(std::string_view node_id);
  TrustLevel get_trust_level(std::string_view node_id);
  // "total_nodes" and "trust_distribution" (every member name, in member order).
  Json get_stats() const;

  std::size_t size() const { return nodes_.size(); }

 private:
  void recalculate(NodeReputation& node) const;
  void make_room();

  // Looks ids up without copying them into a string first.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };

  const common::Clock& clock_;
  std::size_t max_nodes_;
  std::unordered_map<std::string, NodeReputation, IdHash, std::equal_to<>> nodes_;
  std::deque<std::string> unreported_;  // ids in order of entry, while they may still be report-less
  const common::Logger& logger_;
};

}  // namespace oxlan::hive_wire
