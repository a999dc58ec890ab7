#include "proc_info/process_table.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace oxlan::proc_info {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::TempDir;

// A stat line as the kernel writes it, with the fields this code reads set from the arguments.
std::string table_stat_line(pid_t pid, std::string_view name, pid_t parent, char state = 'S', pid_t group = 0,
                            pid_t session = 0, unsigned long start = 100) {
  return std::to_string(pid) + " (" + std::string(name) + ") " + state + " " + std::to_string(parent) + " " +
         std::to_string(group == 0 ? pid : group) + " " + std::to_string(session == 0 ? pid : session) +
         " 0 -1 4194304 10 0 0 0 7 3 0 0 20 0 2 0 " + std::to_string(start) + " 8192000 150 18446744073709551615\n";
}

void write_table_stat(const TempDir& root, pid_t pid, const std::string& content) {
  fs::create_directories(root / std::to_string(pid));
  root.write(std::to_string(pid) + "/stat", content);
}

TEST(ProcStat, FieldsAreCountedAfterTheLastParenthesis) {
  const auto plain = parse_proc_stat(table_stat_line(42, "sleep", 7, 'S', 40, 30, 12345));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->pid, 42);
  EXPECT_EQ(plain->name, "sleep");
  EXPECT_EQ(plain->state, 'S');
  EXPECT_EQ(plain->parent, 7);
  EXPECT_EQ(plain->group, 40);
  EXPECT_EQ(plain->session, 30);
  EXPECT_EQ(plain->utime, 7u);
  EXPECT_EQ(plain->stime, 3u);
  EXPECT_EQ(plain->threads, 2u);
  EXPECT_EQ(plain->start_time, 12345u);
  EXPECT_EQ(plain->vsize, 8192000u);
  EXPECT_EQ(plain->rss_pages, 150u);
  // Its page faults, minor and major, and the time of the children it waited for; a field that
  // is no count (the kernel writes the times signed) is none, the line still read.
  const auto parent = parse_proc_stat("9 (sh) S 5 9 9 0 -1 4 10 0 2 0 7 3 120 45 20 0 2 0 100 8 150");
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->faults, 12u);
  EXPECT_EQ(parent->cutime, 120u);
  EXPECT_EQ(parent->cstime, 45u);
  const auto odd = parse_proc_stat("9 (sh) S 5 9 9 0 -1 4 10 0 0 0 7 3 -1 45 20 0 2 0 100 8 150");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->cutime, 0u);
  EXPECT_EQ(odd->rss_pages, 150u);

  // A process chooses its own name: spaces, parentheses and digits in it change nothing.
  for (const std::string name : {"a b", "x) S 1 1 1 (y", ") 9 9 9", "((", "", "1 (2) 3"}) {
    SCOPED_TRACE(name);
    const auto entry = parse_proc_stat(table_stat_line(9, name, 5, 'R'));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, name);
    EXPECT_EQ(entry->parent, 5);
    EXPECT_EQ(entry->state, 'R');
  }

  const std::string full = table_stat_line(9, "ok", 5);
  for (const std::string& bad :
       {std::string(""), std::string("9 ok S 5"), std::string("x (ok) S 5 9 9"), std::string("9 (ok)"),
        std::string("9 (ok) S 5 9 9 0"), std::string("-3 (ok)") + " S", full.substr(0, full.find(" 8192000")),
        table_stat_line(9, "ok", -5), std::string("9 (ok) SS 5 9 9 0 -1 4 10 0 0 0 7 3 0 0 20 0 2 0 100 8 150"),
        std::string("9 (ok) S five 9 9 0 -1 4 10 0 0 0 7 3 0 0 20 0 2 0 100 8 150")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_proc_stat(bad).has_value());
  }
}

TEST(ProcessTableTest, ScanSkipsWhatIsNotAProcessEntry) {
  TempDir root;
  write_table_stat(root, 10, table_stat_line(10, "init-ish", 1));
  write_table_stat(root, 11, table_stat_line(11, "child (x)", 10));
  write_table_stat(root, 12, table_stat_line(12, "grandchild", 11));
  write_table_stat(root, 13, "13 (broken");                          // malformed
  write_table_stat(root, 14, table_stat_line(99, "other pid", 10));  // the line is not about this folder
  write_table_stat(root, 15, std::string(8000, '1'));                // far too long for a stat line
  fs::create_directories(root / "16");                               // vanished: no stat file
  write_table_stat(root, 17, table_stat_line(17, "zombie", 12, 'Z'));
  fs::create_directories(root / "18");
  ASSERT_EQ(::mkfifo((root / "18" / "stat").c_str(), 0600), 0);  // must not hang the scan
  fs::create_directories(root / "19");
  fs::create_symlink(root / "10" / "stat", root / "19" / "stat");
  write_table_stat(root, 20, "");
  root.write("self", "not a process");
  fs::create_directories(root / "net");

  const auto table = ProcessTable::scan(root.path());
  ASSERT_TRUE(table.ok()) << table.error();
  std::set<pid_t> pids;
  for (const auto& [pid, entry] : table->entries()) pids.insert(pid);
  EXPECT_EQ(pids, (std::set<pid_t>{10, 11, 12, 17}));
  EXPECT_EQ(table->find(11)->name, "child (x)");
  EXPECT_EQ(table->children(10), std::vector<pid_t>{11});
  EXPECT_EQ(table->descendants(10), (std::vector<pid_t>{11, 12, 17}));
  EXPECT_TRUE(table->find(17)->ended());
  EXPECT_EQ(descendants(11, root.path()), (std::vector<pid_t>{12, 17}));

  EXPECT_FALSE(ProcessTable::scan(root / "missing").ok());
  EXPECT_TRUE(descendants(10, root / "missing").empty());
}

