#include "proc_info/proc_files.hpp"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "support/fake_proc.hpp"

namespace oxlan::proc_info {
namespace {

using oxlan::testing::FakeProc;

TEST(ParseSmallFiles, StatusIoAndUptime) {
  const std::string status = "Name:\tagent\nVmPeak:\t 9000 kB\nVmRSS:\t    2048 kB\nVmRSS:\t 1 kB\n";
  EXPECT_EQ(parse_status_number(status, "VmRSS:"), 2048u);  // the first line counts
  EXPECT_EQ(parse_status_number("Name:\tkthreadd\n", "VmRSS:"), std::nullopt);
  EXPECT_EQ(parse_status_number("VmRSS:\tlots kB\n", "VmRSS:"), std::nullopt);

  const IoCounters io =
      parse_io("rchar: 1\nwchar: 2\nsyscr: 3\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 7\n");
  EXPECT_EQ(io.read_bytes, 4096u);
  EXPECT_EQ(io.write_bytes, 8192u);
  EXPECT_EQ(parse_io("").read_bytes, 0u);

  EXPECT_DOUBLE_EQ(parse_uptime("12345.67 54321.00\n").value(), 12345.67);
  EXPECT_FALSE(parse_uptime("soon").has_value());
}

// A machine whose uptime moves with its wall clock, booted at 1699999000: the uptime is read at
// once, and the clock reading numbered in `pauses` comes after this thread was kept from running
// for 0.7 s.
class PausingMachine : public common::Clock {
 public:
  static constexpr double kBootedAt = 1699999000.0;

  PausingMachine(const FakeProc& proc, std::vector<int> pauses) : proc_(proc), pauses_(std::move(pauses)) {
    show_uptime();
  }
  double now() const override {
    ++readings_;
    if (std::find(pauses_.begin(), pauses_.end(), readings_) != pauses_.end()) {
      now_ += 0.7;
      show_uptime();
    }
    return now_;
  }
  double monotonic() const override { return now_; }
  void sleep(double seconds) override { now_ += seconds; }

 private:
  void show_uptime() const {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f 0.00\n", now_ - kBootedAt);
    proc_.write("uptime", text);
  }

  const FakeProc& proc_;
  const std::vector<int> pauses_;
  mutable double now_ = 1700000000.0;
  mutable int readings_ = 0;
};

// The boot's wall-clock time is the clock less the uptime, wherever a pause falls between the
// readings: before the first, between a reading of the uptime and the clock's after it (read
// again), or between those of two readings in a row.
TEST(ReadBootTime, APauseBetweenTheReadingsDoesNotMoveTheBoot) {
  for (const std::vector<int>& pauses : std::vector<std::vector<int>>{{}, {1}, {2}, {2, 4}, {2, 4, 6}}) {
    SCOPED_TRACE(::testing::PrintToString(pauses));
    const FakeProc proc;
    const PausingMachine machine(proc, pauses);
    const std::optional<BootTime> boot = read_boot_time(proc.root(), machine);
    ASSERT_TRUE(boot.has_value());
    EXPECT_NEAR(boot->booted_at, PausingMachine::kBootedAt, 0.011);
  }
  const FakeProc without;
  EXPECT_FALSE(read_boot_time(without.root(), common::system_clock()).has_value());
}

TEST(ParseNetTcp, RowsOfBothFamiliesAndMalformedLinesSkippedAlone) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 111 1 0\n"
      "   1: 0500000A:C468 077100CB:01BB 01 00000000:00000000 00:00000000 00000000  0 0 222 1 0\n"
      "   2: 0500000A:C469 0100007F 01 00000000:00000000 00:00000000 00000000  0 0 333 1 0\n"
      "\n"
      "   3: 0500000A:C46A ZZ00007F:0050 01 00000000:00000000 00:00000000 00000000  0 0 444 1 0\n"
      "   4: 0500000A:C46B 0100007F:0050 06 00000000:00000000 00:00000000 00000000  0 0 0 1 0\n";
  const auto rows = parse_net_tcp(v4, false);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].local_ip, "127.0.0.1");
  EXPECT_EQ(rows[0].local_port, 8080);
  EXPECT_EQ(rows[0].remote_ip, "0.0.0.0");
  EXPECT_EQ(rows[0].state_code, "0A");
  EXPECT_EQ(rows[0].inode, 111u);
  EXPECT_EQ(rows[1].remote_ip, "203.0.113.7");
  EXPECT_EQ(rows[1].remote_port, 443);
  EXPECT_EQ(rows[2].remote_port, 80);  // the rows after the broken ones are still read
  EXPECT_EQ(rows[2].inode, 0u);

  const std::string v6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:9186 00000000000000000000000001000000:1F90 01 0:0 0:0 0 0 0 5102 2 0\n"
      "   1: 0000000000000000FFFF00000500000A:0FA0 0000000000000000FFFF0000077100CB:01BB 01 0:0 0:0 0 0 0 5103 1 0\n";
  const auto rows6 = parse_net_tcp(v6, true);
  ASSERT_EQ(rows6.size(), 2u);
  EXPECT_EQ(rows6[0].remote_ip, "::1");
  EXPECT_EQ(rows6[0].remote_port, 8080);
  EXPECT_EQ(rows6[1].remote_ip, "::ffff:203.0.113.7");
  EXPECT_TRUE(parse_net_tcp(v4.substr(0, v4.find('\n') + 1), false).empty());  // the header alone
  EXPECT_TRUE(parse_net_tcp(v6, false).empty());                               // IPv6 digits are not an IPv4 address
}

