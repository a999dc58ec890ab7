/*
 * Maps a command to one row of a fixed limits table and writes that row out as a JSON description
 * of a hardened container. The path runs from detect_task_type, which picks a type by keyword,
 * through resources_for, which picks the row, to generate_docker_args, which merges the row with
 * fixed hardening options. run chains these steps and logs the outcome. No state changes between
 * calls, so the same command gives the same description.
 */
#include "sight_pod/openclaw_wrapper.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace oxlan::sight_pod {
namespace {

// One line of the limits table. The texts are views, so they must refer to storage that outlives
// the row, as the literals below do.
struct ResourceRow {
  std::string_view task_type;
  std::string_view cpu;
  std::string_view memory;
  int timeout;
  std::string_view network;
};

constexpr std::array<ResourceRow, 6> kResources = {{
    {"browser_web_browsing", "95%", "512m", 120, "restricted"},
    {"browser_screenshot_only", "80%", "256m", 30, "restricted"},
    {"web_scrape", "80%", "256m", 60, "restricted"},
    {"code_execution", "90%", "512m", 30, "none"},
    {"api_interaction", "50%", "256m", 30, "restricted"},
    {"file_analysis", "70%", "384m", 45, "none"},
}};

// Must name a row of kResources: resources_for dereferences its second search without a check.
constexpr std::string_view kFallbackTaskType = "code_execution";

// Returns a reference into the constant table, valid for the whole run. An unknown type falls
// through to the fallback row instead of failing.
const ResourceRow& resources_for(std::string_view task_type) {
  const auto found = std::find_if(kResources.begin(), kResources.end(),
                                  [&](const ResourceRow& row) { return row.task_type == task_type; });
  if (found != kResources.end()) return *found;
  return *std::find_if(kResources.begin(), kResources.end(),
                       [](const ResourceRow& row) { return row.task_type == kFallbackTaskType; });
}

}  // namespace

OpenClawOxlanWrapper::OpenClawOxlanWrapper() : logger_(&common::Logger::get("oxlan.openclaw")) {}

std::string OpenClawOxlanWrapper::detect_task_type(std::string_view command) const {
  const std::string lowered = common::text::lower(command);
  for (const auto& [keyword, task_type] : TASK_TYPE_MAP) {
    // This is a plain substring test, so a keyword inside a longer word counts too: "rapid"
    // contains "api" and gives "api_interaction". Only the command is lowered, so keywords in the
    // map have to be lower case.
    if (lowered.find(keyword) != std::string::npos) return std::string(task_type);
  }
  return std::string(kFallbackTaskType);
}

common::Json OpenClawOxlanWrapper::generate_docker_args(std::string_view command, std::string_view task_type) const {
  const std::string type = task_type.empty() ? detect_task_type(command) : std::string(task_type);
  const ResourceRow& row = resources_for(type);

  // These options harden the container's file system, user and privileges and cap its memory
  // and stop time. They carry no network or CPU limit of their own: "network" and "cpu_limit"
  // are reported beside them, and whoever starts the container has to apply those itself.
  common::Json docker_args = common::Json::array({
      "--read-only",
      "--security-opt",
      "no-new-privileges",
      "--cap-drop",
      "ALL",
      "--user",
      "1000:1000",
      "--tmpfs",
      "/tmp:size=100m,noexec,nosuid",
      "--memory",
      std::string(row.memory),
      "--stop-timeout=" + std::to_string(row.timeout),
  });

  // The "security" values repeat what docker_args already says, such as the user and the tmpfs
  // options. Nothing links the two, so change both together.
  return common::Json{
      {"image", std::string(IMAGE)},
      {"command", std::string(command)},
      {"task_type", type},
      {"security",
       {
           {"read_only", true},
           {"no_new_privileges", true},
           {"drop_capabilities", common::Json::array({"ALL"})},
           {"add_capabilities", common::Json::array()},
           {"user", "1000:1000"},
           {"tmpfs", {{"/tmp", "size=100m,noexec,nosuid"}}},
       }},
      {"resources",
       {{"cpu_limit", std::string(row.cpu)}, {"memory_limit", std::string(row.memory)}, {"timeout", row.timeout}}},
      {"network", std::string(row.network)},
      {"docker_args", std::move(docker_args)},
  };
}

common::Json OpenClawOxlanWrapper::run(std::string_view command) const {
  const std::string task_type = detect_task_type(command);
  // Passing the detected type along saves generate_docker_args a second detection.
  common::Json config = generate_docker_args(command, task_type);
  const common::Json& resources = config.at("resources");
  logger_->info("Built Docker args for OpenClaw command (not executed): " + common::text::escape_control(command));
  logger_->info("Task type: " + task_type);
  logger_->info("Docker config: CPU=" + resources.at("cpu_limit").get<std::string>() + " MEM=" +
                resources.at("memory_limit").get<std::string>() + " NET=" + config.at("network").get<std::string>());
  return config;
}

}  // namespace oxlan::sight_pod
