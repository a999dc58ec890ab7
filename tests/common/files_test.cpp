#include "common/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::common {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::file_mode;
using oxlan::testing::ScopedEnv;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;

TEST(FilesTest, EnsureDirCreatesPrivateFoldersDespiteUmask) {
  TempDir dir;
  const mode_t old = ::umask(0022);
  ASSERT_TRUE(ensure_dir(dir / "a/b/c"));
  ::umask(old);
  EXPECT_EQ(file_mode(dir / "a"), 0700u);
  EXPECT_EQ(file_mode(dir / "a/b/c"), 0700u);
  dir.write("plain", "x");
  EXPECT_FALSE(ensure_dir(dir / "plain"));
}

TEST(FilesTest, AtomicWriteReplacesWholeFileWithMode) {
  TempDir dir;
  const fs::path file = dir / "store.json";
  ASSERT_TRUE(write_file_atomic(file, "first", 0600));
  ASSERT_TRUE(write_file_atomic(file, "second", 0640));
  EXPECT_EQ(slurp(file), "second");
  EXPECT_EQ(file_mode(file), 0640u);
  ASSERT_TRUE(write_file_atomic(file, "third", 0600, /*keep_existing_mode=*/true));
  EXPECT_EQ(file_mode(file), 0640u);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
  EXPECT_FALSE(write_file_atomic(dir / "missing/x", "y"));
}

// The stamp tells a file replaced by a rename from the one read, even at the same size, and is
// none for what is no regular file at the path itself.
TEST(FilesTest, AFileStampChangesWithEveryReplacementAndNeverFollowsALink) {
  TempDir dir;
  const fs::path file = dir / "store.json";
  ASSERT_TRUE(write_file_atomic(file, "first"));
  const std::optional<FileStamp> first = FileStamp::of(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(FileStamp::of(file), first);
  ASSERT_TRUE(write_file_atomic(file, "other"));
  const std::optional<FileStamp> second = FileStamp::of(file);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second == *first);
  fs::create_symlink(file, dir / "link.json");
  EXPECT_FALSE(FileStamp::of(dir / "link.json"));
  EXPECT_FALSE(FileStamp::of(dir.path()));
  EXPECT_FALSE(FileStamp::of(dir / "missing.json"));
}

TEST(FilesTest, ExclusiveWriteNeverOverwrites) {
  TempDir dir;
  const auto first = write_file_exclusive(dir / "incident_1.json", "one");
  const auto second = write_file_exclusive(dir / "incident_1.json", "two");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, dir / "incident_1.json");
  EXPECT_EQ(*second, dir / "incident_1-2.json");
  EXPECT_EQ(slurp(*first), "one");
  EXPECT_EQ(file_mode(*second), 0600u);
}

TEST(FilesTest, ReadJsonObjectFileStates) {
  TempDir dir;
  EXPECT_EQ(read_json_object_file(dir / "none").state, JsonLoad::kMissing);
  EXPECT_EQ(read_json_object_file(dir.write("bad", "{oops")).state, JsonLoad::kCorrupt);
  EXPECT_EQ(read_json_object_file(dir.write("array", "[1]")).state, JsonLoad::kCorrupt);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_json_object_file(dir / "folder").state, JsonLoad::kUnreadable);
  const JsonObjectFile good = read_json_object_file(dir.write("good", R"({"b": 1, "a": 2})"));
  ASSERT_EQ(good.state, JsonLoad::kLoaded);
  EXPECT_EQ(good.object.begin().key(), "b");  // order kept
}