// The kernel writes its table a page per read: a socket made or gone between two reads can move
// another into a page already read, and it is listed twice.
TEST(ParseNetTcp, ASocketListedTwiceIsOneRowAsLastListed) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:C468 0100007F:1F90 02 00000000:00000000 00:00000000 00000000  0 0 222 1 0\n"
      "   1: 0100007F:1F90 0100007F:C46A 06 00000000:00000000 00:00000000 00000000  0 0 0 1 0\n"
      "   2: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 111 1 0\n"
      "   3: 0100007F:C468 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  0 0 222 1 0\n"
      "   4: 0100007F:1F90 0100007F:C46B 06 00000000:00000000 00:00000000 00000000  0 0 0 1 0\n";
  const auto rows = parse_net_tcp(table, false);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].inode, 222u);
  EXPECT_EQ(rows[0].state_code, "01");
  EXPECT_EQ(rows[1].inode, 0u);  // rows of no socket are each their own
  EXPECT_EQ(rows[2].inode, 111u);
  EXPECT_EQ(rows[3].inode, 0u);
  EXPECT_EQ(rows[3].remote_port, 0xC46B);
}

TEST(ProcTexts, StateNamesSocketInodesAndReportedFiles) {
  EXPECT_EQ(kernel_tcp_state_name("01"), "ESTABLISHED");
  EXPECT_EQ(kernel_tcp_state_name("0A"), "LISTEN");
  EXPECT_EQ(kernel_tcp_state_name("08"), "CLOSE_WAIT");
  EXPECT_EQ(kernel_tcp_state_name("ZZ"), "ZZ");

  EXPECT_EQ(socket_inode("socket:[4711]"), 4711u);
  EXPECT_EQ(socket_inode("socket:[]"), std::nullopt);
  EXPECT_EQ(socket_inode("pipe:[4711]"), std::nullopt);

  // Reported as an open file (not the devices right under /dev); and looked at for the memory it
  // may hold (any path: a file right under /dev is one of a devtmpfs, a memory file system).
  struct Case {
    const char* target;
    bool reported;
    bool may_hold_memory;
  };
  const Case cases[] = {
      {"/home/u/data.txt", true, true},
      {"/tmp/x (deleted)", true, true},
      {"/proc/1/status", true, true},
      {"/proc/4242/mem", true, true},
      {"/dev/shm/agent-cache", true, true},
      {"/dev/mqueue/q", true, true},
      {"/devices.txt", true, true},
      {"/process.log", true, true},
      {"/sys/kernel/notes", true, true},
      {"/memfd:payload (deleted)", true, true},
      {"/dev/null", false, true},
      {"/dev/zero", false, true},
      {"/dev/pts/3", false, true},
      {"socket:[4711]", false, false},
      {"pipe:[4712]", false, false},
      {"anon_inode:[eventfd]", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_reported_file(c.target), c.reported) << c.target;
    EXPECT_EQ(may_hold_memory(c.target), c.may_hold_memory) << c.target;
  }
}

