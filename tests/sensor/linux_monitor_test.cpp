#include "sensor/linux_monitor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/process.hpp"
#include "proc_control/spawn.hpp"
#include "proc_control/system_world.hpp"
#include "proc_info/proc_files.hpp"
#include "proc_info/ring_files.hpp"
#include "sensor_fakes.hpp"
#include "support/fake_proc.hpp"
#include "support/loopback_listener.hpp"
#include "support/process_watch.hpp"
#include "support/sleep_tree.hpp"
#include "support/test_support.hpp"

namespace oxlan::sensor {
namespace {

using oxlan::testing::FakeProc;
using oxlan::testing::LoopbackListener;
using oxlan::testing::SleepTree;
using testing::FakeSocketSource;
using testing::fixture;
using testing::World;

// The agent 4242 with a child, a grandchild and a great-grandchild, an outside process 999,
// their descriptors and the namespace's TCP tables.
class LinuxTree : public ::testing::Test {
 protected:
  LinuxTree() {
    proc_.process(1, 0, "init");
    proc_.process(4242, 1, "agent", 300, 100, 1000);
    proc_.process(4250, 4242, "curl");
    proc_.process(4251, 4250, "sh");
    proc_.process(4252, 4251, "nc");
    proc_.process(999, 1, "sshd");
    proc_.fd(4242, 0, "/dev/null");
    proc_.fd(4242, 1, "pipe:[77]");
    proc_.fd(4242, 3, "socket:[5001]");
    proc_.fd(4242, 4, "socket:[5103]");
    proc_.fd(4242, 5, "/home/u/data.txt");
    proc_.fd(4242, 6, "/proc/4250/mem");
    proc_.fd(4242, 7, "/dev/shm/agent-cache");
    proc_.fd(4242, 8, "anon_inode:[eventfd]");
    proc_.fd(4250, 3, "socket:[5003]");
    proc_.fd(4250, 4, "socket:[5102]");
    proc_.fd(4252, 3, "socket:[5006]");
    proc_.fd(4252, 4, "/tmp/x (deleted)");
    proc_.fd(999, 3, "socket:[6000]");
    for (const int pid : {4242, 4250, 4251, 4252, 999}) {
      proc_.write(std::to_string(pid) + "/net/tcp", fixture("proc_net_tcp.txt"));
      proc_.write(std::to_string(pid) + "/net/tcp6", fixture("proc_net_tcp6.txt"));
    }
    world_.launcher.answer("/fake/bin/ss -tnp", fixture("ss_tnp.txt"));
    world_.launcher.answer("/fake/bin/netstat -tnp", fixture("netstat_tnp.txt"));
  }

  std::unique_ptr<LinuxMonitor> monitor(std::set<std::string> programs,
                                        std::shared_ptr<proc_info::TcpSocketSource> sockets = nullptr) {
    world_.programs(std::move(programs));
    auto made = std::make_unique<LinuxMonitor>(world_.context(proc_.root()), std::move(sockets));
    made->detect_capabilities();
    return made;
  }

