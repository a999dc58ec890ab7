/*
 * Gives tests their footing: temporary folders that remove themselves, runs of the built programs
 * with a controlled environment, and probes of what the machine allows. Answers that hold for the
 * whole process (the home folder, giving files away, private mounts) are worked out at the first
 * call and kept in function statics. Much of the rest reads /proc: a process's state, the mounted
 * cgroup hierarchies and this process's place in them. The cgroup helpers share one parser, and
 * the removal of deep trees works through folder descriptors instead of long paths.
 */
#include "test_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::testing {

namespace fs = std::filesystem;

// mkdir both tests and claims the name in one step, so two processes that draw the same digits
// cannot share a folder. Only a name already taken (EEXIST) leads to another draw, at most 100 in
// all; another error returns nothing at once. Mode 0700 keeps other users out until a caller
// widens it.
std::optional<fs::path> make_temp_folder(std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::uniform_int_distribution<std::uint64_t> digits(1'000'000'000, 9'999'999'999);
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path folder = base / (std::string(prefix) + std::to_string(digits(random)));
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

TempDir::TempDir() {
  std::optional<fs::path> folder = make_temp_folder("oxlan-test-");
  if (!folder) throw std::runtime_error("cannot make a temporary folder");
  path_ = std::move(*folder);
}

// Owner rights are added back to the top folder first, since a test may have taken them away and
// remove_all could then neither list nor empty it. Errors go into `ignored`, because a destructor
// must not throw.
TempDir::~TempDir() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

// Makes the missing parent folders, so `name` may hold slashes, and replaces an existing file.
// `name` must be relative: joining an absolute path would drop path_. The stream closes on return,
// so the content is written out before the caller goes on.
fs::path TempDir::write(std::string_view name, std::string_view content) const {
  const fs::path file = path_ / name;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

// HOME is read once, at the first call; a ScopedEnv that changes HOME later does not change this
// answer.
const fs::path& test_home() {
  static const fs::path home = [] {
    const char* value = std::getenv("HOME");
    return fs::path(value ? value : "");
  }();
  return home;
}

fs::path built_program(std::string_view name) {
  return fs::path(OXLAN_BINARY_DIR) / "bin" / name;
}

fs::path fake_program(std::string_view name) {
  return fs::path(OXLAN_FAKES_DIR) / name;
}

ProgramRun run_program(std::string_view program, const std::vector<std::string>& args, const fs::path& home,
                       const std::vector<std::pair<std::string, std::string>>& env, const std::string& input,
                       int timeout_seconds) {
  std::vector<std::string> argv{built_program(program).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  common::ProcessOptions options;
  options.timeout = std::chrono::seconds(timeout_seconds);
  options.input = input;
  options.env_set = {{"HOME", home.string()}, {"NO_COLOR", "1"}, {"OXLAN_COLONY", "off"}};
  options.env_unset = {"FORCE_COLOR"};
  // The caller's pairs follow the defaults, so a name given again stands in the list twice, the
  // caller's last.
  options.env_set.insert(options.env_set.end(), env.begin(), env.end());
  const common::ProcessResult result = proc_control::run_process(argv, options, proc_info::kSystemProcRoot);
  return {result.exit_code, result.out, result.err};
}

// Reads until the end without asking for a size, which matters for files under /proc, whose
// reported size is 0. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. Links are
// followed, and 0 also stands for a failed stat.
mode_t file_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A zombie still answers kill with signal 0, so its state letter decides. The letter is sought
// from the last ')' because a command name may hold brackets: in "42 (a) b) Z 1" the last one is
// at index 8, and index 10 holds Z.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Tries it on a real file once and keeps the outcome: true, false for a plain refusal, or an Error
// when the trial itself went wrong and says nothing about rights.
common::Expected<bool> can_give_files_to_nobody() {
  static const common::Expected<bool> can = []() -> common::Expected<bool> {
    std::string pattern = (std::filesystem::temp_directory_path() / "oxlan-chown-XXXXXX").string();
    const int file = ::mkstemp(pattern.data());
    if (file < 0)
      return common::Error{"cannot make a file to hand to another user: " + std::string(std::strerror(errno))};
    // errno is saved at once, since the close and unlink that follow may overwrite it.
    const int given = ::fchown(file, 65534, 65534) == 0 ? 0 : errno;
    ::close(file);
    ::unlink(pattern.c_str());
    // Refused (not root, or a root that cannot name that user), or failed for another reason.
    if (given == EPERM || given == EINVAL) return false;
    if (given != 0) return common::Error{"cannot hand a file to another user: " + std::string(std::strerror(given))};
    return true;
  }();
  return can;
}

// old_ stays empty when the variable was unset, which the destructor tells apart from an empty
// value: it unsets in the first case and restores in the second. Scopes over one name must end in
// reverse order, or an older value comes back too early.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Returns the front of a command line to which the caller adds a program and its arguments. The
// last "sh" becomes $0, so the added words are "$@", which exec runs in the same mount namespace.
// The `&&` binds to the last command of `script` only: in "a; b" a failure of a does not stop the
// program. Nothing is returned where the trial run of unshare fails.
std::optional<std::vector<std::string>> private_mount(const std::string& script) {
  static const bool available = [] {
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    return proc_control::run_process({"/usr/bin/unshare", "-rm", "/bin/true"}, options, proc_info::kSystemProcRoot)
               .exit_code == 0;
  }();
  if (!available) return std::nullopt;
  return std::vector<std::string>{"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script + " && exec \"$@\"", "sh"};
}

std::map<std::string, std::pair<uid_t, std::string>> folder_state(const fs::path& folder) {
  std::map<std::string, std::pair<uid_t, std::string>> state;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    // lstat gives the owner of a link itself, not of what it points to.
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    state[entry.path().lexically_relative(folder).string()] = {info.st_uid,
                                                               entry.is_regular_file() ? slurp(entry.path()) : ""};
  }
  return state;
}

void hand_to_another_user(const std::vector<fs::path>& paths) {
  if (::geteuid() != 0) return;
  for (const fs::path& path : paths) {
    // A root mapped in a user namespace cannot name that user: what it holds stays its own.
    if (::chown(path.c_str(), 65534, 65534) != 0) return;
  }
}

bool has_line(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = common::text::split(text, "\n");
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool names_a_blind_gap(const std::string& output) {
  return output.find(" s between two looks") != std::string::npos;
}

// The first attempt is made whatever `attempts` says, and the last output is returned even if it
// still names a gap. With attempts = 3, made runs through 1 and 2, so there are at most three
// runs.
std::string watched_throughout(const std::function<std::string()>& attempt, int attempts) {
  std::string output = attempt();
  for (int made = 1; made < attempts && names_a_blind_gap(output); ++made) {
    std::cout << "The run named a gap in its watch; it is made again.\n";
    output = attempt();
  }
  return output;
}

namespace {

// A hard link of `from` at `to` where both lie on one file system, else a copy with its mode.
void link_or_copy(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Each step opens one name relative to its parent's descriptor, so no path grows with the depth
// and PATH_MAX is not reached. O_NOFOLLOW keeps it from entering a link's target. One descriptor
// stays open per level during the recursion.
void remove_below(int at, const std::string& name) {
  const int folder = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder >= 0) {
    std::vector<std::pair<std::string, bool>> entries;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and `folder`
    // stays usable for the unlinkat calls. Names are gathered first, so nothing is removed while
    // the folder is being read.
    if (DIR* const listing = ::fdopendir(::dup(folder))) {
      while (const dirent* entry = ::readdir(listing)) {
        const std::string entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") entries.emplace_back(entry_name, entry->d_type == DT_DIR);
      }
      ::closedir(listing);
    }
    for (const auto& [entry_name, is_folder] : entries) {
      if (is_folder) {
        remove_below(folder, entry_name);
      } else {
        ::unlinkat(folder, entry_name.c_str(), 0);
      }
    }
    ::close(folder);
  }
  ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

ProgramsForAnotherUser::ProgramsForAnotherUser(const std::vector<fs::path>& programs) {
  const fs::path bin = folder_ / "bin";
  fs::create_directories(bin);
  for (const fs::path& program : programs) {
    copies_.emplace_back(program, bin / program.filename());
    link_or_copy(program, bin / program.filename());
  }
  // Only the first program's folder is searched for shared libraries, and only names ending in
  // exactly ".so" count: "libx.so.1" has the extension ".1".
  if (!programs.empty()) {
    for (const fs::directory_entry& entry : fs::directory_iterator(programs.front().parent_path())) {
      if (entry.is_regular_file() && entry.path().extension() == ".so" && !fs::exists(bin / entry.path().filename())) {
        link_or_copy(entry.path(), bin / entry.path().filename());
      }
    }
  }
  fs::copy(OXLAN_FAKES_DIR, fakes(), fs::copy_options::recursive);
  if (const char* options = std::getenv("LSAN_OPTIONS")) {
    std::string text = options;
    constexpr std::string_view kKey = "suppressions=";
    // The suppressions file is copied here and the option points to the copy. In
    // "a=1:suppressions=/x/s:b=2", start is 17 and end is 21, so just "/x/s" is replaced; without
    // a later ':' the value runs to the end of the text.
    if (const std::size_t at = text.find(kKey); at != std::string::npos) {
      const std::size_t start = at + kKey.size();
      const std::size_t end = std::min(text.find(':', start), text.size());
      const fs::path copy = folder_ / "lsan.supp";
      fs::copy_file(text.substr(start, end - start), copy);
      text.replace(start, end - start, copy.string());
    }
    leak_options_ = text;
  }
  // Every user may enter and read; only this one may change anything.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder_.path())) {
    // Only folders are changed: a hard-linked file shares its inode with the original, whose mode
    // would change too.
    if (entry.is_directory()) fs::permissions(entry.path(), static_cast<fs::perms>(0755));
  }
  // The recursive walk does not yield its own starting folder, so that one needs a call of its
  // own.
  fs::permissions(folder_.path(), static_cast<fs::perms>(0755));
}

// The path must equal the one given to the constructor; one that was not copied comes back as it
// is.
fs::path ProgramsForAnotherUser::program(const fs::path& original) const {
  for (const auto& [from, to] : copies_) {
    if (from == original) return to;
  }
  return original;
}

namespace {

// The cgroup hierarchies mounted here: cgroup v2, and those of the v1 controllers `controllers`.
std::vector<HoldHierarchy> cgroup_hierarchies(const std::vector<std::string>& controllers) {
  std::vector<HoldHierarchy> found;
  const std::vector<std::string> memberships = common::text::split(slurp("/proc/self/cgroup"), "\n");
  for (const std::string& line : common::text::split(slurp("/proc/self/mountinfo"), "\n")) {
    const std::vector<std::string> fields = common::text::split(line, " ");
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // In mountinfo a lone "-" ends a varying number of optional fields; the file system type,
    // source and super options follow it. At least four entries from the dash on make dash + 3
    // valid.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    std::string controller;
    for (const std::string& wanted : controllers) {
      // Commas around both sides make this a match of whole names: ",cpu,freezer," holds
      // ",freezer,", while "freezer2" would not match.
      if (*(dash + 1) == "cgroup" && ("," + *(dash + 3) + ",").find("," + wanted + ",") != std::string::npos) {
        controller = wanted;
      }
    }
    if (*(dash + 1) != "cgroup2" && controller.empty()) continue;
    HoldHierarchy hierarchy{fields[4], controller.empty(), {}, controller};
    for (const std::string& membership : memberships) {
      const std::vector<std::string> parts = common::text::split(membership, ":");
      // A membership path counts from the hierarchy's root, so it can be joined to the mount point
      // only where the mount shows that root ("/"). Otherwise `own` stays empty.
      if (parts.size() < 3 || !parts[2].starts_with("/") || fields[3] != "/") continue;
      const bool listed = controller.empty() ? parts[0] == "0" && parts[1].empty()
                                             : ("," + parts[1] + ",").find("," + controller + ",") != std::string::npos;
      if (listed) hierarchy.own = hierarchy.mount_point / parts[2].substr(1);
    }
    found.push_back(std::move(hierarchy));
  }
  return found;
}

}  // namespace

std::vector<HoldHierarchy> hold_hierarchies() {
  return cgroup_hierarchies({"freezer"});
}

std::pair<pid_t, std::uint64_t> ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0) throw std::runtime_error("cannot fork");
  // Read while it waits to be reaped.
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its /proc entry can still be read below; the waitpid
  // after that reaps it, before any throw.
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const auto entry = proc_info::read_proc_stat(proc_info::kSystemProcRoot, child);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!entry) throw std::runtime_error("cannot read an ended process");
  return {child, entry->start_time};
}

std::vector<fs::path> hold_folders_of(pid_t runner) {
  const std::string name = "oxlan-hold-" + std::to_string(runner);
  std::vector<fs::path> found;
  // The memory controller's too, where a run counts its memory apart.
  for (const HoldHierarchy& hierarchy : cgroup_hierarchies({"freezer", "memory"})) {
    std::error_code error;
    fs::recursive_directory_iterator walk(hierarchy.mount_point, fs::directory_options::skip_permission_denied, error);
    // An error ends the walk of this hierarchy only; the next is still searched.
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      const std::string entry = walk->path().filename().string();
      // The "-" keeps runner 12 from matching the folders of runner 123.
      if (entry == name || entry.starts_with(name + "-")) found.push_back(walk->path());
      // Depth 0 is directly below the mount point, so entries are looked at down to depth 3 and
      // nothing beneath those is entered.
      if (walk.depth() >= 3) walk.disable_recursion_pending();
    }
  }
  return found;
}

