/*
 * Adapts the concrete defence engines to the small layer interfaces and gathers them in one Layers
 * value. Each adapter sits under its library's build macro together with its include and its
 * factory, so a build without that library leaves the factory null. built_in_layers() stores
 * factories rather than engines; an engine comes into being when its factory is called with a
 * context. The adapters own their engines by value and turn the engines' results into plain
 * structs, so callers need none of the libraries' types.
 */
#include "hive_warden/layers.hpp"

#include <utility>

#ifdef OXLAN_WARDEN_WITH_GATE_PROBE
#include "gate_probe/scanner.hpp"
#endif
#ifdef OXLAN_WARDEN_WITH_KIN_RECALL
#include "kin_recall/threat_db.hpp"
#endif
#ifdef OXLAN_WARDEN_WITH_QUARANTINE
#include "quarantine/manager.hpp"
#endif
#ifdef OXLAN_WARDEN_WITH_HIVE_WIRE
#include "hive_wire/gossip.hpp"
#include "hive_wire/reputation.hpp"
#endif
#ifdef OXLAN_WARDEN_WITH_ODDITY_WATCH
#include "oddity_watch/detector.hpp"
#endif

namespace oxlan::hive_warden {

namespace {

#ifdef OXLAN_WARDEN_WITH_GATE_PROBE
class GateProbeScreen final : public InputScreen {
 public:
  explicit GateProbeScreen(const common::Context& context) : scanner_(context) {}
  // A scan that fails comes back as an error, not as an unsafe verdict, so the caller can tell a
  // file that could not be examined from one with findings.
  common::Expected<ScreenVerdict> scan_file(const std::filesystem::path& path) override {
    common::Expected<gate_probe::ScanResult> result = scanner_.scan_file(path.native());
    if (!result) return result.take_error();
    return verdict(*result);
  }
  ScreenVerdict scan_url(std::string_view url) override { return verdict(scanner_.scan_url(url)); }

 private:
  // File and URL scans share this conversion, so `safe` and the order of the findings mean the
  // same for both.
  static ScreenVerdict verdict(const gate_probe::ScanResult& result) { return {result.is_safe(), result.threats}; }
  gate_probe::InputScanner scanner_;
};
#endif

#ifdef OXLAN_WARDEN_WITH_KIN_RECALL
class KinRecallMemory final : public SignatureMemory {
 public:
  explicit KinRecallMemory(const common::Context& context) : db_(context.paths, context.clock) {}
  // The error state is not used here: no match is a success holding an empty optional, and a match
  // is cut down to its label and score.
  common::Expected<std::optional<SignatureHit>> check_file(const std::filesystem::path& path) override {
    const std::optional<kin_recall::ThreatMatch> match = db_.check_file(path);
    if (!match) return std::optional<SignatureHit>{};
    return std::optional<SignatureHit>{SignatureHit{match->signature.threat_label, match->score}};
  }
  common::Json get_stats() const override { return db_.get_stats(); }

 private:
  kin_recall::ThreatPatternDatabase db_;
};
#endif

#ifdef OXLAN_WARDEN_WITH_QUARANTINE
class QuarantineLayer final : public ReportingLayer {
 public:
  explicit QuarantineLayer(const common::Context& context) : manager_(context) {}
  common::Json get_stats() const override { return manager_.get_stats(); }

 private:
  quarantine::QuarantineManager manager_;
};
#endif

#ifdef OXLAN_WARDEN_WITH_HIVE_WIRE
class HiveWireGossip final : public ThreatGossip {
 public:
  HiveWireGossip(const common::Context& context, const std::string& node_id)
      : reputation_(context.clock), gossip_(node_id, reputation_, context.clock) {}
  // The made record is local to this call; the caller gets copies of four of its fields.
  common::Expected<MadeThreat> create_threat_broadcast(const ThreatFields& fields) override {
    const hive_wire::ThreatBroadcast record =
        gossip_.create_threat_broadcast(fields.threat_hash, fields.threat_label, fields.threat_type, fields.severity,
                                        fields.feature_vector, fields.kill_reason);
    return MadeThreat{record.message_id, record.source_node_id, record.threat_label, record.signature};
  }

 private:
  // Must stay declared before gossip_: members are initialised in declaration order, and gossip_'s
  // constructor is given this object, which would not yet exist if the two were swapped.
  hive_wire::ReputationEngine reputation_;
  hive_wire::GossipProtocol gossip_;
};
#endif

#ifdef OXLAN_WARDEN_WITH_ODDITY_WATCH
class OddityWatchLayer final : public ReportingLayer {
 public:
  explicit OddityWatchLayer(const common::Context& context) : detector_(context.clock) {}
  common::Json get_stats() const override { return detector_.get_stats(); }

 private:
  oddity_watch::OddityWatch detector_;
};
#endif

}  // namespace

Layers built_in_layers() {
  Layers layers;
  layers.templates = rule_forge_templates();
  // Repeated calls share this one registry, and with it the policy objects, while the engines are
  // made anew by each factory call.
  layers.policies = policy_registry();
#ifdef OXLAN_WARDEN_WITH_SENSOR
  // A flag instead of a factory, since there is no sensor adapter to build.
  layers.sensor = true;
#endif
#ifdef OXLAN_WARDEN_WITH_GATE_PROBE
  layers.gate_probe = [](const common::Context& context) -> std::unique_ptr<InputScreen> {
    return std::make_unique<GateProbeScreen>(context);
  };
#endif
#ifdef OXLAN_WARDEN_WITH_KIN_RECALL
  layers.threat_db = [](const common::Context& context) -> std::unique_ptr<SignatureMemory> {
    return std::make_unique<KinRecallMemory>(context);
  };
#endif
#ifdef OXLAN_WARDEN_WITH_QUARANTINE
  layers.quarantine = [](const common::Context& context) -> std::unique_ptr<ReportingLayer> {
    return std::make_unique<QuarantineLayer>(context);
  };
#endif
#ifdef OXLAN_WARDEN_WITH_HIVE_WIRE
  // Unlike the other factories this one also needs the node's id, so the caller must have settled
  // it before calling.
  layers.hive_wire = [](const common::Context& context, const std::string& node_id) -> std::unique_ptr<ThreatGossip> {
    return std::make_unique<HiveWireGossip>(context, node_id);
  };
#endif
#ifdef OXLAN_WARDEN_WITH_ODDITY_WATCH
  layers.oddity_watch = [](const common::Context& context) -> std::unique_ptr<ReportingLayer> {
    return std::make_unique<OddityWatchLayer>(context);
  };
#endif
  return layers;
}

}  // namespace oxlan::hive_warden
