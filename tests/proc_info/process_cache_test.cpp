#include "proc_info/process_cache.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "proc_info/errors.hpp"
#include "support/fake_proc.hpp"

namespace oxlan::proc_info {
namespace {

using oxlan::testing::FakeProc;
using oxlan::testing::stat_line;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::vector<pid_t> sorted(std::vector<pid_t> values) {
  std::sort(values.begin(), values.end());
  return values;
}

TEST(ProcessCache, TheWholeTableFromOneListing) {
  FakeProc proc;
  proc.process(1, 0, "init");
  proc.process(100, 1, "agent");
  proc.process(101, 100, "sh");
  proc.process(102, 101, "python3");
  proc.process(103, 102, "curl");  // great-grandchild
  proc.process(105, 100, "my agent (2)");
  proc.write("300/stat", "300 (broken) S");  // damaged: skipped, the scan goes on
  proc.write("self/stat", "not a process folder");
  std::filesystem::create_directories(proc.root() / "301");
  ASSERT_EQ(::mkfifo((proc.root() / "301" / "stat").c_str(), 0600), 0);  // a pipe never stalls the scan
  ProcessCache cache(proc.root());
  const proc_info::ProcessTable table = cache.scan();
  ASSERT_NE(table.find(105), nullptr);
  EXPECT_EQ(table.find(105)->name, "my agent (2)");
  EXPECT_EQ(table.find(300), nullptr);
  EXPECT_EQ(table.find(301), nullptr);
  EXPECT_EQ(sorted(table.descendants(100)), (std::vector<pid_t>{101, 102, 103, 105}));
  EXPECT_EQ(cache.scan().entries().size(), table.entries().size());  // remembered, same answer
}

// A look this program cannot make for a reason of its own (no descriptor left to it) says so,
// rather than answering a table without the processes it could not read, and so does a scan.
TEST(ProcessCache, ATreeThatCannotBeReadForWantOfDescriptorsIsAFailure) {
  FakeProc proc;
  proc.process(100, 1, "agent");
  proc.process(101, 100, "python3");
  ProcessCache cache(proc.root());
  ASSERT_TRUE(cache.read_tree(100).ok());
  rlimit descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  rlimit none = descriptors;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const common::Expected<ProcessTable> blind = cache.read_tree(100);
  const common::Expected<ProcessTable> scanned = ProcessTable::scan(proc.root());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
  ASSERT_FALSE(blind.ok());
  EXPECT_EQ(blind.error(), "cannot open " + proc.root().string() + ": Too many open files");
  EXPECT_EQ(blind.error_code(), ProcInfoError::kOtherFailure);
  EXPECT_FALSE(scanned.ok());
  const common::Expected<ProcessTable> again = cache.read_tree(100);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->descendants(100), (std::vector<pid_t>{101}));
}

TEST(ProcessCache, TreeMembersAreReadAfreshAndReusedIdsAreSeen) {
  FakeProc proc;
  proc.process(100, 1, "agent");
  proc.process(101, 100, "python3");
  proc.process(102, 1, "unrelated");
  const std::size_t descriptors = open_descriptors();
  ProcessCache cache(proc.root());
  EXPECT_EQ(cache.scan_tree(100).descendants(100), (std::vector<pid_t>{101}));

  // 101 exec'd curl and was re-parented to init; its folder is the same.
  proc.process(101, 1, "curl");
  proc_info::ProcessTable table = cache.scan_tree(100);
  EXPECT_TRUE(table.descendants(100).empty());
  EXPECT_EQ(table.find(101)->name, "curl");

  // 102 ended and its id went to a new child of the agent: a new folder (made before the old
  // one goes, so that it cannot get the old folder's inode number).
  proc.write("102.new/stat", stat_line(102, "sh", 100));
  proc.remove(102);
  std::filesystem::rename(proc.root() / "102.new", proc.root() / "102");
  table = cache.scan_tree(100);
  EXPECT_EQ(table.descendants(100), (std::vector<pid_t>{102}));
  EXPECT_EQ(table.find(102)->name, "sh");

  proc.remove(100);
  proc.remove(102);
  EXPECT_EQ(cache.scan_tree(100).find(100), nullptr);
  EXPECT_EQ(open_descriptors(), descriptors + 1);  // only 101's stat file is still held
  proc.remove(101);
  (void)cache.scan();
  EXPECT_EQ(open_descriptors(), descriptors);  // its process is gone: closed
}

TEST(ProcessCache, EveryLookAtATreeGivesTheFiguresOfThatMoment) {
  FakeProc proc;
  proc.process(100, 1, "agent", 5, 1, 0, 250);
  proc.process(101, 100, "worker", 0, 0, 0, 100);
  ProcessCache cache(proc.root());
  ASSERT_EQ(cache.scan_tree(100).find(100)->rss_pages, 250u);
  // Same parent, name and start: only what it used since changed.
  proc.process(100, 1, "agent", 500, 20, 0, 76800);
  proc.process(101, 100, "worker", 90, 3, 0, 400);
  const proc_info::ProcessTable table = cache.scan_tree(100);
  ASSERT_NE(table.find(100), nullptr);
  EXPECT_EQ(table.find(100)->utime, 500u);
  EXPECT_EQ(table.find(100)->stime, 20u);
  EXPECT_EQ(table.find(100)->rss_pages, 76800u);
  EXPECT_EQ(table.find(101)->utime, 90u);
  EXPECT_EQ(table.find(101)->rss_pages, 400u);
}

TEST(ProcessCache, ConcurrentScansAgree) {
  FakeProc proc;
  for (int pid = 10; pid < 60; ++pid) proc.process(pid, pid == 10 ? 1 : 10);
  ProcessCache cache(proc.root());
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(6);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    threads.emplace_back([&, i] { counts[i] = cache.scan_tree(10).descendants(10).size(); });
  }
  for (auto& thread : threads) thread.join();
  for (const std::size_t count : counts) EXPECT_EQ(count, 49u);
}

TEST(ProcessCache, TheRealTableHoldsThisProcessAndItsParent) {
  ProcessCache cache("/proc");
  const proc_info::ProcessTable table = cache.scan_tree(getppid());
  const proc_info::ProcessEntry* self = table.find(getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parent, getppid());
  EXPECT_GT(self->start_time, 0u);
}

}  // namespace
}  // namespace oxlan::proc_info
