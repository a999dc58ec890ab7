// `oxlan status`.
#include <iostream>
#include <string>

#include "common/files.hpp"
#include "common/python_probe.hpp"
#include "common/text.hpp"
#include "darize_cli/handlers.hpp"
#include "darize_cli/status_report.hpp"
#include "darize_engine/config.hpp"
#include "kin_recall/threat_db.hpp"

namespace oxlan::darize {

namespace {

// Builds the `oxlan status` screen as labelled lines written to a stream in one pass. The report
// probes as it goes: it looks for Python, tries to open the threat database, asks the container
// engine whether it is ready and asks the alert manager for its text. A database or alert manager
// that throws only changes its own line, so the rest is still printed. The command binds the
// report to standard output and the process-wide manager, and ends with status 0 whatever the
// probes found.
const std::string kRule(60, '=');
const std::string kThinRule(60, '-');
// As wide as "  Container Isolation: " (2 + 20 + 1 = 23), so that a hint starts under the value
// column.
const std::string kHintIndent(23, ' ');

// Truth by emptiness or zero, not by meaning: null, false, 0, "", [] and {} are false, while the
// string "false" is true because it isn't empty.
bool json_truth(const common::Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The environment can only switch the colony off: "OFF" is lowered and ends it here, while "on",
// or any other word, still leaves the answer to the settings file.
bool colony_joined(const common::Context& context) {
  const std::string switch_word = common::text::lower(context.environment.get("OXLAN_COLONY").value_or("on"));
  if (switch_word == "off" || switch_word == "0" || switch_word == "false" || switch_word == "no") return false;
  const common::JsonObjectFile file =
      common::read_own_json_object_file(context.paths.oxlan_home(), context.paths.config());
  // Settings that can't be loaded count as joined, as does a missing key below; a key present but
  // null counts as not joined.
  if (file.state != common::JsonLoad::kLoaded) return true;
  const auto found = file.object.find("join_community_colony");
  return found == file.object.end() || json_truth(*found);
}

}  // namespace

void print_status_report(std::ostream& out, const common::Palette& c, const common::Context& context,
                         const ManagerSource& manager) {
  const auto line = [&out](const std::string& text) { out << text << "\n"; };
  // Looked up once, so the version line and the Playwright probe speak of the same interpreter.
  const std::optional<std::filesystem::path> python = common::find_python(context);

  line("\n" + c.bold + kRule + c.reset);
  line(c.bold + "  OXLAN DARIZE \u2014 PROTECTION STATUS" + c.reset);
  line(kRule + "\n");
  line("  Python version:      " + c.bold + common::python_version(context, python) + c.reset);
  line("  Oxlan Darize:        " + c.bold + "v" + std::string(VERSION) + c.reset);
  line("\n" + kThinRule);
  line("  " + c.bold + "Protection Status" + c.reset);
  line(kThinRule);
  line("  Threat Scanner:      " + c.green + "active" + c.reset);
  bool database = true;
  try {
    // Opened only to learn whether the constructor throws; it is closed again at the end of this
    // block.
    const kin_recall::ThreatPatternDatabase opened(context.paths, context.clock);
  } catch (const std::exception&) {
    database = false;
  }
  line("  Threat Database:     " + (database ? c.green + "active" : c.yellow + "unavailable") + c.reset);
  line("  Policy Protection:   " + c.green + "active" + c.reset);
  // Containers are used only when the engine answers: docker alone isolates nothing.
  const bool containers = context.containers.ready() == common::EngineReadiness::kReady;
  if (containers) {
    line("  Container Isolation: " + c.green + "active" + c.reset + " \u2014 processes run in hardened containers");
  } else {
    line("  Container Isolation: " + c.yellow + "not available" + c.reset);
    line(kHintIndent + c.dim + "Install Docker Desktop for full container isolation." + c.reset);
  }
  if (common::playwright_loads(context, python)) {
    line("  Browser Protection:  " + c.yellow + "available" + c.reset +
         " (text analysis only \u2014 full browser automation coming soon)");
  } else {
    line("  Browser Protection:  " + c.dim + "not available" + c.reset);
  }
#ifdef __linux__
  line("  Behavioral Monitor:  " + c.green + "active" + c.reset);
#else
  line("  Behavioral Monitor:  " + c.dim + "basic monitoring" + c.reset);
  line(kHintIndent + c.dim + "Full monitoring available on Linux. Windows uses basic monitoring." + c.reset);
#endif
  line("  Threat Response:     " + c.green + "active" + c.reset);
  // Stays in force if any call in the block throws, since `alerts` is assigned last. The colour is
  // closed where the line is printed.
  std::string alerts = c.dim + "Not configured";
  try {
    notifications::NotificationManager& alert_manager = manager();
    const std::string text = alert_manager.status_text();
    // The text quotes the settings (a recipient, a chat id): it must not steer the terminal.
    alerts = (alert_manager.is_configured() ? c.green : c.dim) + common::text::escape_control(text);
  } catch (const std::exception&) {
    // An alert layer that cannot be had reads as not configured.
  }
  line("  Notifications:       " + alerts + c.reset);
  line("  Community Darize:    " + (colony_joined(context) ? c.green + "active" : c.dim + "standalone") + c.reset);
  line("\n" + kThinRule);
  line("  " + c.bold + "Default policy:    " + c.reset + "code_execution v1 (auto-detected per command)");
  // Uses the readiness answer taken above, so the tip and the isolation line can't disagree.
  if (!containers) line("\n  " + c.yellow + "Tip: Install Docker Desktop for full container isolation." + c.reset);
  line("\n" + kRule + "\n");
  out.flush();
}

// The manager is fetched inside the lambda, not before the call, so that a failure to get it is
// caught within the report.
int run_status_command(const ParsedArgs& /*args*/, const common::Context& context) {
  print_status_report(std::cout, common::palette(), context, [&context]() -> notifications::NotificationManager& {
    return notifications::get_notification_manager(context);
  });
  // The report reads the settings file only for the colony line, past any damage; it is no
  // check of the settings.
  return 0;
}

}  // namespace oxlan::darize
