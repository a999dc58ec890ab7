#pragma once
// Darize, the policy-free protected runner: one command at a time under fixed protection
// (local pre-scan, CPU / memory / network limits by task type and mode, container or child
// process with a time-out), an incident file when a run was killed, and a status report.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "darize_engine/colony_link.hpp"
#include "darize_engine/config.hpp"
#include "darize_engine/interruption.hpp"
#include "proc_control/tree_hold.hpp"

namespace oxlan::darize {

// The limits of one run: cpu in percent of one CPU, memory in MB, network allowed or not.
struct ProtectionParams {
  int cpu = 80;
  int memory = 256;
  bool network = true;

  bool operator==(const ProtectionParams&) const = default;
};

// How one execution ended. `failure` is set when the program or the container engine could
// not run the command (exit 125 / 126 / 127, a program that cannot be found): such a run is
// neither killed nor completed.
struct ExecutionOutcome {
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<int> exit_code;
  bool killed = false;
  std::optional<std::string> kill_reason;
  double execution_time = 0.0;  // seconds, rounded to hundredths
  std::optional<std::string> failure;
  // Processes the task left running after its own end, which the runner had to stop.
  int leftovers_stopped = 0;
  // Processes of the task that may still run: the runner could not stop them.
  int leftovers_running = 0;
  // Set when a stop asked from outside the run ended the task: why ("Interrupted by SIGTERM").
  std::optional<std::string> interrupted;
};

struct PrescanResult {
  bool blocked = false;
  std::optional<std::string> reason;
  std::vector<std::string> warnings;
};

// What `Darize::run` answers. status "blocked" (the pre-scan refused the input), "killed"
// (time-out, or the container was killed), "interrupted" (a signal to this program stopped it),
// "failed" (the command could not be run, or it ended with a non-zero status) or "completed".
// Only a completed run is safe.
struct DarizeRunResult {
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<int> exit_code;
  bool safe = false;
  double execution_time = 0.0;
  int leftovers_stopped = 0;  // reported on its own line, not part of the dictionary form
  int leftovers_running = 0;  // the same

  bool blocked() const { return status == "blocked"; }
  // The blocked form has four keys (status, reason, output, safe); every other form seven.
  common::Json to_dict() const;
};

struct SessionStats {
  long long tasks_run = 0;
  long long tasks_safe = 0;
  long long tasks_blocked = 0;
  long long threats_caught = 0;

  common::Json to_dict() const;
};

struct DarizeStatus {
  std::string version;
  std::string mode;
  bool docker_available = false;
  // The engine's whole answer (not part of the dictionary form): the status box names an engine
  // that does not answer apart from one that is missing.
  common::EngineReadiness docker_state = common::EngineReadiness::kAbsent;
  bool openclaw_detected = false;
  long long threat_signatures = 0;
  long long incidents_logged = 0;
  bool community_colony = true;
  std::string colony_status;
  bool anomaly_detection = true;
  SessionStats session_stats;

  common::Json to_dict() const;
};

// Task types answered by detection; any other text may be passed and takes the default limits.
inline constexpr std::string_view kTaskAuto = "auto";

class Darize {
 public:
  // Takes the given settings, or loads config.json from the context's per-user folder; makes
  // that folder and its logs and quarantine folders, then joins the colony when allowed.
  // Answers why not when the settings cannot be used or a folder cannot be made. Progress lines
  // go to `out` (standard output when none), which must outlive the engine, as must the pieces
  // the context refers to.
  static common::Expected<Darize> create(const common::Context& context,
                                         std::optional<DarizeConfig> config = std::nullopt,
                                         std::ostream* out = nullptr);
  ~Darize();
  Darize(Darize&&) noexcept;
  Darize& operator=(Darize&&) = delete;
  Darize(const Darize&) = delete;
  Darize& operator=(const Darize&) = delete;