TEST(ParseMountDevices, EachMountsDeviceAndWhetherItKeepsItsFilesInMemory) {
  const std::string mountinfo =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "24 22 0:22 / /dev/shm rw,nosuid,nodev shared:3 - tmpfs tmpfs rw,inode64\n"
      "25 22 0:23 / /run/user/1000 rw shared:4 master:2 - tmpfs tmpfs rw,size=1M\n"
      "26 22 0:24 / /home/u/a\\040-\\040b rw - fuse.sshfs host:/ rw\n"
      "27 22 0:25 / /broken rw tmpfs\n"
      "28 22 x:25 / /worse rw - tmpfs tmpfs rw\n"
      // Blanks the kernel leaves unescaped in a name separate no fields: this is a tmpfs.
      "29 22 0:26 / /tmp/a\va\va\v-\vext4\v rw - tmpfs tmpfs rw\n"
      "30 22 0:27 / /tmp/b\r31\\04022\\0400:28 rw - tmpfs tmpfs rw\n"
      // Every file system that keeps its files in memory, whatever it is called.
      "31 22 0:41 / /home/u/r rw,relatime - ramfs none rw\n"
      "32 22 0:42 / /dev/hugepages rw,relatime shared:9 - hugetlbfs hugetlbfs rw,pagesize=2M\n"
      "33 22 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw,size=8000000k,mode=755\n"
      "34 22 0:43 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
      "35 22 0:44 / /tmp/o rw - overlay overlay rw,lowerdir=/a,upperdir=/b,workdir=/c\n";
  const std::map<std::uint64_t, bool> expected{{makedev(259, 2), false}, {makedev(0, 22), true}, {makedev(0, 23), true},
                                               {makedev(0, 24), false},  {makedev(0, 26), true}, {makedev(0, 27), true},
                                               {makedev(0, 41), true},   {makedev(0, 42), true}, {makedev(0, 5), true},
                                               {makedev(0, 43), false},  {makedev(0, 44), false}};
  EXPECT_EQ(parse_mount_devices(mountinfo), expected);
  EXPECT_TRUE(parse_mount_devices("").empty());
}

TEST(ReadFdLinks, ListsLinksAndTellsAGoneProcess) {
  FakeProc proc;
  proc.process(12, 1);
  proc.fd(12, 0, "/dev/null");
  proc.fd(12, 5, "/home/u/data.txt");
  proc.fd(12, 7, "socket:[55]");
  proc.write("12/fd/notanumber", "");
  const auto links = read_fd_links(proc.root(), 12);
  ASSERT_TRUE(links.ok());
  ASSERT_EQ(links->size(), 3u);
  std::map<int, std::string> by_fd;
  for (const FdLink& link : *links) by_fd[link.fd] = link.target;
  EXPECT_EQ(by_fd[5], "/home/u/data.txt");
  EXPECT_EQ(by_fd[7], "socket:[55]");

  const auto gone = read_fd_links(proc.root(), 13);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error_code(), ProcInfoError::kNoSuchProcess);
  const auto missing_file = read_proc_file(proc.root() / "13" / "stat");
  ASSERT_FALSE(missing_file.ok());
  EXPECT_EQ(missing_file.error_code(), ProcInfoError::kNoSuchProcess);
}

