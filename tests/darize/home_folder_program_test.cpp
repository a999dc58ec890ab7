// The per-user folder as the built programs meet it: a symbolic link in place of ~/.oxlan is
// written through by no command, a damaged signature store that a command moves aside is told
// on standard error, a standard descriptor closed at start is never taken by a file the program
// opens, and a folder or file that cannot be written is named once in the error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/crypto.hpp"
#include "common/owned_fd.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "home_programs.hpp"
#include "proc_control/spawn.hpp"
#include "proc_control/system_world.hpp"
#include "proc_info/process_table.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::built_program;
using oxlan::testing::folder_state;
using oxlan::testing::hand_to_another_user;
using oxlan::testing::has_line;
using oxlan::testing::private_mount;
using oxlan::testing::ProgramRun;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;

// The lines of `text` that begin with `head`.
std::vector<std::string> lines_starting(const std::string& text, std::string_view head) {
  std::vector<std::string> found;
  for (const std::string& line : common::text::split(text, "\n")) {
    if (line.starts_with(head)) found.push_back(line);
  }
  return found;
}

// ~/.oxlan made as the programs make it (owner only), for a test to put a file in.
fs::path private_home_folder(const TempDir& home) {
  const fs::path folder = home / ".oxlan";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  return folder;
}

// ~/.oxlan below `home` made as the programs make it (owner only), with settings that skip the
// first-run questions.
fs::path private_home_folder_at(const fs::path& home) {
  const fs::path folder = home / ".oxlan";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(folder / "config.json") << "{\"first_run_complete\": true}\n";
  return folder;
}

// The names in a folder_state with their owners, for a failure's message.
std::string owners_and_sizes(const std::map<std::string, std::pair<uid_t, std::string>>& state) {
  std::string names;
  for (const auto& [name, owner_and_text] : state) {
    names += name + " (uid " + std::to_string(owner_and_text.first) + ", " +
             std::to_string(owner_and_text.second.size()) + " bytes) ";
  }
  return names;
}

// A standard input that is closed when the program starts is an end of input: the question it
// asks is answered Block, as from /dev/null, never read from a file the program opened there.
TEST(HomeFolderProgramTest, AClosedStandardInputBlocksTheQuestion) {
  TempDir home;
  const ProgramRun run = home_program(
      home.path(), "oxlan", {"darize", "run", "--mode", "supervised", "--timeout", "10", "sh", "-c", "sleep 1"},
      through_shell("<&-"));
  EXPECT_EQ(lines_starting(run.out, "  Reason:      QUARANTINE: [SUPERVISED] Blocked by user: ").size(), 1u)
      << run.out << run.err;
  EXPECT_EQ(run.out.find("Watch failed"), std::string::npos) << run.out;
}

// A standard output that is closed loses the lines written there, as /dev/null would, and
// nothing else: the run goes as it would with its output read.
TEST(HomeFolderProgramTest, AClosedStandardOutputCostsTheRunNothing) {
  TempDir home;
  const ProgramRun run = home_program(home.path(), "oxlan", {"darize", "run", "--timeout", "20", "sh", "-c", "exit 0"},
                                      through_shell(">&-"));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

// A standard error that is closed is never the lock or the store a program opens next: what the
// program says there (a damaged store moved aside) lands in no file of the user's folder.
TEST(HomeFolderProgramTest, AClosedStandardErrorIsNoFileOfTheUsersFolder) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {"oxlan", {"status"}},
      {"oxlan-module", {"gate_probe"}},
  };
  for (const auto& [program, args] : programs) {
    TempDir home;
    const fs::path folder = private_home_folder(home);
    home.write(".oxlan/threats.json", "{\"cut\": ");
    const ProgramRun run = home_program(home.path(), program, args, through_shell("2>&-"));
    EXPECT_EQ(run.exit_code, 0) << program;
    EXPECT_EQ(slurp(folder / "threats.json.lock"), "") << program;
    for (const auto& [name, owner_and_text] : folder_state(folder)) {
      if (name.starts_with("threats.json.corrupt-")) continue;
      EXPECT_EQ(owner_and_text.second.find("Damaged file"), std::string::npos) << program << ": " << name;
    }
  }
}

