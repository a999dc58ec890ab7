// GET /api/status: the report's members, the eight layers, and what each reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "http_fixture.hpp"
#include "panel_host/status_report.hpp"

namespace oxlan::testing {
namespace {

using common::Json;

void write_home_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

Json layer_named(const Json& report, std::string_view name) {
  for (const Json& layer : report["layers"]) {
    if (layer["name"] == name) return layer;
  }
  return nullptr;
}

TEST(HttpStatusTest, ReportOfABareMachine) {
  DashboardFixture dashboard;
  const RawAnswer answer = dashboard.get("/api/status?ignored=1");
  ASSERT_EQ(answer.status(), 200);
  EXPECT_EQ(answer.body,
            "{\"version\": \"0.4.0\", \"python_version\": \"not found\", \"mode\": \"balanced\", "
            "\"threat_signatures\": 0, \"colony_status\": \"standalone\", \"docker_available\": false, \"layers\": ["
            "{\"name\": \"Threat Scanner\", \"status\": \"active\", \"status_text\": \"Active\"}, "
            "{\"name\": \"Threat Database\", \"status\": \"active\", \"status_text\": \"Active\"}, "
            "{\"name\": \"Policy Protection\", \"status\": \"active\", \"status_text\": \"Active\"}, "
            "{\"name\": \"Container Isolation\", \"status\": \"inactive\", \"status_text\": \"Not available\", "
            "\"help\": \"Install Docker Desktop for full container isolation.\"}, "
            "{\"name\": \"Browser Protection\", \"status\": \"inactive\", \"status_text\": \"Not available\", "
            "\"help\": null}, "
            "{\"name\": \"Behavioral Monitor\", \"status\": \"limited\", \"status_text\": \"Basic monitoring\", "
            "\"help\": \"Install ss (iproute2) and inotify-tools for deeper process monitoring.\"}, "
            "{\"name\": \"Threat Response\", \"status\": \"active\", \"status_text\": \"Active\"}, "
            "{\"name\": \"Community Darize\", \"status\": \"inactive\", \"status_text\": \"Standalone\", "
            "\"help\": \"Standalone mode \\u2014 your threat detection is fully active locally.\"}]}");
}

TEST(HttpStatusTest, ReportAsksTheSameProbesAsTheStatusCommand) {
  DashboardFixture dashboard;
  dashboard.world_.lookup.add("python3", "/usr/bin/python3");
  dashboard.world_.launcher.answer("/usr/bin/python3", exited(0, "3.11.2\n"));
  dashboard.world_.launcher.answer("/usr/bin/python3", exited(0));
  dashboard.world_.containers.make_ready();
  const Json report =
      panel_host::status_report(*dashboard.context_, [&]() -> sensor::PlatformMonitor& { return *dashboard.monitor_; });
  EXPECT_EQ(report["python_version"], "3.11.2");
  EXPECT_EQ(report["docker_available"], true);
  EXPECT_EQ(
      layer_named(report, "Container Isolation"),
      (Json{{"name", "Container Isolation"}, {"status", "active"}, {"status_text", "Available"}, {"help", nullptr}}));
  EXPECT_EQ(layer_named(report, "Browser Protection")["status"], "active");
  ASSERT_EQ(dashboard.world_.launcher.calls.size(), 2u);
  EXPECT_EQ(dashboard.world_.launcher.calls[1].argv,
            (std::vector<std::string>{"/usr/bin/python3", "-I", "-c", "import playwright"}));

  // A command line whose engine does not run or answer is no isolation, though the command
  // exists: the layer reads as without docker.
  for (const bool silent : {false, true}) {
    dashboard.world_.containers.engine_ready = false;
    dashboard.world_.containers.not_answering = silent;
    const Json without_engine = panel_host::status_report(
        *dashboard.context_, [&]() -> sensor::PlatformMonitor& { return *dashboard.monitor_; });
    EXPECT_EQ(without_engine["docker_available"], true);
    EXPECT_EQ(layer_named(without_engine, "Container Isolation"),
              (Json{{"name", "Container Isolation"},
                    {"status", "inactive"},
                    {"status_text", "Not available"},
                    {"help", "Install Docker Desktop for full container isolation."}}))
        << silent;
  }
}

TEST(HttpStatusTest, SettingsAndStoreAreReadAsTheyStand) {
  DashboardFixture dashboard;
  const auto report = [&] {
    return panel_host::status_report(*dashboard.context_,
                                     [&]() -> sensor::PlatformMonitor& { return *dashboard.monitor_; });
  };
  const std::filesystem::path config = dashboard.context_->paths.config();
  const std::filesystem::path store = dashboard.context_->paths.threat_db();
  struct Case {
    std::string settings;
    std::optional<std::string> colony;
    Json mode;
    std::string colony_status;
  };
  const std::vector<Case> cases = {
      {"{\"mode\": \"paranoid\"}", std::nullopt, "paranoid", "connecting"},
      {"{\"mode\": null, \"join_community_colony\": 0}", std::nullopt, nullptr, "standalone"},
      {"{\"mode\": 3, \"join_community_colony\": \"\"}", std::nullopt, 3, "standalone"},
      {"{\"mode\": \"relaxed\"}", "OFF", "relaxed", "standalone"},
      {"{\"mode\": \"relaxed\"}", " off", "relaxed", "connecting"},
      {"[1, 2]", std::nullopt, "balanced", "standalone"},
      {"not json", std::nullopt, "balanced", "standalone"},
  };
  for (const Case& c : cases) {
    write_home_file(config, c.settings);
    if (c.colony) {
      dashboard.world_.environment.set("OXLAN_COLONY", *c.colony);
    } else {
      dashboard.world_.environment.unset("OXLAN_COLONY");
    }
    const Json made = report();
    EXPECT_EQ(made["mode"], c.mode) << c.settings;
    EXPECT_EQ(made["colony_status"], c.colony_status) << c.settings << " " << c.colony.value_or("-");
    EXPECT_EQ(layer_named(made, "Community Darize")["status"], c.colony_status == "connecting" ? "active" : "inactive");
  }
  // A FIFO where the settings should be neither hangs the report nor counts.
  std::filesystem::remove(config);
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  EXPECT_EQ(report()["mode"], "balanced");

  for (const auto& [text, count] : std::vector<std::pair<std::string, int>>{
           {"{}", 0}, {"", 0}, {"[1, 2, 3]", 3}, {"\"abc\"", 3}, {"7", 0}, {"{\"a\": 1, \"b\": 2}", 2}}) {
    write_home_file(store, text);
    EXPECT_EQ(report()["threat_signatures"], count) << text;
  }
}

TEST(HttpStatusTest, MonitorTextsFollowItsLevel) {
  DashboardFixture dashboard;
  sensor::PlatformMonitor& monitor = *dashboard.monitor_;
  const panel_host::MonitorSource source = [&]() -> sensor::PlatformMonitor& { return monitor; };
  monitor.level = sensor::MonitoringLevel::ENHANCED;
  monitor._capabilities = {"ss", "netstat", "inotifywait", "/proc"};
  EXPECT_EQ(panel_host::monitor_status_key(source), "active");
  EXPECT_EQ(panel_host::monitor_status_text(source), "Enhanced (ss, netstat, inotifywait)");
  EXPECT_EQ(panel_host::monitor_help_text(source), std::nullopt);
  monitor._capabilities = {"/proc"};
  EXPECT_EQ(panel_host::monitor_status_text(source), "Enhanced (/proc)");
  monitor._capabilities.clear();
  EXPECT_EQ(panel_host::monitor_status_text(source), "Enhanced");

  const panel_host::MonitorSource failing = []() -> sensor::PlatformMonitor& {
    throw std::runtime_error("no monitor");
  };
  EXPECT_EQ(panel_host::monitor_status_key(failing), "limited");
  EXPECT_EQ(panel_host::monitor_status_text(failing), "Basic monitoring");
  EXPECT_TRUE(panel_host::monitor_help_text(failing).has_value());
}

}  // namespace
}  // namespace oxlan::testing
