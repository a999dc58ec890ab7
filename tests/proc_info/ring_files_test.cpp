#include "proc_info/ring_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proc_info/errors.hpp"
#include "proc_info/process_table.hpp"
#include "support/fake_proc.hpp"

namespace oxlan::proc_info {
namespace {

using State = RingListing::State;

// A ring's fdinfo as the kernel writes it, around the lines of its slots.
std::string fdinfo(const std::string& files, const std::string& slots) {
  return "pos:\t0\nflags:\t02000002\nmnt_id:\t17\nino:\t1036615\nSqMask:\t0x7\nSqHead:\t0\nSqTail:\t0\n"
         "CachedSqHead:\t0\nCqMask:\t0xf\nCqHead:\t0\nCqTail:\t0\nCachedCqTail:\t0\nSQEs:\t0\nCQEs:\t0\n"
         "SqThread:\t-1\nSqThreadCpu:\t-1\nSqTotalTime:\t0\nSqWorkTime:\t0\nUserFiles:\t" +
         files + "\n" + slots + "UserBufs:\t0\nPollList:\nCqOverflowList:\nNAPI:\tdisabled\n";
}

TEST(RingFiles, ListingsAsTheKernelWritesThem) {
  const struct {
    std::string name;
    std::string text;
    State state;
    std::vector<std::string> targets;
    unsigned slot = 0;
  } cases[] = {
      {"whole paths, escaped, empty slots left out",
       fdinfo("5",
              "    0: /etc/passwd\n    2: /tmp/a\\040b\\012c\\134d\n    3: socket:[1234]\n    4: /tmp/x (deleted)\n"),
       State::kListed,
       {"/etc/passwd", "/tmp/a b\nc\\d", "socket:[1234]", "/tmp/x (deleted)"}},
      {"no files", fdinfo("0", ""), State::kListed, {}},
      {"pathless names",
       fdinfo("3", "    0: pipe:[9]\n    1: anon_inode:[eventfd]\n    2: net:[4026531840]\n"),
       State::kListed,
       {"pipe:[9]", "anon_inode:[eventfd]", "net:[4026531840]"}},
      {"a ring in use writes nothing", "pos:\t0\nflags:\t02000002\nmnt_id:\t17\nino:\t1036615\n", State::kBusy, {}},
      {"slots counted, none listed", fdinfo("4", ""), State::kUnlisted, {}},
      // An older kernel's: the last name of each file only, "<none>" for an empty slot.
      {"last names only", fdinfo("3", "    0: passwd\n    1: <none>\n    2: shadow\n"), State::kCut, {}, 0},
      {"a last name", fdinfo("1", "    0: passwd\n"), State::kCut, {}, 0},
      {"a name too long for the dentry", fdinfo("2", "    0: /etc/passwd\n    1: \n"), State::kCut, {}, 1},
      {"a backslash the kernel did not escape", fdinfo("1", "    0: /tmp/a\\b\n"), State::kCut, {}, 0},
      {"an escape out of range", fdinfo("1", "    0: /tmp/a\\777\n"), State::kCut, {}, 0},
      // A name holding a line feed unescaped cannot end the listing early: the slots run to the
      // last "UserBufs:" line.
      {"a line that is no slot",
       fdinfo("2", "    0: socket:[1]\nUserBufs:\t0\n    1: passwd\n"),
       State::kMalformed,
       {}},
      {"slots out of order", fdinfo("3", "    2: /a\n    1: /b\n"), State::kMalformed, {}},
      {"a slot past the count", fdinfo("1", "    1: /a\n"), State::kMalformed, {}},
      {"no count", fdinfo("x", "    0: /a\n"), State::kMalformed, {}},
      {"no end", "UserFiles:\t1\n    0: /a\n", State::kMalformed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RingListing listing = parse_ring_files(c.text);
    EXPECT_EQ(listing.state, c.state);
    EXPECT_EQ(listing.targets, c.targets);
    if (c.state == State::kCut) {
      EXPECT_EQ(listing.slot, c.slot);
    }
  }
}

// Read from a folder of a process: a descriptor that is no ring any more is nothing; one still a
// ring but never listed stays busy; a listing past the bound is too long.
TEST(RingFiles, ReadThroughTheProcessFolder) {
  oxlan::testing::FakeProc proc;
  proc.process(12, 1);
  proc.fd(12, 5, std::string(kRingTarget));
  proc.write("12/fdinfo/5", fdinfo("1", "    0: /etc/passwd\n"));
  proc.fd(12, 6, std::string(kRingTarget));
  proc.write("12/fdinfo/6", "pos:\t0\n");
  proc.fd(12, 7, "/tmp/other");
  proc.write("12/fdinfo/7", "pos:\t0\n");
  proc.fd(12, 8, std::string(kRingTarget));
  proc.write("12/fdinfo/8", fdinfo("3", ""));
  const ProcessFolder folder{proc.root(), 12};

  const auto listed = read_ring_files(folder, 5, 1 << 20);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(*listed);
  EXPECT_EQ((*listed)->state, State::kListed);
  EXPECT_EQ((*listed)->targets, std::vector<std::string>{"/etc/passwd"});

  const auto busy = read_ring_files(folder, 6, 1 << 20);
  ASSERT_TRUE(busy && *busy);
  EXPECT_EQ((*busy)->state, State::kBusy);

  const auto other = read_ring_files(folder, 7, 1 << 20);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  const auto closed = read_ring_files(folder, 9, 1 << 20);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);

  // Slots that stay counted and unlisted are an empty table's.
  const auto empty = read_ring_files(folder, 8, 1 << 20);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->state, State::kListed);
  EXPECT_TRUE((*empty)->targets.empty());

  const auto long_one = read_ring_files(folder, 5, 64);
  ASSERT_TRUE(long_one && *long_one);
  EXPECT_EQ((*long_one)->state, State::kTooLong);

  proc.remove(12);
  const auto gone = read_ring_files(folder, 5, 1 << 20);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error_code(), ProcInfoError::kNoSuchProcess);
}

}  // namespace
}  // namespace oxlan::proc_info