TEST(FilesTest, UpdateKeepsOtherKeysAndMovesDamagedFilesAside) {
  TempDir dir;
  const fs::path file = dir / "config.json";
  dir.write("config.json", R"({"telegram": {"chat": "1"}, "mode": "x"})");
  ASSERT_TRUE(update_json_object_file(file, [](Json& object) {
    object["mode"] = "balanced";
    object["version"] = "0.4.0";
    return true;
  }));
  EXPECT_EQ(slurp(file),
            "{\n  \"telegram\": {\n    \"chat\": \"1\"\n  },\n  \"mode\": \"balanced\",\n  \"version\": \"0.4.0\"\n}");
  EXPECT_EQ(file_mode(file), 0600u);

  dir.write("config.json", "not json");
  LogCapture capture;
  ASSERT_TRUE(update_json_object_file(file, [](Json& object) {
    object["fresh"] = true;
    return true;
  }));
  EXPECT_EQ(slurp(file), "{\n  \"fresh\": true\n}");
  EXPECT_TRUE(capture.contains("moved aside"));
  int corrupt_copies = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("config.json.corrupt-")) {
      ++corrupt_copies;
      EXPECT_EQ(slurp(entry.path()), "not json");
    }
  }
  EXPECT_EQ(corrupt_copies, 1);
}

TEST(FilesTest, ConcurrentWritersLoseNothing) {
  TempDir dir;
  const fs::path file = dir / "shared.json";
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 4; ++writer) {
    writers.emplace_back([&, writer] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(update_json_object_file(file, [&](Json& object) {
          object["w" + std::to_string(writer) + "_" + std::to_string(i)] = i;
          return true;
        }));
      }
    });
  }
  for (auto& thread : writers) thread.join();
  EXPECT_EQ(read_json_object_file(file).object.size(), 100u);
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

TEST(FilesTest, BoundedReadsTakeOnlyRegularFilesAndNeverBlock) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");
  dir.write("small", "12345");
  struct Case {
    fs::path path;
    std::size_t cap;
    ErrorCode code;  // none: read
  };
  const Case cases[] = {
      {fifo, 100, std::errc::invalid_argument},          // no writer: a plain open would wait forever
      {dir / "zero", 100, std::errc::invalid_argument},  // endless device behind a link
      {dir / "folder", 100, std::errc::is_a_directory},
      {dir / "none", 100, std::errc::no_such_file_or_directory},
      {dir / "small", 4, std::errc::file_too_large},
      {dir / "small", 5, {}},
      {"/proc/self/status", 1 << 20, {}},  // says size 0, still read whole
  };
  for (const Case& c : cases) {
    const Expected<std::string> read = read_file(c.path, c.cap);
    if (!c.code) {
      ASSERT_TRUE(read.ok()) << c.path << ": " << read.error();
      EXPECT_FALSE(read->empty());
    } else {
      ASSERT_FALSE(read.ok()) << c.path;
      EXPECT_EQ(read.error_code(), c.code) << c.path << ": " << read.error();
      EXPECT_NE(read.error().find(c.path.string()), std::string::npos) << read.error();
    }
  }
  EXPECT_EQ(read_file_head(dir / "small", 3).value(), "123");
  EXPECT_FALSE(read_file_head(fifo, 3).ok());
  // Large files read whole land in memory of their own; the same rules hold.
  std::string large(3 << 20, 'x');
  large.back() = 'y';
  dir.write("large", large);
  EXPECT_EQ(read_file_bytes(dir / "large", 4 << 20).value().view(), large);
  EXPECT_EQ(read_file_bytes(dir / "large", (3 << 20) - 1).error_code(), std::errc::file_too_large);
  EXPECT_EQ(read_file_bytes(dir / "small", 5).value().view(), "12345");
  EXPECT_EQ(read_file_bytes(fifo, 5).error_code(), std::errc::invalid_argument);

  // A settings or store file replaced by a FIFO is unreadable: the update refuses and keeps it.
  EXPECT_EQ(read_json_object_file(fifo).state, JsonLoad::kUnreadable);
  EXPECT_FALSE(update_json_object_file(fifo, [](Json&) { return true; }));
  EXPECT_TRUE(fs::is_fifo(fifo));
  dir.write("big.json", "{\"a\": \"" + std::string(2000, 'x') + "\"}");
  EXPECT_EQ(read_json_object_file(dir / "big.json", {.max_bytes = 1000}).state, JsonLoad::kUnreadable);
}