  FakeProc proc_;
  World world_;
};

// What the kernel tables say of the sockets the tree holds.
// The heading of /proc/sysvipc/shm, and one segment's line under it as the kernel writes it: `id`
// of `mib` MiB made by `creator`, last attached at `attached`, changed (made) at `changed`.
constexpr std::string_view kShmHeader =
    "       key      shmid perms                  size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      "
    "dtime      ctime                   rss                  swap\n";
std::string shm_line(int id, int creator, int mib, std::uint64_t attached = 0, std::uint64_t changed = 1700000000) {
  const std::string bytes = std::to_string(static_cast<std::uint64_t>(mib) << 20);
  return "         0 " + std::to_string(id) + " 600 " + bytes + " " + std::to_string(creator) + " 0 0 0 0 0 0 " +
         std::to_string(attached) + " 0 " + std::to_string(changed) + " " + bytes + " 0\n";
}

const std::vector<NetworkConnection> kTableRows = {
    {"203.0.113.7", 443, 0, "ESTABLISHED", 4242},
    {"10.0.0.2", 80, 0, "08", 4250},
    {"0.0.0.9", 22, 0, "0a", 4252},
    {"::1", 8080, 0, "ESTABLISHED", 4250},
    {"::ffff:203.0.113.7", 443, 0, "ESTABLISHED", 4242},
};

TEST_F(LinuxTree, ConnectionsFromTheSocketTableOfTheWholeTree) {
  auto sockets = std::make_shared<FakeSocketSource>();
  sockets->sockets = {{"10.0.0.5", 1, "203.0.113.7", 443, 1, 5001},
                      {"10.0.0.5", 2, "192.0.2.1", 22, 1, 6000},  // the outside process's
                      {"10.0.0.5", 3, "192.0.2.5", 80, 2, 5006},  // the great-grandchild's
                      {"::1", 4, "::1", 8080, 1, 5102}};
  auto linux_monitor = monitor({"ss"}, sockets);
  const std::vector<NetworkConnection> expected = {
      {"203.0.113.7", 443, 0, "ESTAB", 4242}, {"192.0.2.5", 80, 0, "SYN-SENT", 4252}, {"::1", 8080, 0, "ESTAB", 4250}};
  EXPECT_EQ(linux_monitor->get_network_connections(4242), expected);
  EXPECT_TRUE(world_.launcher.calls().empty());  // no program started
  EXPECT_EQ(linux_monitor->get_network_connections(4251),
            (std::vector<NetworkConnection>{{"192.0.2.5", 80, 0, "SYN-SENT", 4252}}));
  // A tree that holds no socket needs no table at all.
  sockets->dumps = 0;
  proc_.process(5000, 1, "lonely");
  EXPECT_TRUE(linux_monitor->get_network_connections(5000).empty());
  EXPECT_EQ(sockets->dumps, 0);
}

TEST_F(LinuxTree, ProgramRoadsWhenTheKernelRefusesTheSocketTable) {
  auto refusing = std::make_shared<FakeSocketSource>();
  refusing->refused = true;
  auto linux_monitor = monitor({"ss", "netstat"}, refusing);
  // 4250 of the recording is the agent's child here: the whole tree is watched.
  const std::vector<NetworkConnection> from_ss = {
      {"203.0.113.7", 443, 0, "ESTAB", 4242}, {"198.51.100.9", 80, 0, "ESTAB", 4250},
      {"192.0.2.2", 8080, 0, "ESTAB", 4242},  {"192.0.2.3", 8080, 0, "ESTAB", 4242},
      {"::1", 8080, 0, "ESTAB", 4242},        {"::ffff:203.0.113.7", 443, 0, "ESTAB", 4242},
      {"2001:db8::1", 443, 0, "ESTAB", 4242}, {"fe80::2", 5000, 0, "CLOSE-WAIT", 4242}};
  EXPECT_EQ(linux_monitor->get_network_connections(4242), from_ss);
  EXPECT_EQ(linux_monitor->get_network_connections(4242), from_ss);
  EXPECT_EQ(refusing->dumps, 1);  // refused once: not asked again
  EXPECT_EQ(world_.launcher.calls(), (std::vector<std::string>{"/fake/bin/ss -tnp", "/fake/bin/ss -tnp"}));

  // ss failing: netstat is not tried, the kernel tables answer.
  world_.launcher.answer("/fake/bin/ss -tnp", "State Recv-Q\n", 1);
  world_.launcher.forget_calls();
  EXPECT_EQ(linux_monitor->get_network_connections(4242), kTableRows);
  EXPECT_EQ(world_.launcher.calls(), (std::vector<std::string>{"/fake/bin/ss -tnp"}));
}

TEST_F(LinuxTree, NetstatThenTheKernelTables) {
  auto with_netstat = monitor({"netstat"});
  const std::vector<NetworkConnection> expected = {{"203.0.113.7", 443, 0, "ESTABLISHED", 4242},
                                                   {"198.51.100.9", 80, 0, "ESTABLISHED", 4250},
                                                   {"::1", 8080, 0, "ESTABLISHED", 4242}};
  EXPECT_EQ(with_netstat->get_network_connections(4242), expected);
  auto bare = monitor({});
  EXPECT_EQ(bare->get_network_connections(4242), kTableRows);
  EXPECT_TRUE(bare->get_network_connections(777).empty());  // no such process
}

TEST_F(LinuxTree, AMemberInAnotherNetworkNamespaceIsReadFromItsOwnTables) {
  proc_.link("self/ns/net", "net:[4026531840]");
  for (const int pid : {4242, 4250, 4251}) proc_.link(std::to_string(pid) + "/ns/net", "net:[4026531840]");
  proc_.link("4252/ns/net", "net:[4026532999]");
  proc_.write("4252/net/tcp",
              "  sl  local_address rem_address   st\n"
              "   0: 0200000A:C468 0A0A0A0A:0050 01 0:0 0:0 0 0 0 5006 1 0\n");
  proc_.write("4252/net/tcp6", "  sl\n");
  auto sockets = std::make_shared<FakeSocketSource>();
  sockets->sockets = {{"10.0.0.5", 1, "203.0.113.7", 443, 1, 5001}, {"10.0.0.5", 3, "192.0.2.5", 80, 2, 5006}};
  auto linux_monitor = monitor({"ss"}, sockets);
  const std::vector<NetworkConnection> expected = {{"203.0.113.7", 443, 0, "ESTAB", 4242},
                                                   {"10.10.10.10", 80, 0, "ESTABLISHED", 4252}};
  EXPECT_EQ(linux_monitor->get_network_connections(4242), expected);
}

TEST_F(LinuxTree, ChildrenCountersMemoryAndFiles) {
  auto linux_monitor = monitor({});
  EXPECT_EQ(linux_monitor->get_child_processes(4242), (std::vector<ChildProcess>{{4250, 4242, "curl"}}));
  EXPECT_EQ(linux_monitor->get_child_processes(0), (std::vector<ChildProcess>{{1, 0, "init"}}));
  EXPECT_TRUE(linux_monitor->get_child_processes(4252).empty());
  EXPECT_TRUE(linux_monitor->get_child_processes(31337).empty());
  const PidSet tree = linux_monitor->_get_pid_tree(4242);
  EXPECT_EQ(tree, (PidSet{4242, 4250, 4251, 4252}));
  EXPECT_EQ(linux_monitor->get_descendants(4242),
            (std::vector<ChildProcess>{{4250, 4242, "curl"}, {4251, 4250, "sh"}, {4252, 4251, "nc"}}));

  proc_.write("4242/io", "rchar: 1\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 3\n");
  EXPECT_EQ(linux_monitor->get_io_stats(4242), (IoStats{4096, 8192}));
  EXPECT_EQ(linux_monitor->get_io_stats(4250), IoStats{});

  // 400 ticks of CPU in a life of (uptime - start) seconds; then 100 ticks more in 2 s.
  const double hz = proc_info::clock_ticks_per_second();
  const double page_mb = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
  proc_.write("uptime", std::to_string(1000.0 / hz + 20.0) + " 0.0\n");
  proc_.process(4242, 1, "agent", 300, 100, 1000, 384);
  ResourceUsage usage = linux_monitor->get_resource_usage(4242);
  EXPECT_NEAR(usage.cpu_percent, 400.0 / hz / 20.0 * 100.0, 1e-6);
  EXPECT_DOUBLE_EQ(usage.memory_mb, 384 * page_mb);
  world_.clock.advance(2.0);
  proc_.process(4242, 1, "agent", 360, 140, 1000, 512);
  usage = linux_monitor->get_resource_usage(4242);
  EXPECT_NEAR(usage.cpu_percent, std::min(100.0, 100.0 / hz / 2.0 * 100.0), 1e-6);
  EXPECT_DOUBLE_EQ(usage.memory_mb, 512 * page_mb);
  world_.clock.advance(0.05);
  EXPECT_NEAR(linux_monitor->get_resource_usage(4242).cpu_percent, usage.cpu_percent, 1e-9);  // too soon: the same
  proc_.write("4250/stat", "4250 (curl) S 4242");  // a damaged line: no figures, no failure
  EXPECT_EQ(linux_monitor->get_resource_usage(4250), ResourceUsage{});
  EXPECT_EQ(linux_monitor->get_resource_usage(31337), ResourceUsage{});

  const std::vector<FileActivity> files = {{"/home/u/data.txt", 5, "open", 4242},
                                           {"/proc/4250/mem", 6, "open", 4242},
                                           {"/dev/shm/agent-cache", 7, "open", 4242}};
  std::vector<FileActivity> got = linux_monitor->get_open_files(4242);
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.fd < b.fd; });
  EXPECT_EQ(got, files);
  EXPECT_TRUE(linux_monitor->get_open_files(31337).empty());
}

TEST_F(LinuxTree, OneObservationOfTheWholeTree) {
  auto sockets = std::make_shared<FakeSocketSource>();
  sockets->sockets = {{"10.0.0.5", 1, "203.0.113.7", 443, 1, 5001}};
  auto linux_monitor = monitor({"ss"}, sockets);
  const Observation observation = linux_monitor->observe(4242);
  EXPECT_EQ(observation.descendants.size(), 3u);
  EXPECT_EQ(observation.connections, (std::vector<NetworkConnection>{{"203.0.113.7", 443, 0, "ESTAB", 4242}}));
  std::set<std::pair<int, std::string>> files;
  for (const FileActivity& file : observation.open_files) files.emplace(file.pid, file.path);
  EXPECT_EQ(files, (std::set<std::pair<int, std::string>>{{4242, "/home/u/data.txt"},
                                                          {4242, "/proc/4250/mem"},
                                                          {4242, "/dev/shm/agent-cache"},
                                                          {4252, "/tmp/x (deleted)"}}));
  EXPECT_TRUE(observation.degraded.empty());
  EXPECT_EQ(sockets->dumps, 1);
  EXPECT_TRUE(observation.found);
  EXPECT_EQ(observation.command, "agent");

  // A process may empty its own name: it is still there.
  proc_.process(4242, 1, "", 300, 100, 1000);
  const Observation unnamed = linux_monitor->observe(4242);
  EXPECT_TRUE(unnamed.found);
  EXPECT_EQ(unnamed.command, "");
  EXPECT_EQ(unnamed.descendants.size(), 3u);

  proc_.remove(4242);  // ended meanwhile: an empty answer
  const Observation gone = linux_monitor->observe(4242);
  EXPECT_FALSE(gone.found);
  EXPECT_TRUE(gone.descendants.empty() && gone.connections.empty() && gone.open_files.empty());
}