  // A stop requested on `interruption` ends the running task's whole tree (and its container) as
  // its time-out would; the run then answers "interrupted".
  void stop_on(Interruption interruption) { interruption_ = std::move(interruption); }
  // The hold of the run (proc_control/tree_hold.hpp), for as long as the engine runs tasks, or
  // none: a task on the host starts in its cgroups where it has them, with everything it starts,
  // so that its end, and the end of this program however it ends (the cgroup's keeper), ends all
  // of it.
  void start_tasks_in(const proc_control::TreeHold* hold) { hold_ = hold; }
  // What a task reads in place of this program's standard input, asked as each task starts: a
  // descriptor (the docker client's input too), or -1 for that input itself. None: the same.
  void read_tasks_from(std::function<int()> input) { task_input_ = std::move(input); }

  // Runs `command` to its end under protection and answers how it went. `timeout` none or not
  // positive takes the settings' max_timeout_seconds. Prints the run's banner and verdicts.
  DarizeRunResult run(const std::vector<std::string>& command, std::string_view task_type = kTaskAuto,
                      const std::optional<std::string>& input_file = std::nullopt,
                      const std::optional<std::string>& input_url = std::nullopt,
                      std::optional<long long> timeout = std::nullopt);

  // "browser_web_browsing", "file_analysis", "api_interaction" or "code_execution".
  static std::string detect_task_type(const std::vector<std::string>& command,
                                      const std::optional<std::string>& input_file,
                                      const std::optional<std::string>& input_url);
  ProtectionParams get_protection_params(std::string_view task_type) const;

  PrescanResult prescan(const std::optional<std::string>& input_file, const std::optional<std::string>& input_url);
  // The label of the first colony record in threats.json whose "exact_hash" is the file's
  // SHA-256 ("Known threat" when it has no usable label), or nothing.
  std::optional<std::string> check_threats(const std::filesystem::path& file) const;

  // In a container when the context's container engine is ready, else on the host through its
  // launcher; the time-out is enforced either way and bounds the whole run, the engine's
  // readiness probe and the container's stop included (the stop may take kStopAllowance more).
  // An engine that does not answer is named in one line before the task runs on the host.
  ExecutionOutcome execute_protected(const std::vector<std::string>& command, const ProtectionParams& protection,
                                     long long timeout);
  ExecutionOutcome execute_in_docker(const std::vector<std::string>& command, const ProtectionParams& protection,
                                     long long timeout);
  ExecutionOutcome execute_in_subprocess(const std::vector<std::string>& command, const ProtectionParams& protection,
                                         long long timeout);
  // The container argument list of one run, `container_name` placed right after "--rm".
  static std::vector<std::string> docker_arguments(const std::vector<std::string>& command,
                                                   const ProtectionParams& protection, long long timeout,
                                                   const std::string& container_name);

  // Writes a new incident file into the logs folder; answers its path (nothing when the file
  // could not be written, which is reported on standard error).
  std::optional<std::filesystem::path> log_incident(const std::vector<std::string>& command,
                                                    const ExecutionOutcome& outcome);
  void notify_user(std::string_view message, std::string_view level = "info");

  std::string colony_status_text() const;
  DarizeStatus status() const;
  void print_status();

  const DarizeConfig& config() const { return config_; }
  const SessionStats& session_stats() const { return session_stats_; }

 private:
  Darize(const common::Context& context, DarizeConfig config, std::ostream* out);
  common::Expected<void> ensure_dirs();
  void start_colony();
  // The two roads of one run, every outside call within the run's time (`containers` and
  // `limit` carry what is left of it).
  ExecutionOutcome run_in_container(common::ContainerEngine& containers, const std::vector<std::string>& command,
                                    const ProtectionParams& protection, long long timeout);
  ExecutionOutcome run_on_host(const std::vector<std::string>& command, long long timeout,
                               std::chrono::milliseconds limit);
  // After a timed-out container run: stops the container and records how that went.
  void stop_container(common::ContainerEngine& containers, ExecutionOutcome& outcome, const std::string& name,
                      long long timeout);
  std::ostream& out() const { return *out_; }

  common::Context context_;
  DarizeConfig config_;
  SessionStats session_stats_;
  std::unique_ptr<ColonyClient> hive_link_;
  std::ostream* out_;
  Interruption interruption_;
  const proc_control::TreeHold* hold_ = nullptr;
  std::function<int()> task_input_;
};

}  // namespace oxlan::darize
