#pragma once
// The built programs run with a per-user folder of a test's own: `home_program` starts one with
// HOME there, through a prefix that arranges its descriptors or mounts first.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {

// `program ARGS` with HOME = `home`, started through `prefix` when there is one (a shell that
// closes or sends elsewhere a descriptor first, a private mount namespace, another user's
// words, whose copies of the programs are then `copies`). The fake docker comes first on PATH and
// its engine does not answer, so every run is on the host whatever docker the machine has.
inline oxlan::testing::ProgramRun home_program(const std::filesystem::path& home, std::string_view program,
                                               const std::vector<std::string>& args,
                                               std::vector<std::string> prefix = {},
                                               const oxlan::testing::ProgramsForAnotherUser* copies = nullptr) {
  const std::filesystem::path built = oxlan::testing::built_program(program);
  std::vector<std::string> argv = std::move(prefix);
  argv.push_back((copies != nullptr ? copies->program(built) : built).string());
  argv.insert(argv.end(), args.begin(), args.end());
  common::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  options.working_dir = home;
  const std::string fakes = copies != nullptr ? copies->fakes().string() : std::string(OXLAN_FAKES_DIR);
  options.env_set = {{"HOME", home.string()},
                     {"NO_COLOR", "1"},
                     {"OXLAN_COLONY", "off"},
                     {"PATH", fakes + ":/usr/bin:/bin"},
                     {"FAKE_DOCKER_EXIT_info", "1"}};
  if (copies != nullptr && copies->leak_options())
    options.env_set.emplace_back("LSAN_OPTIONS", *copies->leak_options());
  options.env_unset = {"FORCE_COLOR"};
  const common::ProcessResult result = proc_control::run_process(argv, options, proc_info::kSystemProcRoot);
  return {result.exit_code, result.out, result.err};
}

// A shell that applies `redirects` (closing a standard descriptor, sending it elsewhere) and then
// becomes the program.
inline std::vector<std::string> through_shell(const std::string& redirects) {
  return {"/bin/sh", "-c", "exec \"$@\" " + redirects, "sh"};
}

}  // namespace oxlan::darize
