#pragma once
// The per-user folder and its fixed file names, computed on first use from HOME.

#include <filesystem>

namespace oxlan::common {

const std::filesystem::path& home_dir();          // $HOME, else the password database
const std::filesystem::path& oxlan_home();        // ~/.oxlan
const std::filesystem::path& oxlan_config();      // ~/.oxlan/config.json
const std::filesystem::path& oxlan_threat_db();   // ~/.oxlan/threats.json
const std::filesystem::path& oxlan_logs();        // ~/.oxlan/logs
const std::filesystem::path& oxlan_quarantine();  // ~/.oxlan/quarantine
const std::filesystem::path& oxlan_policies();    // ~/.oxlan/policies
const std::filesystem::path& oxlan_feedback();    // ~/.oxlan/feedback
const std::filesystem::path& oxlan_colony();      // ~/.oxlan/colony

}  // namespace oxlan::common