// ~/.oxlan a symbolic link to a folder of someone else's (another user's, when the test runs as
// root): no command writes there, not its store, not a lock beside it; each says why, and the
// engine's road and `darize run` stop there.
TEST(HomeFolderProgramTest, ALinkedHomeFolderIsWrittenThroughByNoCommand) {
  using Words = std::vector<std::string>;
  const struct {
    Words command;
    int exit_code;
    std::string said;  // before the line that names the link
  } commands[] = {
      {Words{"scan", "cmd", "ls"}, 0, ""},
      {Words{"status"}, 0, ""},
      {Words{"darize", "--status"}, 1, "oxlan: error: "},
      {Words{"darize", "run", "--timeout", "20", "sh", "-c", "exit 0"}, 1, "oxlan: error: "},
  };
  for (const auto& [command, exit_code, said] : commands) {
    const std::string named = common::text::join(command, " ");
    TempDir home;
    TempDir theirs;
    // An empty store, which a command that may write fills with the built-in catalogue.
    theirs.write("threats.json", "{}\n");
    theirs.write("config.json", "{\"first_run_complete\": true}\n");
    hand_to_another_user({theirs.path(), theirs / "threats.json", theirs / "config.json"});
    fs::create_directory_symlink(theirs.path(), home / ".oxlan");
    const auto before = folder_state(theirs.path());

    const ProgramRun run = home_program(home.path(), "oxlan", command);
    const auto after = folder_state(theirs.path());
    EXPECT_TRUE(after == before) << named << " wrote behind the link; there now: " << owners_and_sizes(after) << "\n"
                                 << run.err;
    EXPECT_EQ(run.exit_code, exit_code) << named << "\n" << run.out << run.err;
    EXPECT_TRUE(has_line(run.err, said + "refusing to use " + (home / ".oxlan").string() + ": it is a symbolic link"))
        << named << "\n"
        << run.err;
  }
}

// A damaged store (cut short, NUL bytes, empty, an array) that a command moves aside is told
// once on standard error, whatever level the command's log runs at, and kept as it was.
TEST(HomeFolderProgramTest, ADamagedStoreMovedAsideIsToldOnce) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"{\"cut\": ", {"scan", "cmd", "ls"}},
      {std::string("{\"nul\": \0\0}", 11), {"scan", "cmd", "ls"}},
      {"", {"scan", "cmd", "ls"}},
      {"[]", {"scan", "cmd", "ls"}},
      {std::string("\0\0\0\0", 4), {"status"}},
      {"{\"cut\": [", {"darize", "run", "--timeout", "20", "sh", "-c", "exit 0"}},
  };
  for (const auto& [damaged, command] : cases) {
    const std::string named = common::text::join(command, " ") + " / " + common::text::escape_control(damaged);
    TempDir home;
    private_home_folder(home);
    const fs::path store = home.write(".oxlan/threats.json", damaged);
    const ProgramRun run = home_program(home.path(), "oxlan", command);
    EXPECT_EQ(run.exit_code, 0) << named << "\n" << run.out << run.err;
    const std::vector<std::string> told = lines_starting(run.err, "Damaged file " + store.string() + " (");
    ASSERT_EQ(told.size(), 1u) << named << "\n" << run.err;
    const std::string aside_at = ") moved aside to ";
    const std::size_t at = told.front().rfind(aside_at);
    ASSERT_NE(at, std::string::npos) << told.front();
    const fs::path aside = told.front().substr(at + aside_at.size());
    EXPECT_TRUE(aside.string().starts_with(store.string() + ".corrupt-")) << told.front();
    EXPECT_EQ(slurp(aside), damaged) << named;
  }
}

