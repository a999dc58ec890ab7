#include "common/scratch_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::common {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::file_mode;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;

// Runs `body` on a thread of its own without effective capabilities, so that permission bits
// hold for it also when the tests run as root (capabilities belong to a thread, so the rest of
// the process keeps them).
void as_plain_owner(const std::function<void()>& body) {
  std::thread([&body] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    data[0].effective = 0;
    data[1].effective = 0;
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    body();
  }).join();
}

TEST(ScratchFolderTest, IsAnOwnerOnlyFolderUnderTheRootThatGoesWithTheObject) {
  TempDir root;
  fs::path made;
  {
    const mode_t old = ::umask(0277);
    Expected<ScratchFolder> folder = ScratchFolder::make(root.path(), "oxlan_probe_");
    ::umask(old);
    ASSERT_TRUE(folder) << folder.error();
    made = folder->path();
    EXPECT_EQ(made.parent_path(), root.path());
    const std::string name = made.filename().string();
    EXPECT_EQ(name.size(), std::string("oxlan_probe_").size() + 6);
    EXPECT_EQ(name.rfind("oxlan_probe_", 0), 0u);
    EXPECT_EQ(file_mode(made), 0700u);
    root.write((made / "sub" / "file").string(), "x");

    // A moved folder has one owner: the moved-from object removes nothing.
    ScratchFolder moved = std::move(*folder);
    EXPECT_TRUE(folder->path().empty());
    EXPECT_EQ(moved.path(), made);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));

  Expected<ScratchFolder> second = ScratchFolder::make(root.path(), "x");
  ASSERT_TRUE(second);
  const fs::path second_path = second->path();
  ASSERT_TRUE(second->remove());
  EXPECT_TRUE(second->path().empty());
  EXPECT_FALSE(fs::exists(second_path));
  EXPECT_TRUE(second->remove());  // nothing left to do
}

TEST(ScratchFolderTest, AnUnusableRootOrNameIsAClearError) {
  TempDir dir;
  const fs::path file = dir.write("plain", "x");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    fs::path root;
    std::string prefix;
    std::string error;
  };
  const Case cases[] = {
      {dir / "missing", "p_", "No such file or directory"},
      {dir / "dangling", "p_", "No such file or directory"},
      {file, "p_", "Not a directory"},
      {"relative/folder", "p_", "not an absolute path: relative/folder"},
      {dir.path(), "../escape_", "not a folder name: ../escape_"},
  };
  for (const Case& c : cases) {
    Expected<ScratchFolder> folder = ScratchFolder::make(c.root, c.prefix);
    ASSERT_FALSE(folder) << c.root;
    EXPECT_EQ(folder.error(), c.error) << c.root;
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  as_plain_owner([&] {
    Expected<ScratchFolder> refused = ScratchFolder::make(dir / "locked", "p_");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Permission denied");
  });
}

// What a program may leave in its folder: locked folders (the folder itself too), links out of
// it, a FIFO, a link in the folder's own place. All of it goes; nothing outside is followed,
// emptied or given other permissions.
TEST(ScratchFolderTest, RemovalSurvivesWhatAProgramLeftAndNeverReachesOutside) {
  TempDir outside;
  const fs::path kept_file = outside.write("keep.txt", "mine");
  const fs::path kept_folder = outside / "locked";
  outside.write("locked/inner.txt", "also mine");
  fs::permissions(kept_folder, fs::perms::none);
  fs::permissions(kept_file, fs::perms::owner_read);

  TempDir root;
  Expected<ScratchFolder> folder = ScratchFolder::make(root.path(), "t_");
  ASSERT_TRUE(folder);
  const fs::path top = folder->path();
  root.write((top / "a/b/c/d/e/file").string(), "x");
  root.write((top / "a/readonly/file").string(), "x");
  fs::create_symlink(kept_file, top / "a/b/c/link-to-file");
  fs::create_symlink(kept_folder, top / "a/b/c/d/link-to-folder");
  fs::create_directory_symlink(outside.path(), top / "link-to-outside");
  ASSERT_EQ(::mkfifo((top / "a/b/fifo").c_str(), 0600), 0);
  const std::pair<const char*, fs::perms> locks[] = {
      {"a/readonly", fs::perms::owner_read | fs::perms::owner_exec},
      {"a/b/c/d/e", fs::perms::none},
      {"a/b/c/d", fs::perms::owner_exec},
      {"a/b/c", fs::perms::none},
      {"a/b", fs::perms::owner_write},
      {"a", fs::perms::none},
  };
  for (const auto& [locked, mode] : locks) fs::permissions(top / locked, mode);
  fs::permissions(top, fs::perms::none);

  as_plain_owner([&] { ASSERT_TRUE(folder->remove()) << "the folder is left"; });
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));

  fs::permissions(kept_folder, fs::perms::owner_all);
  EXPECT_EQ(slurp(kept_folder / "inner.txt"), "also mine");
  EXPECT_EQ(slurp(kept_file), "mine");
  EXPECT_EQ(file_mode(kept_file), 0400u);
  fs::permissions(kept_folder, fs::perms::none);
  EXPECT_EQ(file_mode(kept_folder), 0u);
  fs::permissions(kept_folder, fs::perms::owner_all);

  // The folder renamed away and a link to somewhere else put under its name: the link goes, and
  // only the link.
  Expected<ScratchFolder> swapped = ScratchFolder::make(root.path(), "t_");
  ASSERT_TRUE(swapped);
  fs::rename(swapped->path(), root / "renamed");
  fs::create_directory_symlink(outside.path(), swapped->path());
  as_plain_owner([&] { ASSERT_TRUE(swapped->remove()); });
  EXPECT_EQ(slurp(kept_file), "mine");
  EXPECT_TRUE(fs::is_directory(root / "renamed"));
}

