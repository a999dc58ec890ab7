/*
 * Runs a user's command under limits and turns what happened into a result, session counts and
 * console text. An engine comes from create, which settles the configuration, makes the private
 * folders and then tries the colony relay, whose failure is not fatal. Each run picks a task type,
 * lets prescan refuse the input, derives limits from type and mode, and hands the command to
 * execute_protected. The outcome is then sorted into one status, and session_stats_ gathers the
 * counts across runs.
 */
#include "darize_engine/engine.hpp"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "darize_engine/settings.hpp"

namespace oxlan::darize {

namespace {

namespace fs = std::filesystem;

// The parentheses matter: they ask for fifty '=' characters, while braces would build a
// two-character string from the values 50 and '='.
const std::string kRule(50, '=');

// An absent value becomes JSON null, so its key still appears in the dictionary.
template <typename T>
common::Json optional_json(const std::optional<T>& value) {
  return value ? common::Json(*value) : common::Json(nullptr);
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// An empty string counts as not given, so an empty URL does not turn a task into web browsing.
bool given(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// A negative code stands for a signal: -9 reads "ended by signal 9 (exit code -9)", while 2 reads
// as an ordinary error exit.
std::string exit_failure_text(int code) {
  if (code < 0)
    return "The task was ended by signal " + std::to_string(-code) + " (exit code " + std::to_string(code) + ")";
  return "The task exited with an error (exit code " + std::to_string(code) + ")";
}

}  // namespace

// A blocked task never started, so its dictionary leaves out the error text, exit code and
// execution time. The leftover counts are in neither form.
common::Json DarizeRunResult::to_dict() const {
  common::Json dict = common::Json::object();
  dict["status"] = status;
  dict["reason"] = optional_json(reason);
  dict["output"] = optional_json(output);
  if (blocked()) {
    dict["safe"] = safe;
    return dict;
  }
  dict["error"] = optional_json(error);
  dict["exit_code"] = optional_json(exit_code);
  dict["safe"] = safe;
  dict["execution_time"] = execution_time;
  return dict;
}

common::Json SessionStats::to_dict() const {
  common::Json dict = common::Json::object();
  dict["tasks_run"] = tasks_run;
  dict["tasks_safe"] = tasks_safe;
  dict["tasks_blocked"] = tasks_blocked;
  dict["threats_caught"] = threats_caught;
  return dict;
}

common::Json DarizeStatus::to_dict() const {
  common::Json dict = common::Json::object();
  dict["version"] = version;
  dict["mode"] = mode;
  dict["docker_available"] = docker_available;
  dict["openclaw_detected"] = openclaw_detected;
  dict["threat_signatures"] = threat_signatures;
  dict["incidents_logged"] = incidents_logged;
  dict["community_colony"] = community_colony;
  dict["colony_status"] = colony_status;
  dict["anomaly_detection"] = anomaly_detection;
  dict["session_stats"] = session_stats.to_dict();
  return dict;
}

// A null `out` selects std::cout. Otherwise the engine writes to the caller's stream without
// owning it, so that stream must outlive the engine.
Darize::Darize(const common::Context& context, DarizeConfig config, std::ostream* out)
    : context_(context), config_(std::move(config)), out_(out != nullptr ? out : &std::cout) {}

Darize::Darize(Darize&&) noexcept = default;
Darize::~Darize() = default;

common::Expected<Darize> Darize::create(const common::Context& context, std::optional<DarizeConfig> config,
                                        std::ostream* out) {
  // Only a missing configuration is read from the settings; one passed in is used as it stands and
  // the file is not consulted.
  if (!config) {
    common::Expected<DarizeConfig> loaded = load_settings(context.paths);
    if (!loaded) return loaded.take_error();
    config = std::move(*loaded);
  }
  Darize engine(context, std::move(*config), out);
  if (common::Expected<void> made = engine.ensure_dirs(); !made) return made.take_error();
  // Comes after the folders, so no client is started for an engine that is then refused. It
  // reports no error: without a relay the engine works standalone.
  engine.start_colony();
  return engine;
}

common::Expected<void> Darize::ensure_dirs() {
  const common::UserPaths& paths = context_.paths;
  for (const fs::path& dir : {paths.logs(), paths.quarantine()}) {
    // Incident files name the commands that were killed: the folders stay the owner's alone,
    // also when an older version made them with wider permissions, and are never a link. The
    // error names the folder and what stopped it.
    if (common::Expected<void> made = common::ensure_private_dir_below(paths.oxlan_home(), dir); !made) return made;
  }
  return {};
}

void Darize::start_colony() {
  // The user's own two refusals, by environment or by settings, return silently; a missing or
  // failing client is announced below.
  if (colony_switched_off(context_.environment)) return;
  if (!config_.join_community_colony) return;
  if (!colony_client_available()) {
    out() << "  [COLONY] Standalone mode (websockets not installed)\n";
    return;
  }
  // This switch is remembered from its first reading in the process, so it can still be off
  // although the fresh test above passed.
  if (!colony_client_enabled(context_.environment)) return;
  const std::string relay_url = colony_relay_url(context_.environment);
  // The address may come from the environment, so it is escaped before it reaches the terminal.
  out() << "  [COLONY] Connecting to " << common::text::escape_control(relay_host_text(relay_url)) << "...\n";
  common::Expected<std::unique_ptr<ColonyClient>> client = start_colony_client(context_, relay_url);
  if (!client) {
    out() << "  [COLONY] Standalone mode (" << common::text::escape_control(client.error()) << ")\n";
    return;
  }
  hive_link_ = std::move(*client);
}

std::string Darize::colony_status_text() const {
  if (colony_switched_off(context_.environment) || !config_.join_community_colony) return "standalone mode (disabled)";
  if (!hive_link_) return "standalone mode (offline)";
  std::string state;
  // A client that throws when asked for its state is shown as offline, so a status display does
  // not fail because of it.
  try {
    state = hive_link_->state();
  } catch (const std::exception&) {
    return "standalone mode (offline)";
  }
  const std::string host = relay_host_text(DEFAULT_COLONY_URL);
  if (state == "connected") return "connected to " + host;
  if (state == "connecting" || state == "reconnecting") return "connecting to " + host;
  return "standalone mode (offline)";
}

// Guesses the type from the first rule that matches, so a URL or a browsing word outranks an input
// file, and a file outranks the API words. Words match anywhere in the lower-cased command:
// "python3 rapid.py" contains "api" and becomes api_interaction.
std::string Darize::detect_task_type(const std::vector<std::string>& command,
                                     const std::optional<std::string>& input_file,
                                     const std::optional<std::string>& input_url) {
  const std::string text = common::text::lower(common::text::join(command, " "));
  if (given(input_url) || contains(text, "browse") || contains(text, "scrape")) return "browser_web_browsing";
  if (given(input_file)) return "file_analysis";
  if (contains(text, "api") || contains(text, "request")) return "api_interaction";
  return "code_execution";
}

ProtectionParams Darize::get_protection_params(std::string_view task_type) const {
  // These values stay for a type that none of the branches below names, since run accepts any type
  // text from its caller.
  ProtectionParams params{80, 256, true};
  if (task_type == "browser_web_browsing") {
    params = {95, 512, true};
  } else if (task_type == "file_analysis") {
    params = {70, 256, false};
  } else if (task_type == "code_execution") {
    params = {90, 512, true};
  } else if (task_type == "api_interaction") {
    params = {40, 128, true};
  }
  // The mode adjusts the row chosen above. Paranoid only lowers: browsing goes from 95% and 512 MB
  // to 50% and 256 MB, while the API row keeps 40% and 128 MB; both lose the network. Relaxed
  // raises browsing to 100%, as 105 is capped, and 1024 MB, but leaves the network setting alone,
  // so file analysis stays without it.
  if (config_.mode == DarizeMode::PARANOID) {
    params.cpu = std::min(params.cpu, 50);
    params.memory = std::min(params.memory, 256);
    params.network = false;
  } else if (config_.mode == DarizeMode::RELAXED) {
    params.cpu = std::min(params.cpu + 10, 100);
    params.memory = std::min(params.memory * 2, 2048);
  }
  return params;
}

DarizeRunResult Darize::run(const std::vector<std::string>& command, std::string_view task_type,
                            const std::optional<std::string>& input_file, const std::optional<std::string>& input_url,
                            std::optional<long long> timeout) {
  // Counted before anything can end the run, so tasks_run may exceed tasks_safe plus
  // tasks_blocked: killed, failed and interrupted tasks are in neither. A time-out that is absent
  // or zero also falls back to the configured one.
  ++session_stats_.tasks_run;
  // A negative time-out would kill the task before it starts and log a false incident.
  const long long seconds = timeout && *timeout > 0 ? *timeout : config_.max_timeout_seconds;

  out() << "\n" << kRule << "\n";
  out() << "  Oxlan Darize | Mode: " << to_string(config_.mode) << "\n";
  out() << kRule << "\n";

  const std::string type =
      task_type == kTaskAuto ? detect_task_type(command, input_file, input_url) : std::string(task_type);
  out() << "  Task type: " << common::text::escape_control(type) << "\n";

  // Looks at the input file and URL, not at the command. A refusal returns before execution and
  // counts both as a blocked task and as a caught threat.
  const PrescanResult scan = prescan(input_file, input_url);
  if (scan.blocked) {
    ++session_stats_.tasks_blocked;
    ++session_stats_.threats_caught;
    DarizeRunResult blocked;
    blocked.status = "blocked";
    blocked.reason = scan.reason.value_or("");
    blocked.safe = false;
    return blocked;
  }

  const ProtectionParams protection = get_protection_params(type);
  out() << "  Protection: CPU " << protection.cpu << "% | MEM " << protection.memory << "MB | Timeout " << seconds
        << "s\n";
  // The command as it stands, a program text's line breaks included; only what could steer the
  // terminal (escape sequences, carriage returns) is escaped.
  out() << "  Running: "
        << common::text::escape_control(common::text::join(command, " "), common::text::Escape::kKeepTabAndLineFeed)
        << "\n";
  out() << kRule << "\n\n";
  // Flushed so that the header is visible while the task runs, which can take up to the whole
  // time-out.
  out().flush();

  const ExecutionOutcome outcome = execute_protected(command, protection, seconds);

  DarizeRunResult result;
  result.reason = outcome.kill_reason;
  result.output = outcome.stdout_text;
  result.error = outcome.stderr_text;
  result.exit_code = outcome.exit_code;
  result.execution_time = outcome.execution_time;
  result.leftovers_stopped = outcome.leftovers_stopped;
  result.leftovers_running = outcome.leftovers_running;
  // The order of these tests decides the status when several conditions hold. Interruption comes
  // first, so a task stopped from outside logs no incident even if it is also marked killed; a
  // kill comes before the exit code, so its own reason is kept.
  if (outcome.interrupted) {
    // Stopped from outside: neither a threat nor a safe completion.
    result.status = "interrupted";
    result.reason = outcome.interrupted;
    result.safe = false;
  } else if (outcome.killed) {
    ++session_stats_.threats_caught;
    log_incident(command, outcome);
    notify_user("Oxlan Darize killed a task: " + outcome.kill_reason.value_or("threat detected"), "warning");
    result.status = "killed";
    result.safe = false;
  } else if (outcome.failure) {
    // Neither a threat nor a safe completion: the task never ran as asked.
    result.status = "failed";
    result.reason = outcome.failure;
    result.safe = false;
  } else if (outcome.exit_code.value_or(0) != 0) {
    // A task that reports its own failure did not complete safely either.
    result.status = "failed";
    // The exit code is present here: an absent one counts as 0 in the test above and does not
    // enter this branch.
    result.reason = exit_failure_text(*outcome.exit_code);
    result.safe = false;
  } else if (outcome.leftovers_running > 0) {
    // What it left could not all be stopped: nothing says it is safe.
    result.status = "failed";
    // Reached even after exit code 0: two processes still running make the task "failed".
    result.reason = std::to_string(outcome.leftovers_running) + " process(es) the task started may still be running";
    result.safe = false;
  } else {
    // Leftovers that were successfully stopped do not count against the task; only those still
    // running do.
    ++session_stats_.tasks_safe;
    result.status = "completed";
    result.safe = true;
  }
  return result;
}

}  // namespace oxlan::darize
