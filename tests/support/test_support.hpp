#pragma once
// Helpers shared by every test suite. Each test executable starts with HOME pointed at a
// fresh temporary folder (test_main.cpp), so nothing touches the real ~/.oxlan.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/process.hpp"

namespace oxlan::testing {

// Makes a fresh folder under the system temporary folder named `prefix` and digits alone: the
// folders' names reach the commands that tests have screened, and random letters may spell
// what the screening flags ("xmr", say); nothing when none could be made.
std::optional<std::filesystem::path> make_temp_folder(std::string_view prefix);

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes `content` to a file in the folder and answers its path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The HOME that this test process runs with (a temporary folder).
const std::filesystem::path& test_home();

// Path of a program built by this tree ("oxlan", "oxlan-module", ...).
std::filesystem::path built_program(std::string_view name);

// Path of a loopback stand-in under tests/fakes ("docker", ...).
std::filesystem::path fake_program(std::string_view name);

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a built program with HOME = `home` (default: a fresh one per call is NOT made; the
// caller passes the folder), NO_COLOR=1 and OXLAN_COLONY=off, plus `env` on top.
ProgramRun run_program(std::string_view program, const std::vector<std::string>& args,
                       const std::filesystem::path& home,
                       const std::vector<std::pair<std::string, std::string>>& env = {}, const std::string& input = {},
                       int timeout_seconds = 60);

// Reads a whole file (empty when missing).
std::string slurp(const std::filesystem::path& path);

// Permission bits of a file or folder (07777 mask).
mode_t file_mode(const std::filesystem::path& path);

// No such process, or a zombie nobody has reaped yet (it runs no code any more).
bool process_ended(pid_t pid);

// Whether this process may hand a file of its own to user 65534 (nobody): root may, but not a
// user who is not root, nor a root of a user namespace in which that user is not mapped. An
// error where that could not be found out (no file to try it on could be made).
common::Expected<bool> can_give_files_to_nobody();

// Skips the test where this process may not hand a file to another user, and fails it where that
// could not be found out: for a test all of whose cases need another user's files.
#define OXLAN_SKIP_UNLESS_FILES_CAN_GO_TO_NOBODY()                                                 \
  do {                                                                                             \
    const ::oxlan::common::Expected<bool> can_give = ::oxlan::testing::can_give_files_to_nobody(); \
    ASSERT_TRUE(can_give.ok()) << can_give.error();                                                \
    if (!*can_give) GTEST_SKIP() << "this process may not hand a file to another user (nobody)";   \
  } while (false)

// Whether `text` holds `line` as one whole line.
bool has_line(const std::string& text, const std::string& line);

// Whether the output of a watched run names a time its watch went without a look at the agent
// ("... the agent for up to 1.7 s between two looks"): a machine too busy to give the watch its
// pace left that run unwatched for a while, and the run rightly calls nothing it did then safe.
bool names_a_blind_gap(const std::string& output);

// Runs `attempt` (one watched run; it answers what the run printed) again while what it printed
// names such a gap, `attempts` times at most; answers the last run's output. For a test whose
// checks need every look of a run: a run that names a gap every time still fails them.
std::string watched_throughout(const std::function<std::string()>& attempt, int attempts = 8);

// Copies of built programs and of the loopback stand-ins in a folder that every user may enter and
// none but this one may change, for a test that runs them as another user: the build may lie in a
// folder only root may enter (a clone under a `mktemp -d` folder). Files are hard links where the
// file system allows, else copies; the folder goes with this object.
class ProgramsForAnotherUser {
 public:
  // `programs`: paths of built programs; the shared libraries beside the first are taken too, as
  // a program loads them from its own folder.
  explicit ProgramsForAnotherUser(const std::vector<std::filesystem::path>& programs);
  ProgramsForAnotherUser(const ProgramsForAnotherUser&) = delete;
  ProgramsForAnotherUser& operator=(const ProgramsForAnotherUser&) = delete;
  // Where the copy of `program` (as given) is; the path itself when it was not given.
  std::filesystem::path program(const std::filesystem::path& original) const;
  // The copy of the loopback stand-ins' folder (tests/fakes).
  std::filesystem::path fakes() const { return folder_ / "fakes"; }
  // This process's LSAN_OPTIONS with its suppressions file replaced by a copy that user may read
  // (the leak check of a sanitized program ends it in error when it cannot read that file);
  // nothing when this process has none.
  std::optional<std::string> leak_options() const { return leak_options_; }

 private:
  TempDir folder_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> copies_;
  std::optional<std::string> leak_options_;
};

// The words that start a program in a private mount namespace of its own, whose shell first runs
// `script` (mounting a file system on HOME, say) and then becomes the program; nothing where the
// machine offers no such namespace to this user (root, or a user who may make a user namespace).
std::optional<std::vector<std::string>> private_mount(const std::string& script);

// Every entry below `folder` as its owner and, for a file, its contents: what a test compares to
// show that nothing there was written.
std::map<std::string, std::pair<uid_t, std::string>> folder_state(const std::filesystem::path& folder);

// Hands each of `paths` to another user ("nobody") where this process may (real root); elsewhere
// (a user who is not root, a root mapped in a user namespace) they stay this user's own.
void hand_to_another_user(const std::vector<std::filesystem::path>& paths);

// Sets an environment variable (or unsets it, for std::nullopt) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The cgroup hierarchies mounted here that a run's hold may use: cgroup v2, and the v1 freezer's.
struct HoldHierarchy {
  std::filesystem::path mount_point;
  bool v2 = false;
  // The folder of this process's own cgroup in it, beside which the holds of the programs it
  // starts are made; empty when it is not mounted whole here.
  std::filesystem::path own;
  std::string controller;  // of a v1 hierarchy
};
std::vector<HoldHierarchy> hold_hierarchies();

// A process that has ended and been reaped: its number and start time.
std::pair<pid_t, std::uint64_t> ended_process();

// The hold cgroups made by the program whose pid was `runner` ("oxlan-hold-<pid>" and what follows
// it after a "-"), in every hierarchy of hold_hierarchies() and in the v1 memory controller's.
std::vector<std::filesystem::path> hold_folders_of(pid_t runner);

// Shell text (no single quote in it) for an agent that may write its cgroup, as root may: where
// the shell's own cgroup is a run's hold (in a hierarchy of hold_hierarchies(), or the v1 memory
// controller's, where a run counts its memory apart), it makes "inner", "inner/deeper" and an
// empty "spare" below it, moves the process `who` ("$$", "$!") into "inner/deeper", and prints
// "nested:<that folder>".
std::string nest_below_hold(const std::string& who);

// Removes `name` below `folder`, however deep it goes (past the longest path a call may name):
// one level at a time, by descriptor.
void remove_deep(const std::filesystem::path& folder, const std::string& name);

// Whether `path` is on a memory file system (tmpfs, ramfs), whose files are memory.
bool on_memory_file_system(const std::filesystem::path& path);

// Whether `folder` is on a local file system whose files the watch opens again to read a path too
// long for a descriptor's link (ext2/3/4, XFS, Btrfs, tmpfs, F2FS).
bool opened_again_for_long_paths(const std::filesystem::path& folder);

}  // namespace oxlan::testing
