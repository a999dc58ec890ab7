#include "proc_info/cgroup_members.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/owned_fd.hpp"
#include "support/test_support.hpp"

namespace oxlan::proc_info {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::TempDir;

// A made-up cgroup: folders holding a cgroup.procs each, as `lists` says ("" for the cgroup itself,
// "a/b" for one two below it), beside files of another name as a cgroup's own folder holds them.
class FakeCgroup {
 public:
  using Lists = std::vector<std::pair<std::string, std::string>>;
  explicit FakeCgroup(const Lists& lists) : folder_(made(dir_, lists)) {}
  int folder() const { return folder_.get(); }
  const fs::path& path() const { return dir_.path(); }

 private:
  static int made(const TempDir& dir, const Lists& lists) {
    dir.write("cgroup.events", "populated 1\n");
    for (const auto& [below, text] : lists) {
      const fs::path folder = below.empty() ? dir.path() : dir / below;
      fs::create_directories(folder);
      std::ofstream(folder / "cgroup.procs") << text;
    }
    return ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  TempDir dir_;
  common::OwnedFd folder_;
};

// Every process of the cgroup and of the cgroups below it, each once, the cgroup's own first.
TEST(CgroupMembers, EveryProcessOfTheCgroupAndOfThoseBelowIt) {
  const FakeCgroup cgroup(
      FakeCgroup::Lists{{"", "40\n41\n"}, {"inner", "50\n40\n"}, {"inner/deeper", "60\n"}, {"empty", ""}});
  // Every reading the same, through the same descriptor of the cgroup.
  for (int reading = 0; reading < 2; ++reading) {
    const common::Expected<std::vector<pid_t>> members = cgroup_members(cgroup.folder());
    ASSERT_TRUE(members.ok()) << members.error();
    ASSERT_GE(members->size(), 2u);
    EXPECT_EQ(std::vector<pid_t>(members->begin(), members->begin() + 2), (std::vector<pid_t>{40, 41}));
    std::vector<pid_t> all = *members;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<pid_t>{40, 41, 50, 60}));
  }
}

// What the reading cannot list fails it, naming what could not be listed: a member it cannot see,
// a list it cannot read or understand, more cgroups below than one reading takes.
TEST(CgroupMembers, WhatCannotBeListedFailsTheReading) {
  // Cgroups one below the other, one more than a reading goes down.
  FakeCgroup::Lists deep{{"", "40\n"}};
  for (std::size_t depth = 1; depth <= kMaxCgroupDepth + 1; ++depth) {
    deep.emplace_back(deep.back().first + (depth == 1 ? "d" : "/d"), "");
  }
  const struct {
    FakeCgroup::Lists lists;
    std::string failure;
  } cases[] = {
      {{{"", "40\n0\n"}}, "cgroup.procs: it holds a process of a PID namespace that this program cannot see into"},
      {{{"", "40\n"}, {"inner", "4x\n"}}, "inner/cgroup.procs: not a list of process numbers"},
      {{{"", "40\n"}, {"inner", "-3\n"}}, "inner/cgroup.procs: not a list of process numbers"},
      {{{"inner", "40\n"}}, "cgroup.procs: No such file or directory"},
      {deep, deep.back().first + ": more than 64 cgroups deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const FakeCgroup cgroup(c.lists);
    const common::Expected<std::vector<pid_t>> members = cgroup_members(cgroup.folder());
    ASSERT_FALSE(members.ok());
    EXPECT_EQ(members.error(), c.failure);
  }
  const FakeCgroup wide(FakeCgroup::Lists{{"", "40\n"}});
  for (std::size_t at = 0; at <= kMaxCgroupsBelow; ++at) fs::create_directory(wide.path() / std::to_string(at));
  const common::Expected<std::vector<pid_t>> members = cgroup_members(wide.folder());
  ASSERT_FALSE(members.ok());
  EXPECT_EQ(members.error(), "more than 4096 cgroups below it");
}

// The v1 hierarchy keeps the list it made for an open file while that file is read again within a
// second: each reading is its own, so a process that joined a moment ago is listed. Against the
// machine's own freezer hierarchy, where this user may make a cgroup in it.
TEST(CgroupMembers, AProcessThatJoinedAMomentAgoIsListed) {
  const fs::path parent = "/sys/fs/cgroup/freezer";
  const fs::path folder = parent / ("oxlan-members-test-" + std::to_string(::getpid()));
  std::error_code error;
  if (!fs::create_directory(folder, error) || error) GTEST_SKIP() << "no freezer hierarchy this user may write";
  const common::OwnedFd open_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<pid_t> children;
  const auto join = [&](pid_t pid) { std::ofstream(folder / "cgroup.procs") << pid << "\n"; };
  for (int round = 0; round < 2; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    children.push_back(child);
    join(child);
    const common::Expected<std::vector<pid_t>> members = cgroup_members(open_folder.get());
    ASSERT_TRUE(members.ok()) << members.error();
    EXPECT_EQ(std::set<pid_t>(members->begin(), members->end()), std::set<pid_t>(children.begin(), children.end()));
  }
  for (const pid_t child : children) {
    std::ofstream(parent / "cgroup.procs") << child << "\n";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  fs::remove(folder, error);
}

}  // namespace
}  // namespace oxlan::proc_info