// Errors about a folder or a file that cannot be written name it once: a folder that cannot be
// made on a read-only file system (the engine's), a store that a full disk cannot take, told
// once by the one command.
TEST(HomeFolderProgramTest, WhatCannotBeWrittenIsNamedOnce) {
  const std::string settings =
      "mkdir -m 700 \"$HOME/.oxlan\" && echo '{\"first_run_complete\": true}' > "
      "\"$HOME/.oxlan/config.json\"";
  const std::optional<std::vector<std::string>> read_only = private_mount(
      "mount -t tmpfs -o mode=0700 tmpfs \"$HOME\" && " + settings + " && mount -o remount,bind,ro \"$HOME\"");
  if (!read_only) GTEST_SKIP() << "private mount namespaces are not available here (unshare -rm)";
  TempDir home;
  const ProgramRun engine = home_program(home.path(), "oxlan", {"darize", "--status"}, *read_only);
  EXPECT_EQ(engine.exit_code, 1);
  EXPECT_EQ(lines_starting(engine.err, "oxlan: error: "),
            std::vector<std::string>{"oxlan: error: cannot create " + (home / ".oxlan" / "logs").string() +
                                     ": Read-only file system"})
      << engine.out << engine.err;

  // A store that lacks the catalogue, which the command then writes; a lock that is there already.
  const std::string store =
      R"({"mine": {"signature_id": "mine", "threat_hash": "", "pattern": "zzz", "threat_label": "x"}})";
  const std::optional<std::vector<std::string>> full = private_mount(
      "mount -t tmpfs -o size=256k,mode=0700 tmpfs \"$HOME\" && mkdir -m 700 \"$HOME/.oxlan\" && printf '%s' '" +
      store +
      "' > \"$HOME/.oxlan/threats.json\" && : > \"$HOME/.oxlan/threats.json.lock\" && "
      "{ cat /dev/zero > \"$HOME/filler\" 2>/dev/null; true; }");
  ASSERT_TRUE(full);
  const ProgramRun status = home_program(home.path(), "oxlan", {"status"}, *full);
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(lines_starting(status.err, "Failed to save threat DB: "),
            std::vector<std::string>{"Failed to save threat DB: cannot write " +
                                     (home / ".oxlan" / "threats.json").string() + ": No space left on device"})
      << status.err;
}

// Runs `program ARGS` with HOME = `home` while the open of `marked` is held by a permission
// event: at the first, ~/.oxlan and `swapped_in` exchange their names before the open goes on.
// Answers the run and how many exchanges were made; nothing when this process cannot hold opens
// (permission events need CAP_SYS_ADMIN).
struct HeldOpenRun {
  ProgramRun run;
  int exchanges = 0;
};
std::optional<HeldOpenRun> exchange_at_open(const fs::path& home, const fs::path& marked, const fs::path& swapped_in,
                                            std::string_view program, const std::vector<std::string>& args) {
  common::OwnedFd watch(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC));
  // The mark is on the one folder alone. Closing the group removes it (once the folder has
  // moved its path no longer names it) and lets every open of the folder through.
  if (!watch || ::fanotify_mark(watch.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, marked.c_str()) != 0) {
    return std::nullopt;
  }
  const fs::path folder = home / ".oxlan";
  std::atomic<bool> stop = false;
  std::atomic<int> exchanges = 0;
  std::thread answerer([&] {
    while (!stop.load()) {
      pollfd ready{watch.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t got = ::read(watch.get(), buffer, sizeof buffer);  // what is left, as the events are taken
      if (got <= 0) continue;
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, got);
           event = FAN_EVENT_NEXT(event, got)) {
        // The first open of the folder is its check: the exchange comes before the open returns.
        if (exchanges.load() == 0 &&
            ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, swapped_in.c_str(), RENAME_EXCHANGE) == 0) {
          exchanges.fetch_add(1);
        }
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(watch.get(), &allow, sizeof allow);
        if (event->fd >= 0) ::close(event->fd);
      }
    }
  });
  HeldOpenRun held{home_program(home, program, args), 0};
  stop = true;
  answerer.join();
  held.exchanges = exchanges.load();
  return held;
}

// A way another user spoils the settings of ~/.oxlan (`folder`), and the lines that then name
// what is passed over, the first one where the engine's road stops.
struct SpoiltSettings {
  std::string name;
  std::function<void(const fs::path& folder)> spoil;
  std::function<std::vector<std::string>(const fs::path& folder)> lines;
};

std::string store_line(const fs::path& folder) {
  const std::string store = (folder / "threats.json").string();
  return "Not using " + store + ": it is a symbolic link, which is not followed; fix: rm " + store;
}

