#include "sensor/linux_readers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sensor_fakes.hpp"

namespace oxlan::sensor {
namespace {

using testing::fixture;

const PidSet kWatched{4242, 4250};

TEST(ReadSsOutput, RecordedListing) {
  const std::vector<NetworkConnection> expected = {
      {"203.0.113.7", 443, 0, "ESTAB", 4242},
      {"198.51.100.9", 80, 0, "ESTAB", 4250},
      // The agent named itself "pid=999 x": only whole "pid=N,fd=M)" entries count.
      {"192.0.2.2", 8080, 0, "ESTAB", 4242},
      // A socket shared with an outside process listed first: still the agent's.
      {"192.0.2.3", 8080, 0, "ESTAB", 4242},
      {"::1", 8080, 0, "ESTAB", 4242},
      {"::ffff:203.0.113.7", 443, 0, "ESTAB", 4242},
      {"2001:db8::1", 443, 0, "ESTAB", 4242},
      {"fe80::2", 5000, 0, "CLOSE-WAIT", 4242},
  };
  EXPECT_EQ(read_ss_output(fixture("ss_tnp.txt"), kWatched), expected);
  EXPECT_TRUE(read_ss_output(fixture("ss_tnp.txt"), PidSet{1}).empty());
}

TEST(ReadSsOutput, EdgeLines) {
  struct Case {
    std::string line;
    std::optional<NetworkConnection> row;
  };
  const std::string users = " users:((\"agent\",pid=4242,fd=3))";
  const Case cases[] = {
      {"ESTAB 0 0 10.0.0.5:1 203.0.113.7:443" + users, NetworkConnection{"203.0.113.7", 443, 0, "ESTAB", 4242}},
      {"ESTAB 0 0 10.0.0.5:1 [::1]:8080" + users, NetworkConnection{"::1", 8080, 0, "ESTAB", 4242}},
      {"ESTAB 0 0 10.0.0.5:1 [::1:8080" + users, std::nullopt},      // "[" without "]"
      {"ESTAB 0 0 10.0.0.5:1 203.0.113.7:*" + users, std::nullopt},  // wildcard port
      {"ESTAB 0 0 10.0.0.5:1 203.0.113.7" + users, std::nullopt},    // no port at all
      {"ESTAB 0 0 10.0.0.5:1" + users, std::nullopt},                // four fields before the owners
      {"ESTAB 0 0 10.0.0.5:1 203.0.113.7:443 users:((\"agent\",pid=4242))", std::nullopt},
      {"ESTAB 0 0 10.0.0.5:1 203.0.113.7:443 users:((\"a\",pid=x,fd=3))", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto rows = read_ss_output("State Recv-Q\n" + c.line + "\n", kWatched);
    if (c.row) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0], *c.row);
    } else {
      EXPECT_TRUE(rows.empty());
    }
    EXPECT_TRUE(read_ss_output(c.line + "\n", kWatched).empty());  // the first line is the header
  }
}

TEST(ReadNetstatOutput, RecordedListing) {
  const std::vector<NetworkConnection> expected = {
      {"203.0.113.7", 443, 0, "ESTABLISHED", 4242},
      {"198.51.100.9", 80, 0, "ESTABLISHED", 4250},
      {"::1", 8080, 0, "ESTABLISHED", 4242},
  };
  EXPECT_EQ(read_netstat_output(fixture("netstat_tnp.txt"), kWatched), expected);
}

TEST(ReadKernelTcpTable, OnlySocketsTheWatchedTreeHolds) {
  const SocketOwners owners{{5001, 4242}, {5002, 4242}, {5003, 4250}, {5005, 4242}, {5006, 4252},
                            {5101, 4242}, {5102, 4250}, {5103, 4242}, {7171, 4242}};
  const std::vector<NetworkConnection> v4 = {
      {"203.0.113.7", 443, 0, "ESTABLISHED", 4242},
      {"127.0.0.1", 8080, 0, "TIME_WAIT", 4242},
      {"10.0.0.2", 80, 0, "08", 4250},
      // row 4 is broken (no port) and skipped alone; row 5 has remote port 0
      {"0.0.0.9", 22, 0, "0a", 4252},
  };
  EXPECT_EQ(read_kernel_tcp_table(fixture("proc_net_tcp.txt"), false, owners), v4);
  const std::vector<NetworkConnection> v6 = {
      {"::1", 8080, 0, "ESTABLISHED", 4250},
      {"::ffff:203.0.113.7", 443, 0, "ESTABLISHED", 4242},
  };
  EXPECT_EQ(read_kernel_tcp_table(fixture("proc_net_tcp6.txt"), true, owners), v6);
  // Every other socket of the namespace (6000 here) belongs to someone else.
  EXPECT_TRUE(read_kernel_tcp_table(fixture("proc_net_tcp.txt"), false, SocketOwners{}).empty());
}

