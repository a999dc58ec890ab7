#pragma once
// In-process stand-ins for the outside world of common/context.hpp: a launcher that records
// every argument list and answers canned results, a program look-up over a fixed table, a
// container engine with a chosen readiness, and a context that bundles them with a manual
// clock and a home folder of the test's choosing. Nothing here starts a process.

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"

namespace oxlan::testing {

// One recorded call: the argument list and the options it came with.
struct RecordedCall {
  std::vector<std::string> argv;
  common::ProcessOptions options;
};

// Canned results.
common::ProcessResult exited(int code, std::string out = {}, std::string err = {});
common::ProcessResult signaled(int signal);
common::ProcessResult timed_out();
common::ProcessResult not_found();
common::ProcessResult start_failed(std::string error);

// Queues of canned answers by key: each call takes the next queued answer, and once the queue is
// empty repeats the last one taken. A key that never had an answer gets `fallback`.
class AnswerBook {
 public:
  explicit AnswerBook(common::ProcessResult fallback) : fallback_(std::move(fallback)) {}
  void add(const std::string& key, common::ProcessResult result) { answers_[key].queued.push_back(std::move(result)); }
  common::ProcessResult next(const std::string& key);

 private:
  struct Answers {
    std::deque<common::ProcessResult> queued;
    std::optional<common::ProcessResult> last;
  };
  common::ProcessResult fallback_;
  std::map<std::string, Answers> answers_;
};

// Answers by program (argv[0]); a program without answers is not found. A timed-out answer
// moves the clock (when one is attached) by the call's time-out, any other by its
// elapsed_seconds, so callers that time their work see the time pass.
class FakeLauncher : public common::ProcessLauncher {
 public:
  explicit FakeLauncher(common::ManualClock* clock = nullptr) : clock_(clock) {}
  void answer(const std::string& program, common::ProcessResult result) { book_.add(program, std::move(result)); }
  common::ProcessResult run(const std::vector<std::string>& argv, const common::ProcessOptions& options) override;
  // Watched children need real processes: the fake refuses to start any.
  common::Expected<common::Subprocess> start(const std::vector<std::string>& argv,
                                             const common::ProcessOptions& options) override;

  std::vector<RecordedCall> calls;

 private:
  common::ProcessResult take(const std::string& key, const common::ProcessOptions& options);
  common::ManualClock* clock_;
  AnswerBook book_{not_found()};
};

// Finds exactly the programs it was given.
class FakeLookup : public common::ExecutableLookup {
 public:
  void add(const std::string& program, std::filesystem::path path = {});
  std::optional<std::filesystem::path> find(std::string_view program) const override;

 private:
  std::map<std::string, std::filesystem::path, std::less<>> programs_;
};

// A container engine whose readiness the test sets (engine_ready; not_answering makes an engine
// that is not ready one that did not answer). Calls are recorded without the leading "docker"
// and answered by sub-command (args[0]); a sub-command without answers exits 0.
class FakeContainerEngine : public common::ContainerEngine {
 public:
  explicit FakeContainerEngine(common::ManualClock* clock = nullptr) : clock_(clock) {}
  using ContainerEngine::ready;
  common::EngineReadiness ready(std::chrono::milliseconds within) override;
  bool command_available() const override { return command_present; }
  common::ProcessResult run(const std::vector<std::string>& args, const common::ProcessOptions& options) override;
  std::vector<std::string> command(const std::vector<std::string>& args) const override;
  void answer(const std::string& subcommand, common::ProcessResult result) { book_.add(subcommand, std::move(result)); }
  // Both the command line and its engine are there.
  void make_ready() { engine_ready = command_present = true; }

  bool engine_ready = false;
  bool not_answering = false;
  bool command_present = false;
  int ready_calls = 0;
  // What each readiness question allowed.
  std::vector<std::chrono::milliseconds> ready_within;
  std::vector<RecordedCall> calls;

 private:
  common::ManualClock* clock_;
  AnswerBook book_{exited(0)};
};

// Environment variables set by the test; nothing else is set.
class FakeEnvironment : public common::Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const auto found = values_.find(std::string(name));
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { values_.erase(name); }

 private:
  std::map<std::string, std::string> values_;
};

// An environment with no variables at all, for contexts that need none.
inline const FakeEnvironment& no_environment() {
  static const FakeEnvironment empty;
  return empty;
}

// User and group databases of the test's own: the users and groups it adds, and no others.
class FakeAccounts : public common::AccountDatabase {
 public:
  void add_user(std::string name, Id uid, Id group) { users_.push_back({std::move(name), uid, group}); }
  void add_group(Id gid, std::string name, std::vector<std::string> members = {}) {
    groups_[gid] = {std::move(name), std::move(members)};
  }
  std::optional<User> user(Id uid) const override;
  std::optional<Group> group(Id gid) const override;
  std::vector<User> users_of_group(Id gid) const override;

 private:
  std::vector<User> users_;
  std::map<Id, Group> groups_;
};

// The checks of the user's own files ask `accounts` while this lives
// (common::use_account_database), and what they asked before once it goes.
class AccountsInUse {
 public:
  explicit AccountsInUse(const common::AccountDatabase& accounts);
  ~AccountsInUse();
  AccountsInUse(const AccountsInUse&) = delete;
  AccountsInUse& operator=(const AccountsInUse&) = delete;

 private:
  const common::AccountDatabase* before_;
};

// Everything a component may ask of the world, all of it fake; `home` is the per-user home.
struct FakeWorld {
  explicit FakeWorld(std::filesystem::path home, std::filesystem::path proc_root = "/proc")
      : home_folder(std::move(home)), proc(std::move(proc_root)) {}
  FakeWorld(const FakeWorld&) = delete;
  FakeWorld& operator=(const FakeWorld&) = delete;

  common::Context context() {
    return common::Context{launcher, lookup, containers, clock, environment, common::UserPaths(home_folder), proc};
  }

  std::filesystem::path home_folder;
  std::filesystem::path proc;
  common::ManualClock clock;
  FakeLauncher launcher{&clock};
  FakeLookup lookup;
  FakeContainerEngine containers{&clock};
  FakeEnvironment environment;
};

}  // namespace oxlan::testing
