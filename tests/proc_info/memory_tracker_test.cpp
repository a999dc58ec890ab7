#include "proc_info/memory_tracker.hpp"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "support/fake_proc.hpp"

namespace oxlan::proc_info {
namespace {

using oxlan::testing::FakeProc;

std::uint64_t pages_of_mib(double mib) {
  return static_cast<std::uint64_t>(mib * 1048576.0 / static_cast<double>(::sysconf(_SC_PAGESIZE)));
}

ProcessEntry member(pid_t pid, double resident_mib, std::uint64_t start = 100, std::uint64_t faults = 0) {
  ProcessEntry entry;
  entry.pid = pid;
  entry.start_time = start;
  entry.rss_pages = pages_of_mib(resident_mib);
  entry.faults = faults;
  return entry;
}

class MemoryTrackerTest : public ::testing::Test {
 protected:
  // What the kernel would say of `pid`'s proportional set: a rollup line among its neighbours.
  void pss(pid_t pid, double mib) const {
    const auto kib = static_cast<std::uint64_t>(mib * 1024.0);
    proc_.write(std::to_string(pid) + "/smaps_rollup",
                "55d0e8a4c000-7ffd1c5f3000 ---p 00000000 00:00 0  [rollup]\nRss:  999 kB\nPss:  " +
                    std::to_string(kib) + " kB\nPss_Dirty:  7 kB\nPss_Anon:  7 kB\n");
  }

  // The same told by mapping: a share of `file_mib` of the memfd 77, and `other_mib` elsewhere.
  void mappings(pid_t pid, double file_mib, double other_mib) const {
    const auto kib = [](double mib) { return std::to_string(static_cast<std::uint64_t>(mib * 1024.0)); };
    proc_.write(std::to_string(pid) + "/smaps",
                "7f00a0000000-7f00a4000000 rw-s 00000000 00:01 77  /memfd:m\nPss:  " + kib(file_mib) +
                    " kB\n55d0e8a4c000-55d0e8a4e000 rw-p 0 00:00 0\nPss:  " + kib(other_mib) + " kB\n");
  }
  // A rollup that tells the share of shared memory mappings apart.
  void rollup(pid_t pid, double mib, double shmem_mib) const {
    const auto kib = [](double value) { return std::to_string(static_cast<std::uint64_t>(value * 1024.0)); };
    proc_.write(std::to_string(pid) + "/smaps_rollup",
                "x [rollup]\nPss:  " + kib(mib) + " kB\nPss_Shmem:  " + kib(shmem_mib) + " kB\n");
  }