TEST(ReadDiagSockets, HeldSocketsInTheWordsOfSs) {
  const std::vector<proc_info::DiagSocket> sockets = {
      {"10.0.0.5", 50232, "203.0.113.7", 443, 1, 5001},
      {"10.0.0.5", 50233, "203.0.113.8", 443, 2, 6000},  // not ours
      {"127.0.0.1", 50234, "127.0.0.1", 8080, 6, 0},     // time-wait: no inode
      {"::1", 50235, "::1", 8080, 8, 5102},
  };
  const std::vector<NetworkConnection> expected = {
      {"203.0.113.7", 443, 0, "ESTAB", 4242},
      {"::1", 8080, 0, "CLOSE-WAIT", 4250},
  };
  EXPECT_EQ(read_diag_sockets(sockets, SocketOwners{{5001, 4242}, {5102, 4250}, {0, 4242}}), expected);
}

// The kernel's list of SysV shared memory segments, read by the names of its columns: what each
// holds is its resident and swapped bytes, or its whole size where an older kernel tells neither.
TEST(ReadSharedSegments, RecordedListingAndAnOlderOne) {
  // Attached, detached (0: never) and changed.
  const std::vector<SharedSegment> expected = {
      {1, 23931, 1048576, 1048576 + 8192, 1797347624, 0, 1797347624},
      {32769, 23931, 1048576, 0, 1797347624, 0, 1797347625},
  };
  EXPECT_EQ(read_shared_segments(fixture("sysvipc_shm.txt")), expected);
  EXPECT_EQ(expected[1].earliest_time(), 1797347624u);
  const std::vector<SharedSegment> older = read_shared_segments(
      "key shmid perms size cpid lpid nattch uid gid cuid cgid atime dtime ctime\n"
      "-1985229329 5 600 8192 77 0 0 1000 1000 1001 1000 0 0 1700000000\n");
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0], (SharedSegment{5, 77, 8192, std::nullopt, 0, 0, 1700000000}));
  EXPECT_EQ(older[0].held_or_size(), 8192u);
  EXPECT_EQ(older[0].earliest_time(), 1700000000u);
  // A time that does not read is not told; with none told, the segment has no earliest time.
  const std::vector<SharedSegment> untold = read_shared_segments(
      "key shmid perms size cpid atime dtime ctime\n"
      "0 6 600 8192 77 1700000005 junk 1700000009\n"
      "0 7 600 8192 77 0 0 -1\n");
  ASSERT_EQ(untold.size(), 2u);
  EXPECT_EQ(untold[0].detach_time, 0u);
  EXPECT_EQ(untold[0].earliest_time(), 1700000005u);
  EXPECT_EQ(untold[1].earliest_time(), 0u);
}

TEST(ReadSharedSegments, MalformedRowsAreSkippedAndAListingWithoutItsColumnsGivesNone) {
  const std::string header = "key shmid perms size cpid lpid nattch uid gid cuid cgid atime dtime ctime rss swap\n";
  const std::string good = "0 7 600 4096 10 0 0 0 0 0 0 0 0 1700000000 4096 0\n";
  const std::string max = "18446744073709551615";
  const std::vector<std::string> skipped = {
      "0 8 600 4096 10 0 0 0 0 0 0 0 0 1700000000 4096\n",                      // a column short
      "0 8 600 4096 10 0 0 0 0 0 0 0 0 1700000000 4096 0 extra\n",              // one too many
      "0 x 600 4096 10 0 0 0 0 0 0 0 0 1700000000 4096 0\n",                    // no id
      "0 8 600 4096 -10 0 0 0 0 0 0 0 0 1700000000 4096 0\n",                   // a signed pid
      "0 8 600 4096000000000000000000 10 0 0 0 0 0 0 0 0 1700000000 4096 0\n",  // a size past 64 bits
      "0 8 600 4096 10 0 0 0 0 0 0 0 0 1700000000 lots 0\n",                    // a held figure that is none
  };
  for (const std::string& row : skipped) {
    SCOPED_TRACE(row);
    const std::vector<SharedSegment> read = read_shared_segments(header + row + good);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].id, 7);
  }
  // Held bytes that would pass the largest number stay at it.
  const std::vector<SharedSegment> full =
      read_shared_segments(header + "0 9 600 4096 10 0 0 0 0 0 0 0 0 1 " + max + " " + max + "\n");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].held_bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(read_shared_segments("key shmid perms size lpid\n0 7 600 4096 0\n").empty());  // no maker
  EXPECT_TRUE(read_shared_segments(good).empty());  // the first line is the header
  EXPECT_TRUE(read_shared_segments("").empty());
}

}  // namespace
}  // namespace oxlan::sensor