// What the agent's own descriptor folder does not list is read all the same: the tables of its
// threads that hold their own, and the files registered with the io_uring rings it holds (each
// look reads a ring's listing again: it takes files while its descriptor stays). A ring whose
// listing names a file by its last name only stops the agent.
TEST_F(LinuxTree, TablesOfItsThreadsAndFilesOfItsRingsAreRead) {
  // The agent runs three threads: 4243 shares its table, 4244 holds one of its own.
  proc_.write("4242/stat",
              "4242 (agent) S 1 4242 4242 0 -1 4194304 100 0 0 0 300 100 0 0 20 0 3 0 1000 1000000 "
              "250 18446744073709551615\n");
  for (const int thread : {4242, 4243, 4244}) {
    proc_.write("4242/task/" + std::to_string(thread) + "/stat",
                oxlan::testing::stat_line(thread, "agent", 1, 0, 0, 1000 + thread));
  }
  proc_.link("4242/task/4244/fd/3", "/etc/shadow");
  proc_.link("4242/task/4244/fd/4", "socket:[7001]");
  // A ring in the agent's own table, one in its great-grandchild's.
  proc_.fd(4242, 9, std::string(proc_info::kRingTarget));
  proc_.write("4242/fdinfo/9",
              "pos:\t0\nSqMask:\t0x7\nUserFiles:\t3\n    0: /etc/passwd\n    2: socket:[7002]\n"
              "UserBufs:\t0\nPollList:\n");
  auto sockets = std::make_shared<FakeSocketSource>();
  sockets->sockets = {{"10.0.0.5", 1, "203.0.113.7", 443, 1, 7001}, {"10.0.0.5", 2, "198.51.100.4", 443, 1, 7002}};
  auto linux_monitor = monitor({}, sockets);
  const auto paths_of = [](const Observation& observation) {
    std::set<std::string> paths;
    for (const FileActivity& file : observation.open_files) paths.insert(file.path);
    return paths;
  };
  Observation observation = linux_monitor->observe(4242);
  EXPECT_FALSE(observation.failure) << *observation.failure;
  std::set<std::string> paths = paths_of(observation);
  EXPECT_TRUE(paths.contains("/etc/shadow"));
  EXPECT_TRUE(paths.contains("/etc/passwd"));
  EXPECT_EQ(observation.connections, (std::vector<NetworkConnection>{{"203.0.113.7", 443, 0, "ESTAB", 4242},
                                                                     {"198.51.100.4", 443, 0, "ESTAB", 4242}}));

  // The ring lets its file go and takes another; the thread's table opens one more.
  proc_.write("4242/fdinfo/9", "UserFiles:\t3\n    1: /root/.ssh/id_rsa\nUserBufs:\t0\n");
  proc_.link("4242/task/4244/fd/5", "/root/notes");
  paths = paths_of(linux_monitor->observe(4242));
  EXPECT_FALSE(paths.contains("/etc/passwd"));
  EXPECT_TRUE(paths.contains("/root/.ssh/id_rsa"));
  EXPECT_TRUE(paths.contains("/root/notes"));

  proc_.fd(4252, 6, std::string(proc_info::kRingTarget));
  proc_.write("4252/fdinfo/6", "UserFiles:\t2\n    0: passwd\n    1: <none>\nUserBufs:\t0\n");
  observation = linux_monitor->observe(4242);
  EXPECT_EQ(observation.failure,
            "process 4252 holds a file registered with io_uring whose path cannot be read (descriptor 6)");
}

// A look this program cannot make for a reason of its own (no descriptor left to it) says why;
// a tree that has ended is no failure.
TEST_F(LinuxTree, ALookThatCannotReadTheTreeSaysWhy) {
  const auto linux_monitor = monitor({});
  EXPECT_FALSE(linux_monitor->observe(4242).failure);
  EXPECT_FALSE(linux_monitor->observe(7777).failure);
  rlimit descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  rlimit none = descriptors;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const Observation blind = linux_monitor->observe(4242);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
  EXPECT_EQ(blind.failure, "cannot open " + proc_.root().string() + ": Too many open files");
  EXPECT_FALSE(blind.found);
}

TEST_F(LinuxTree, ATreeLargerThanOneLookIsNamedAsNotSeen) {
  auto linux_monitor = monitor({});
  EXPECT_TRUE(linux_monitor->observe(4242).degraded.empty());
  // Children up to the bound, with the three already there.
  for (int i = 0; i < static_cast<int>(proc_info::kMaxTreeProcesses) - 2; ++i) proc_.process(10000 + i, 4242, "sleep");
  const Observation observation = linux_monitor->observe(4242);
  EXPECT_EQ(observation.descendants.size(), proc_info::kMaxTreeProcesses);
  EXPECT_EQ(observation.degraded, std::vector<std::string>{"processes past the first 1000"});
}

// Every descriptor a look finds new (all of them, the first time) is read at that look, however
// many the tree opened, ahead of those it held already; the ones it held too are read again in
// turn, every one at each look while the tree holds no more than one look reads of them.
TEST_F(LinuxTree, EveryNewDescriptorIsReadAtTheLookThatFindsIt) {
  auto sockets = std::make_shared<FakeSocketSource>();
  auto linux_monitor = monitor({}, sockets);
  const auto files_of = [](const Observation& observation) {
    std::set<std::string> paths;
    for (const FileActivity& file : observation.open_files) paths.insert(file.path);
    return paths;
  };
  // More than the old budgets of one process and of the tree, and more than a look reads again
  // of what the tree held already.
  for (int fd = 10; fd < 10000; ++fd) proc_.fd(4251, fd, "/data/" + std::to_string(fd));
  for (int pid = 5000; pid < 5006; ++pid) {
    proc_.process(pid, 4242, "worker");
    for (int fd = 0; fd < 4000; ++fd) proc_.fd(pid, fd, "/w/" + std::to_string(pid) + "/" + std::to_string(fd));
  }
  const std::size_t held = 9990 + 6 * 4000 + 4;  // with the four other files of the tree
  static_assert(9990 + 6 * 4000 > kLookHeldDescriptors);
  const Observation first = linux_monitor->observe(4242);
  EXPECT_FALSE(first.failure);
  EXPECT_TRUE(first.degraded.empty()) << first.degraded.front();
  EXPECT_EQ(files_of(first).size(), held);

  // A connection and a flood of files at numbers no listing held before, with one number of the
  // last listing on another file.
  sockets->sockets = {{"10.0.0.5", 40000, "203.0.113.9", 443, 1, 7777}};
  proc_.fd(5003, 4000, "socket:[7777]");
  const int flood = 40000;
  for (int fd = 20000; fd < 20000 + flood; ++fd) proc_.fd(5001, fd, "/flood/" + std::to_string(fd));
  proc_.fd(5002, 17, "/secret/reused");
  const Observation next = linux_monitor->observe(4242);
  EXPECT_FALSE(next.failure);
  EXPECT_EQ(next.connections, (std::vector<NetworkConnection>{{"203.0.113.9", 443, 0, "ESTAB", 5003}}));
  const std::set<std::string> seen = files_of(next);
  EXPECT_EQ(
      std::count_if(seen.begin(), seen.end(), [](const std::string& path) { return path.starts_with("/flood/"); }),
      flood);
  EXPECT_TRUE(next.degraded.empty()) << next.degraded.front();

  // What the tree held already, in turn: the reused number within the looks a round takes.
  bool reused = seen.contains("/secret/reused");
  for (int look = 0; look < 5 && !reused; ++look)
    reused = files_of(linux_monitor->observe(4242)).contains("/secret/reused");
  EXPECT_TRUE(reused);

  // A tree that holds no more than one look reads again has each of them read at every look.
  for (int pid = 5000; pid < 5006; ++pid) proc_.remove(pid);
  for (int fd = 10; fd < 10000; ++fd) std::filesystem::remove(proc_.root() / "4251/fd" / std::to_string(fd));
  linux_monitor->observe(4242);
  proc_.fd(4251, 3, "/secret/again");
  EXPECT_TRUE(files_of(linux_monitor->observe(4242)).contains("/secret/again"));
}