  FakeProc proc_;
  common::ManualClock clock_;
  MemoryTracker tracker_{proc_.root(), clock_};
};

TEST(ParseSmaps, TheSharesOfEveryMappingAndOfEachSharedFile) {
  const std::string smaps =
      "55d0e8a4c000-55d0e8a4e000 r--p 00000000 fd:01 1311  /usr/bin/agent\n"
      "Size:  8 kB\nRss:  8 kB\nPss:  4 kB\nPss_Dirty:  0 kB\n"
      "7f00a0000000-7f00a4000000 rw-s 00000000 00:01 77  /memfd:held (deleted)\n"
      "Rss:  65536 kB\nPss:  32768 kB\nVmFlags: rd wr sh mr mw me ms sd\n"
      "7f00b0000000-7f00b0400000 rw-s 00000000 00:01 77  /memfd:held (deleted)\n"
      "Pss:  1024 kB\n"
      "7f00c0000000-7f00c0100000 rw-s 00000000 00:00 0  /dev/zero (deleted)\n"
      "Pss:  512 kB\n"
      "7f00d0000000-7f00d0100000 rw-s 00000000 00:01 0                          /SYSV00000000 (deleted)\n"
      "Pss:  256 kB\n"
      "7f00d0100000-7f00d0200000 rw-s 00000000 00:01 32769                      /SYSV0000abcd (deleted)\n"
      "Pss:  128 kB\n"
      "7f00d0200000-7f00d0300000 rw-s 00000000 00:2a 99  /SYSV-lookalike (deleted)\n"
      "Pss:  64 kB\n"
      "7ffd1c5d2000-7ffd1c5f3000 rw-p 00000000 00:00 0  [stack]\n"
      "Pss:  132 kB\n";
  const auto shares = parse_smaps(smaps);
  ASSERT_TRUE(shares);
  EXPECT_EQ(shares->pss_kib, 4u + 32768u + 1024u + 512u + 256u + 128u + 64u + 132u);
  const std::map<FileId, std::uint64_t> files{{{makedev(0, 1), 77}, 32768u + 1024u}, {{makedev(0, 0x2a), 99}, 64u}};
  EXPECT_EQ(shares->shared_files, files);
  // SysV segments by their ids (the first one's is 0), apart from the files of their mount.
  const std::map<std::uint64_t, std::uint64_t> segments{{0, 256u}, {32769, 128u}};
  EXPECT_EQ(shares->shared_segments, segments);
  EXPECT_EQ(parse_smaps("")->pss_kib, 0u);  // a process without mappings
  EXPECT_EQ(parse_smaps("7f00-7f01 rw-s 0 00:01 77 /x\nPss: lots kB\n"), std::nullopt);
  EXPECT_EQ(parse_smaps("nothing like it\n"), std::nullopt);
  // Figures whose sum passes 2^64 kB are no kernel's: wrapped round, the total would come out
  // below the share of the file mapped first.
  EXPECT_EQ(parse_smaps("7f00-7f01 rw-s 0 08:01 77 /dev/shm/x\nPss: 18446744073709551615 kB\n"
                        "7f02-7f03 rw-p 0 00:00 0\nPss: 2 kB\n"),
            std::nullopt);
}

TEST(ParsePss, TheProportionalSetLineAlone) {
  EXPECT_EQ(parse_pss_kib("x [rollup]\nRss: 1740 kB\nPss_Dirty: 112 kB\nPss: 181 kB\n"), 181u);
  EXPECT_EQ(parse_pss_kib("Rss: 1740 kB\nPss_Anon: 112 kB\n"), std::nullopt);
  EXPECT_EQ(parse_pss_kib("Pss: lots kB\n"), std::nullopt);
  EXPECT_EQ(parse_pss_kib(""), std::nullopt);
}

// Each member counts its proportional share, however many the tree holds (400 workers forked
// from one parent, their resident sizes adding up to twenty times what they hold); a member
// whose share may not be read counts all it holds.
TEST_F(MemoryTrackerTest, SharesOfTheMembersAndAllOfWhatCannotBeRead) {
  pss(10, 40.0);  // a parent and its child, 100 MiB resident each, most of it the same pages
  pss(11, 40.0);
  // 12 is another user's, or non-dumpable: no rollup to read, though it is there.
  proc_.process(12, 1, "other", 0, 0, 100);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 100), member(11, 100), member(12, 30)}), 40.0 + 40.0 + 30.0);

  std::vector<ProcessEntry> many{member(1000, 5.0)};
  pss(1000, 0.25);
  for (pid_t pid = 1001; pid <= 1400; ++pid) {
    many.push_back(member(pid, 5.0));
    pss(pid, 0.25);
  }
  EXPECT_DOUBLE_EQ(tracker_.tree_mb(many), 0.25 * 401);
  // Twice as many join at once: each is read at the look that finds it.
  for (pid_t pid = 1401; pid <= 2200; ++pid) {
    many.push_back(member(pid, 5.0));
    pss(pid, 0.25);
  }
  EXPECT_DOUBLE_EQ(tracker_.tree_mb(many), 0.25 * 1201);
}

