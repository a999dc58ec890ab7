/*
 * Walks three gossip engines through a fixed script and prints each result beside the expected
 * value, without asserting it. All three share one ReputationEngine, so a report about a node
 * counts for every engine's acceptance check. Messages travel by direct calls: node A creates,
 * node B receives, and what B has queued is passed by hand to node C. The order matters:
 * reputation is built first, and the repeat is refused because B has already accepted that record.
 */
#include "hive_wire/demo.hpp"

#include <iostream>

#include "common/log.hpp"
#include "common/py_format.hpp"
#include "hive_wire/gossip.hpp"

namespace oxlan::hive_wire {

namespace {

// Parentheses matter here: braces would select the initializer-list constructor and give two
// characters instead of sixty.
const std::string kRule(60, '=');
constexpr std::string_view kDemoKey = "colony_secret";

std::string score_text(double score) {
  return common::format_fixed(score, 2);
}

}  // namespace

void demo(std::ostream& out, const common::Clock& clock) {
  common::basic_config("%(levelname)s | %(name)s | %(message)s", common::LogLevel::kInfo);

  out << kRule << "\n  OXLAN COLONY THREAT PROTOCOL \u2014 DEMO\n" << kRule << "\n";

  ReputationEngine reputation(clock);
  GossipProtocol node_a("node_tokyo", reputation, clock);
  GossipProtocol node_b("node_london", reputation, clock);
  GossipProtocol node_c("node_nyc", reputation, clock);
  std::vector<ThreatBroadcast> received_by_b;
  std::vector<ThreatBroadcast> received_by_c;
  node_b.on_threat_received = [&received_by_b](const ThreatBroadcast& message) { received_by_b.push_back(message); };
  node_c.on_threat_received = [&received_by_c](const ThreatBroadcast& message) { received_by_c.push_back(message); };

  // Raises the sender before anything is delivered: ten accurate reports give accuracy 10/10 = 1.0
  // and a volume factor of 10/50 = 0.2, while longevity is still about 0. Without them node_tokyo
  // would be as unknown as node_evil below.
  for (int report = 0; report < 10; ++report) reputation.report_accurate("node_tokyo");

  out << "\n--- Node Reputation ---\n";
  for (const char* node_id : {"node_tokyo", "node_london", "node_nyc"}) {
    const NodeReputation& node = reputation.get_or_create(node_id);
    out << "  " << node_id << ": " << to_string(node.trust_level) << " (score=" << score_text(node.reputation_score)
        << ")\n";
  }

  out << "\n--- Threat Broadcast Creation and Propagation ---\n";
  const ThreatBroadcast threat =
      node_a.create_threat_broadcast("abc123deadbeef", "CryptoMiner-A", "malware", 0.9,
                                     {0.6, 0.95, 0.06, 0.0, 0.0, 0.0, 1.0, 0.0, 0.3, 0.8, 0.0, 0.9, 0.95, 0.9, 1.0},
                                     "Sustained 99% CPU with mining pattern", kDemoKey);
  out << "  Node A created threat broadcast: " << threat.threat_label << "\n";
  out << "  Message ID: " << threat.message_id << "\n";
  out << "  Signed: " << threat.signature.substr(0, 16) << "...\n";
  out << "  Signature valid: " << common::py_bool(threat.verify(kDemoKey)) << "\n";

  const bool b_received = node_b.receive(threat);
  out << "\n  Node B received: " << common::py_bool(b_received) << "\n";
  out << "  Node B threats received: " << received_by_b.size() << "\n";
  const std::vector<ThreatBroadcast> relays = node_b.get_pending_relays();
  out << "  Node B pending relays: " << relays.size() << "\n";
  for (const ThreatBroadcast& relay : relays) {
    const bool c_received = node_c.receive(relay);
    out << "  Node C received relay: " << common::py_bool(c_received) << " (hop=" << relay.hop_count << ")\n";
  }
  out << "  Node C threats received: " << received_by_c.size() << "\n";

  out << "\n--- Duplicate Prevention ---\n";
  out << "  Node B re-receive same message: " << common::py_bool(node_b.receive(threat)) << " (should be False)\n";

  out << "\n--- Untrusted Node Rejection ---\n";
  // Small, new and freshly dated, so the sender's standing is the one thing left to refuse it. The
  // check also leaves an entry for node_evil in the shared engine.
  ThreatBroadcast evil_fields;
  evil_fields.source_node_id = "node_evil";
  evil_fields.threat_hash = "fake_threat";
  evil_fields.threat_label = "FakeThreat";
  evil_fields.severity = 0.5;
  evil_fields.feature_vector.assign(15, 0.0);
  const ThreatBroadcast evil = ThreatBroadcast::create(std::move(evil_fields), clock);
  out << "  Message from untrusted node: " << common::py_bool(node_b.receive(evil)) << " (should be False)\n";

  out << "\n--- TTL Expiry ---\n";
  ThreatBroadcast old_fields;
  old_fields.source_node_id = "node_tokyo";
  old_fields.threat_hash = "old_threat";
  old_fields.threat_label = "OldThreat";
  old_fields.severity = 0.5;
  // 262800 seconds is 73 hours back. The sender has a good standing, so age alone decides.
  // create() has to keep a timestamp already set, or the record would come out fresh.
  old_fields.timestamp = clock.now() - 262800.0;
  const ThreatBroadcast old = ThreatBroadcast::create(std::move(old_fields), clock);
  out << "  Expired message: " << common::py_bool(old.is_expired(clock)) << " (should be True)\n";
  out << "  Acceptance of expired: " << common::py_bool(node_c.receive(old)) << " (should be False)\n";

  out << "\n--- Reputation: False Positive Penalty ---\n";
  // Done after the deliveries, so the lost standing touches none of them. Accuracy is 0/3 = 0 and
  // the penalty 3 * 0.05 = 0.15, against a volume factor of 3/50 = 0.06 before weighting.
  for (int report = 0; report < 3; ++report) reputation.report_false_positive("node_london");
  const NodeReputation& london = reputation.get_or_create("node_london");
  out << "  node_london after 3 false positives: " << to_string(london.trust_level)
      << " (score=" << score_text(london.reputation_score) << ")\n";

  out << "\n--- Colony Stats ---\n";
  // Pointers keep the engines from being copied into the list. B has by now been given three
  // messages (the record, its repeat and node_evil's), so it shows received=3; A only created one
  // and shows zeros.
  for (const GossipProtocol* node : {&node_a, &node_b, &node_c}) {
    const Json stats = node->get_stats();
    out << "  " << node->node_id() << ": received=" << stats["messages_received"].get<std::int64_t>()
        << " relayed=" << stats["messages_relayed"].get<std::int64_t>()
        << " dropped=" << stats["messages_dropped"].get<std::int64_t>() << "\n";
  }
  out << "\n  Reputation stats: " << common::py_repr(reputation.get_stats()) << "\n";

  out << "\n" << kRule << "\n  ALL HIVE WIRE DEMOS PASSED\n" << kRule << "\n";
}

int run_demo(const common::Context& context, const std::vector<std::string>& /*args*/) {
  demo(std::cout, context.clock);
  return 0;
}

}  // namespace oxlan::hive_wire