TEST(FilesTest, PrivateFoldersAreNeverReachedThroughALink) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const fs::path logs = dir / "logs";
  fs::create_directory_symlink(elsewhere, logs);
  const Expected<void> made = ensure_private_dir(logs);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("symbolic link"), std::string::npos) << made.error();
  EXPECT_EQ(file_mode(elsewhere), 0744u);  // the link's target is left alone
  fs::remove(logs);
  fs::create_symlink(dir / "nowhere", logs);  // dangling: never created through
  EXPECT_FALSE(ensure_private_dir(logs).ok());
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // A real folder of ours is created or narrowed to the mode asked for.
  EXPECT_TRUE(ensure_private_dir(elsewhere));
  EXPECT_EQ(file_mode(elsewhere), 0700u);
  EXPECT_TRUE(ensure_private_dir(dir / "new/inner"));
  EXPECT_EQ(file_mode(dir / "new/inner"), 0700u);

  // Someone else's folder is refused and keeps its mode.
  fs::path foreign = "/usr";  // root's, for a user who is not root
  if (::geteuid() == 0) {
    foreign = dir / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const mode_t before = file_mode(foreign);
  const Expected<void> refused = ensure_private_dir(foreign);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("another user"), std::string::npos) << refused.error();
  EXPECT_EQ(file_mode(foreign), before);
}

// What is spoilt, in a HOME of the case's own: HOME itself, ~/.oxlan or the settings file there.
enum class Spoilt { kHome, kOxlanHome, kFile };

struct OwnFileCase {
  std::string name;
  Spoilt spoilt;
  mode_t mode;  // what the entry is given; 0: it is handed to another user instead
  // The line after "Not using ENTRY: ", ENTRY standing for the spoilt entry's path.
  std::string said;
};

void chmod_to(const fs::path& entry, mode_t mode) {
  ASSERT_EQ(::chmod(entry.c_str(), mode), 0) << entry;
}

void give_to_nobody(const fs::path& entry) {
  ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0) << entry;
}

std::string with_entry(std::string text, const fs::path& entry) {
  for (std::size_t at = text.find("ENTRY"); at != std::string::npos; at = text.find("ENTRY", at)) {
    text.replace(at, 5, entry.string());
  }
  return text;
}

// Readers see no file and say why in one line that names the fix, writers refuse and change
// nothing, not even the folder's mode.
void expect_passed_over(const OwnFileCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  const fs::path home = dir / ".oxlan";
  fs::create_directory(home);
  chmod_to(home, 0700);
  const fs::path file = dir.write(".oxlan/config.json", R"({"mode": "relaxed"})");
  chmod_to(file, 0600);
  const fs::path entry = c.spoilt == Spoilt::kHome ? dir.path() : c.spoilt == Spoilt::kOxlanHome ? home : file;
  if (c.mode == 0) {
    give_to_nobody(entry);
  } else {
    chmod_to(entry, c.mode);
  }
  const std::string line = "Not using " + entry.string() + ": " + with_entry(c.said, entry);
  const mode_t modes_before[] = {file_mode(dir.path()), file_mode(home), file_mode(file)};
  LogCapture capture;
  const JsonObjectFile read = read_own_json_object_file(home, file);
  EXPECT_EQ(read.state, JsonLoad::kMissing);
  const Expected<std::string> text = read_own_file(home, file, kSettingsReadLimit);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error_code(), std::errc::no_such_file_or_directory);
  const Expected<ReadableFile> opened = open_own_file(home, file);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error_code(), OwnFileError::kNotTrusted);
  EXPECT_EQ(opened.error(), line);
  // Said once, however often it is met.
  EXPECT_EQ(capture.text(), "WARNING:oxlan.files:" + line + "\n") << capture.text();

  // The writers stop there: the settings another user may have written are never carried into
  // a file of the user's own, and nothing is narrowed or replaced.
  const auto write = [&]() -> Expected<void> {
    const Expected<HeldFolder> folder = HeldFolder::open_private_below(home, home);
    if (!folder) return folder.take_error();
    return folder->update_json_object("config.json",
                                      [](Json& object) {
                                        object["version"] = "0.4.0";
                                        return true;
                                      },
                                      {});
  };
  const Expected<void> written = write();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), line);
  EXPECT_EQ(slurp(file), R"({"mode": "relaxed"})");
  const mode_t modes_after[] = {file_mode(dir.path()), file_mode(home), file_mode(file)};
  EXPECT_TRUE(std::equal(std::begin(modes_before), std::end(modes_before), std::begin(modes_after)));
  for (const fs::directory_entry& found : fs::directory_iterator(home)) {
    const std::string name = found.path().filename().string();
    EXPECT_TRUE(name == "config.json" || name == "config.json.lock") << name;
  }
}

