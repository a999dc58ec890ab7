#pragma once
// The outside world of a target that must never reach it: no process is started, no program is
// found, no container engine answers and no variable is set.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/process.hpp"
#include "fuzz_support.hpp"

namespace oxlan::fuzz {

class NoLauncher : public common::ProcessLauncher {
 public:
  common::ProcessResult run(const std::vector<std::string>&, const common::ProcessOptions&) override { std::abort(); }
  common::Expected<common::Subprocess> start(const std::vector<std::string>&, const common::ProcessOptions&) override {
    std::abort();
  }
};

class NoLookup final : public common::ExecutableLookup {
 public:
  std::optional<std::filesystem::path> find(std::string_view) const override { return std::nullopt; }
};

class NoEngine final : public common::ContainerEngine {
 public:
  common::EngineReadiness ready(std::chrono::milliseconds) override { return common::EngineReadiness::kAbsent; }
  bool command_available() const override { return false; }
  common::ProcessResult run(const std::vector<std::string>&, const common::ProcessOptions&) override { std::abort(); }
  std::vector<std::string> command(const std::vector<std::string>&) const override { return {}; }
};

class NoVariables final : public common::Environment {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

// A whole context of that world around the launcher a target gives it, on a clock that stands
// still and with its home and /proc in the scratch folder.
struct ScratchOutside {
  explicit ScratchOutside(common::ProcessLauncher& launcher)
      : context{launcher,
                lookup,
                engine,
                clock,
                environment,
                common::UserPaths(scratch_dir() / "home"),
                scratch_dir() / "proc"} {}

  NoLookup lookup;
  NoEngine engine;
  common::ManualClock clock;
  NoVariables environment;
  common::Context context;
};

}  // namespace oxlan::fuzz