// Lowers the limit of open descriptors for one scope, so that only `spare` more can be opened.
class FewDescriptors {
 public:
  explicit FewDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    std::set<int> open;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
      open.insert(std::stoi(entry.path().filename().string()));
    }
    // New descriptors take the lowest free numbers below the limit.
    int limit = 0;
    for (int free = 0; free < spare; ++limit) {
      if (open.count(limit) == 0) ++free;
    }
    rlimit lowered = old_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

 private:
  rlimit old_{};
};

// A tree deeper than any path may be long, with FIFOs and locked folders all the way down.
TEST(ScratchFolderTest, RemovalEmptiesTreesTooDeepForAPath) {
  TempDir root;
  Expected<ScratchFolder> folder = ScratchFolder::make(root.path(), "deep_");
  ASSERT_TRUE(folder);
  const std::string segment(60, 'd');
  int level = ::open(folder->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(level, 0);
  constexpr int kLevels = 300;  // about 18,000 characters of path
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(::mkdirat(level, segment.c_str(), 0700), 0) << i;
    const int fifo_made = ::mkfifoat(level, "fifo", 0600);
    ASSERT_EQ(fifo_made, 0);
    const int next = ::openat(level, segment.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << i;
    // Every seventh folder locked after it is entered.
    if (i % 7 == 0) {
      ASSERT_EQ(::fchmod(next, 0), 0);
    }
    ::close(level);
    level = next;
  }
  ::close(level);
  const fs::path top = folder->path();
  as_plain_owner([&] {
    // A removal that held a descriptor per level would run out of them.
    const FewDescriptors limit(64);
    ASSERT_TRUE(folder->remove());
  });
  EXPECT_FALSE(fs::exists(top));
}

TEST(ScratchFolderTest, AFailedRemovalIsReportedAndTriedAgainWhenTheObjectGoes) {
  TempDir root;
  fs::create_directory(root / "parent");
  fs::path top;
  {
    Expected<ScratchFolder> folder = ScratchFolder::make(root / "parent", "f_");
    ASSERT_TRUE(folder);
    top = folder->path();
    root.write((top / "inner/file").string(), "x");
    fs::permissions(root / "parent", fs::perms::owner_read | fs::perms::owner_exec);
    as_plain_owner([&] {
      const Expected<void> removed = folder->remove();
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), "Permission denied");
    });
    EXPECT_EQ(folder->path(), top);
    fs::permissions(root / "parent", fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(top));
}

// The program's private folders are all made by one maker: in the temporary folder that the
// handed environment names (never the process's own), at its canonical path, and a failure
// says where the folder was to be made.
TEST(ScratchFolderTest, PrivateFoldersAreMadeInTheHandedTemporaryFolderAtItsCanonicalPath) {
  TempDir root;
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "linked");
  oxlan::testing::FakeEnvironment environment;
  environment.set("TMPDIR", (root / "linked").string());
  fs::path made;
  {
    Expected<ScratchFolder> folder = make_private_folder(environment, "oxlan_probe_");
    ASSERT_TRUE(folder) << folder.error();
    made = folder->path();
    EXPECT_EQ(made.parent_path(), fs::canonical(root / "real"));
    EXPECT_EQ(made.filename().string().rfind("oxlan_probe_", 0), 0u);
    EXPECT_EQ(file_mode(made), 0700u);
    // What a program leaves locked goes with the folder all the same.
    fs::create_directories(made / "a" / "b");
    fs::permissions(made / "a", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));

  environment.set("TMPDIR", (root / "missing").string());
  const Expected<ScratchFolder> missing = make_private_folder(environment, "p_");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "cannot make a private folder in " + (root / "missing").string() + ": No such file or directory");
  EXPECT_FALSE(make_private_folder(environment, "../escape_"));
}

}  // namespace
}  // namespace oxlan::common
