#include "common/process_tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/process.hpp"
#include "support/process_watch.hpp"
#include "support/test_support.hpp"

namespace oxlan::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oxlan::testing::eventually;
using oxlan::testing::live_members;
using oxlan::testing::TempDir;

// A stat line as the kernel writes it, with the fields this code reads set from the arguments.
std::string stat_line(pid_t pid, std::string_view name, pid_t parent, char state = 'S', pid_t group = 0,
                      pid_t session = 0, unsigned long start = 100) {
  return std::to_string(pid) + " (" + std::string(name) + ") " + state + " " + std::to_string(parent) + " " +
         std::to_string(group == 0 ? pid : group) + " " + std::to_string(session == 0 ? pid : session) +
         " 0 -1 4194304 10 0 0 0 7 3 0 0 20 0 2 0 " + std::to_string(start) + " 8192000 150 18446744073709551615\n";
}

void write_stat(const TempDir& root, pid_t pid, const std::string& content) {
  fs::create_directories(root / std::to_string(pid));
  root.write(std::to_string(pid) + "/stat", content);
}

TEST(ProcStat, FieldsAreCountedAfterTheLastParenthesis) {
  const auto plain = parse_proc_stat(stat_line(42, "sleep", 7, 'S', 40, 30, 12345));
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

  // A process chooses its own name: spaces, parentheses and digits in it change nothing.
  for (const std::string name : {"a b", "x) S 1 1 1 (y", ") 9 9 9", "((", "", "1 (2) 3"}) {
    SCOPED_TRACE(name);
    const auto entry = parse_proc_stat(stat_line(9, name, 5, 'R'));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, name);
    EXPECT_EQ(entry->parent, 5);
    EXPECT_EQ(entry->state, 'R');
  }

  const std::string full = stat_line(9, "ok", 5);
  for (const std::string& bad :
       {std::string(""), std::string("9 ok S 5"), std::string("x (ok) S 5 9 9"), std::string("9 (ok)"),
        std::string("9 (ok) S 5 9 9 0"), std::string("-3 (ok)") + " S", full.substr(0, full.find(" 8192000")),
        stat_line(9, "ok", -5), std::string("9 (ok) SS 5 9 9 0 -1 4 10 0 0 0 7 3 0 0 20 0 2 0 100 8 150"),
        std::string("9 (ok) S five 9 9 0 -1 4 10 0 0 0 7 3 0 0 20 0 2 0 100 8 150")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_proc_stat(bad).has_value());
  }
}

TEST(ProcessTableTest, ScanSkipsWhatIsNotAProcessEntry) {
  TempDir root;
  write_stat(root, 10, stat_line(10, "init-ish", 1));
  write_stat(root, 11, stat_line(11, "child (x)", 10));
  write_stat(root, 12, stat_line(12, "grandchild", 11));
  write_stat(root, 13, "13 (broken");                    // malformed
  write_stat(root, 14, stat_line(99, "other pid", 10));  // the line is not about this folder
  write_stat(root, 15, std::string(8000, '1'));          // far too long for a stat line
  fs::create_directories(root / "16");                   // vanished: no stat file
  write_stat(root, 17, stat_line(17, "zombie", 12, 'Z'));
  fs::create_directories(root / "18");
  ASSERT_EQ(::mkfifo((root / "18" / "stat").c_str(), 0600), 0);  // must not hang the scan
  fs::create_directories(root / "19");
  fs::create_symlink(root / "10" / "stat", root / "19" / "stat");
  write_stat(root, 20, "");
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
  EXPECT_TRUE(table->find(17)->zombie());
  EXPECT_EQ(descendants(11, root.path()), (std::vector<pid_t>{12, 17}));

  EXPECT_FALSE(ProcessTable::scan(root / "missing").ok());
  EXPECT_TRUE(descendants(10, root / "missing").empty());
}

