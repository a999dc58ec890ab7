#pragma once
// Turns the command of an OpenClaw agent task into the description of a hardened container:
// task type from keywords, the limits of that type and a ready list of `docker run` options.
// It starts nothing and probes nothing.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_text.hpp"
#include "common/log.hpp"

namespace oxlan::sight_pod {

class OpenClawOxlanWrapper {
 public:
  // Keyword -> task type; the first keyword of this order found in the command wins.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> TASK_TYPE_MAP = {{
      {"browse", "browser_web_browsing"},
      {"screenshot", "browser_screenshot_only"},
      {"scrape", "web_scrape"},
      {"code", "code_execution"},
      {"api", "api_interaction"},
      {"analyze", "file_analysis"},
  }};
  static constexpr std::string_view IMAGE = "oxlan/cell:latest";

  OpenClawOxlanWrapper();

  // The type of the first keyword of TASK_TYPE_MAP found anywhere in the lower-cased command;
  // "code_execution" when none is.
  std::string detect_task_type(std::string_view command) const;

  // The container configuration: "image", "command", "task_type", "security", "resources",
  // "network", "docker_args". An empty task type is detected from the command; one without
  // limits of its own gets those of "code_execution" and is still reported as given.
  common::Json generate_docker_args(std::string_view command, std::string_view task_type = "") const;

  // Detects the task type, builds its configuration and logs it (three INFO records). Nothing
  // is executed.
  common::Json run(std::string_view command) const;

 private:
  const common::Logger* logger_;
};

}  // namespace oxlan::sight_pod
