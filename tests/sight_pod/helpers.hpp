#pragma once
// Helpers shared by the browser cell's tests.

#include <filesystem>
#include <string>

#include "common/log.hpp"
#include "support/test_support.hpp"

namespace oxlan::sight_pod::testing {

// Records INFO and above of every "oxlan" logger, without printing them, for one scope.
class CapturedLogs {
 public:
  CapturedLogs() : previous_(common::Logger::get("oxlan").level()) {
    common::Logger::get("oxlan").set_level(common::LogLevel::kInfo);
  }
  ~CapturedLogs() { common::Logger::get("oxlan").set_level(previous_); }
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  const common::LogCapture& capture() const { return capture_; }

 private:
  common::LogLevel previous_;
  common::LogCapture capture_;
};

// A `docker` stand-in that appends every call's arguments to calls.log beside it, whatever
// the sub-command, so a test can show that nothing asked for docker at all.
class RecordingDocker {
 public:
  RecordingDocker() {
    const std::filesystem::path script =
        folder_.write("docker", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls().string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& folder() const { return folder_.path(); }
  std::filesystem::path calls() const { return folder_ / "calls.log"; }
  bool called() const { return std::filesystem::exists(calls()); }

 private:
  oxlan::testing::TempDir folder_;
};

}  // namespace oxlan::sight_pod::testing