// The tree is read again once its figure may be off by more than a sixteenth (and 4 MiB): what
// its members moved since their readings, and what those that left count on; in between, each
// member's gain since its reading (resident or faulted pages, whichever is more) is added to it,
// and what it gave back counts on. The tree is read again after kPssMaxAge too.
TEST_F(MemoryTrackerTest, TheTreeIsReadAgainWhenItsFigureMayHaveMoved) {
  pss(10, 50.0);
  pss(11, 50.0);
  pss(12, 50.0);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 150), member(11, 150), member(12, 150)}), 150.0);
  pss(10, 75.0);  // no sign of it yet: the readings stand
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 150), member(11, 150), member(12, 150)}), 150.0);

  // Growth within the margin counts whole until the next reading; past it, all are read.
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 152), member(11, 150), member(12, 150)}), 52.0 + 100.0);
  pss(10, 90.0);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 190), member(11, 150), member(12, 150)}), 90.0 + 100.0);

  // 11 copies 2 MiB of what it shares with 10: faults, no resident page; the copy counts whole.
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 190), member(11, 150, 100, pages_of_mib(2)), member(12, 150)}),
                   90.0 + 52.0 + 50.0);
  // Then 20 MiB: the tree is read again, and 10's share of what they shared is seen to have grown.
  pss(10, 95.0);
  pss(11, 55.0);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 190), member(11, 150, 100, pages_of_mib(20)), member(12, 150)}),
                   95.0 + 55.0 + 50.0);

  // 12 ends: the two left hold what the three shared.
  pss(10, 100.0);
  pss(11, 100.0);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 190), member(11, 150, 100, pages_of_mib(20))}), 200.0);

  // 10 no longer maps 3 MiB of what it shared with 11, whose share of them grew: what 10 gave back
  // counts on until the tree is read.
  pss(10, 97.0);
  pss(11, 103.0);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 187), member(11, 150, 100, pages_of_mib(20))}), 200.0);

  pss(11, 120.0);
  clock_.advance(kPssMaxAge - 1.0);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 187), member(11, 150, 100, pages_of_mib(20))}), 200.0);
  clock_.advance(1.0);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 187), member(11, 150, 100, pages_of_mib(20))}), 97.0 + 120.0);

  // Another process under a reused id is read afresh.
  pss(11, 5.0);
  pss(10, 100.0);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 187), member(11, 150, /*start=*/999)}), 105.0);
}

// Members that each give back less than a sixteenth of what they hold, together more than a
// sixteenth of the tree's figure, have it read: pages mapped by all of them are held while any
// maps them, and counted off each of them it would be seen as nothing.
TEST_F(MemoryTrackerTest, MemoryGivenBackByManyMembersIsReadAgain) {
  std::vector<ProcessEntry> tree;
  for (pid_t pid = 10; pid < 30; ++pid) {
    tree.push_back(member(pid, 100));
    pss(pid, 5.0);
  }
  EXPECT_DOUBLE_EQ(tracker_.tree_mb(tree), 100.0);
  // Each maps 5 MiB fewer, of which the tree gave back 10 MiB in all.
  for (ProcessEntry& each : tree) each = member(each.pid, 95);
  for (pid_t pid = 10; pid < 30; ++pid) pss(pid, 4.5);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb(tree), 90.0);
}

// A child forked after its parent's reading shares the parent's pages: the parent's share falls
// as the child's is read, so both are read again, and what they share counts once.
TEST_F(MemoryTrackerTest, AForkedChildHasItsParentReadAgain) {
  pss(10, 90.0);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 90)}), 90.0);
  pss(10, 30.0);
  pss(11, 30.0);
  pss(12, 30.0);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 90), member(11, 90), member(12, 90)}), 90.0);
}