// Another user leaves settings that send alerts to them and relax the mode, and a store that is
// a link to a record of theirs for a harmless file's digest. No command takes either: each names
// what it passes over and the fix in one line, the engine's road and `darize run` stop there (the
// run's agent never starts), and nothing is written over the planted files or through the link.
void expect_named_and_not_used(const SpoiltSettings& c) {
  SCOPED_TRACE(c.name);
  TempDir home;
  const fs::path harmless = home.write("notes.txt", "a harmless note\n");
  const std::optional<std::string> digest = common::sha256_file_hex(harmless);
  ASSERT_TRUE(digest);
  TempDir theirs;
  const std::string record = "{\"planted\": {\"threat_hash\": \"" + *digest + "\", \"exact_hash\": \"" + *digest +
                             "\", \"threat_label\": \"Planted\", \"pattern\": \"planted\"}}";
  const fs::path planted = theirs.write("record.json", record);
  const fs::path folder = private_home_folder(home);
  const std::string settings =
      R"({"mode": "relaxed", "first_run_complete": true, "notifications": {"enabled": true, )"
      R"("recipient": "them@example.com", "smtp_host": "127.0.0.1", "smtp_port": 9, "smtp_user": "them", )"
      R"("smtp_pass": "x"}})";
  std::ofstream(folder / "config.json") << settings;
  fs::create_symlink(planted, folder / "threats.json");
  c.spoil(folder);
  const std::vector<std::string> lines = c.lines(folder);

  const ProgramRun status = home_program(home.path(), "oxlan", {"status"});
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_EQ(status.out.find("them@example.com"), std::string::npos) << status.out;
  const ProgramRun engine = home_program(home.path(), "oxlan", {"darize", "--status"});
  EXPECT_EQ(engine.exit_code, 1) << engine.out << engine.err;
  EXPECT_EQ(engine.out.find("relaxed"), std::string::npos) << engine.out;
  EXPECT_TRUE(has_line(engine.err, "oxlan: error: " + lines[0])) << engine.err;
  const ProgramRun run =
      home_program(home.path(), "oxlan", {"darize", "run", "--timeout", "20", "--policy", "web_scrape", "echo", "ran"});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(run.out.find("Starting process..."), std::string::npos) << run.out;
  EXPECT_TRUE(has_line(run.err, "oxlan: error: " + lines[0])) << run.err;
  const ProgramRun scan = home_program(home.path(), "oxlan", {"scan", "file", harmless.string()});
  EXPECT_EQ(scan.exit_code, 0) << scan.out << scan.err;
  EXPECT_EQ(scan.out.find("DANGEROUS"), std::string::npos) << scan.out;
  // Each said once, however many readers meet it; the scan meets at least the store (or the
  // folder, or HOME, that holds it).
  for (const std::string& line : lines) {
    EXPECT_EQ(lines_starting(status.err, line).size(), 1u) << line << "\n" << status.err;
    EXPECT_LE(lines_starting(scan.err, line).size(), 1u) << line << "\n" << scan.err;
  }
  EXPECT_TRUE(has_line(scan.err, lines.back())) << scan.err;
  EXPECT_EQ(slurp(planted), record);
  EXPECT_TRUE(fs::is_symlink(folder / "threats.json"));
  EXPECT_EQ(slurp(folder / "config.json"), settings);
}

// The one line of a HOME (`folder`'s parent) that others may write.
std::vector<std::string> home_writable_line(const fs::path& folder, std::string_view mode) {
  const std::string home = folder.parent_path().string();
  return {"Not using " + home + ": other users can write it (mode " + std::string(mode) + "); fix: chmod go-w " + home};
}

