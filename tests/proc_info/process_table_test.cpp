#include "proc_info/process_table.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "support/fake_proc.hpp"

namespace oxlan::proc_info {
namespace {

using oxlan::testing::FakeProc;

std::vector<int> pids(const std::vector<const ProcessEntry*>& entries) {
  std::vector<int> out;
  for (const ProcessEntry* entry : entries) out.push_back(entry->pid);
  return out;
}

std::vector<int> sorted(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  return values;
}

TEST(ProcessTable, ChildrenAndEveryDescendantFromOneScan) {
  FakeProc proc;
  proc.process(1, 0, "init");
  proc.process(2, 0, "kthreadd");
  proc.process(100, 1, "agent");
  proc.process(101, 100, "sh");
  proc.process(102, 101, "python3");
  proc.process(103, 102, "curl");  // great-grandchild
  proc.process(104, 103, "nc");
  proc.process(105, 100, "my agent (2)");
  proc.process(200, 1, "other");
  proc.write("300/stat", "300 (broken) S");  // malformed: skipped, the scan goes on
  proc.write("self/stat", "not a process folder");
  std::filesystem::create_directories(proc.root() / "301");
  ASSERT_EQ(::mkfifo((proc.root() / "301" / "stat").c_str(), 0600), 0);  // a pipe never stalls the scan
  ProcessTable table(proc.root());
  const ParentMap map = table.scan();
  ASSERT_NE(map.find(105), nullptr);
  EXPECT_EQ(map.find(105)->name, "my agent (2)");
  EXPECT_EQ(map.find(300), nullptr);
  EXPECT_EQ(map.find(301), nullptr);
  EXPECT_EQ(sorted(pids(map.children(100))), (std::vector<int>{101, 105}));
  EXPECT_EQ(sorted(pids(map.children(0))), (std::vector<int>{1, 2}));
  EXPECT_TRUE(map.children(104).empty());
  EXPECT_TRUE(map.children(999).empty());
  const std::vector<int> below = pids(map.descendants(100));
  EXPECT_EQ(sorted(below), (std::vector<int>{101, 102, 103, 104, 105}));
  // Parents come before their children.
  EXPECT_LT(std::find(below.begin(), below.end(), 102), std::find(below.begin(), below.end(), 103));
  EXPECT_EQ(map.descendants(100, 2).size(), 2u);
}

TEST(ProcessTable, ParentLoopsEndAndTheWalkIsBounded) {
  FakeProc proc;
  proc.process(10, 11);
  proc.process(11, 10);
  for (int pid = 1000; pid < 1012; ++pid) proc.process(pid, pid == 1000 ? 1 : pid - 1);
  ProcessTable table(proc.root());
  const ParentMap map = table.scan();
  EXPECT_EQ(sorted(pids(map.descendants(10))), (std::vector<int>{11}));
  EXPECT_EQ(map.descendants(1000).size(), 11u);
  EXPECT_EQ(pids(map.descendants(1000, 5)), (std::vector<int>{1001, 1002, 1003, 1004, 1005}));
}

TEST(ProcessTable, TreeMembersAreReadAfreshAndReusedIdsAreSeen) {
  FakeProc proc;
  proc.process(100, 1, "agent");
  proc.process(101, 100, "python3");
  proc.process(102, 1, "unrelated");
  ProcessTable table(proc.root());
  EXPECT_EQ(pids(table.scan_tree(100).descendants(100)), (std::vector<int>{101}));

  // 101 exec'd curl and was re-parented to init; its folder is the same.
  proc.process(101, 1, "curl");
  ParentMap map = table.scan_tree(100);
  EXPECT_TRUE(map.descendants(100).empty());
  EXPECT_EQ(map.find(101)->name, "curl");

  // 102 ended and its id went to a new child of the agent: a new folder (made before the old
  // one goes, so that it cannot get the old folder's inode number).
  proc.write("102.new/stat", oxlan::testing::stat_line(102, "sh", 100));
  proc.remove(102);
  std::filesystem::rename(proc.root() / "102.new", proc.root() / "102");
  map = table.scan_tree(100);
  EXPECT_EQ(pids(map.descendants(100)), (std::vector<int>{102}));
  EXPECT_EQ(map.find(102)->name, "sh");

  proc.remove(100);
  EXPECT_EQ(table.scan_tree(100).find(100), nullptr);
}

TEST(ProcessTable, ConcurrentScansAgree) {
  FakeProc proc;
  for (int pid = 10; pid < 60; ++pid) proc.process(pid, pid == 10 ? 1 : 10);
  ProcessTable table(proc.root());
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(6);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    threads.emplace_back([&, i] { counts[i] = table.scan_tree(10).descendants(10).size(); });
  }
  for (auto& thread : threads) thread.join();
  for (const std::size_t count : counts) EXPECT_EQ(count, 49u);
}

TEST(ProcessTable, TheRealProcTableHoldsThisProcessAndItsParent) {
  ProcessTable table("/proc");
  const ParentMap map = table.scan_tree(getppid());
  const ProcessEntry* self = map.find(getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->ppid, getppid());
  EXPECT_GT(self->start_ticks, 0u);
}

}  // namespace
}  // namespace oxlan::proc_info
