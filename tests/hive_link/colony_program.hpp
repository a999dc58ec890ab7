#pragma once
// The built `oxlan-colony` (and `oxlan`) as a user starts them, for the whole-program tests of
// the relay client: a connection road left running in the background while the test drives a
// loopback relay, then interrupted with Ctrl+C as a user would (or killed).

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"
#include "support/test_support.hpp"

namespace oxlan::testing {

// The environment every colony program of these tests runs with: the test's HOME, no colour,
// no relay key or endpoint of the machine's own.
inline std::vector<std::pair<std::string, std::string>> colony_program_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()}, {"NO_COLOR", "1"}};
}

class ColonyProgram {
 public:
  // Starts `oxlan-colony ARGS...` with HOME = `home`.
  ColonyProgram(const std::filesystem::path& home, const std::vector<std::string>& args) {
    std::vector<std::string> argv{built_program("oxlan-colony").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    common::ProcessOptions options;
    options.timeout = std::chrono::minutes(5);
    options.env_set = colony_program_env(home);
    options.env_unset = {"FORCE_COLOR", "COLONY_RELAY_URL", "OXLAN_COLONY_URL", "COLONY_SECRET", "OXLAN_COLONY"};
    common::Expected<common::Subprocess> started =
        proc_control::start_process(argv, options, proc_info::kSystemProcRoot);
    if (!started) throw std::runtime_error("could not start oxlan-colony: " + started.error());
    child_.emplace(std::move(*started));
  }

  // Waits until `ready` holds for the program's error output (its log), or `within` passes;
  // false also when the program ended meanwhile.
  bool wait_for_log(const std::function<bool(const std::string&)>& ready,
                    std::chrono::milliseconds within = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      const std::optional<int> ended = child_->wait_for(std::chrono::milliseconds(20));
      if (ready(child_->err())) return true;
      if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
  bool wait_for_log_text(std::string_view text, std::chrono::milliseconds within = std::chrono::seconds(60)) {
    return wait_for_log([&](const std::string& log) { return log.find(text) != std::string::npos; }, within);
  }
  // The same for its standard output.
  bool wait_for_output_text(std::string_view text, std::chrono::milliseconds within = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      const std::optional<int> ended = child_->wait_for(std::chrono::milliseconds(20));
      if (child_->out().find(text) != std::string::npos) return true;
      if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
  const std::string& output() const { return child_->out(); }

  bool running() { return !child_->poll().has_value(); }

  // Ctrl+C, as a user ends the connection road; answers what the program printed and its status.
  ProgramRun interrupt() {
    if (!child_->poll()) child_->signal_group(SIGINT);
    const common::ProcessResult result = child_->finish();
    return {result.exit_code, result.out, result.err};
  }

  // `signal` sent to the program alone, as another process sends it (a kill, a closed terminal's
  // SIGHUP); answers what the program printed and its status.
  ProgramRun end_by(int signal) {
    if (!child_->poll()) ::kill(child_->pid(), signal);
    const common::ProcessResult result = child_->finish();
    return {result.exit_code, result.out, result.err};
  }

  // SIGKILL, as a crash or the machine's end would stop it: nothing of the program runs after it.
  ProgramRun kill() {
    if (!child_->poll()) child_->signal_group(SIGKILL);
    const common::ProcessResult result = child_->finish();
    return {result.exit_code, result.out, result.err};
  }

  const std::string& log() const { return child_->err(); }

 private:
  std::optional<common::Subprocess> child_;
};

// How many times `text` occurs in `log`.
inline int occurrences(std::string_view log, std::string_view text) {
  int count = 0;
  for (std::size_t at = log.find(text); at != std::string_view::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

}  // namespace oxlan::testing