TEST(ProcessTableTest, ScanBelowFollowsEveryThreadsListOfChildren) {
  TempDir root;
  const auto add = [&](pid_t pid, pid_t parent, const std::map<pid_t, std::string>& lists) {
    write_table_stat(root, pid, table_stat_line(pid, "p" + std::to_string(pid), parent));
    for (const auto& [tid, children] : lists) {
      fs::create_directories(root / std::to_string(pid) / "task" / std::to_string(tid));
      root.write(std::to_string(pid) + "/task/" + std::to_string(tid) + "/children", children);
    }
  };
  add(10, 1, {{10, "11 12 "}});
  add(11, 10, {{11, "13\n"}, {20, "14"}});  // a second thread with a child of its own
  add(12, 10, {{12, ""}});
  add(13, 11, {});
  add(14, 11, {{14, "11 10"}});  // a damaged list pointing back up
  add(30, 1, {{30, "31"}});      // not below the roots
  add(31, 30, {});
  write_table_stat(root, 15, "15 (broken");

  const auto below = ProcessTable::scan_below({10, 999}, root.path());
  ASSERT_TRUE(below.ok()) << below.error();
  std::set<pid_t> pids;
  for (const auto& [pid, entry] : below->entries()) pids.insert(pid);
  EXPECT_EQ(pids, (std::set<pid_t>{10, 11, 12, 13, 14}));
  EXPECT_EQ(below->descendants(10), (std::vector<pid_t>{11, 12, 13, 14}));

  // A task folder without a list: this kernel offers none.
  fs::create_directories(root / "12" / "task" / "21");
  EXPECT_FALSE(ProcessTable::scan_below({10}, root.path()).ok());
  EXPECT_FALSE(ProcessTable::scan_below({10}, root / "missing").ok());
}

// A thread's (or process's) stat line with its state, PF_* flags, thread count and resident pages.
std::string thread_stat_line(pid_t tid, char state, unsigned flags, unsigned threads, unsigned rss_pages) {
  return std::to_string(tid) + " (worker) " + state + " 1 77 77 0 -1 " + std::to_string(flags) +
         " 10 0 0 0 7 3 0 0 20 0 " + std::to_string(threads) + " 0 500 " + (rss_pages == 0 ? "0 " : "8192000 ") +
         std::to_string(rss_pages) + " 18446744073709551615\n";
}

// A process whose main thread has ended (a zombie that is exiting) while another thread runs on is
// alive: it speaks through that thread (its state, flags and memory), and its own files are read
// in that thread's folder. One with no other thread left, or only threads that are ending, has
// ended; a process whose main thread runs speaks for itself.
TEST(ProcessTableTest, AProcessWhoseMainThreadEndedSpeaksThroughAThreadThatRunsOn) {
  constexpr unsigned kRuns = 0x400100;
  constexpr unsigned kExits = 0x400104;  // PF_EXITING
  struct Thread {
    pid_t tid;
    char state;
    unsigned flags;
  };
  const struct {
    std::string name;
    char state;
    unsigned flags;
    unsigned threads;
    std::vector<Thread> others;
    char shown;            // the state the entry shows
    pid_t speaks_through;  // 0: the main thread itself
  } cases[] = {
      {"a main thread that ended while another runs", 'Z', kExits, 3, {{78, 'R', kExits}, {79, 'S', kRuns}}, 'S', 79},
      {"a main thread that ended while another is stopped", 'Z', kExits, 2, {{78, 'T', kRuns}}, 'T', 78},
      {"a main thread still exiting", 'R', kExits, 2, {{78, 'S', kRuns}}, 'S', 78},
      {"every other thread ending", 'Z', kExits, 3, {{78, 'R', kExits}, {79, 'Z', kExits}}, 'Z', 0},
      {"a zombie", 'Z', kExits, 1, {}, 'Z', 0},
      {"a process whose main thread runs", 'S', kRuns, 2, {{78, 'R', kRuns}}, 'S', 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const bool main_ended = c.state == 'Z';
    write_table_stat(root, 77, thread_stat_line(77, c.state, c.flags, c.threads, main_ended ? 0 : 150));
    root.write("77/task/77/stat", thread_stat_line(77, c.state, c.flags, c.threads, main_ended ? 0 : 150));
    for (const Thread& thread : c.others) {
      root.write("77/task/" + std::to_string(thread.tid) + "/stat",
                 thread_stat_line(thread.tid, thread.state, thread.flags, c.threads, 150 + thread.tid));
    }
    const std::optional<ProcessEntry> entry = read_proc_stat(root.path(), 77);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, c.shown);
    EXPECT_EQ(entry->ended(), c.shown == 'Z');
    EXPECT_EQ(entry->live_thread, c.speaks_through);
    EXPECT_EQ(entry->start_time, 500u);  // still the process the main thread started
    const ProcessFolder folder = process_folder(root.path(), *entry);
    if (c.speaks_through != 0) {
      EXPECT_EQ(entry->rss_pages, 150u + static_cast<unsigned>(c.speaks_through));
      EXPECT_EQ(folder.path(), root / "77" / "task" / std::to_string(c.speaks_through));
    } else {
      EXPECT_EQ(folder.path(), root / "77");
    }
    // Every reader of the table sees it so.
    const auto table = ProcessTable::scan(root.path());
    ASSERT_TRUE(table.ok());
    ASSERT_NE(table->find(77), nullptr);
    EXPECT_EQ(table->find(77)->state, c.shown);
  }
}

