/*
 * Keeps a score and a trust level for each known node and answers whether its messages are to be
 * accepted. Each report updates the counts, recomputes the score and then reapplies the exclusion
 * that MAX_WARNINGS sets. An unknown id gets an entry from whichever call asks first, even
 * should_accept(), and a full table tries to drop another node for it. Scores are recomputed on
 * reports alone, so a node's growing age shows only at its next one.
 */
#include "hive_wire/reputation.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "hive_common/colony_record.hpp"

namespace oxlan::hive_wire {

std::string_view to_string(TrustLevel level) {
  return hive_common::colony_record::trust_level_name(level, kTrustLevelNames);
}

common::Expected<TrustLevel> trust_level_from_value(std::int64_t value) {
  return hive_common::colony_record::trust_level_from_value<TrustLevel>(value);
}

// Answers 0 without reports, which avoids dividing 0 by 0; 10 accurate of 11 give about 0.91.
double NodeReputation::accuracy() const {
  if (total_reports == 0) return 0.0;
  return static_cast<double>(accurate_reports) / static_cast<double>(total_reports);
}

Json NodeReputation::to_dict() const {
  Json out = Json::object();
  out["node_id"] = node_id;
  out["trust_level"] = std::string(to_string(trust_level));
  out["reputation_score"] = reputation_score;
  out["total_reports"] = total_reports;
  out["accurate_reports"] = accurate_reports;
  out["false_positives"] = false_positives;
  out["false_negatives"] = false_negatives;
  out["first_seen"] = first_seen;
  out["last_seen"] = last_seen;
  out["warnings"] = warnings;
  return out;
}

ReputationEngine::ReputationEngine(const common::Clock& clock, std::size_t max_nodes)
    : clock_(clock),
      max_nodes_(std::max<std::size_t>(max_nodes, 1)),
      logger_(common::Logger::get("oxlan.colony.reputation")) {}

// The returned reference lasts until the node is evicted, which a later call with an unknown id
// may do once the table is full. Room is made before the insertion, so the new node cannot be its
// own victim.
NodeReputation& ReputationEngine::get_or_create(std::string_view node_id) {
  if (const auto found = nodes_.find(node_id); found != nodes_.end()) return found->second;
  if (nodes_.size() >= max_nodes_) make_room();
  const std::string key(node_id);
  NodeReputation node;
  node.node_id = key;
  node.first_seen = clock_.now();
  node.last_seen = clock_.now();
  unreported_.push_back(key);
  return nodes_.emplace(key, std::move(node)).first->second;
}

// Nodes without a report go first, in order of creation. A report does not take its node's id out
// of unreported_, so the loop discards such ids as it meets them.
void ReputationEngine::make_room() {
  while (!unreported_.empty()) {
    const std::string id = std::move(unreported_.front());
    unreported_.pop_front();
    const auto found = nodes_.find(id);
    if (found == nodes_.end()) continue;
    const NodeReputation& node = found->second;
    // Level and warnings are tested too, as get_or_create() hands out a mutable reference through
    // which they can change without a report.
    if (node.total_reports == 0 && node.trust_level == TrustLevel::UNTRUSTED && node.warnings < MAX_WARNINGS) {
      nodes_.erase(found);
      return;
    }
  }
  // Every node has been reported on: forget the one heard of longest ago, never an excluded one.
  auto oldest = nodes_.end();
  // last_seen moves with reports, not with lookups. Erasing an excluded node would wipe its
  // warnings and let it start anew.
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    if (it->second.warnings >= MAX_WARNINGS) continue;
    if (oldest == nodes_.end() || it->second.last_seen < oldest->second.last_seen) oldest = it;
  }
  if (oldest != nodes_.end()) nodes_.erase(oldest);
}

// Example: 8 accurate reports and 2 false positives over 15 days give accuracy 0.8, longevity 0.5,
// volume 10/50 = 0.2 and a penalty of 0.10. From six false positives on, the penalty stays at 0.3.
void ReputationEngine::recalculate(NodeReputation& node) const {
  const double accuracy = node.total_reports > 0 ? node.accuracy() : 0.0;
  const double age_days = (clock_.now() - node.first_seen) / 86400.0;
  const double longevity = std::min(1.0, age_days / 30.0);
  const double volume = std::min(1.0, static_cast<double>(node.total_reports) / 50.0);
  double score = accuracy * ACCURACY_WEIGHT + longevity * LONGEVITY_WEIGHT + volume * VOLUME_WEIGHT;
  if (node.false_positives > 0) {
    const double fp_penalty = std::min(0.3, static_cast<double>(node.false_positives) * 0.05);
    score = std::max(0.0, score - fp_penalty);
  }
  node.reputation_score = score;
  // Read from the table's end, the first threshold not above the score wins, so the thresholds
  // must be listed in ascending order for this to be the highest level reached.
  for (auto level = TRUST_THRESHOLDS.rbegin(); level != TRUST_THRESHOLDS.rend(); ++level) {
    if (level->second <= score) {
      node.trust_level = level->first;
      break;
    }
  }
}

void ReputationEngine::report_accurate(std::string_view node_id) {
  NodeReputation& node = get_or_create(node_id);
  node.total_reports += 1;
  node.accurate_reports += 1;
  node.last_seen = clock_.now();
  recalculate(node);
  // Has to follow recalculate(), which sets level and score afresh. Accurate reports do not lower
  // warnings, so an excluded node stays excluded.
  if (node.warnings >= MAX_WARNINGS) {
    node.trust_level = TrustLevel::UNTRUSTED;
    node.reputation_score = 0.0;
  }
}

void ReputationEngine::report_false_positive(std::string_view node_id) {
  NodeReputation& node = get_or_create(node_id);
  node.total_reports += 1;
  node.false_positives += 1;
  node.warnings += 1;
  node.last_seen = clock_.now();
  recalculate(node);
  if (node.warnings >= MAX_WARNINGS) {
    node.trust_level = TrustLevel::UNTRUSTED;
    node.reputation_score = 0.0;
    OXLAN_LOG(logger_, kWarning,
              "Node " + common::text::escape_control(node_id) +
                  " permanently untrusted: " + std::to_string(node.warnings) + " warnings");
  }
}

bool ReputationEngine::should_accept(std::string_view node_id) {
  return static_cast<int>(get_or_create(node_id).trust_level) >= static_cast<int>(TrustLevel::PROBATIONARY);
}

TrustLevel ReputationEngine::get_trust_level(std::string_view node_id) {
  return get_or_create(node_id).trust_level;
}

Json ReputationEngine::get_stats() const {
  // A level's value is its index here, so the levels in kTrustLevels must run from 0 without gaps.
  // A level without nodes is still listed, with 0.
  std::array<std::int64_t, kTrustLevels.size()> counts{};
  for (const auto& [id, node] : nodes_) {
    const auto index = static_cast<std::size_t>(node.trust_level);
    if (index < counts.size()) counts[index] += 1;
  }
  Json distribution = Json::object();
  for (const TrustLevel level : kTrustLevels) {
    distribution[std::string(to_string(level))] = counts[static_cast<std::size_t>(level)];
  }
  Json out = Json::object();
  out["total_nodes"] = static_cast<std::int64_t>(nodes_.size());
  out["trust_distribution"] = std::move(distribution);
  return out;
}

}  // namespace oxlan::hive_wire