// A look tells its caller, once the tree is listed and before it reads anything, how many new
// descriptors it is about to read and how many it reads again; a caller that refuses the reading
// fails the look, which reads none of them, and what was new stays new for the next look. A look
// that reads only what is new leaves a number the tree holds again for the next look.
TEST_F(LinuxTree, ALookTellsWhatItIsAboutToReadAndMayBeRefused) {
  auto linux_monitor = monitor({});
  EXPECT_FALSE(linux_monitor->observe(4242).failure);
  for (int fd = 100; fd < 110; ++fd) proc_.fd(4251, fd, "/told/" + std::to_string(fd));
  std::vector<std::pair<std::size_t, std::size_t>> told;
  const auto has_told_files = [](const Observation& observation) {
    return std::any_of(observation.open_files.begin(), observation.open_files.end(),
                       [](const FileActivity& file) { return file.path.starts_with("/told/"); });
  };
  const Observation refused = linux_monitor->observe_reading(
      4242,
      [&](std::size_t fresh, std::size_t again) {
        told.emplace_back(fresh, again);
        return std::optional<std::string>("cannot hold the agent");
      },
      true);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.front().first, 10u);
  EXPECT_GT(told.front().second, 0u);
  EXPECT_EQ(refused.failure, "cannot hold the agent");
  EXPECT_FALSE(has_told_files(refused));

  const Observation read = linux_monitor->observe_reading(
      4242,
      [&](std::size_t fresh, std::size_t again) {
        told.emplace_back(fresh, again);
        return std::optional<std::string>();
      },
      true);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told.back(), told.front());
  EXPECT_FALSE(read.failure);
  EXPECT_TRUE(has_told_files(read));

  proc_.fd(4251, 100, "/swapped");
  const auto has_swapped = [](const Observation& observation) {
    return std::any_of(observation.open_files.begin(), observation.open_files.end(),
                       [](const FileActivity& file) { return file.path == "/swapped"; });
  };
  const Observation fresh_only = linux_monitor->observe_reading(
      4242,
      [&](std::size_t fresh, std::size_t again) {
        told.emplace_back(fresh, again);
        return std::optional<std::string>();
      },
      false);
  EXPECT_EQ(told.back(), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_FALSE(has_swapped(fresh_only));
  EXPECT_TRUE(has_swapped(linux_monitor->observe(4242)));
}

// More new descriptors than one look reads (or more than it lists) cannot all be judged: the look
// fails, naming where it stopped, rather than leave a share for a later look.
TEST_F(LinuxTree, ALookThatCannotReadEveryNewDescriptorFails) {
  auto linux_monitor = monitor({});
  EXPECT_FALSE(linux_monitor->observe(4242).failure);
  // Within the bound at each look, though over it in all: read.
  const int half = static_cast<int>(kLookNewDescriptors / 2);
  for (int fd = 100; fd < 100 + half; ++fd) proc_.fd(4251, fd, "/a/" + std::to_string(fd));
  EXPECT_FALSE(linux_monitor->observe(4242).failure);
  for (int fd = 100; fd < 100 + half; ++fd) proc_.fd(4252, fd, "/b/" + std::to_string(fd));
  EXPECT_FALSE(linux_monitor->observe(4242).failure);
  // One more look's worth across two members, and one past it.
  proc_.process(5000, 4242, "worker");
  proc_.process(5001, 4242, "worker");
  for (int fd = 0; fd < half; ++fd) proc_.fd(5000, fd, "/c/" + std::to_string(fd));
  for (int fd = 0; fd <= half; ++fd) proc_.fd(5001, fd, "/d/" + std::to_string(fd));
  const Observation over = linux_monitor->observe(4242);
  EXPECT_EQ(over.failure,
            "cannot read the new descriptors of process 5001: the agent's processes opened more than 65536 since "
            "the last look");
}

// An observation's figures are those of the whole tree: processor time of every member and of
// the children they waited for, memory of every member with shared pages once (a member whose
// share may not be read with all it holds).
TEST_F(LinuxTree, TheFiguresOfAnObservationAreThoseOfTheWholeTree) {
  auto linux_monitor = monitor({});
  const double hz = proc_info::clock_ticks_per_second();
  const double page_mb = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
  const auto stat = [this](int pid, int ppid, std::uint64_t utime, std::uint64_t cutime, std::uint64_t pages) {
    proc_.write(std::to_string(pid) + "/stat", std::to_string(pid) + " (p) S " + std::to_string(ppid) + " " +
                                                   std::to_string(pid) + " " + std::to_string(pid) +
                                                   " 0 -1 4194304 100 0 0 0 " + std::to_string(utime) + " 0 " +
                                                   std::to_string(cutime) + " 0 20 0 1 0 1000 1000000 " +
                                                   std::to_string(pages) + " 18446744073709551615\n");
  };
  const auto pss = [this](int pid, int kib) {
    proc_.write(std::to_string(pid) + "/smaps_rollup", "Rss: 1 kB\nPss: " + std::to_string(kib) + " kB\n");
  };
  proc_.write("uptime", std::to_string(1000.0 / hz + 20.0) + " 0.0\n");
  stat(4242, 1, 300, 100, 25600);
  stat(4250, 4242, 100, 0, 25600);
  stat(4251, 4250, 0, 0, 25600);
  stat(4252, 4251, 0, 0, 512);  // its share may not be read
  pss(4242, 30 * 1024);
  pss(4250, 30 * 1024);
  pss(4251, 30 * 1024);
  ResourceUsage usage = linux_monitor->observe(4242).usage;
  EXPECT_DOUBLE_EQ(usage.memory_mb, 90.0 + 512 * page_mb);
  EXPECT_NEAR(usage.cpu_percent, std::min(100.0, 500.0 / hz / 20.0 * 100.0), 1e-6);  // the lifetime average

  // Two seconds on: 40 ticks in 4251, and a child that ended with 60 ticks, waited for by 4250.
  world_.clock.advance(2.0);
  stat(4251, 4250, 40, 0, 25600);
  stat(4250, 4242, 100, 60, 25600);
  usage = linux_monitor->observe(4242).usage;
  EXPECT_NEAR(usage.cpu_percent, std::min(100.0, 100.0 / hz / 2.0 * 100.0), 1e-6);
  // The process's own figures stay its own.
  EXPECT_DOUBLE_EQ(linux_monitor->get_resource_usage(4251).memory_mb, 25600 * page_mb);
}