// A table's entry of `pid` below `parent`, nothing more told of it.
ProcessEntry linked(pid_t pid, pid_t parent) {
  ProcessEntry entry;
  entry.pid = pid;
  entry.parent = parent;
  return entry;
}

TEST(ProcessTableTest, DescendantsAtEveryDepthAreBounded) {
  // A chain 1,500 deep, a wide fan and a damaged table with a cycle.
  std::vector<ProcessEntry> entries;
  const auto add = [&](pid_t pid, pid_t parent) { entries.push_back(linked(pid, parent)); };
  for (pid_t pid = 2; pid <= 1501; ++pid) add(pid, pid - 1);
  for (pid_t pid = 5000; pid < 7000; ++pid) add(pid, 4999);
  add(4999, 1);
  add(8000, 8001);
  add(8001, 8000);
  const ProcessTable table = ProcessTable::from_entries(entries);

  const auto chain = table.descendants(1499);
  EXPECT_EQ(chain, (std::vector<pid_t>{1500, 1501}));
  EXPECT_EQ(table.descendants(2).size(), kMaxTreeProcesses);
  EXPECT_EQ(table.descendants(2).back(), 1002);
  EXPECT_EQ(table.descendants(4999).size(), kMaxTreeProcesses);
  EXPECT_EQ(table.descendants(4999, 3), (std::vector<pid_t>{5000, 5001, 5002}));
  EXPECT_EQ(table.descendants(8000), std::vector<pid_t>{8001});
  EXPECT_TRUE(table.descendants(1501).empty());
  EXPECT_TRUE(table.descendants(424242).empty());
}

// Many roots, some of them below others (a cgroup lists every member of a tree): each process
// once, the roots in their order with what is below each that no root before took, no bound but
// the one asked for; a root the table does not hold (ended) is none.
TEST(ProcessTableTest, TreesOfManyRootsTakeEachProcessOnce) {
  std::vector<ProcessEntry> entries;
  const auto add = [&](pid_t pid, pid_t parent) { entries.push_back(linked(pid, parent)); };
  add(10, 1);
  for (pid_t pid = 100; pid < 5100; ++pid) add(pid, 10);  // a fan of 5,000
  add(20, 1);                                             // left the tree
  add(21, 20);
  add(22, 21);
  add(30, 1);  // another program's
  const ProcessTable table = ProcessTable::from_entries(entries);

  std::vector<pid_t> roots{10, 21, 424242, 20};
  for (pid_t pid = 5099; pid >= 100; --pid) roots.push_back(pid);  // below the first root already
  const std::vector<pid_t> all = table.trees(roots, std::numeric_limits<std::size_t>::max());
  ASSERT_EQ(all.size(), 5004u);
  EXPECT_EQ(all.front(), 10);
  EXPECT_EQ(std::vector<pid_t>(all.begin() + 1, all.begin() + 3), (std::vector<pid_t>{100, 101}));
  EXPECT_EQ(std::vector<pid_t>(all.end() - 3, all.end()), (std::vector<pid_t>{21, 22, 20}));
  EXPECT_EQ(table.trees({21, 20, 10}, 4), (std::vector<pid_t>{21, 22, 20, 10}));
  EXPECT_EQ(table.trees({30}, 5), std::vector<pid_t>{30});
  EXPECT_TRUE(table.trees({424242}, 5).empty());
}

}  // namespace
}  // namespace oxlan::proc_info
