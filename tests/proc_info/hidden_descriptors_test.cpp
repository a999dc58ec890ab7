/*
 * Checks how why_refused tells, from stat, status and uid_map files under a made-up proc root,
 * whether a process whose folder was refused has ended, holds other rights than the watcher, or
 * hides. The two text builders fill in the fields under test, and a table changes them around
 * process 77, which by default matches the watcher's own files under "self". The last test takes
 * away first the process and then the watcher's files, and neither may lead to the answer that it
 * hides.
 */
#include "proc_info/hidden_descriptors.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_proc.hpp"

namespace oxlan::proc_info {
namespace {

using oxlan::testing::FakeProc;

// The identity map: id 0 inside is id 0 outside, for 4294967295 ids, as in the initial user
// namespace. A process showing another map is in a namespace of its own.
constexpr char kHostMap[] = "         0          0 4294967295\n";

// A stat line of `pid` with the fields the judgement reads.
std::string refusal_stat(pid_t pid, char state, std::uint64_t flags, std::uint64_t start) {
  // Stat fields are known by position only: the state is the 3rd, the flags the 9th and the start
  // time the 22nd, so the filler between them must keep its count.
  return std::to_string(pid) + " (agent) " + state + " 1 " + std::to_string(pid) + " " + std::to_string(pid) +
         " 0 -1 " + std::to_string(flags) + " 100 0 0 0 7 3 0 0 20 0 2 0 " + std::to_string(start) +
         " 8192000 150 18446744073709551615\n";
}

// The ids stand in the kernel's order: real, effective, saved, filesystem. The defaults serve the
// watcher and process 77 alike, so a case that sets nothing compares as equal rights.
struct Rights {
  std::string uids = "1000\t1000\t1000\t1000";
  std::string gids = "1000\t1000\t1000\t1000";
  std::string permitted = "0000000000000000";
  std::string effective = "0000000000000000";
  std::string shared_pending = "0000000000000000";
};

std::string refusal_status(const Rights& rights) {
  return "Name:\tagent\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t77\nPid:\t77\nPPid:\t1\nUid:\t" + rights.uids +
         "\nGid:\t" + rights.gids +
         "\nGroups:\t1000\nThreads:\t1\nSigQ:\t0/63432\nSigPnd:\t0000000000000000\nShdPnd:\t" + rights.shared_pending +
         "\nSigBlk:\t0000000000000000\nCapInh:\t0000000000000000\nCapPrm:\t" + rights.permitted + "\nCapEff:\t" +
         rights.effective + "\nCapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\n";
}

// The ending cases carry bit 0x4 in their flags, 0x400104 against 0x400100. It decides only when
// no other thread lives on: with thread 78 at 0x400040 the process still counts as hiding.
TEST(HiddenDescriptors, WhyAFolderWasRefusedIsReadFromWhatAnyoneMaySee) {
  struct Thread {
    pid_t tid;
    char state;
    std::uint64_t flags;
  };
  struct Case {
    std::string name;
    char state = 'S';
    std::uint64_t flags = 0x400100;
    std::uint64_t start = 500;  // the scan read 500
    std::vector<Thread> threads;
    Rights rights;
    std::string map = kHostMap;
    Refusal expected;
  };
  Rights root_effective;
  root_effective.uids = "1000\t0\t0\t0";
  Rights saved_root;
  saved_root.uids = "1000\t1000\t0\t1000";
  Rights other_group;
  other_group.gids = "1000\t42\t42\t42";
  Rights file_capabilities;
  // Permitted alone is set here while effective stays zero, so comparing only the effective set
  // would miss this case.
  file_capabilities.permitted = "0000000000002000";
  Rights own_namespace;
  // Full capabilities, yet the expected answer is kHidden: with the map "0 1000 1" they hold only
  // inside the process's own namespace and give it nothing over the watcher.
  own_namespace.permitted = own_namespace.effective = "000001ffffffffff";
  Rights killed;
  // Signal n is bit n-1 of the mask, so 0x100, bit 8, is signal 9, SIGKILL.
  killed.shared_pending = "0000000000000100";
  const std::vector<Case> cases = {
      {"the watcher's rights and nothing more", 'S', 0x400100, 500, {}, {}, kHostMap, Refusal::kHidden},
      {"a zombie", 'Z', 0x400104, 500, {}, {}, kHostMap, Refusal::kEnded},
      {"exiting", 'R', 0x400104, 500, {}, {}, kHostMap, Refusal::kEnded},
      {"a main thread ended while another runs",
       'Z',
       0x400104,
       500,
       {{78, 'S', 0x400040}},
       {},
       kHostMap,
       Refusal::kHidden},
      {"every thread ending", 'Z', 0x400104, 500, {{78, 'R', 0x400044}, {79, 'Z', 0x4}}, {}, kHostMap, Refusal::kEnded},
      {"a SIGKILL waiting", 'S', 0x400100, 500, {}, killed, kHostMap, Refusal::kEnded},
      {"its number handed on", 'S', 0x400100, 900, {}, {}, kHostMap, Refusal::kEnded},
      {"root's effective rights", 'S', 0x400100, 500, {}, root_effective, kHostMap, Refusal::kOtherRights},
      {"root's saved rights", 'S', 0x400100, 500, {}, saved_root, kHostMap, Refusal::kOtherRights},
      {"another group", 'S', 0x400100, 500, {}, other_group, kHostMap, Refusal::kOtherRights},
      {"capabilities from a program file", 'S', 0x400100, 500, {}, file_capabilities, kHostMap, Refusal::kOtherRights},
      {"capabilities of a namespace of its own",
       'S',
       0x400100,
       500,
       {},
       own_namespace,
       "         0       1000          1\n",
       Refusal::kHidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    proc.write("self/status", refusal_status({}));
    proc.write("self/uid_map", kHostMap);
    proc.write("77/stat", refusal_stat(77, c.state, c.flags, c.start));
    // The main thread is listed under task as well, as in a real proc, so a judgement that goes
    // over the threads meets it too.
    proc.write("77/task/77/stat", refusal_stat(77, c.state, c.flags, c.start));
    // Every thread shows the process's rights, as the kernel does.
    for (const std::string folder : {"77", "77/task/77"}) {
      proc.write(folder + "/status", refusal_status(c.rights));
      proc.write(folder + "/uid_map", c.map);
    }
    for (const Thread& thread : c.threads) {
      const std::string folder = "77/task/" + std::to_string(thread.tid);
      proc.write(folder + "/stat", refusal_stat(thread.tid, thread.state, thread.flags, c.start));
      proc.write(folder + "/status", refusal_status(c.rights));
      proc.write(folder + "/uid_map", c.map);
    }
    ProcessEntry scanned;
    scanned.pid = 77;
    // What the scan saw stays at 500 for each case; only "its number handed on" writes 900 to the
    // stat, which makes 77 another process.
    scanned.start_time = 500;
    const common::Expected<Refusal> why = why_refused(proc.root(), scanned);
    ASSERT_TRUE(why.ok()) << why.error();
    EXPECT_EQ(*why, c.expected);
  }
}

TEST(HiddenDescriptors, AProcessGoneOrUnreadableIsNeverCalledHiding) {
  FakeProc proc;
  ProcessEntry scanned;
  scanned.pid = 77;
  scanned.start_time = 500;
  const common::Expected<Refusal> gone = why_refused(proc.root(), scanned);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_EQ(*gone, Refusal::kEnded);

  // With no rights of its own to compare, nothing tells a hiding process apart.
  proc.write("77/stat", refusal_stat(77, 'S', 0, 500));
  proc.write("77/status", refusal_status({}));
  const common::Expected<Refusal> unknown = why_refused(proc.root(), scanned);
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  EXPECT_EQ(*unknown, Refusal::kOtherRights);
  // The Uid line has three ids instead of four; the other lines are complete, so the short line
  // alone must make the parse give nothing.
  EXPECT_FALSE(parse_rights("Uid:\t1000\t1000\t1000\nGid:\t1\t1\t1\t1\nCapPrm:\t0\nCapEff:\t0\n"));
}

}  // namespace
}  // namespace oxlan::proc_info