// A per-user folder, or a file in it, that others may write is not used as it stands, nor is
// one in a HOME that others may write (a sticky bit too: they may make ~/.oxlan before the user).
TEST(FilesTest, TheUsersOwnFilesAreUsedOnlyWhileNoOneElseCanWriteThem) {
  const std::vector<OwnFileCase> cases = {
      {"a HOME anyone can write", Spoilt::kHome, 0777, "other users can write it (mode 0777); fix: chmod go-w ENTRY"},
      {"a HOME its group can write", Spoilt::kHome, 0775,
       "other users can write it (mode 0775); fix: chmod go-w ENTRY"},
      {"a sticky HOME anyone can write", Spoilt::kHome, 01777,
       "other users can write it (mode 1777); fix: chmod go-w ENTRY"},
      {"a folder anyone can write", Spoilt::kOxlanHome, 0777,
       "other users can write it (mode 0777); fix: chmod 700 ENTRY"},
      {"a folder its group can write", Spoilt::kOxlanHome, 0770,
       "other users can write it (mode 0770); fix: chmod 700 ENTRY"},
      {"a file anyone can write", Spoilt::kFile, 0666, "other users can write it (mode 0666); fix: chmod 600 ENTRY"},
      {"a file its group can write", Spoilt::kFile, 0620, "other users can write it (mode 0620); fix: chmod 600 ENTRY"},
  };
  for (const OwnFileCase& c : cases) expect_passed_over(c);
}

// The same for what belongs to another user.
TEST(FilesTest, TheUsersOwnFilesAreUsedOnlyWhileTheyAreTheUsers) {
  OXLAN_SKIP_UNLESS_FILES_CAN_GO_TO_NOBODY();
  const std::vector<OwnFileCase> cases = {
      {"another user's HOME", Spoilt::kHome, 0,
       "it belongs to another user (uid 65534); fix: chown 0 ENTRY as root if it is yours, else set HOME to a "
       "folder of your own"},
      {"another user's folder", Spoilt::kOxlanHome, 0,
       "it belongs to another user (uid 65534); fix: chown -R 0 ENTRY as root if it is yours, else mv ENTRY "
       "elsewhere"},
      {"another user's file", Spoilt::kFile, 0,
       "it belongs to another user (uid 65534); fix: chown 0 ENTRY as root if it is yours, else rm ENTRY"},
  };
  for (const OwnFileCase& c : cases) expect_passed_over(c);
}

