#include "darize_engine/openclaw.hpp"

#include <iostream>
#include <system_error>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/withheld_variables.hpp"

namespace oxlan::darize {

namespace {

namespace fs = std::filesystem;

struct CommandCandidate {
  std::vector<std::string> words;
  // A module candidate is only an interpreter on PATH until its probe proves the module is there.
  bool is_module;
};

const std::vector<CommandCandidate>& command_candidates() {
  static const std::vector<CommandCandidate> candidates = {
      {{"openclaw"}, false},
      {{"python3", "-m", "openclaw"}, true},
      {{"python", "-m", "openclaw"}, true},
  };
  return candidates;
}

std::string decode(const std::string& bytes) {
  return common::text::decode_utf8_replace(bytes);
}

// Runs the version probe of one candidate; answers the probe's result.
common::ProcessResult probe_version(common::ProcessLauncher& launcher, const CommandCandidate& candidate,
                                    std::chrono::milliseconds timeout) {
  common::ProcessOptions options;
  options.timeout = timeout;
  // The probe runs the agent's own program: it is given no more than the agent would be.
  common::withhold_secrets(options);
  std::vector<std::string> argv;
  if (candidate.is_module) {
    // Isolated mode from the root folder: a file called openclaw.py in the folder we were
    // started from, or PYTHON* variables, must not decide what runs under our name.
    argv = {candidate.words.front(), "-I", "-m", "openclaw", "--version"};
    options.working_dir = fs::path("/");
  } else {
    argv = candidate.words;
    argv.emplace_back("--version");
  }
  return launcher.run(argv, options);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::vector<std::string> OpenClawDetector::possible_paths(const common::UserPaths& paths) {
  const fs::path& home = paths.home();
  return {
      "openclaw",
      "python3 -m openclaw",
      "python -m openclaw",
      (home / "openclaw").string(),
      (home / "OpenClaw").string(),
      (home / ".local" / "bin" / "openclaw").string(),
      "docker run openclaw/openclaw",
  };
}

std::vector<fs::path> OpenClawDetector::possible_config_paths(const common::UserPaths& paths) {
  const fs::path& home = paths.home();
  return {home / ".openclaw", home / ".config" / "openclaw", home / "openclaw" / "config", home / ".moltbot",
          home / ".clawdbot"};
}

std::optional<OpenClawDetection> OpenClawDetector::detect(const common::Context& context, std::ostream& out,
                                                          std::chrono::milliseconds probe_timeout) {
  out << "[Darize] Scanning for OpenClaw installation...\n";
  out.flush();

  OpenClawDetection detection;

  for (const CommandCandidate& candidate : command_candidates()) {
    if (!context.lookup.find(candidate.words.front())) continue;
    const common::ProcessResult probe = probe_version(context.launcher, candidate, probe_timeout);
    const bool probe_ok = probe.succeeded();
    // An interpreter alone is no OpenClaw: the module counts only when it answered.
    if (candidate.is_module && !probe_ok) continue;
    detection.found = true;
    detection.path = common::text::join(candidate.words, " ");
    detection.install_method = "command";
    if (probe_ok) detection.version = std::string(common::text::strip(decode(probe.out)));
    break;
  }

  for (const fs::path& config : possible_config_paths(context.paths)) {
    if (!entry_exists(config)) continue;
    detection.config_path = config.string();
    if (!detection.found) {
      detection.found = true;
      detection.install_method = "config_only";
    }
    break;
  }

  // Only an engine that answers can list its images.
  if (!detection.found && context.containers.ready() == common::EngineReadiness::kReady) {
    common::ProcessOptions options;
    options.timeout = probe_timeout;
    const common::ProcessResult images = context.containers.run({"images", "--format", "{{.Repository}}"}, options);
    if (images.started() && images.status != common::ProcessStatus::kTimedOut &&
        common::text::lower(decode(images.out)).find("openclaw") != std::string::npos) {
      detection.found = true;
      detection.path = "docker";
      detection.install_method = "docker";
    }
  }

  if (!detection.found) {
    out << "  Not found. You can still use Oxlan Darize standalone.\n";
    out.flush();
    return std::nullopt;
  }
  out << "  Found: " << detection.path.value_or("None") << " (" << detection.install_method << ")\n";
  if (detection.version && !detection.version->empty()) {
    // The probe's output is another program's text: no control characters reach the terminal.
    out << "  Version: " << common::text::escape_control(*detection.version) << "\n";
  }
  out.flush();
  return detection;
}

}  // namespace oxlan::darize