// A tree counted in a cgroup holds what the kernel's account of the cgroup says, read again at each
// look, and what its members that the cgroup does not list hold besides (one that moved out);
// nothing of it once it is counted by its processes again, nor for a root whose number came round.
TEST_F(LinuxTree, TheMemoryOfATreeCountedInACgroupIsItsAccountAndWhatItsMembersOutsideHold) {
  auto linux_monitor = monitor({});
  const double page_mb = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
  const auto stat = [this](int pid, int ppid, std::uint64_t pages, std::uint64_t start = 1000) {
    proc_.write(std::to_string(pid) + "/stat", std::to_string(pid) + " (p) S " + std::to_string(ppid) + " " +
                                                   std::to_string(pid) + " " + std::to_string(pid) +
                                                   " 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start) +
                                                   " 1000000 " + std::to_string(pages) + " 18446744073709551615\n");
  };
  stat(4242, 1, 25600);
  stat(4250, 4242, 25600);
  stat(4251, 4250, 25600);
  stat(4252, 4251, 512);  // its share may not be read: it counts all it holds
  for (const int pid : {4242, 4250, 4251}) proc_.write(std::to_string(pid) + "/smaps_rollup", "Pss: 30720 kB\n");
  const double by_process_mb = 90.0 + 512 * page_mb;
  EXPECT_DOUBLE_EQ(linux_monitor->observe(4242).usage.memory_mb, by_process_mb);

  oxlan::testing::TempDir cgroup;
  cgroup.write("memory.current", std::to_string(40u << 20));
  cgroup.write("memory.stat", "anon " + std::to_string(40u << 20) + "\nfile 0\nshmem 0\n");
  cgroup.write("cgroup.threads", "4251\n4250\n4242\n");
  const int folder = ::open(cgroup.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  linux_monitor->count_memory_in(4242, folder);
  ::close(folder);
  EXPECT_DOUBLE_EQ(linux_monitor->observe(4242).usage.memory_mb, 40.0 + 512 * page_mb);
  cgroup.write("memory.current", std::to_string(700u << 20));
  cgroup.write("cgroup.threads", "4242\n4250\n4251\n4252\n");
  EXPECT_DOUBLE_EQ(linux_monitor->observe(4242).usage.memory_mb, 700.0);
  // An account that cannot be read is no figure: the processes are read instead.
  cgroup.write("memory.stat", "anon\n");
  EXPECT_DOUBLE_EQ(linux_monitor->observe(4242).usage.memory_mb, by_process_mb);

  cgroup.write("memory.stat", "anon 0\n");
  linux_monitor->count_memory_in(4242, -1);
  EXPECT_DOUBLE_EQ(linux_monitor->observe(4242).usage.memory_mb, by_process_mb);
  const int again = ::open(cgroup.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  linux_monitor->count_memory_in(4242, again);
  ::close(again);
  stat(4242, 1, 25600, 2000);  // another process given the number
  EXPECT_DOUBLE_EQ(linux_monitor->observe(4242).usage.memory_mb, by_process_mb);
}

// SysV shared memory segments the tree made count against its memory, attached or not: made by a
// member, or by a process that was one and is gone; what others made does not count, even a
// process that took a former member's number. Once the tree has ended, what it made and left is
// named: also what a former member made after the last look.
TEST_F(LinuxTree, SharedMemorySegmentsTheTreeMadeCountAndAreNamedOnceItEnds) {
  auto linux_monitor = monitor({});
  std::string listing = std::string(kShmHeader);
  const auto add = [&listing](int id, int creator, int mib) { listing += shm_line(id, creator, mib); };
  // A look before any of them was made, whose reading of the list places each after it.
  proc_.write("uptime", "100.00 0.00\n");
  proc_.write("sysvipc/shm", listing);
  (void)linux_monitor->observe(4242);
  add(10, 4250, 1);   // a member's
  add(11, 999, 2);    // a process's outside the tree
  add(12, 5000, 4);   // a process's that is gone and never was a member
  add(13, 4252, 8);   // a member's
  add(14, 0, 16);     // made out of this program's sight
  add(15, 4251, 32);  // a member's
  // The members hold 250 resident pages each, counted whole (their shares are not told).
  const double member_mb = 250.0 * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
  proc_.write("sysvipc/shm", listing);
  EXPECT_DOUBLE_EQ(linux_monitor->observe(4242).usage.memory_mb, 4 * member_mb + 1.0 + 8.0 + 32.0);
  // 4252 ends and its number goes to a process outside the tree: what 4252 made stays the tree's,
  // what the other one makes is not.
  proc_.remove(4252);
  proc_.process(4252, 1, "other");
  add(16, 4252, 64);
  proc_.write("sysvipc/shm", listing);
  EXPECT_DOUBLE_EQ(linux_monitor->observe(4242).usage.memory_mb, 3 * member_mb + 1.0 + 8.0 + 32.0);
  // The tree ends; a former member made one more after the last look.
  add(17, 4250, 128);
  proc_.write("sysvipc/shm", listing);
  for (const int pid : {4242, 4250, 4251}) proc_.remove(pid);
  const common::Expected<TreeSegments> left = linux_monitor->shared_memory_left(4242, 1000);
  ASSERT_TRUE(left) << left.error();
  std::vector<int> ids;
  for (const SharedSegment& segment : left->made) ids.push_back(segment.id);
  EXPECT_EQ(ids, (std::vector<int>{10, 13, 15, 17}));
  EXPECT_EQ(left->made.back().held_or_size(), std::uint64_t{128} << 20);
  EXPECT_TRUE(left->untold.empty());
  // A tree never looked at made nothing this monitor knows of.
  const common::Expected<TreeSegments> never = linux_monitor->shared_memory_left(4243, 0);
  EXPECT_TRUE(never->made.empty() && never->untold.empty());
}

// A segment is the tree's only if it was made while its maker was a member: the list names the
// maker by number alone, and another program's segment keeps the number of a maker that ended,
// which a member may be given later. When it was made is told by the readings of the list (the
// one before it showed it and the first that did, in seconds after boot, as starts are counted)
// and, for a member that started between those two, by its times (wall clock, cut to the second;
// the boot's wall-clock time is the clock's now less the uptime). One made in the second its
// maker started may be the member's, and counts after a reading that did not list it; with no
// reading before, whether the member made it cannot be told: it is neither counted nor the tree's,
// but named among what the monitor cannot see. One whose times a wall clock set back made older
// than the reading that did not list it counts too.
TEST_F(LinuxTree, ASegmentMadeBeforeItsMakerStartedIsAnothers) {
  const double hz = proc_info::clock_ticks_per_second();
  const auto ticks = [hz](double seconds) { return static_cast<std::uint64_t>(seconds * hz + 0.5); };
  proc_.write("uptime", "1000.00 0.00\n");              // booted at 1699999000
  proc_.process(4251, 4250, "sh", 0, 0, ticks(900.5));  // started at 1699999900.5
  auto linux_monitor = monitor({});
  std::string listing = std::string(kShmHeader);
  const auto add = [&listing](int id, int creator, int mib, std::uint64_t attached, std::uint64_t changed) {
    listing += shm_line(id, creator, mib, attached, changed);
  };
  // This program's first reading: the times alone tell.
  add(20, 4251, 1, 0, 1699999800);            // made long before 4251 started
  add(21, 4251, 2, 0, 1699999900);            // in the second it started: untold
  add(22, 4251, 4, 0, 1699999899);            // in the second before
  add(23, 4251, 8, 1699999850, 1700000000);   // changed since, but attached before it started
  add(24, 4251, 16, 1700000000, 1700000000);  // since
  add(25, 6000, 32, 0, 1700000000);           // by a process that is gone, now
  proc_.write("sysvipc/shm", listing);
  const double member_mb = 250.0 * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
  const Observation first = linux_monitor->observe(4242);
  EXPECT_DOUBLE_EQ(first.usage.memory_mb, 4 * member_mb + 16.0);
  EXPECT_EQ(first.degraded, std::vector<std::string>{"the maker of shared memory segment 21"});
  // Ten seconds on, 6000 is a member that started half a second after the reading that showed
  // 25 already: 25 is not its, though its times alone could not tell.
  world_.clock.advance(10.0);
  proc_.write("uptime", "1010.00 0.00\n");
  proc_.process(6000, 4242, "worker", 0, 0, ticks(1000.5));
  EXPECT_DOUBLE_EQ(linux_monitor->observe(4242).usage.memory_mb, 5 * member_mb + 16.0);
  // Before the next reading, members that may set the wall clock set it an hour back, make
  // segments and set it right again: 4251, which started long before, and 7000, which started
  // since the last reading. A member that started since then, 7001, is given the number of an
  // outside maker whose segment, made before it started, is first listed now too.
  proc_.process(7000, 4242, "fresh", 0, 0, ticks(1011.0));
  proc_.process(7001, 4242, "fresh", 0, 0, ticks(1011.5));
  add(26, 4251, 64, 0, 1700000011 - 3600);
  add(27, 7000, 128, 0, 1700000011 - 3600);
  add(28, 7001, 256, 0, 1700000010);
  proc_.write("sysvipc/shm", listing);
  world_.clock.advance(2.0);
  proc_.write("uptime", "1012.00 0.00\n");
  EXPECT_DOUBLE_EQ(linux_monitor->observe(4242).usage.memory_mb, 7 * member_mb + 16.0 + 64.0 + 128.0);
  // Once the tree has ended, what it made is named, and apart from it what may be another's.
  for (const int pid : {4242, 4250, 4251, 4252, 6000, 7000, 7001}) proc_.remove(pid);
  const common::Expected<TreeSegments> left = linux_monitor->shared_memory_left(4242, 0);
  ASSERT_TRUE(left) << left.error();
  std::vector<int> ids;
  for (const SharedSegment& segment : left->made) ids.push_back(segment.id);
  EXPECT_EQ(ids, (std::vector<int>{24, 26, 27}));
  ASSERT_EQ(left->untold.size(), 1u);
  EXPECT_EQ(left->untold.front().id, 21);
}

// The reading taken before the agent is started places every segment it lists: none is the
// agent's, even one that names a process of it as its maker and was made in the second that
// process started, a twentieth of a second after the reading (closer than a reading's time and a
// start can be told apart). What that process makes in its first second, first listed later, is
// its own.
TEST_F(LinuxTree, ASegmentListedBeforeTheAgentStartedIsNeverItsOwn) {
  const double hz = proc_info::clock_ticks_per_second();
  proc_.write("uptime", "1000.00 0.00\n");  // booted at 1699999000
  auto linux_monitor = monitor({});
  std::string listing = std::string(kShmHeader);
  const auto add = [&listing](int id, int mib) { listing += shm_line(id, 4251, mib); };
  add(30, 64);  // another program's, which ended
  proc_.write("sysvipc/shm", listing);
  proc_.remove(4251);
  linux_monitor->before_start();
  // Its number goes to a process of the agent, which makes a segment of its own at once.
  proc_.process(4251, 4250, "sh", 0, 0, static_cast<std::uint64_t>(1000.05 * hz + 0.5));
  add(31, 2);
  proc_.write("sysvipc/shm", listing);
  world_.clock.advance(0.5);
  proc_.write("uptime", "1000.50 0.00\n");
  const double member_mb = 250.0 * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
  const Observation seen = linux_monitor->observe(4242);
  EXPECT_DOUBLE_EQ(seen.usage.memory_mb, 4 * member_mb + 2.0);
  EXPECT_TRUE(seen.degraded.empty());
  for (const int pid : {4242, 4250, 4251, 4252}) proc_.remove(pid);
  const common::Expected<TreeSegments> left = linux_monitor->shared_memory_left(4242, 0);
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->made.size(), 1u);
  EXPECT_EQ(left->made.front().id, 31);
  EXPECT_TRUE(left->untold.empty());
}

// A member's number is the tree's only until a look finds it gone: another program given it then
// may make a segment, and what the first reading after that look does not list was made after it.
// A segment first listed by that look's own reading may be the member's (made before it ended) and
// counts. A later member given the number again starts a stint of its own.
TEST_F(LinuxTree, ASegmentMadeAfterALookFoundItsMakersNumberGoneIsAnothers) {
  const double hz = proc_info::clock_ticks_per_second();
  const auto ticks = [hz](double seconds) { return static_cast<std::uint64_t>(seconds * hz + 0.5); };
  auto linux_monitor = monitor({});
  std::string listing = std::string(kShmHeader);
  const auto add = [&listing](int id, int mib) { listing += shm_line(id, 4252, mib); };
  const auto look_at = [&](const std::string& uptime) {
    proc_.write("uptime", uptime + " 0.00\n");
    proc_.write("sysvipc/shm", listing);
    return linux_monitor->observe(4242).usage.memory_mb;
  };
  const double member_mb = 250.0 * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
  EXPECT_DOUBLE_EQ(look_at("100.00"), 4 * member_mb);
  // 4252 makes a segment and ends: the look that finds it gone lists the segment first.
  add(40, 8);
  proc_.remove(4252);
  EXPECT_DOUBLE_EQ(look_at("100.50"), 3 * member_mb + 8.0);
  // Another program is given 4252, makes a segment and ends.
  proc_.process(4252, 1, "other", 0, 0, ticks(100.7));
  add(41, 64);
  proc_.remove(4252);
  EXPECT_DOUBLE_EQ(look_at("101.00"), 3 * member_mb + 8.0);
  // A member is given 4252 again, makes a segment and ends.
  proc_.process(4252, 4251, "again", 0, 0, ticks(101.2));
  EXPECT_DOUBLE_EQ(look_at("101.50"), 4 * member_mb + 8.0);
  add(42, 16);
  proc_.remove(4252);
  EXPECT_DOUBLE_EQ(look_at("102.00"), 3 * member_mb + 8.0 + 16.0);
  for (const int pid : {4242, 4250, 4251}) proc_.remove(pid);
  const common::Expected<TreeSegments> left = linux_monitor->shared_memory_left(4242, 0);
  ASSERT_TRUE(left) << left.error();
  std::vector<int> ids;
  for (const SharedSegment& segment : left->made) ids.push_back(segment.id);
  EXPECT_EQ(ids, (std::vector<int>{40, 42}));
  EXPECT_TRUE(left->untold.empty());
}

// Runs `check` as an unprivileged user (in a child when this test runs as root); its answer
// is the child's exit status: 0 pass, 77 cannot be shown here, anything else a failure.
int as_unprivileged(const std::function<int()>& check) {
  if (::geteuid() != 0) return check();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST(LinuxMonitorLive, DescriptorsThatMayNotBeReadAreNamedAsDegraded) {
  SleepTree tree({-1, 0});
  const pid_t root = tree.root();
  const int status = as_unprivileged([root] {
    if (::access(("/proc/" + std::to_string(root) + "/fd").c_str(), R_OK) == 0) return 77;
    World world;
    LinuxMonitor monitor(world.context("/proc"));
    const Observation observation = monitor.observe(root);
    if (observation.descendants.size() != 1) return 2;
    if (!observation.open_files.empty()) return 3;
    return observation.degraded == std::vector<std::string>{"open files", "connections"} ? 0 : 4;
  });
  if (status == 77) GTEST_SKIP() << "no unprivileged user to look from";
  EXPECT_EQ(status, 0);
}

// A process that made itself non-dumpable may not have its proportional set read by another
// unprivileged process: it counts with all it holds, never with nothing.
TEST(LinuxMonitorLive, MemoryHiddenFromTheProportionalReadingCountsWhole) {
  const int status = as_unprivileged([] {
    int ready[2];
    if (::pipe(ready) != 0) return 3;
    constexpr std::size_t kBytes = 64u << 20;
    const pid_t hider = ::fork();
    if (hider == 0) {
      void* memory = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) ::_exit(3);
      std::memset(memory, 1, kBytes);
      ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
      if (::write(ready[1], "r", 1) != 1) ::_exit(3);
      for (;;) ::pause();
    }
    char got = 0;
    const bool started = ::read(ready[0], &got, 1) == 1;
    World world;
    LinuxMonitor monitor(world.context("/proc"));
    const double memory_mb = started ? monitor.observe(hider).usage.memory_mb : 0.0;
    ::kill(hider, SIGKILL);
    ::waitpid(hider, nullptr, 0);
    return memory_mb >= 64.0 ? 0 : 4;
  });
  if (status == 77) GTEST_SKIP() << "no unprivileged user to look from";
  EXPECT_EQ(status, 0);
}

// How much the memory of a holder's tree grows while the holder fills what it holds: `prepare`
// runs in the holder (in a process group of its own) and answers the filling; with `held_by_two`
// the holder then starts a child, which holds the same. -1 when the holder failed.
double tree_growth_while_filled(const std::function<std::function<void()>()>& prepare, bool held_by_two) {
  int ready[2];
  int go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return -1.0;
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::setpgid(0, 0);
    const std::function<void()> fill = prepare();
    if (held_by_two && ::fork() == 0) {
      for (;;) ::pause();
    }
    char got = 0;
    if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &got, 1) != 1) ::_exit(3);
    fill();
    if (::write(ready[1], "f", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  double growth = -1.0;
  char got = 0;
  if (::read(ready[0], &got, 1) == 1) {
    World world;
    LinuxMonitor monitor(world.context("/proc"));
    const bool whole =
        !held_by_two || oxlan::testing::eventually([&] { return monitor.observe(holder).descendants.size() == 1; });
    const double before = monitor.observe(holder).usage.memory_mb;
    if (whole && ::write(go[1], "g", 1) == 1 && ::read(ready[0], &got, 1) == 1) {
      growth = monitor.observe(holder).usage.memory_mb - before;
    }
  }
  ::kill(-holder, SIGKILL);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  return growth;
}

// Memory in a file of a memory file system that a member keeps open counts, mapped or not, each
// page once: what members map of it is in their shares, the rest counts as the file's; a file
// two members hold counts once. Measured as the tree's growth while the file fills.
TEST(LinuxMonitorLive, MemoryHeldInAMemoryFileCountsOnce) {
  constexpr std::size_t kBytes = 64u << 20;
  enum class Fill { kWritten, kMappedAndTouched, kWrittenAndMappedUntouched, kHeldByTwo };
  for (const auto& [name, fill] : std::vector<std::pair<std::string, Fill>>{
           {"written, never mapped", Fill::kWritten},
           {"mapped and touched", Fill::kMappedAndTouched},
           {"written, then mapped without a touch", Fill::kWrittenAndMappedUntouched},
           {"held by a member and its child", Fill::kHeldByTwo}}) {
    SCOPED_TRACE(name);
    const double growth = tree_growth_while_filled(
        [fill = fill]() -> std::function<void()> {
          const int file = ::memfd_create("held", 0);
          if (file < 0) ::_exit(3);
          return [fill, file] {
            if (fill == Fill::kMappedAndTouched) {
              if (::ftruncate(file, kBytes) != 0) ::_exit(3);
              void* memory = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
              if (memory == MAP_FAILED) ::_exit(3);
              std::memset(memory, 1, kBytes);
              return;
            }
            const std::string chunk(1u << 20, 'x');
            for (std::size_t done = 0; done < kBytes; done += chunk.size()) {
              if (::write(file, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) ::_exit(3);
            }
            if (fill == Fill::kWrittenAndMappedUntouched &&
                ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0) == MAP_FAILED) {
              ::_exit(3);
            }
          };
        },
        fill == Fill::kHeldByTwo);
    EXPECT_GT(growth, 60.0);
    EXPECT_LT(growth, 80.0);
  }
}

// A SysV segment a member made counts once, whether it is still attached (its pages are then in
// the shares of those that map it), detached, or attached by the member and its child. Measured
// as the tree's growth while the segment fills.
TEST(LinuxMonitorLive, MemoryHeldInASharedMemorySegmentCountsOnce) {
  constexpr std::size_t kBytes = 64u << 20;
  enum class Hold { kAttached, kDetached, kAttachedByTwo };
  for (const auto& [name, hold] : std::vector<std::pair<std::string, Hold>>{
           {"attached", Hold::kAttached}, {"detached", Hold::kDetached}, {"attached by two", Hold::kAttachedByTwo}}) {
    SCOPED_TRACE(name);
    int made[2];  // the segment's id, for the removal at the end
    ASSERT_EQ(::pipe(made), 0);
    const double growth = tree_growth_while_filled(
        [hold = hold, &made]() -> std::function<void()> {
          const int segment = ::shmget(IPC_PRIVATE, kBytes, IPC_CREAT | 0600);
          char* const memory = segment < 0 ? nullptr : static_cast<char*>(::shmat(segment, nullptr, 0));
          if (memory == nullptr || memory == reinterpret_cast<char*>(-1)) ::_exit(3);
          if (::write(made[1], &segment, sizeof segment) != sizeof segment) ::_exit(3);
          return [hold, memory] {
            std::memset(memory, 1, kBytes);
            if (hold == Hold::kDetached && ::shmdt(memory) != 0) ::_exit(3);
          };
        },
        hold == Hold::kAttachedByTwo);
    ::close(made[1]);
    int segment = -1;
    const ssize_t got = ::read(made[0], &segment, sizeof segment);
    ::close(made[0]);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof segment));
    ::shmctl(segment, IPC_RMID, nullptr);
    EXPECT_GT(growth, 60.0);
    EXPECT_LT(growth, 80.0);
  }
}