// Short-lived children of a large tree are read alone: the others' readings stand while the
// margin of what came and went (what those that left count on, what those that joined took of
// the others' shares) stays within a sixteenth of the figure; past it, the tree is read whole.
TEST_F(MemoryTrackerTest, MembersThatComeAndGoAreReadAloneUntilTheirMarginCounts) {
  std::vector<ProcessEntry> tree{member(10, 40)};
  pss(10, 20.0);
  for (pid_t pid = 11; pid <= 30; ++pid) {
    tree.push_back(member(pid, 40));
    pss(pid, 10.0);
  }
  EXPECT_DOUBLE_EQ(tracker_.tree_mb(tree), 20.0 + 200.0);
  // Read now, the workers would say more: what a leaver shared falls to them.
  for (pid_t pid = 11; pid <= 30; ++pid) pss(pid, 10.5);

  // A child of 2 MiB comes: read alone, it adds its share.
  pss(40, 2.0);
  tree.push_back(member(40, 3));
  EXPECT_DOUBLE_EQ(tracker_.tree_mb(tree), 220.0 + 2.0);
  // It goes: its figure counts on.
  tree.pop_back();
  EXPECT_DOUBLE_EQ(tracker_.tree_mb(tree), 220.0 + 2.0);
  // The next two come and go alike (a margin of 11 MiB once the second came); the one after them
  // takes it past a sixteenth of the figure, and the whole tree is read.
  pss(41, 2.0);
  pss(42, 3.0);
  tree.push_back(member(41, 3));
  EXPECT_DOUBLE_EQ(tracker_.tree_mb(tree), 222.0 + 2.0);
  tree.back() = member(42, 4);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb(tree), 224.0 + 3.0);
  pss(43, 4.0);
  tree.back() = member(43, 5);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb(tree), 20.0 + 20 * 10.5 + 4.0);

  // Five workers leave at once, past the margin: the tree is read whole, the fifteen left holding
  // what the five shared.
  for (pid_t pid = 11; pid <= 25; ++pid) pss(pid, 12.0);
  tree.erase(tree.begin() + 16, tree.begin() + 21);  // 26 to 30
  EXPECT_DOUBLE_EQ(tracker_.tree_mb(tree), 20.0 + 15 * 12.0 + 4.0);
}

// A member the table listed that has ended before its share is read (its folder gone, left a
// zombie with its memory given back, or its number handed to a later process) holds nothing;
// one still there whose share may not be read counts all it held.
TEST_F(MemoryTrackerTest, AMemberThatEndedBeforeItsShareIsReadHoldsNothing) {
  pss(10, 30.0);
  proc_.process(10, 1, "agent", 0, 0, 100);
  proc_.write("12/stat", "12 (worker) Z 10 10 10 0 -1 4194308 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0 18446744073709551615\n");
  proc_.process(13, 10, "worker", 0, 0, 100);  // there, its share not to be read
  proc_.process(14, 1, "other", 0, 0, 555);    // a later process given 14's number
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 90), member(11, 90), member(12, 90), member(13, 20), member(14, 15)}),
                   30.0 + 20.0);
  // Still listed at the next look, the zombie holds nothing.
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 90), member(12, 0), member(13, 20)}), 30.0 + 20.0);
}

// A memory file the tree holds counts what it holds beyond the pages of it that members map
// (which their shares count): while the tree holds one, a member that maps shared memory is read
// by mapping; one that maps none is not read again for it.
TEST_F(MemoryTrackerTest, AHeldMemoryFileCountsWhatNoMemberMaps) {
  const FileId memfd{makedev(0, 1), 77};
  const FileId other{makedev(0, 1), 78};
  rollup(10, 50.0, 40.0);  // 40 MiB of its 50 are shared memory
  rollup(11, 20.0, 0.0);
  mappings(10, 40.0, 10.0);
  mappings(11, 0.0, 999.0);  // read by mapping, 11 would say so
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 60), member(11, 30)}), 50.0 + 20.0);
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 60), member(11, 30)}, {{memfd, 100 * 1024}}), 50.0 + 20.0 + 60.0);
  // Another file nobody maps counts whole; a file smaller than what is mapped of it, nothing.
  EXPECT_DOUBLE_EQ(tracker_.tree_mb({member(10, 60), member(11, 30)}, {{memfd, 30 * 1024}, {other, 8 * 1024}}),
                   50.0 + 20.0 + 8.0);
}

}  // namespace
}  // namespace oxlan::proc_info