// A folder read a page at a time: each page at most its limit, the next one where it stopped,
// every link once in all; the real descriptor folder of this process pages the same way.
TEST(ReadFdLinks, PageByPage) {
  FakeProc proc;
  proc.process(12, 1);
  for (int fd = 0; fd < 10; ++fd) proc.fd(12, fd, "/data/" + std::to_string(fd));
  std::set<int> seen;
  std::uint64_t from = 0;
  int pages = 0;
  for (;; ++pages) {
    const auto page = read_fd_links(proc.root(), 12, from, 4);
    ASSERT_TRUE(page.ok());
    EXPECT_LE(page->links.size(), 4u);
    for (const FdLink& link : page->links) EXPECT_TRUE(seen.insert(link.fd).second) << link.fd;
    if (!page->next) break;
    from = *page->next;
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(seen.size(), 10u);

  std::set<int> own;
  from = 0;
  for (;;) {
    const auto page = read_fd_links("/proc", ::getpid(), from, 2);
    ASSERT_TRUE(page.ok());
    for (const FdLink& link : page->links) own.insert(link.fd);
    if (!page->next) break;
    from = *page->next;
  }
  std::set<int> whole;
  const auto all = read_fd_links("/proc", ::getpid());
  ASSERT_TRUE(all.ok());
  for (const FdLink& link : *all) whole.insert(link.fd);
  EXPECT_EQ(own, whole);
}

// A listing names every number and reads only the links of those an earlier one did not hold,
// at most its limit of them; the rest are named as unread.
TEST(ReadFdLinks, AListingReadsOnlyTheNewNumbers) {
  FakeProc proc;
  proc.process(12, 1);
  for (const int fd : {0, 1, 2, 5, 9, 40, 41, 42}) proc.fd(12, fd, "/data/" + std::to_string(fd));
  proc.write("12/fd/notanumber", "");
  const auto listing = list_fd_links(proc.root(), 12, {0, 1, 2, 5, 7, 9}, 2);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing->numbers, (std::vector<int>{0, 1, 2, 5, 9, 40, 41, 42}));
  ASSERT_EQ(listing->fresh.size(), 2u);
  EXPECT_EQ(listing->fresh[0].fd, 40);
  EXPECT_EQ(listing->fresh[0].target, "/data/40");
  EXPECT_EQ(listing->fresh[1].fd, 41);
  EXPECT_EQ(listing->unread, std::vector<int>{42});
  EXPECT_EQ(listing->tried, 2u);

  const auto gone = list_fd_links(proc.root(), 13, {}, 10);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error_code(), ProcInfoError::kNoSuchProcess);
}

// The numbers asked for are read as they are now: one closed since it was listed is left out, and
// a folder that is gone is told as such.
TEST(ReadFdLinks, NumbersAreReadAsTheyAreNow) {
  FakeProc proc;
  proc.process(12, 1);
  for (const int fd : {3, 5, 9}) proc.fd(12, fd, "/data/" + std::to_string(fd));
  const auto read = read_fd_numbers(proc.root(), 12, {3, 4, 9});
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->links.size(), 2u);
  EXPECT_EQ(read->links[0].fd, 3);
  EXPECT_EQ(read->links[0].target, "/data/3");
  EXPECT_EQ(read->links[1].fd, 9);
  EXPECT_TRUE(read->too_long.empty());

  const auto gone = read_fd_numbers(proc.root(), 13, {3});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error_code(), ProcInfoError::kNoSuchProcess);
  // A thread that ended while its folder was read: what it did not show is not taken for closed.
  proc.fd(14, 3, "/data/3");
  const auto ended = read_fd_numbers(proc.root(), 14, {3, 4});
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error_code(), ProcInfoError::kNoSuchProcess);
}

}  // namespace
}  // namespace oxlan::proc_info