TEST(LinuxMonitorLive, EveryMemberOfATwentyProcessTree) {
  oxlan::testing::TempDir dir;
  const auto shared = dir.write("shared-notes.txt", "x");
  SleepTree tree(SleepTree::twenty(), {"/proc/self/status", shared.string()});
  World world;
  LinuxMonitor monitor(world.context("/proc"), proc_info::make_netlink_tcp_source());
  monitor.detect_capabilities();
  const Observation observation = monitor.observe(tree.root());

  std::set<int> below;
  for (const ChildProcess& child : observation.descendants) {
    below.insert(child.pid);
    EXPECT_EQ(child.command, "sleep");
  }
  EXPECT_EQ(below, std::set<int>(tree.pids().begin() + 1, tree.pids().end()));

  // Each process's own connection, credited to it.
  std::set<int> owners;
  std::size_t to_listener = 0;
  for (const NetworkConnection& connection : observation.connections) {
    owners.insert(connection.pid);
    if (connection.remote_ip == "127.0.0.1" && connection.remote_port == tree.port()) ++to_listener;
  }
  EXPECT_EQ(owners, std::set<int>(tree.pids().begin(), tree.pids().end()));
  EXPECT_EQ(to_listener, 20u);

  std::set<std::string> paths;
  for (const FileActivity& file : observation.open_files) paths.insert(file.path);
  for (const pid_t pid : tree.pids()) EXPECT_TRUE(paths.contains("/proc/" + std::to_string(pid) + "/status")) << pid;
  EXPECT_TRUE(paths.contains(shared.string()));
  EXPECT_TRUE(observation.degraded.empty());
  EXPECT_GT(observation.usage.memory_mb, 0.0);

  // The one monitor serves several threads at once.
  std::vector<std::size_t> counts(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    threads.emplace_back([&, i] { counts[i] = monitor.observe(tree.root()).connections.size(); });
  }
  for (auto& thread : threads) thread.join();
  for (const std::size_t count : counts) EXPECT_EQ(count, observation.connections.size());
}

