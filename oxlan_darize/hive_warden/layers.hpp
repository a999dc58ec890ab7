#pragma once
// The orchestrator's optional defence layers, each behind a small interface of what the
// orchestrator asks of it. Layers says which are there: a null factory is a layer whose library
// this build does not have (or that a test took away), and the orchestrator goes on without it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "hive_warden/policy_registry.hpp"

namespace oxlan::hive_warden {

// A screen's verdict: safe only when clean; the findings in the order found.
struct ScreenVerdict {
  bool safe = true;
  std::vector<std::string> threats;
};

// Input screening.
class InputScreen {
 public:
  virtual ~InputScreen() = default;
  // Fails when the path cannot be examined at all (a folder, a FIFO, an input/output error).
  virtual common::Expected<ScreenVerdict> scan_file(const std::filesystem::path& path) = 0;
  virtual ScreenVerdict scan_url(std::string_view url) = 0;
};

// A known threat that a file resembles.
struct SignatureHit {
  std::string threat_label;
  double score = 0.0;
};

// The threat signature memory.
class SignatureMemory {
 public:
  virtual ~SignatureMemory() = default;
  virtual common::Expected<std::optional<SignatureHit>> check_file(const std::filesystem::path& path) = 0;
  // The memory's own statistics ("total_signatures" among them).
  virtual common::Json get_stats() const = 0;
};

// The six values of a colony threat record made for a killed task.
struct ThreatFields {
  std::string threat_hash;
  std::string threat_label;
  std::string threat_type;
  double severity = 0.0;
  std::vector<double> feature_vector;
  std::string kill_reason;
};

// What became of a threat record: the fields it carries, as the record holds them.
struct MadeThreat {
  std::string message_id;
  std::string source_node_id;
  std::string threat_label;
  std::string signature;
};

// The colony gossip engine (with its reputation book) of this node.
class ThreatGossip {
 public:
  virtual ~ThreatGossip() = default;
  // Makes an unsigned threat record of this node; it is neither queued nor remembered.
  virtual common::Expected<MadeThreat> create_threat_broadcast(const ThreatFields& fields) = 0;
};

// A layer the orchestrator only reports on (quarantine, behavioural detector).
class ReportingLayer {
 public:
  virtual ~ReportingLayer() = default;
  virtual common::Json get_stats() const = 0;
};

struct Layers {
  // The policy templates; null when the policy library is absent.
  std::shared_ptr<const PolicyTemplateSet> templates;
  // The registry filled from `templates` (empty without them), shared by the orchestrators.
  std::shared_ptr<const PolicyRegistry> policies = std::make_shared<const PolicyRegistry>();
  // Whether the process sensor is part of the build (only reported; never made).
  bool sensor = false;

  std::function<std::unique_ptr<InputScreen>(const common::Context&)> gate_probe;
  std::function<std::unique_ptr<SignatureMemory>(const common::Context&)> threat_db;
  std::function<std::unique_ptr<ReportingLayer>(const common::Context&)> quarantine;
  // Builds the reputation book and the gossip engine of `node_id` together.
  std::function<std::unique_ptr<ThreatGossip>(const common::Context&, const std::string& node_id)> hive_wire;
  std::function<std::unique_ptr<ReportingLayer>(const common::Context&)> oddity_watch;

  // No layer at all.
  static Layers none() { return Layers{}; }
};

// Every layer whose library this build has, over the real classes; the registry is the
// process-wide one.
Layers built_in_layers();

}  // namespace oxlan::hive_warden
