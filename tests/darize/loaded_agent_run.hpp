#pragma once
// The set-up shared by whole-program runs of the test agent on a loaded machine: a home of its
// own, the agent on the search path as the policy's one interpreter, and the options that start
// `oxlan darize run` there.

#include <chrono>
#include <filesystem>
#include <string>

#include "common/process.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {

// Options of an `oxlan darize run` in `home`: HOME is `home`, `python3` on the search path is the
// test agent (a link in `home`/bin), the fakes stand in for the container engine, the colony is
// off, output is plain, and the run is given four minutes.
inline common::ProcessOptions loaded_agent_run_options(const oxlan::testing::TempDir& home) {
  const std::filesystem::path programs = home / "bin";
  std::filesystem::create_directory(programs);
  std::filesystem::create_symlink(OXLAN_TEST_AGENT, programs / "python3");
  common::ProcessOptions options;
  options.timeout = std::chrono::seconds(240);
  options.working_dir = home.path();
  options.env_set = {{"HOME", home.path().string()},
                     {"NO_COLOR", "1"},
                     {"OXLAN_COLONY", "off"},
                     {"PATH", programs.string() + ":" + OXLAN_FAKES_DIR + ":/usr/bin:/bin"},
                     {"FAKE_DOCKER_EXIT_info", "1"}};
  options.env_unset = {"FORCE_COLOR"};
  return options;
}

}  // namespace oxlan::darize