// A group write bit lets no one else in where the group is the user's alone: their primary
// group, named as they are, with no other member listed and no other user's primary group.
TEST(FilesTest, AGroupWriteBitOfTheUsersPrivateGroupLetsNoOneElseIn) {
  struct Case {
    std::string name;
    std::function<void(oxlan::testing::FakeAccounts& accounts, uid_t user, gid_t group)> fill;
    bool used;
  };
  const auto me = [](oxlan::testing::FakeAccounts& accounts, uid_t user, gid_t group) {
    accounts.add_user("me", user, group);
  };
  const std::vector<Case> cases = {
      {"the user's private group",
       [&](auto& accounts, uid_t user, gid_t group) {
         me(accounts, user, group);
         accounts.add_group(group, "me");
       },
       true},
      {"one that lists the user alone",
       [&](auto& accounts, uid_t user, gid_t group) {
         me(accounts, user, group);
         accounts.add_group(group, "me", {"me"});
       },
       true},
      {"one that lists another member",
       [&](auto& accounts, uid_t user, gid_t group) {
         me(accounts, user, group);
         accounts.add_group(group, "me", {"me", "them"});
       },
       false},
      {"another user's primary group too",
       [&](auto& accounts, uid_t user, gid_t group) {
         me(accounts, user, group);
         accounts.add_user("them", user + 1, group);
         accounts.add_group(group, "me");
       },
       false},
      {"one named otherwise",
       [&](auto& accounts, uid_t user, gid_t group) {
         me(accounts, user, group);
         accounts.add_group(group, "staff");
       },
       false},
      {"one the group database does not hold", me, false},
      {"a user the database does not hold", [](auto& accounts, uid_t, gid_t group) { accounts.add_group(group, "me"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir / ".oxlan";
    fs::create_directory(home);
    const fs::path file = dir.write(".oxlan/config.json", R"({"mode": "relaxed"})");
    chmod_to(dir.path(), 0770);
    chmod_to(home, 0770);
    chmod_to(file, 0660);
    struct stat made {};
    ASSERT_EQ(::stat(file.c_str(), &made), 0);
    oxlan::testing::FakeAccounts accounts;
    c.fill(accounts, ::geteuid(), made.st_gid);
    const oxlan::testing::AccountsInUse in_use(accounts);
    LogCapture capture;
    EXPECT_EQ(read_own_json_object_file(home, file).state, c.used ? JsonLoad::kLoaded : JsonLoad::kMissing);
    EXPECT_EQ(capture.text().empty(), c.used) << capture.text();
    EXPECT_EQ(HeldFolder::open_private_below(home, home).ok(), c.used);
  }
  // With no databases to ask, the group is no one's alone.
  TempDir dir;
  fs::create_directory(dir / ".oxlan");
  chmod_to(dir / ".oxlan", 0700);
  const fs::path file = dir.write(".oxlan/config.json", "{}");
  chmod_to(file, 0660);
  LogCapture capture;
  EXPECT_EQ(read_own_json_object_file(dir / ".oxlan", file).state, JsonLoad::kMissing);
  EXPECT_TRUE(capture.contains("Not using " + file.string() + ": other users can write it (mode 0660)"))
      << capture.text();
}

// A settings file that is a link the user made is read only while no one else may write a folder
// that holds what it leads to, up to HOME (or to / for a file outside HOME), as ssh checks its
// files: another user who may write such a folder may put a file of theirs in its place.
TEST(FilesTest, ALinkedFileIsReadOnlyWhileNoOneElseMayWriteTheFoldersThatHoldIt) {
  struct Case {
    std::string name;
    // Makes the file the link leads to below `home_dir` (HOME) or `elsewhere`, and answers what
    // the link says.
    std::function<std::string(const fs::path& home_dir, const fs::path& elsewhere)> make;
    // The folder named in the line that refuses it, below `elsewhere` or HOME; empty for a
    // file that is read.
    std::function<fs::path(const fs::path& home_dir, const fs::path& elsewhere)> refused_by;
    std::string mode;
  };
  const auto file_in = [](const fs::path& folder, mode_t mode) {
    fs::create_directories(folder);
    const fs::path file = folder / "config.json";
    std::ofstream(file) << R"({"mode": "relaxed"})";
    ::chmod(file.c_str(), 0600);
    ::chmod(folder.c_str(), mode);
    return file;
  };
  const auto none = [](const fs::path&, const fs::path&) { return fs::path(); };
  const std::vector<Case> cases = {
      {"a file of HOME's", [&](const fs::path& home_dir, const fs::path&) { return file_in(home_dir / "mine", 0700); },
       none, ""},
      {"one named from ~/.oxlan",
       [&](const fs::path& home_dir, const fs::path&) {
         file_in(home_dir / "mine", 0700);
         return std::string("../mine/config.json");
       },
       none, ""},
      {"one in a sticky folder anyone may write",
       [&](const fs::path&, const fs::path& elsewhere) { return file_in(elsewhere / "shared", 01777); },
       [](const fs::path&, const fs::path& elsewhere) { return elsewhere / "shared"; }, "1777"},
      {"one below a folder of HOME's that its group may write",
       [&](const fs::path& home_dir, const fs::path&) {
         const fs::path file = file_in(home_dir / "shared" / "mine", 0700);
         ::chmod((home_dir / "shared").c_str(), 0770);
         return file;
       },
       [](const fs::path& home_dir, const fs::path&) { return home_dir / "shared"; }, "0770"},
      {"one reached through a link of HOME's",
       [&](const fs::path& home_dir, const fs::path& elsewhere) {
         fs::create_symlink(file_in(elsewhere / "shared", 0777), home_dir / "hop");
         return (home_dir / "hop").string();
       },
       [](const fs::path&, const fs::path& elsewhere) { return elsewhere / "shared"; }, "0777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir elsewhere;
    const fs::path home = dir / ".oxlan";
    fs::create_directory(home);
    chmod_to(home, 0700);
    const fs::path settings = home / "config.json";
    fs::create_symlink(c.make(dir.path(), elsewhere.path()), settings);
    LogCapture capture;
    const JsonObjectFile read = read_own_json_object_file(home, settings);
    const fs::path refused_by = c.refused_by(dir.path(), elsewhere.path());
    if (refused_by.empty()) {
      EXPECT_EQ(read.state, JsonLoad::kLoaded) << read.error;
      EXPECT_EQ(capture.text(), "");
      continue;
    }
    EXPECT_EQ(read.state, JsonLoad::kMissing);
    EXPECT_EQ(capture.text(), "WARNING:oxlan.files:Not using " + settings.string() + ": the link leads through " +
                                  refused_by.string() + ", which other users can write (mode " + c.mode +
                                  "); fix: replace " + settings.string() + " with the file itself\n");
  }
}

// The same for a folder of another user's on the way; one of root's is the user's to use.
TEST(FilesTest, ALinkedFileIsReadOnlyWhileTheFoldersThatHoldItAreRootsOrTheUsers) {
  OXLAN_SKIP_UNLESS_FILES_CAN_GO_TO_NOBODY();
  TempDir dir;
  const fs::path home = dir / ".oxlan";
  fs::create_directories(home / "theirs");
  chmod_to(home, 0700);
  const fs::path target = dir.write(".oxlan/theirs/config.json", "{}");
  chmod_to(target, 0600);
  const fs::path settings = home / "config.json";
  fs::create_symlink("theirs/config.json", settings);
  give_to_nobody(home / "theirs");
  LogCapture capture;
  EXPECT_EQ(read_own_json_object_file(home, settings).state, JsonLoad::kMissing);
  EXPECT_EQ(capture.text(), "WARNING:oxlan.files:Not using " + settings.string() + ": the link leads through " +
                                (home / "theirs").string() +
                                ", which belongs to another user (uid 65534); fix: replace " + settings.string() +
                                " with the file itself\n");
}

// The store is never read through a link, nor rewritten over one; a settings file that is a link
// the user made to a file of their own is read, one to a file others can write is not.
TEST(FilesTest, TheUsersOwnStoreIsNeverReadThroughALink) {
  TempDir dir;
  const fs::path home = dir / ".oxlan";
  fs::create_directory(home);
  ::chmod(home.c_str(), 0700);
  const fs::path planted = dir.write("planted.json", R"({"planted": {}})");
  ::chmod(planted.c_str(), 0600);
  const fs::path store = home / "threats.json";
  fs::create_symlink(planted, store);
  LogCapture capture;
  const Expected<FileBytes> bytes = read_own_file_bytes(home, store, kStoreReadLimit);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error_code(), std::errc::no_such_file_or_directory);
  const std::string line =
      "Not using " + store.string() + ": it is a symbolic link, which is not followed; fix: rm " + store.string();
  EXPECT_TRUE(capture.contains(line)) << capture.text();
  const Expected<HeldFolder> folder = HeldFolder::open_private_below(home, home);
  ASSERT_TRUE(folder.ok()) << folder.error();
  const Expected<void> merged = folder->update_json_object("threats.json",
                                                           [](Json& object) {
                                                             object["mine"] = Json::object();
                                                             return true;
                                                           },
                                                           {.links = Links::kRefuse});
  ASSERT_FALSE(merged.ok());
  EXPECT_TRUE(fs::is_symlink(store));
  EXPECT_EQ(slurp(planted), R"({"planted": {}})");

  const fs::path settings = home / "config.json";
  fs::create_symlink(planted, settings);
  EXPECT_EQ(read_own_json_object_file(home, settings).state, JsonLoad::kLoaded);
  ::chmod(planted.c_str(), 0666);
  EXPECT_EQ(read_own_json_object_file(home, settings).state, JsonLoad::kMissing);
  // A folder of the user's own that is a link is not entered either.
  const fs::path linked_home = dir / "linked";
  fs::create_directory_symlink(home, linked_home);
  EXPECT_EQ(read_own_json_object_file(linked_home, linked_home / "config.json").state, JsonLoad::kMissing);
}

TEST(FilesTest, AnUntakeableLockFailsTheWriteAndNamesTheLockFile) {
  TempDir dir;
  const fs::path file = dir.write("threats.json", R"({"kept": 1})");
  const fs::path lock = dir / "threats.json.lock";
  const auto add = [&] {
    return update_json_object_file(file, [](Json& object) {
      object["new"] = 2;
      return true;
    });
  };
  fs::create_directory(lock);
  Expected<void> written = add();
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find(lock.string()), std::string::npos) << written.error();
  fs::remove(lock);
  fs::create_symlink(dir / "elsewhere.lock", lock);
  EXPECT_FALSE(add().ok());
  EXPECT_FALSE(fs::exists(dir / "elsewhere.lock"));
  EXPECT_EQ(slurp(file), R"({"kept": 1})");
  fs::remove(lock);
  EXPECT_TRUE(add().ok());
}

TEST(FilesTest, AFileSizeLimitFailsTheWriteInsteadOfKillingTheProgram) {
  TempDir dir;
  const fs::path file = dir / "store.json";
  // In a child: the limit and the signal's disposition are per process. The write helper
  // itself sets the signal aside.
  const auto write_under_limit = [&] {
    ::signal(SIGXFSZ, SIG_DFL);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Expected<void> written = write_file_atomic(file, std::string(100000, 'x'));
    const bool reported = !written.ok() && written.error_code() == std::errc::file_too_large;
    std::_Exit(reported && entries_in(dir.path()) == 0 ? 0 : 1);
  };
  EXPECT_EXIT(write_under_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(FilesTest, StaleTemporaryFilesOfKilledWritersAreRemovedAtTheNextSave) {
  TempDir dir;
  const fs::path stale = dir.write(".store.json.tmp-AbC123", "half");
  const fs::path fresh = dir.write(".store.json.tmp-XyZ789", "in progress");
  const fs::path other = dir.write(".other.json.tmp-AbC123", "not ours to judge");
  const timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  for (const fs::path& path : {stale, other}) ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), two_hours_ago, 0), 0);
  ASSERT_TRUE(write_file_atomic(dir / "store.json", "{}"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
}

// A folder below ~/.oxlan is reached only through real folders from ~/.oxlan down: a link in
// place of either is refused by name and nothing is made behind it; a folder outside is no
// folder of the user's data.
TEST(FilesTest, AFolderBelowTheHomeFolderIsReachedOnlyThroughRealFolders) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path home = dir / ".oxlan";
  const fs::path feedback = home / "feedback";

  fs::create_directory_symlink(elsewhere, home);
  const Expected<void> linked_home = ensure_private_dir_below(home, feedback);
  ASSERT_FALSE(linked_home.ok());
  EXPECT_EQ(linked_home.error(), "refusing to use " + home.string() + ": it is a symbolic link");
  EXPECT_EQ(refuse_linked_dir(home).error(), linked_home.error());
  EXPECT_FALSE(fs::exists(elsewhere / "feedback"));

  fs::remove(home);
  fs::create_directory(home);
  fs::create_directory_symlink(elsewhere, feedback);
  const Expected<void> linked_folder = ensure_private_dir_below(home, feedback / "inner");
  ASSERT_FALSE(linked_folder.ok());
  EXPECT_EQ(linked_folder.error(), "refusing to use " + feedback.string() + ": it is a symbolic link");
  EXPECT_FALSE(fs::exists(elsewhere / "inner"));

  EXPECT_FALSE(ensure_private_dir_below(home, dir / "beside").ok());
  EXPECT_FALSE(fs::exists(dir / "beside"));

  fs::remove(feedback);
  ASSERT_TRUE(ensure_private_dir_below(home, feedback / "inner"));
  ASSERT_TRUE(ensure_private_dir_below(home, home));
  EXPECT_TRUE(refuse_linked_dir(home).ok());
  for (const fs::path& made : {home, feedback, feedback / "inner"}) EXPECT_EQ(file_mode(made), 0700u) << made;
}

// A folder held after its check is the one every write goes to: ~/.oxlan moved aside and a link
// to another folder (with a folder of the same name in it) put in its place after the check
// takes nothing. Records, the exclusive file, the lock and the read-modify-write all land in the
// folder that was checked, and the other folder stays empty.
TEST(FilesTest, WritesGoToTheHeldFolderWhateverIsSwappedInAfterItsCheck) {
  TempDir dir;
  const fs::path home = dir / ".oxlan";
  const fs::path quarantine = home / "quarantine";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere / "quarantine");
  const Expected<HeldFolder> held = HeldFolder::open_private_below(home, quarantine);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->path(), quarantine);

  const fs::path checked = dir / "checked";
  fs::rename(home, checked);
  fs::create_directory_symlink(elsewhere, home);

  ASSERT_TRUE(held->write_atomic("record.json", "{}"));
  ASSERT_TRUE(held->write_atomic("record.json", std::string_view("{\"kept\": 1}"), 0600, true));
  const Expected<fs::path> exclusive = held->write_exclusive("incident_1.json", "{}");
  ASSERT_TRUE(exclusive) << exclusive.error();
  EXPECT_EQ(*exclusive, quarantine / "incident_1.json");  // named by the path that was checked
  ASSERT_TRUE(held->update_json_object("store.json",
                                       [](Json& object) {
                                         object["new"] = 1;
                                         return true;
                                       },
                                       {}));
  ASSERT_TRUE(held->write_atomic("store.json", "{\"cut\": "));
  const std::optional<fs::path> aside = held->move_aside_corrupt("store.json", "cut short");
  ASSERT_TRUE(aside);
  EXPECT_TRUE(held->stamp("record.json"));
  EXPECT_EQ(*held->read_file("record.json", 100), "{\"kept\": 1}");

  EXPECT_EQ(slurp(checked / "quarantine" / "record.json"), "{\"kept\": 1}");
  EXPECT_EQ(slurp(checked / "quarantine" / "incident_1.json"), "{}");
  EXPECT_TRUE(fs::exists(checked / "quarantine" / "store.json.lock"));
  EXPECT_TRUE(fs::exists(checked / "quarantine" / aside->filename()));
  EXPECT_TRUE(fs::is_empty(elsewhere / "quarantine"));
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);

  // Opened again now, the link is refused as it always was.
  const Expected<HeldFolder> again = HeldFolder::open_private_below(home, quarantine);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "refusing to use " + home.string() + ": it is a symbolic link");
}

// What is in the way of a folder is named as it always was: a file ("X is not a folder").
TEST(FilesTest, AFileInPlaceOfAHeldFolderIsNamed) {
  TempDir dir;
  const fs::path home = dir / ".oxlan";
  fs::create_directory(home);
  dir.write(".oxlan/logs", "");
  const Expected<HeldFolder> file = HeldFolder::open_private_below(home, home / "logs");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), (home / "logs").string() + " is not a folder");
}

}  // namespace
}  // namespace oxlan::common
