/*
 * Answers questions about processes, programs, containers and accounts from tables in memory. A
 * run is recorded first, then answered from a book of canned results keyed by its first argument,
 * and last the manual clock moves by the time that answer stands for. The launcher and the
 * container engine share this path but keep separate books and call lists. The account override
 * works by swapping a pointer and putting the old one back.
 */
#include "support/fake_world.hpp"

#include <chrono>
#include <utility>

#include "common/files.hpp"

namespace oxlan::testing {

common::ProcessResult exited(int code, std::string out, std::string err) {
  common::ProcessResult result;
  result.status = common::ProcessStatus::kExited;
  result.exit_code = code;
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

// The signal is kept as a negative exit code: signaled(15) gives -15. A timed-out result carries
// -9, just as signaled(9) does, so only the status tells those two apart.
common::ProcessResult signaled(int signal) {
  common::ProcessResult result;
  result.status = common::ProcessStatus::kSignaled;
  result.exit_code = -signal;
  return result;
}

common::ProcessResult timed_out() {
  common::ProcessResult result;
  result.status = common::ProcessStatus::kTimedOut;
  result.exit_code = -9;
  return result;
}

common::ProcessResult not_found() {
  common::ProcessResult result;
  result.status = common::ProcessStatus::kNotFound;
  result.error = "No such file or directory";
  return result;
}

common::ProcessResult start_failed(std::string error) {
  common::ProcessResult result;
  result.status = common::ProcessStatus::kStartFailed;
  result.error = std::move(error);
  return result;
}

// With A and B queued, four calls give A, B, B, B; a C added afterwards is what the fifth gives.
// Looking up with find keeps a question about an unknown key from creating an entry.
common::ProcessResult AnswerBook::next(const std::string& key) {
  const auto found = answers_.find(key);
  if (found == answers_.end()) return fallback_;
  Answers& answers = found->second;
  if (!answers.queued.empty()) {
    answers.last = std::move(answers.queued.front());
    answers.queued.pop_front();
  }
  return answers.last.value_or(fallback_);
}

namespace {

// Lets the time of one answered call pass on the manual clock.
void pass_time(common::ManualClock* clock, const common::ProcessResult& result, const common::ProcessOptions& options) {
  if (clock == nullptr) return;
  // A time-out of 1500 ms moves the clock by 1.5 seconds. A timed-out answer to a call that set no
  // time-out falls back to its own elapsed_seconds.
  if (result.status == common::ProcessStatus::kTimedOut && options.timeout) {
    clock->advance(std::chrono::duration<double>(*options.timeout).count());
  } else {
    clock->advance(result.elapsed_seconds);
  }
}

}  // namespace

common::ProcessResult FakeLauncher::take(const std::string& key, const common::ProcessOptions& options) {
  common::ProcessResult result = book_.next(key);
  pass_time(clock_, result, options);
  return result;
}

common::ProcessResult FakeLauncher::run(const std::vector<std::string>& argv, const common::ProcessOptions& options) {
  calls.push_back({argv, options});
  // front() on an empty vector is undefined, so an empty argument list is looked up under the
  // empty key.
  return take(argv.empty() ? std::string() : argv.front(), options);
}

common::Expected<common::Subprocess> FakeLauncher::start(const std::vector<std::string>& argv,
                                                         const common::ProcessOptions& options) {
  // A refused start is still recorded, so a test can see that it was tried.
  calls.push_back({argv, options});
  return common::Error{"the fake launcher starts no processes", common::ProcessStatus::kStartFailed};
}

void FakeLookup::add(const std::string& program, std::filesystem::path path) {
  // add("git") with no path yields /fake/bin/git; adding a program again replaces its path.
  programs_[program] = path.empty() ? std::filesystem::path("/fake/bin") / program : std::move(path);
}

std::optional<std::filesystem::path> FakeLookup::find(std::string_view program) const {
  const auto found = programs_.find(program);
  if (found == programs_.end()) return std::nullopt;
  return found->second;
}

common::EngineReadiness FakeContainerEngine::ready(std::chrono::milliseconds within) {
  ++ready_calls;
  ready_within.push_back(within);
  // engine_ready wins over not_answering, and only the not-answering case takes time on the clock.
  if (engine_ready) return common::EngineReadiness::kReady;
  if (!not_answering) return common::EngineReadiness::kAbsent;
  // A probe that waited for nothing lets the time it was given pass.
  if (clock_ != nullptr) clock_->advance(std::chrono::duration<double>(within).count());
  return common::EngineReadiness::kNotAnswering;
}

common::ProcessResult FakeContainerEngine::run(const std::vector<std::string>& args,
                                               const common::ProcessOptions& options) {
  calls.push_back({args, options});
  common::ProcessResult result = book_.next(args.empty() ? std::string() : args.front());
  pass_time(clock_, result, options);
  return result;
}

std::vector<std::string> FakeContainerEngine::command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::optional<common::AccountDatabase::User> FakeAccounts::user(Id uid) const {
  for (const User& user : users_) {
    // When two users share a uid, the one added first is found.
    if (user.uid == uid) return user;
  }
  return std::nullopt;
}

std::optional<common::AccountDatabase::Group> FakeAccounts::group(Id gid) const {
  const auto found = groups_.find(gid);
  if (found == groups_.end()) return std::nullopt;
  return found->second;
}

std::vector<common::AccountDatabase::User> FakeAccounts::users_of_group(Id gid) const {
  std::vector<User> found;
  for (const User& user : users_) {
    // Only a user's own group counts here; the member names given to add_group are not consulted.
    if (user.group == gid) found.push_back(user);
  }
  return found;
}

// Only the address of `accounts` is handed over, so it must outlive this object.
AccountsInUse::AccountsInUse(const common::AccountDatabase& accounts)
    : before_(common::use_account_database(&accounts)) {}

AccountsInUse::~AccountsInUse() {
  // Nested overrides must end in reverse order, or an older pointer is put back too late.
  common::use_account_database(before_);
}

}  // namespace oxlan::testing
