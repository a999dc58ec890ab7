// What a run leaves behind and what the engine tells: incident files, console notices and the
// status report.
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "darize_engine/engine.hpp"
#include "darize_engine/text_box.hpp"
#include "kin_recall/threat_db.hpp"

namespace oxlan::darize {

namespace {

namespace fs = std::filesystem;

bool is_incident_name(const std::string& name) {
  constexpr std::string_view prefix = "incident_";
  constexpr std::string_view suffix = ".json";
  return name.size() >= prefix.size() + suffix.size() && common::text::starts_with(name, prefix) &&
         common::text::ends_with(name, suffix);
}

// The store's own count of its entries: a large store is counted from its index, never read
// into a tree.
long long count_signatures(const common::UserPaths& paths) {
  return static_cast<long long>(kin_recall::ThreatPatternDatabase::count_entries(paths));
}

long long count_incidents(const common::UserPaths& paths) {
  const fs::path logs = paths.logs();
  // Files another user could have put there are not the user's incidents.
  if (const common::Expected<common::HeldFolder> folder = common::HeldFolder::open_own_below(paths.oxlan_home(), logs);
      !folder) {
    if (folder.error_code() == common::OwnFileError::kNotTrusted) common::warn_untrusted(folder.take_error());
    return 0;
  }
  std::error_code ec;
  fs::directory_iterator it(logs, ec);
  if (ec) return 0;
  long long count = 0;
  for (const fs::directory_entry& entry : it) {
    if (is_incident_name(entry.path().filename().string())) ++count;
  }
  return count;
}

}  // namespace

std::optional<fs::path> Darize::log_incident(const std::vector<std::string>& command, const ExecutionOutcome& outcome) {
  const common::Clock& clock = context_.clock;
  common::Json record = common::Json::object();
  record["timestamp"] = clock.now();
  record["command"] = command;
  record["kill_reason"] = outcome.kill_reason ? common::Json(*outcome.kill_reason) : common::Json(nullptr);
  record["exit_code"] = outcome.exit_code ? common::Json(*outcome.exit_code) : common::Json(nullptr);
  const auto seconds = static_cast<long long>(std::floor(clock.now()));
  const std::string name = "incident_" + std::to_string(seconds) + ".json";
  const fs::path wanted = context_.paths.logs() / name;
  // Created exclusively (a suffix when two kills fall in the same second) and private: an
  // earlier incident is never overwritten, and nobody else reads which commands were killed.
  // Made through the folder's handle, checked once: a link swapped in for ~/.oxlan or the
  // folder meanwhile cannot take the file elsewhere.
  common::Expected<common::HeldFolder> folder =
      common::HeldFolder::open_private_below(context_.paths.oxlan_home(), context_.paths.logs());
  common::Expected<fs::path> written = folder ? folder->write_exclusive(name, common::dumps_indented(record), 0600)
                                              : common::Expected<fs::path>(folder.take_error());
  if (!written) {
    out().flush();
    std::cerr << "oxlan: could not write incident file "
              << common::text::escape_control(wanted.string() + ": " + written.error()) << std::endl;
    return std::nullopt;
  }
  return std::move(*written);
}

void Darize::notify_user(std::string_view message, std::string_view level) {
  if (!config_.show_notifications) return;
  std::string_view icon;
  if (level == "info") {
    icon = "\u2139\uFE0F ";
  } else if (level == "warning") {
    icon = "\u26A0\uFE0F ";
  } else if (level == "danger") {
    icon = "\U0001F6A8";
  } else if (level == "success") {
    icon = "\u2705";
  }
  out() << "\n" << icon << " " << message << "\n";
  out().flush();
}

DarizeStatus Darize::status() const {
  DarizeStatus status;
  status.version = std::string(VERSION);
  status.mode = std::string(to_string(config_.mode));
  status.docker_state = context_.containers.ready();
  status.docker_available = status.docker_state == common::EngineReadiness::kReady;
  status.openclaw_detected = config_.openclaw_path.has_value();
  status.threat_signatures = count_signatures(context_.paths);
  status.incidents_logged = count_incidents(context_.paths);
  status.community_colony = config_.join_community_colony;
  status.colony_status = colony_status_text();
  status.anomaly_detection = true;
  status.session_stats = session_stats_;
  return status;
}

void Darize::print_status() {
  const DarizeStatus s = status();
  // Each line as it stands: the value lines are one character wider than the frame, the
  // Threats line as wide, the title two wider (with a five-character version).
  const auto value_line = [](std::string_view label, std::string_view value) {
    return "\u2551" + std::string(label) + right_aligned(value, 28) + "  \u2551\n";
  };
  const auto count_line = [](std::string_view label, long long count) {
    return "\u2551" + std::string(label) + right_aligned(std::to_string(count), 22) + "  \u2551\n";
  };
  std::ostringstream box;
  box << "\n";
  box << box_top();
  box << "\u2551           Oxlan Darize v" << s.version << "              \u2551\n";
  box << box_divider();
  box << value_line("  Mode:      ", s.mode);
  box << value_line("  Runtime:   ", s.docker_available                                         ? "Docker"
                                     : s.docker_state == common::EngineReadiness::kNotAnswering ? "Docker not answering"
                                                                                                : "Subprocess");
  box << value_line("  OpenClaw:  ", s.openclaw_detected ? "Detected" : "Not found");
  box << value_line("  Threats:  ", "Database active");
  box << value_line("  Incidents: ", std::to_string(s.incidents_logged) + " logged");
  box << value_line("  Community: ", s.community_colony ? "Active" : "Standalone");
  box << value_line("  Anomaly:   ", "Active");
  box << box_divider();
  box << "\u2551  This session:                           \u2551\n";
  box << count_line("    Tasks run:     ", s.session_stats.tasks_run);
  box << count_line("    Safe:          ", s.session_stats.tasks_safe);
  box << count_line("    Blocked:       ", s.session_stats.tasks_blocked);
  box << count_line("    Threats caught:", s.session_stats.threats_caught);
  box << box_bottom();
  box << "\n";
  out() << box.str();
  out().flush();
}

}  // namespace oxlan::darize