// Builds shell text, run later by a process inside a hold: each piece finds that shell's own
// cgroup and does nothing unless its path holds a component starting with "oxlan-hold-". `who`
// goes in unquoted, so the shell expands it. The `&&` chain prints "nested:" only once the folders
// are made and the move has succeeded.
std::string nest_below_hold(const std::string& who) {
  std::string script;
  for (const HoldHierarchy& hierarchy : cgroup_hierarchies({"freezer", "memory"})) {
    // The line of /proc/self/cgroup for the hierarchy, and the path after its second colon.
    const std::string line = hierarchy.v2 ? "^0::" : "^[0-9]+:([^:]*,)?" + hierarchy.controller + "(,[^:]*)?:";
    // cut takes field 3 and all after it, so a path with colons stays whole: "5:cpu,memory:/a"
    // gives "/a".
    script += "c=$(grep -E \"" + line + "\" /proc/self/cgroup | cut -d: -f3-); case \"$c\" in */oxlan-hold-*) d=\"" +
              hierarchy.mount_point.string() + "$c\"; mkdir \"$d/inner\" \"$d/inner/deeper\" \"$d/spare\" && echo " +
              who + " > \"$d/inner/deeper/cgroup.procs\" && echo \"nested:$d/inner/deeper\";; esac; ";
  }
  return script;
}

// `name` must be a folder directly in `folder`; a plain file or a link there is left, as the final
// unlinkat removes folders only.
void remove_deep(const fs::path& folder, const std::string& name) {
  const int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return;
  remove_below(at, name);
  ::close(at);
}

bool on_memory_file_system(const fs::path& path) {
  struct statfs status {};
  if (::statfs(path.c_str(), &status) != 0) return false;
  // tmpfs, ramfs
  for (const unsigned long magic : {0x01021994ul, 0x858458F6ul}) {
    if (static_cast<unsigned long>(status.f_type) == magic) return true;
  }
  return false;
}

// Answers from the file system's type alone, without trying a long path; a failed statfs counts as
// no. 0x01021994 is in the list of on_memory_file_system too, so one folder can satisfy both.
bool opened_again_for_long_paths(const fs::path& folder) {
  struct statfs status {};
  if (::statfs(folder.c_str(), &status) != 0) return false;
  for (const unsigned long magic : {0xEF53ul, 0x58465342ul, 0x9123683Eul, 0x01021994ul, 0xF2F52010ul}) {
    if (static_cast<unsigned long>(status.f_type) == magic) return true;
  }
  return false;
}

}  // namespace oxlan::testing