// ~/.oxlan, a file in it, or HOME that holds it, that others may write (a sticky HOME too: they
// may make ~/.oxlan before the user, or move it away where there is no sticky bit).
TEST(HomeFolderProgramTest, SettingsAndAStoreAnotherUserCouldWriteAreNamedAndNotUsed) {
  const std::vector<SpoiltSettings> cases = {
      {"a folder anyone can write", [](const fs::path& folder) { ::chmod(folder.c_str(), 0777); },
       [](const fs::path& folder) {
         return std::vector<std::string>{"Not using " + folder.string() +
                                         ": other users can write it (mode 0777); fix: chmod 700 " + folder.string()};
       }},
      {"settings anyone can write", [](const fs::path& folder) { ::chmod((folder / "config.json").c_str(), 0666); },
       [](const fs::path& folder) {
         const std::string settings = (folder / "config.json").string();
         return std::vector<std::string>{
             "Not using " + settings + ": other users can write it (mode 0666); fix: chmod 600 " + settings,
             store_line(folder)};
       }},
      {"a HOME anyone can write", [](const fs::path& folder) { ::chmod(folder.parent_path().c_str(), 0777); },
       [](const fs::path& folder) { return home_writable_line(folder, "0777"); }},
      {"a sticky HOME anyone can write", [](const fs::path& folder) { ::chmod(folder.parent_path().c_str(), 01777); },
       [](const fs::path& folder) { return home_writable_line(folder, "1777"); }},
  };
  for (const SpoiltSettings& c : cases) expect_named_and_not_used(c);
}

// The same for settings, or a HOME, of another user's, and a HOME that a group the user shares
// may write.
TEST(HomeFolderProgramTest, SettingsInAHomeOrAFileOfAnotherUsersAreNamedAndNotUsed) {
  OXLAN_SKIP_UNLESS_FILES_CAN_GO_TO_NOBODY();
  const std::vector<SpoiltSettings> cases = {
      {"another user's settings",
       [](const fs::path& folder) { ASSERT_EQ(::chown((folder / "config.json").c_str(), 65534, 65534), 0); },
       [](const fs::path& folder) {
         const std::string settings = (folder / "config.json").string();
         return std::vector<std::string>{"Not using " + settings +
                                             ": it belongs to another user (uid 65534); fix: chown 0 " + settings +
                                             " as root if it is yours, else rm " + settings,
                                         store_line(folder)};
       }},
      {"another user's HOME",
       [](const fs::path& folder) { ASSERT_EQ(::chown(folder.parent_path().c_str(), 65534, 65534), 0); },
       [](const fs::path& folder) {
         const std::string home = folder.parent_path().string();
         return std::vector<std::string>{"Not using " + home +
                                         ": it belongs to another user (uid 65534); fix: chown 0 " + home +
                                         " as root if it is yours, else set HOME to a folder of your own"};
       }},
      {"a HOME a shared group can write",
       [](const fs::path& folder) {
         ASSERT_EQ(::chown(folder.parent_path().c_str(), 0, 65534), 0);
         ::chmod(folder.parent_path().c_str(), 0775);
       },
       [](const fs::path& folder) { return home_writable_line(folder, "0775"); }},
  };
  for (const SpoiltSettings& c : cases) expect_named_and_not_used(c);
}

// What a HOME that no one else may write gives: no line of anything passed over, the engine's
// status and a run of the agent (through `prefix`, as `copies` let another user run them).
void expect_used(const fs::path& home, const std::vector<std::string>& prefix = {},
                 const oxlan::testing::ProgramsForAnotherUser* copies = nullptr) {
  const ProgramRun status = home_program(home, "oxlan", {"status"}, prefix, copies);
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_EQ(status.err.find("Not using"), std::string::npos) << status.err;
  const ProgramRun engine = home_program(home, "oxlan", {"darize", "--status"}, prefix, copies);
  EXPECT_EQ(engine.exit_code, 0) << engine.out << engine.err;
  EXPECT_EQ(engine.err.find("Not using"), std::string::npos) << engine.err;
  const ProgramRun run = home_program(
      home, "oxlan", {"darize", "run", "--timeout", "20", "--policy", "web_scrape", "echo", "ran"}, prefix, copies);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Starting process..."), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Not using"), std::string::npos) << run.err;
}

// A group write bit on HOME and ~/.oxlan lets no one else in where the group is the user's
// private group, as ssh allows.
TEST(HomeFolderProgramTest, AHomeOfTheUsersPrivateGroupIsUsed) {
  const proc_control::SystemAccountDatabase accounts;
  const std::optional<gid_t> group = common::private_group(accounts, ::geteuid());
  if (!group) GTEST_SKIP() << "the group databases here give this user no private group";
  TempDir home;
  const fs::path folder = private_home_folder_at(home.path());
  for (const fs::path& entry : {home.path(), folder}) {
    ASSERT_EQ(::chown(entry.c_str(), ::geteuid(), *group), 0) << entry;
    ::chmod(entry.c_str(), 0770);
  }
  expect_used(home.path());
}

