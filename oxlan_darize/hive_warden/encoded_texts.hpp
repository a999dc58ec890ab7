#pragma once
// The orchestrator's words that are kept base64-encoded in the source (task-type names, layer
// names and their warnings, statistics keys, the logger's name), decoded once on first use.

#include <string>

namespace oxlan::hive_warden {

struct WardenTexts {
  // Task types, which also name the policy templates.
  std::string browser_web_browsing;
  std::string browser_screenshot_only;
  std::string browser_form_interaction;
  std::string api_interaction;
  std::string web_scrape;
  std::string file_analysis;
  std::string code_execution;
  // The longest detection keywords.
  std::string playwright;
  std::string selenium;
  std::string puppeteer;
  std::string screenshot;

  std::string logger_name;
  // Labels of the component report.
  std::string label_rule_forge;
  std::string label_gate_probe;
  std::string label_threat_db;
  std::string label_quarantine;
  std::string label_hive_wire;
  std::string label_oddity_watch;
  // Names of layers that fail during a task, and the warnings they leave in the record.
  std::string degraded_gate_probe;
  std::string degraded_threat_db;
  std::string degraded_rule_forge;
  std::string degraded_colony;
  std::string warning_gate_probe;
  std::string warning_threat_db;
  std::string warning_rule_forge;

  std::string runtime_kill;
  // Statistics keys, and the keys read from the layers' own statistics.
  std::string key_total_tasks;
  std::string key_total_safe;
  std::string key_total_blocked;
  std::string key_total_killed;
  std::string key_active_policies;
  std::string key_threat_signatures;
  std::string key_quarantine_active;
  std::string key_components;
  std::string key_anomaly_detection;
  std::string key_rule_forge;
  std::string key_gate_probe;
  std::string key_threat_db;
  std::string key_quarantine;
  std::string key_hive_wire;
  std::string key_oddity_watch;
  std::string key_total_signatures;
  std::string key_active_quarantines;
};

const WardenTexts& texts();

}  // namespace oxlan::hive_warden