#ifdef OXLAN_TEST_AGENT
// The stand-in agent in `mode`, started once it has written "ready" (its pid the first line of
// its list); killed when it goes. Not `started()` when it ended first, `status` then its exit.
class AgentInMode {
 public:
  explicit AgentInMode(const std::string& mode) {
    const std::string pids = list_.path() / "pids";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(OXLAN_TEST_AGENT, OXLAN_TEST_AGENT, pids.c_str(), "0", "0", "30", mode.c_str(), nullptr);
      ::_exit(127);
    }
    ready_ = oxlan::testing::eventually([&] {
               if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                 pid_ = -1;
                 return true;
               }
               return oxlan::testing::slurp(pids).find("ready\n") != std::string::npos;
             }) &&
             pid_ > 0;
  }
  ~AgentInMode() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  AgentInMode(const AgentInMode&) = delete;
  AgentInMode& operator=(const AgentInMode&) = delete;

  bool started() const { return ready_; }
  pid_t pid() const { return pid_; }
  int status = 0;

 private:
  oxlan::testing::TempDir list_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A thread that took a descriptor table of its own (among 200 that share the process's), and a
// ring of io_uring with a file registered and its descriptor closed: the kernel's own /proc shows
// neither file in the agent's descriptor folder, and a look reads both.
TEST(LinuxMonitorLive, FilesHeldOutsideTheProcesssOwnTableAreRead) {
  for (const std::string mode : {"own-table:200", "ring-file"}) {
    SCOPED_TRACE(mode);
    AgentInMode agent(mode);
    if (!agent.started() && WIFEXITED(agent.status) && WEXITSTATUS(agent.status) == 4) {
      std::cout << "io_uring is refused here: the ring is not tried\n";
      continue;
    }
    ASSERT_TRUE(agent.started()) << agent.status;
    World world;
    LinuxMonitor monitor(world.context("/proc"));
    const Observation observation = monitor.observe(agent.pid());
    EXPECT_FALSE(observation.failure) << *observation.failure;
    EXPECT_TRUE(std::any_of(observation.open_files.begin(), observation.open_files.end(),
                            [](const FileActivity& file) { return file.path == "/etc/passwd"; }));
  }
}
#endif

// A live swarm: `children` processes below one root, each holding `descriptors` more (of
// /dev/null) until it is told to connect to 127.0.0.1:`port`. Killed whole when it goes.
class DescriptorSwarm {
 public:
  DescriptorSwarm(int children, int descriptors, int port) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    for (int i = 0; i < children; ++i) {
      int go[2];
      if (::pipe(go) != 0) throw std::runtime_error("pipe");
      go_.push_back(go[1]);
      go_from_.push_back(go[0]);
    }
    root_ = ::fork();
    if (root_ == 0) {
      ::setpgid(0, 0);
      for (int i = 0; i < children; ++i) {
        if (::fork() != 0) continue;
        hold(descriptors);
        if (::write(ready[1], "r", 1) != 1) ::_exit(3);
        char command = 0;
        if (::read(go_from_[static_cast<std::size_t>(i)], &command, 1) != 1) ::_exit(0);
        // The socket lands on the lowest free number: above everything the child holds.
        if (!connect_to(port) || ::write(ready[1], "c", 1) != 1) ::_exit(3);
        for (;;) ::pause();
      }
      for (;;) ::pause();
    }
    ::setpgid(root_, root_);
    ::close(ready[1]);
    ready_ = ready[0];
    for (int i = 0; i < children; ++i) wait_for('r');
  }
  ~DescriptorSwarm() {
    ::kill(-root_, SIGKILL);
    ::kill(root_, SIGKILL);
    ::waitpid(root_, nullptr, 0);
    ::close(ready_);
    for (const int fd : go_) ::close(fd);
    for (const int fd : go_from_) ::close(fd);
  }
  DescriptorSwarm(const DescriptorSwarm&) = delete;
  DescriptorSwarm& operator=(const DescriptorSwarm&) = delete;

  pid_t root() const { return root_; }
  // The last child connects; answers once it has.
  void connect_last() {
    if (::write(go_.back(), "g", 1) != 1) throw std::runtime_error("swarm gone");
    wait_for('c');
  }

 private:
  void wait_for(char expected) const {
    char got = 0;
    if (::read(ready_, &got, 1) != 1 || got != expected) throw std::runtime_error("swarm broke");
  }
  static void hold(int count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int i = 0; null >= 0 && i < count; ++i) {
      if (::fcntl(null, F_DUPFD_CLOEXEC, 3) < 0) ::_exit(3);
    }
  }
  static bool connect_to(int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sock >= 0 && ::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  pid_t root_ = -1;
  int ready_ = -1;
  std::vector<int> go_;
  std::vector<int> go_from_;
};

