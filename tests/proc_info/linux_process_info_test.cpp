/*
 * Tests LinuxProcessInfo against made-up proc files, where each figure is fixed beforehand, then
 * against the real /proc with a live tree of processes that hold loopback connections. The netlink
 * socket source is checked on such a tree too, by matching its inodes with those behind the
 * processes' descriptors. In the made-up case the clock drives the CPU reading: its sleep rewrites
 * the stat file between the two looks, so the percentage is exact and no real time passes.
 */
#include "proc_info/linux_process_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "proc_info/sock_diag.hpp"
#include "support/fake_proc.hpp"
#include "support/sleep_tree.hpp"

namespace oxlan::proc_info {
namespace {

using oxlan::testing::FakeProc;
using oxlan::testing::SleepTree;

// A clock whose sleep runs a step of the test (the process "works" meanwhile).
class SteppingClock : public common::ManualClock {
 public:
  std::function<void()> during_sleep;
  // The step runs before the time advances, so whoever wakes from this sleep finds both the new
  // files and the full span gone by.
  void sleep(double seconds) override {
    if (during_sleep) during_sleep();
    advance(seconds);
  }
};

TEST(LinuxProcessInfo, AnswersFromTheProcFilesOfOneProcess) {
  FakeProc proc;
  proc.process(50, 1, "bot", 100, 0, 10);
  proc.process(51, 50, "worker");
  proc.process(52, 51, "helper");
  // The length is given because the arguments are separated by NUL bytes, and a plain literal
  // would end at the first: 8 + 7 + 7 = 22 bytes with each one's NUL.
  proc.write("50/cmdline", std::string("python3\0bot.py\0--fast\0", 22));
  proc.write("50/status", "Name:\tbot\nVmRSS:\t  1536 kB\n");
  proc.fd(50, 3, "socket:[5001]");
  proc.fd(50, 4, "socket:[5101]");
  proc.fd(50, 5, "/home/u/data.txt");
  proc.write("50/net/tcp",
             "  sl  local_address rem_address   st\n"
             "   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 5001 1 0\n"
             "   1: 0500000A:C468 077100CB:01BB 01 0:0 0:0 0 0 0 6000 1 0\n");
  proc.write(
      "50/net/tcp6",
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:9186 00000000000000000000000001000000:1F90 01 0:0 0:0 0 0 0 5101 2 "
      "0\n");
  SteppingClock clock;
  // The two CPU counters go from 100 and 0 to 150 and 10, 60 ticks in all. At 100 ticks a second
  // that is 0.6 s of work in 0.1 s, or 600 percent: this figure is not capped at 100.
  clock.during_sleep = [&] { proc.process(50, 1, "bot", 150, 10, 10); };
  LinuxProcessInfo info(proc.root(), clock);

  const auto connections = info.tcp_connections(50);
  ASSERT_TRUE(connections.ok());
  ASSERT_EQ(connections->size(), 2u);  // socket 6000 belongs to someone else in the namespace
  EXPECT_EQ((*connections)[0].local, (Endpoint{"127.0.0.1", 8080}));
  EXPECT_FALSE((*connections)[0].remote.has_value());
  EXPECT_EQ((*connections)[0].status, "LISTEN");
  EXPECT_EQ((*connections)[1].remote, (Endpoint{"::1", 8080}));
  EXPECT_EQ((*connections)[1].status, "ESTABLISHED");

  // 52 is a child of 51, not of 50, so the walk has to go below the direct children; 50 itself is
  // left out.
  EXPECT_EQ(info.descendants(50).value(), (std::vector<int>{51, 52}));
  const auto description = info.describe(50);
  ASSERT_TRUE(description.ok());
  EXPECT_EQ(description->name, "bot");
  EXPECT_EQ(description->cmdline, (std::vector<std::string>{"python3", "bot.py", "--fast"}));
  EXPECT_EQ(info.resident_bytes(50).value(), 1536u * 1024u);
  // 60 ticks of CPU over the 0.1 s sample.
  EXPECT_NEAR(info.cpu_percent(50, 0.1).value(), 60.0 / clock_ticks_per_second() / 0.1 * 100.0, 1e-6);

  for (const int missing : {77}) {
    EXPECT_EQ(info.tcp_connections(missing).error_code(), ProcInfoError::kNoSuchProcess);
    EXPECT_EQ(info.descendants(missing).error_code(), ProcInfoError::kNoSuchProcess);
    EXPECT_EQ(info.describe(missing).error_code(), ProcInfoError::kNoSuchProcess);
    EXPECT_EQ(info.cpu_percent(missing, 0.1).error_code(), ProcInfoError::kNoSuchProcess);
    EXPECT_EQ(info.resident_bytes(missing).error_code(), ProcInfoError::kNoSuchProcess);
  }
}

TEST(LinuxProcessInfo, LiveTreeWithLoopbackConnections) {
  SleepTree tree({-1, 0, 1, 2});
  LinuxProcessInfo info("/proc", common::system_clock());
  const auto below = info.descendants(tree.root());
  ASSERT_TRUE(below.ok());
  // Compared in order and without the root, which is the first of the tree's pids.
  EXPECT_EQ(*below, (std::vector<int>(tree.pids().begin() + 1, tree.pids().end())));
  const auto deepest = tree.pids().back();
  const auto connections = info.tcp_connections(deepest);
  ASSERT_TRUE(connections.ok());
  const auto to_listener = std::count_if(connections->begin(), connections->end(), [&](const TcpConnection& c) {
    return c.remote && c.remote->ip == "127.0.0.1" && c.remote->port == tree.port();
  });
  EXPECT_EQ(to_listener, 1);
  // The count above takes in only the IPv4 loopback connection; where the machine has IPv6 the
  // process holds a second one.
  EXPECT_EQ(connections->size(), tree.has_ipv6() ? 2u : 1u);
  EXPECT_EQ(info.describe(deepest)->name, "sleep");
  EXPECT_GT(info.resident_bytes(deepest).value(), 0u);
}

TEST(SockDiag, SeesTheSocketsOfALiveTreeByInode) {
  SleepTree tree({-1, 0});
  common::Expected<std::vector<DiagSocket>> sockets = make_netlink_tcp_source()->tcp_sockets();
  // A refusal by the system says nothing about the code, so it skips the test; other errors still
  // fail it below.
  if (!sockets && sockets.error_code() == ProcInfoError::kRefused)
    GTEST_SKIP() << "netlink refused here: " << sockets.error();
  ASSERT_TRUE(sockets.ok()) << sockets.error();
  std::set<std::uint64_t> held;
  for (const pid_t pid : tree.pids()) {
    const common::Expected<std::vector<FdLink>> links = read_fd_links("/proc", pid);
    ASSERT_TRUE(links.ok()) << links.error();
    for (const FdLink& link : *links) {
      if (auto inode = socket_inode(link.target)) held.insert(*inode);
    }
  }
  std::size_t matched = 0;
  for (const DiagSocket& socket : *sockets) {
    // The source lists sockets of unrelated processes too; only those the tree holds are judged.
    if (!held.contains(socket.inode)) continue;
    ++matched;
    EXPECT_EQ(ss_state_name(socket.state), "ESTAB");
    EXPECT_TRUE(socket.remote_port == tree.port() || socket.remote_port == tree.port6());
  }
  // A held socket that the source did not list would leave this count short.
  EXPECT_EQ(matched, held.size());
  EXPECT_EQ(ss_state_name(10), "LISTEN");
  EXPECT_EQ(ss_state_name(99), "UNKNOWN");
}

}  // namespace
}  // namespace oxlan::proc_info
