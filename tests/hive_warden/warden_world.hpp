#pragma once
// What the orchestrator's tests share: a world with the real process launcher (tasks are real
// children) and everything else of the test's choosing, and layers whose answers the test sets.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "hive_warden/layers.hpp"
#include "proc_control/system_world.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::testing {

// The real launcher and look-up, a manual clock, a fresh home and a fresh TMPDIR for the
// tasks' folders.
struct WardenWorld {
  WardenWorld() { environment.set("TMPDIR", tmp.path().string()); }
  common::Context context() {
    return common::Context{launcher, lookup, containers, clock, environment, common::UserPaths(home.path()), "/proc"};
  }
  TempDir home;
  TempDir tmp;
  proc_control::SystemProcessLauncher launcher{"/proc"};
  proc_control::PathLookup lookup;
  FakeContainerEngine containers;
  FakeEnvironment environment;
  common::ManualClock clock;
};

// Screens by table: paths and URLs listed as failing or flagged; everything it is asked, kept.
class ScriptedScreen : public hive_warden::InputScreen {
 public:
  struct Script {
    std::map<std::filesystem::path, std::vector<std::string>> flagged_files;
    std::map<std::string, std::vector<std::string>> flagged_urls;
    bool folders_fail = true;
    std::vector<std::string> asked;
  };
  explicit ScriptedScreen(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  common::Expected<hive_warden::ScreenVerdict> scan_file(const std::filesystem::path& path) override {
    script_->asked.push_back("file:" + path.string());
    if (script_->folders_fail && std::filesystem::is_directory(path)) {
      return common::Error{"[Errno 21] Is a directory: '" + path.string() + "'\x1b[31m"};
    }
    const auto found = script_->flagged_files.find(path);
    if (found == script_->flagged_files.end()) return hive_warden::ScreenVerdict{};
    return hive_warden::ScreenVerdict{false, found->second};
  }
  hive_warden::ScreenVerdict scan_url(std::string_view url) override {
    script_->asked.push_back("url:" + std::string(url));
    const auto found = script_->flagged_urls.find(std::string(url));
    if (found == script_->flagged_urls.end()) return {};
    return {false, found->second};
  }

 private:
  std::shared_ptr<Script> script_;
};

// Answers a hit for listed files and fails for listed ones.
class ScriptedMemory : public hive_warden::SignatureMemory {
 public:
  struct Script {
    std::map<std::filesystem::path, hive_warden::SignatureHit> hits;
    std::vector<std::filesystem::path> failing;
    std::vector<std::string> asked;
  };
  explicit ScriptedMemory(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  common::Expected<std::optional<hive_warden::SignatureHit>> check_file(const std::filesystem::path& path) override {
    script_->asked.push_back(path.string());
    for (const auto& failing : script_->failing) {
      if (failing == path) return common::Error{"memory broken"};
    }
    const auto found = script_->hits.find(path);
    if (found == script_->hits.end()) return std::optional<hive_warden::SignatureHit>{};
    return std::optional<hive_warden::SignatureHit>{found->second};
  }
  common::Json get_stats() const override { return {{"total_signatures", 7}}; }

 private:
  std::shared_ptr<Script> script_;
};

// Keeps the fields of every record it is asked for, or fails.
class RecordingGossip : public hive_warden::ThreatGossip {
 public:
  struct Script {
    std::string node_id;
    std::vector<hive_warden::ThreatFields> made;
    bool fails = false;
  };
  RecordingGossip(std::shared_ptr<Script> script, std::string node_id) : script_(std::move(script)) {
    script_->node_id = std::move(node_id);
  }
  common::Expected<hive_warden::MadeThreat> create_threat_broadcast(const hive_warden::ThreatFields& fields) override {
    if (script_->fails) return common::Error{"relay refused\n"};
    script_->made.push_back(fields);
    return hive_warden::MadeThreat{"m1", script_->node_id, fields.threat_label, ""};
  }

 private:
  std::shared_ptr<Script> script_;
};

// Layers of scripted fakes (screen, memory, gossip) with the real policy registry; the
// reporting layers and the sensor are absent.
struct ScriptedLayers {
  std::shared_ptr<ScriptedScreen::Script> screen = std::make_shared<ScriptedScreen::Script>();
  std::shared_ptr<ScriptedMemory::Script> memory = std::make_shared<ScriptedMemory::Script>();
  std::shared_ptr<RecordingGossip::Script> gossip = std::make_shared<RecordingGossip::Script>();

  hive_warden::Layers layers() const {
    hive_warden::Layers layers;
    layers.templates = hive_warden::rule_forge_templates();
    layers.policies = hive_warden::policy_registry();
    layers.gate_probe = [script = screen](const common::Context&) -> std::unique_ptr<hive_warden::InputScreen> {
      return std::make_unique<ScriptedScreen>(script);
    };
    layers.threat_db = [script = memory](const common::Context&) -> std::unique_ptr<hive_warden::SignatureMemory> {
      return std::make_unique<ScriptedMemory>(script);
    };
    layers.hive_wire = [script = gossip](const common::Context&,
                                         const std::string& node_id) -> std::unique_ptr<hive_warden::ThreatGossip> {
      return std::make_unique<RecordingGossip>(script, node_id);
    };
    return layers;
  }
};

}  // namespace oxlan::testing