// Children each holding thousands of descriptors, more than one look reads again of the tree: all
// of them are read at the first look, and a connection one of them opens (above all it holds) is
// seen at the next look.
TEST(LinuxMonitorLive, ASwarmsNewConnectionIsSeenAtTheNextLook) {
  constexpr int kChildren = 6;
  constexpr int kDescriptors = 5000;
  static_assert(kChildren * kDescriptors > static_cast<int>(kLookHeldDescriptors));
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < kDescriptors + 256) {
    GTEST_SKIP() << "descriptor limit too low";
  }
  LoopbackListener listener;
  DescriptorSwarm swarm(kChildren, kDescriptors, listener.port());
  World world;
  LinuxMonitor monitor(world.context("/proc"), proc_info::make_netlink_tcp_source());
  monitor.detect_capabilities();
  const auto reads_descriptors_in_part = [](const Observation& observation) {
    return std::any_of(observation.degraded.begin(), observation.degraded.end(),
                       [](const std::string& spot) { return spot.find("descriptors") != std::string::npos; });
  };
  const Observation first = monitor.observe(swarm.root());
  EXPECT_FALSE(first.failure);
  EXPECT_FALSE(reads_descriptors_in_part(first));

  swarm.connect_last();
  const auto to_listener = [&](const Observation& observation) {
    return std::any_of(observation.connections.begin(), observation.connections.end(), [&](const auto& connection) {
      return connection.remote_ip == "127.0.0.1" && connection.remote_port == listener.port();
    });
  };
  EXPECT_TRUE(to_listener(monitor.observe(swarm.root())));
}

// Runs programs as the system does, but lets each take as long as it needs: a loaded machine can
// keep ss past the monitor's own limit, and then the table would be read another way.
class PatientLauncher final : public common::ProcessLauncher {
 public:
  common::ProcessResult run(const std::vector<std::string>& argv, const common::ProcessOptions& options) override {
    common::ProcessOptions patient = options;
    patient.timeout = std::chrono::minutes(10);
    return system_.run(argv, patient);
  }
  common::Expected<common::Subprocess> start(const std::vector<std::string>& argv,
                                             const common::ProcessOptions& options) override {
    return system_.start(argv, options);
  }

 private:
  proc_control::SystemProcessLauncher system_{"/proc"};
};

TEST(LinuxMonitorLive, TheSocketTableYieldsTheRowsOfSs) {
  if (!proc_control::PathLookup().find("ss")) GTEST_SKIP() << "no ss program";
  SleepTree tree({-1, 0, 1, 0});
  PatientLauncher launcher;
  proc_control::PathLookup lookup;
  oxlan::testing::FakeContainerEngine containers;
  const common::Context context{launcher,
                                lookup,
                                containers,
                                common::system_clock(),
                                oxlan::testing::no_environment(),
                                common::UserPaths(oxlan::testing::test_home()),
                                "/proc"};
  auto refusing = std::make_shared<FakeSocketSource>();
  refusing->refused = true;
  LinuxMonitor through_ss(context, refusing);
  LinuxMonitor through_netlink(context, proc_info::make_netlink_tcp_source());
  through_ss.detect_capabilities();
  through_netlink.detect_capabilities();
  ASSERT_TRUE(through_ss._has_ss);

  const auto rows = [](std::vector<NetworkConnection> connections) {
    std::multiset<std::tuple<std::string, int, std::string>> out;
    for (const NetworkConnection& c : connections) out.emplace(c.remote_ip, c.remote_port, c.state);
    return out;
  };
  const auto by_ss = through_ss.get_network_connections(tree.root());
  const auto by_netlink = through_netlink.get_network_connections(tree.root());
  EXPECT_EQ(refusing->dumps, 1);
  EXPECT_EQ(by_ss.size(), tree.has_ipv6() ? 8u : 4u);
  EXPECT_EQ(rows(by_netlink), rows(by_ss));
  const std::set<int> members(tree.pids().begin(), tree.pids().end());
  for (const auto& connection : by_netlink) EXPECT_TRUE(members.contains(connection.pid));
  for (const auto& connection : by_ss) EXPECT_TRUE(members.contains(connection.pid));
}

}  // namespace
}  // namespace oxlan::sensor