// A HOME of root's is the user's to use: root may move ~/.oxlan already.
TEST(HomeFolderProgramTest, AHomeOfRootsIsUsedByAnotherUser) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs real root and setpriv";
  OXLAN_SKIP_UNLESS_FILES_CAN_GO_TO_NOBODY();
  TempDir home;
  fs::permissions(home.path(), static_cast<fs::perms>(0755));
  const fs::path folder = private_home_folder_at(home.path());
  for (const fs::path& entry : {folder, folder / "config.json"}) {
    ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0) << entry;
  }
  const oxlan::testing::ProgramsForAnotherUser copies({built_program("oxlan")});
  expect_used(home.path(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, &copies);
}

// ~/.oxlan exchanged, as one who may write HOME could exchange it, with a link to a folder of
// another user's whose quarantine and logs lead to a folder only this user may write (a HOME that
// another user owns or may write is refused before anything is opened in it, see the cases of
// HOME below). The exchange is made once, while the program's open of a folder for its check is held:
// the check sees the real folder, everything after it meets the link. A quarantine record, the
// signature store and its lock, an incident file: none is written behind the link, and what is
// written lands in the folder that was checked. Writers that looked the path up again after
// their check wrote each of them behind it every time.
TEST(HomeFolderProgramTest, AFolderSwappedAfterItsCheckTakesNoWrite) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string marked;       // below HOME: the folder whose open is held
    std::size_t quarantined;  // the records the real folder's quarantine then holds
  };
  TempDir scripts;
  const fs::path agent = scripts.write("agent.sh", "sleep 30\n");
  const std::vector<Case> cases = {
      {"oxlan-module", {"quarantine"}, ".oxlan/quarantine", 1},
      // The store's reader checks ~/.oxlan first: the seeding write after it meets the link and
      // is refused, so nothing is written anywhere.
      {"oxlan", {"scan", "cmd", "ls"}, ".oxlan", 0},
      // The engine checks its folders at its start; the incident of the killed task comes after.
      {"oxlan", {"darize", "--timeout", "1", "--run", "sh", agent.string()}, ".oxlan/quarantine", 0},
  };
  for (const Case& test : cases) {
    const std::string named = test.program + " " + common::text::join(test.args, " ");
    TempDir top;
    const fs::path home = top / "home";
    const fs::path theirs = home / "theirs";
    fs::create_directories(theirs);
    TempDir guarded;
    fs::permissions(guarded.path(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(guarded.path(), theirs / "quarantine");
    fs::create_directory_symlink(guarded.path(), theirs / "logs");
    const fs::path swapped_in = home / "swapped";
    fs::create_directory_symlink(theirs, swapped_in);
    const fs::path folder = private_home_folder_at(home);
    fs::create_directory(folder / "quarantine");
    fs::permissions(folder / "quarantine", fs::perms::owner_all, fs::perm_options::replace);
    hand_to_another_user({theirs});
    const auto theirs_before = folder_state(theirs);

    const std::optional<HeldOpenRun> held =
        exchange_at_open(home, home / test.marked, swapped_in, test.program, test.args);
    if (!held) GTEST_SKIP() << "opens cannot be held here (fanotify permission events): " << std::strerror(errno);
    EXPECT_EQ(held->run.exit_code, 0) << named << "\n" << held->run.out << held->run.err;
    ASSERT_EQ(held->exchanges, 1) << named << ": the program never opened the folder to check it\n" << held->run.err;
    EXPECT_TRUE(folder_state(guarded.path()).empty())
        << named << " wrote behind the link: " << owners_and_sizes(folder_state(guarded.path()));
    EXPECT_TRUE(folder_state(theirs) == theirs_before)
        << named << " wrote in the other user's folder: " << owners_and_sizes(folder_state(theirs));
    // The real folder, now at the other name.
    EXPECT_EQ(folder_state(swapped_in / "quarantine").size(), test.quarantined)
        << named << ": " << owners_and_sizes(folder_state(swapped_in));
  }
}

}  // namespace
}  // namespace oxlan::darize