TEST(ProcessTableTest, ScanBelowFollowsEveryThreadsListOfChildren) {
  TempDir root;
  const auto add = [&](pid_t pid, pid_t parent, const std::map<pid_t, std::string>& lists) {
    write_stat(root, pid, stat_line(pid, "p" + std::to_string(pid), parent));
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
  write_stat(root, 15, "15 (broken");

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

TEST(ProcessTableTest, DescendantsAtEveryDepthAreBounded) {
  // A chain 1,500 deep, a wide fan and a damaged table with a cycle.
  std::vector<ProcessEntry> entries;
  const auto add = [&](pid_t pid, pid_t parent) {
    ProcessEntry entry;
    entry.pid = pid;
    entry.parent = parent;
    entries.push_back(entry);
  };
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

TEST(TreeControl, RefusesInitOurselvesAndOurAncestors) {
  for (const pid_t target : {pid_t{0}, pid_t{1}, pid_t{-1}, ::getpid(), ::getppid()}) {
    SCOPED_TRACE(target);
    const auto frozen = freeze_tree(target, kDefaultProcRoot);
    ASSERT_FALSE(frozen.ok());
    EXPECT_NE(frozen.error().find("refusing"), std::string::npos) << frozen.error();
    const auto killed = kill_tree(target, kDefaultProcRoot);
    ASSERT_FALSE(killed.ok());
    EXPECT_NE(killed.error().find("refusing"), std::string::npos) << killed.error();
  }
  EXPECT_FALSE(kill_tree(2, "/nonexistent-proc-root").ok());
  EXPECT_FALSE(freeze_tree(2, "/nonexistent-proc-root").ok());

  // A list made by hand, with their true start times, is refused the same way.
  std::vector<FrozenProcess> ours{{0, 0}, {1, 0}};
  for (const pid_t pid : {::getpid(), ::getppid()}) {
    const auto entry = read_proc_stat(kDefaultProcRoot, pid);
    ASSERT_TRUE(entry.has_value());
    ours.push_back({pid, entry->start_time});
  }
  EXPECT_FALSE(resume_frozen(ours, kDefaultProcRoot));
  EXPECT_EQ(kill_frozen(ours, kDefaultProcRoot), 0u);
  EXPECT_TRUE(resume_frozen({}, kDefaultProcRoot));
}

// A tree four deep whose two deepest members started their own sessions, plus a member that
// left the tree (its parent ended) but stayed in the group.
constexpr const char* kDeepTree =
    "sh -c 'setsid sh -c \"sleep 300 & setsid sleep 300 & wait\" & wait' & "
    "(sleep 300 &) ; echo ready; wait";

TEST(TreeControl, FreezeResumeAndKillEveryMember) {
  auto child = Subprocess::start({"/bin/sh", "-c", kDeepTree}, {});
  ASSERT_TRUE(child.has_value());
  const pid_t root = child->pid();
  // sh, setsid'd sh, sleep, setsid'd sleep, and the sleep outside the tree.
  ASSERT_TRUE(eventually([&] {
    if (live_members(root).size() != 5) return false;
    const auto table = ProcessTable::scan(common::kDefaultProcRoot);
    int sleeps = 0;
    for (const pid_t pid : live_members(root)) {
      const ProcessEntry* entry = table->find(pid);
      if (entry != nullptr && entry->name == "sleep") ++sleeps;
    }
    return sleeps == 3;
  }));
  const std::set<pid_t> members = live_members(root);

  const auto stopped_states = [&](bool stopped) {
    const auto table = ProcessTable::scan(common::kDefaultProcRoot);
    for (const pid_t pid : members) {
      const ProcessEntry* entry = table->find(pid);
      if (entry == nullptr || (entry->state == 'T') != stopped) return false;
    }
    const ProcessEntry* top = table->find(root);
    return top != nullptr && (top->state == 'T') == stopped;
  };
  const auto frozen = freeze_tree(root, kDefaultProcRoot);
  ASSERT_TRUE(frozen.ok()) << frozen.error();
  // The frozen list: the root first, then every member once, each with its start time.
  ASSERT_EQ(frozen->size(), members.size() + 1);
  EXPECT_EQ(frozen->front().pid, root);
  std::set<pid_t> listed_members;
  for (const FrozenProcess& member : *frozen) {
    const auto entry = read_proc_stat(kDefaultProcRoot, member.pid);
    ASSERT_TRUE(entry.has_value()) << member.pid;
    EXPECT_EQ(member.start_time, entry->start_time) << member.pid;
    if (member.pid != root) listed_members.insert(member.pid);
  }
  EXPECT_EQ(listed_members, members);
  EXPECT_TRUE(eventually([&] { return stopped_states(true); }));
  // Frozen, the kernel's lists of children give the same tree as a full scan.
  const auto full = ProcessTable::scan(common::kDefaultProcRoot);
  const auto below = ProcessTable::scan_below({root}, kDefaultProcRoot);
  ASSERT_TRUE(full.ok() && below.ok());
  std::vector<pid_t> tree = full->descendants(root);
  std::vector<pid_t> listed = below->descendants(root);
  std::sort(tree.begin(), tree.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, tree);
  EXPECT_EQ(tree.size(), 4u);  // the fifth member left the tree

  EXPECT_TRUE(resume_frozen(*frozen, kDefaultProcRoot));
  EXPECT_TRUE(eventually([&] { return stopped_states(false); }));

  const auto killed = kill_tree(root, kDefaultProcRoot);
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_EQ(*killed, members.size() + 1);
  EXPECT_EQ(child->wait(), -SIGKILL);
  for (const pid_t pid : members) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
  }
}

char state_of(pid_t pid) {
  const auto entry = read_proc_stat(kDefaultProcRoot, pid);
  return entry ? entry->state : '?';
}

// The frozen list is the handle of the freeze: a resume reaches exactly the processes handed to
// it, a member that has ended meanwhile makes it false without holding back the others, and a
// kill of the list ends every member.
TEST(TreeControl, TheFrozenListIsResumedAndKilledAsHandedIn) {
  auto child = Subprocess::start({"/bin/sh", "-c", "sleep 300 & sleep 301 & sleep 302 & echo ready; wait"}, {});
  ASSERT_TRUE(child.has_value());
  const pid_t root = child->pid();
  ASSERT_TRUE(eventually([&] { return live_members(root).size() == 3; }));
  const auto frozen = freeze_tree(root, kDefaultProcRoot);
  ASSERT_TRUE(frozen.ok()) << frozen.error();
  ASSERT_EQ(frozen->size(), 4u);
  for (const FrozenProcess& member : *frozen) EXPECT_TRUE(eventually([&] { return state_of(member.pid) == 'T'; }));

  // Part of the list: the rest stays frozen.
  const std::vector<FrozenProcess> parent_only{frozen->front()};
  EXPECT_TRUE(resume_frozen(parent_only, kDefaultProcRoot));
  EXPECT_TRUE(eventually([&] { return state_of(root) != 'T'; }));
  for (std::size_t i = 1; i < frozen->size(); ++i) EXPECT_EQ(state_of((*frozen)[i].pid), 'T');

  // The second member ends: false, and the others run all the same.
  const pid_t ended = (*frozen)[1].pid;
  ASSERT_EQ(::kill(ended, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !process_alive(ended); }));
  EXPECT_FALSE(resume_frozen(*frozen, kDefaultProcRoot));
  for (const FrozenProcess& member : *frozen) {
    if (member.pid != ended) {
      EXPECT_TRUE(eventually([&] { return state_of(member.pid) != 'T'; })) << member.pid;
    }
  }

  // A number whose start time is not the frozen one is somebody else: left alone.
  FrozenProcess stranger = frozen->back();
  ++stranger.start_time;
  EXPECT_EQ(kill_frozen({stranger}, kDefaultProcRoot), 0u);
  EXPECT_FALSE(resume_frozen({stranger}, kDefaultProcRoot));
  EXPECT_NE(state_of(stranger.pid), 'Z');

  EXPECT_EQ(kill_frozen(*frozen, kDefaultProcRoot), 3u);  // the ended member is not signalled
  EXPECT_EQ(child->wait(), -SIGKILL);
  for (const FrozenProcess& member : *frozen) EXPECT_TRUE(eventually([&] { return !process_alive(member.pid); }));
}

// A freeze whose root cannot be stopped touches nothing: not the members of the group an ended
// root leads, not the tree of a number that has passed to another process.
TEST(TreeControl, AFreezeThatCannotStopTheRootStopsNothing) {
  // The shell ends at once (a zombie until reaped) and leaves its sleep in its group.
  auto child = Subprocess::start({"/bin/sh", "-c", "sleep 300 & echo started"}, {});
  ASSERT_TRUE(child.has_value());
  const pid_t root = child->pid();
  ASSERT_TRUE(eventually([&] { return state_of(root) == 'Z' && live_members(root).size() == 1; }));
  const pid_t sleeper = *live_members(root).begin();
  const auto from_zombie = freeze_tree(root, kDefaultProcRoot);
  ASSERT_TRUE(from_zombie.ok()) << from_zombie.error();
  EXPECT_TRUE(from_zombie->empty());
  EXPECT_NE(state_of(sleeper), 'T');

  auto running = Subprocess::start({"/bin/sh", "-c", "sleep 300 & echo ready; wait"}, {});
  ASSERT_TRUE(running.has_value());
  ASSERT_TRUE(eventually([&] { return live_members(running->pid()).size() == 1; }));
  const auto started = read_proc_stat(kDefaultProcRoot, running->pid());
  ASSERT_TRUE(started.has_value());
  const auto other_start = freeze_tree(running->pid(), kDefaultProcRoot, started->start_time + 1);
  ASSERT_TRUE(other_start.ok()) << other_start.error();
  EXPECT_TRUE(other_start->empty());
  EXPECT_NE(state_of(running->pid()), 'T');
  EXPECT_NE(state_of(*live_members(running->pid()).begin()), 'T');
  const auto same_start = freeze_tree(running->pid(), kDefaultProcRoot, started->start_time);
  ASSERT_TRUE(same_start.ok());
  EXPECT_EQ(same_start->size(), 2u);

  ASSERT_TRUE(kill_tree(running->pid(), kDefaultProcRoot).ok());
  ::kill(sleeper, SIGKILL);
  EXPECT_EQ(child->wait(), 0);
}

TEST(TreeControl, KillEndsATreeThatKeepsForking) {
  auto child = Subprocess::start({"/bin/sh", "-c", "while :; do sh -c 'sleep 300 & wait' & sleep 0.01; done"}, {});
  ASSERT_TRUE(child.has_value());
  const pid_t root = child->pid();
  ASSERT_TRUE(eventually([&] { return live_members(root).size() >= 10; }));
  const auto killed = kill_tree(root, kDefaultProcRoot);
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_GE(*killed, 11u);
  EXPECT_EQ(child->wait(), -SIGKILL);
  EXPECT_TRUE(eventually([&] { return live_members(root).empty(); }));
}

}  // namespace
}  // namespace oxlan::common
