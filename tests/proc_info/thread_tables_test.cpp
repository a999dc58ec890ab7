#include "proc_info/thread_tables.hpp"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proc_info/errors.hpp"
#include "proc_info/process_table.hpp"
#include "support/fake_proc.hpp"

namespace oxlan::proc_info {
namespace {

// The tables, each with its threads in order, in order: a made-up folder lists in no set order.
std::vector<std::vector<pid_t>> in_order(std::vector<std::vector<pid_t>> tables) {
  for (std::vector<pid_t>& table : tables) std::sort(table.begin(), table.end());
  std::sort(tables.begin(), tables.end());
  return tables;
}

// Process 40 with threads 40 to 47, and a comparison that knows each thread's table by a number.
class ThreadTables : public ::testing::Test {
 protected:
  ThreadTables() {
    for (int thread = 40; thread <= 47; ++thread) proc_.write("40/task/" + std::to_string(thread) + "/stat", "x");
  }
  TableComparer by_table() {
    return [this](pid_t one, pid_t other) {
      ++comparisons_;
      const auto first = table_.find(one);
      const auto second = table_.find(other);
      if (first == table_.end() || second == table_.end()) return TableOrder::kUntold;
      if (first->second == second->second) return TableOrder::kSame;
      return first->second < second->second ? TableOrder::kBefore : TableOrder::kAfter;
    };
  }

  oxlan::testing::FakeProc proc_;
  std::map<pid_t, int> table_;
  int comparisons_ = 0;
};

TEST_F(ThreadTables, ThreadsAreGroupedByTheTableTheyShare) {
  table_ = {{40, 1}, {41, 1}, {42, 7}, {43, 3}, {44, 7}, {45, 1}, {46, 3}, {47, 9}};
  const TableComparer compare = by_table();
  const auto tables = other_tables(proc_.root(), 40, 40, &compare, 100);
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->threads, 8u);
  EXPECT_FALSE(tables->beyond_bound);
  EXPECT_EQ(in_order(tables->tables), (std::vector<std::vector<pid_t>>{{42, 44}, {43, 46}, {47}}));
}

// A main thread that has ended holds nothing; a thread whose table cannot be told (it ended, or
// the system cannot compare) stands for a table of its own, as every thread does with no
// comparison at all.
TEST_F(ThreadTables, WhatCannotBeToldIsReadApart) {
  table_ = {{41, 1}, {42, 1}, {43, 2}, {45, 1}, {46, 1}, {47, 1}};  // 40 ended; 44 cannot be told
  const TableComparer compare = by_table();
  const auto tables = other_tables(proc_.root(), 40, 41, &compare, 100);
  ASSERT_TRUE(tables);
  EXPECT_EQ(in_order(tables->tables), (std::vector<std::vector<pid_t>>{{43}, {44}}));

  const auto apart = other_tables(proc_.root(), 40, 40, nullptr, 100);
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->tables.size(), 7u);
}

TEST_F(ThreadTables, ABoundOnTheThreadsListed) {
  const auto tables = other_tables(proc_.root(), 40, 40, nullptr, 5);
  ASSERT_TRUE(tables);
  EXPECT_TRUE(tables->beyond_bound);
  EXPECT_EQ(tables->threads, 5u);

  const auto gone = other_tables(proc_.root(), 41, 41, nullptr, 5);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error_code(), ProcInfoError::kNoSuchProcess);
}

// Many threads sharing few tables are placed with few comparisons each.
TEST_F(ThreadTables, ManyThreadsCostFewComparisonsEach) {
  for (int thread = 48; thread < 1040; ++thread) proc_.write("40/task/" + std::to_string(thread) + "/stat", "x");
  for (int thread = 40; thread < 1040; ++thread) table_[thread] = thread % 16 == 0 ? thread : 1;
  const TableComparer compare = by_table();
  const auto tables = other_tables(proc_.root(), 40, 41, &compare, 2000);
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->tables.size(), 62u);  // 48, 64 ... 1024: one table each
  EXPECT_LT(comparisons_, 1000 * 10);     // against 62 tables each, some 62,000
}

// The kernel's comparison, on this program's own threads: one that took a table of its own is
// told apart, the others are not.
TEST(ThreadTablesLive, TheKernelTellsAThreadWithATableOfItsOwn) {
  const std::optional<TableComparer> compare = kernel_table_comparer(kSystemProcRoot);
  if (!compare) GTEST_SKIP() << "this program's /proc is not its own process id namespace's";
  std::atomic<pid_t> shared{0};
  std::atomic<pid_t> apart{0};
  std::atomic<bool> done{false};
  std::thread one([&] {
    shared = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!done) std::this_thread::yield();
  });
  std::thread two([&] {
    if (::unshare(CLONE_FILES) == 0) apart = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!done) std::this_thread::yield();
  });
  while (shared == 0 || apart == 0) std::this_thread::yield();
  const auto tables = other_tables(kSystemProcRoot, ::getpid(), ::getpid(), &*compare, 100000);
  done = true;
  one.join();
  two.join();
  ASSERT_TRUE(tables);
  if ((*compare)(::getpid(), ::getpid()) != TableOrder::kSame) GTEST_SKIP() << "the system does not compare tables";
  EXPECT_EQ(tables->tables, (std::vector<std::vector<pid_t>>{{apart.load()}}));
  EXPECT_FALSE(kernel_table_comparer(proc_info::kSystemProcRoot / "no-such-folder"));
}

}  // namespace
}  // namespace oxlan::proc_info
