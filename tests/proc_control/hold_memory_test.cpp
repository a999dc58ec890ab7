// The cgroup a run's hold counts its memory in: the run's first process starts in it, with all it
// starts; the kernel's account of it counts what they hold (the memory they take, socket buffers
// they fill) but not the pages of files they only read; it goes with the hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "proc_control/spawn.hpp"
#include "proc_control/tree_hold.hpp"
#include "proc_info/cgroup_memory.hpp"
#include "proc_info/process_table.hpp"
#include "support/process_watch.hpp"
#include "support/test_support.hpp"

namespace oxlan::proc_control {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::eventually;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;
using proc_info::kSystemProcRoot;

constexpr std::uint64_t kMiB = 1 << 20;

// The hold of a run that counts its memory in a cgroup; none where this machine has none for it.
std::unique_ptr<TreeHold> counting_hold() {
  std::unique_ptr<TreeHold> hold = make_cgroup_hold(kSystemProcRoot);
  if (!hold || hold->memory_cgroup_folder() < 0) return nullptr;
  return hold;
}

fs::path folder_of(int descriptor) {
  return fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor));
}

common::Expected<common::Subprocess> start_inside_of(const TreeHold& hold, const std::vector<std::string>& argv) {
  common::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  start_inside(hold, options);
  return start_process(argv, options, kSystemProcRoot);
}

// The kibibytes the cgroup counts now.
std::uint64_t counted_kib(const TreeHold& hold) {
  common::Expected<proc_info::CgroupMemory> memory = proc_info::CgroupMemory::open(hold.memory_cgroup_folder());
  if (!memory) return 0;
  const common::Expected<proc_info::CgroupMemoryReading> reading = memory->read();
  return reading ? reading->kib : 0;
}

TEST(HoldMemoryTest, TheRunsFirstProcessStartsInTheCgroupThatCountsItsMemoryWhichGoesWithTheHold) {
  std::unique_ptr<TreeHold> hold = counting_hold();
  if (!hold) GTEST_SKIP() << "no cgroup here counts a run's memory";
  const fs::path folder = folder_of(hold->memory_cgroup_folder());
  common::Expected<common::Subprocess> run = start_inside_of(*hold, {"sleep", "60"});
  ASSERT_TRUE(run.ok()) << run.error();
  const pid_t pid = run->pid();
  common::Expected<proc_info::CgroupMemory> memory = proc_info::CgroupMemory::open(hold->memory_cgroup_folder());
  ASSERT_TRUE(memory.ok()) << memory.error();
  const common::Expected<proc_info::CgroupMemoryReading> reading = memory->read();
  ASSERT_TRUE(reading.ok()) << reading.error();
  EXPECT_EQ(reading->threads, (std::vector<pid_t>{pid}));
  EXPECT_NE(slurp("/proc/" + std::to_string(pid) + "/cgroup").find("/" + folder.filename().string() + "\n"),
            std::string::npos)
      << slurp("/proc/" + std::to_string(pid) + "/cgroup");
  // What outlives the hold goes back where it came from, also from a cgroup made below the run's
  // (as root may), and the folders go.
  if (::geteuid() == 0) {
    ASSERT_TRUE(fs::create_directory(folder / "below"));
    const int procs = ::open((folder / "below" / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(procs, 0);
    const std::string number = std::to_string(pid);
    EXPECT_EQ(::write(procs, number.data(), number.size()), static_cast<ssize_t>(number.size()));
    ::close(procs);
  }
  hold.reset();
  EXPECT_FALSE(fs::exists(folder)) << folder;
  const auto alive = proc_info::read_proc_stat(kSystemProcRoot, pid);
  EXPECT_TRUE(alive && !alive->ended());
  run->kill_group();
  run->finish();
}

// What the kernel holds for the run counts: memory it takes, the buffers of a Unix socket pair
// and of a loopback connection it never reads; the pages of a file it read and mapped do not.
TEST(HoldMemoryTest, TheAccountCountsWhatTheRunHoldsButThePagesOfFilesItReads) {
  if (!counting_hold()) GTEST_SKIP() << "no cgroup here counts a run's memory";
  TempDir dir;
  const fs::path data = dir / "data.bin";
  {
    const int file = ::open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const std::string chunk(kMiB, 'd');
    for (int i = 0; i < 128; ++i) ASSERT_EQ(::write(file, chunk.data(), chunk.size()), static_cast<ssize_t>(kMiB));
    ASSERT_EQ(::fsync(file), 0);
    ASSERT_EQ(::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(file);
  }
  const bool data_is_memory = oxlan::testing::on_memory_file_system(data);
  const struct {
    std::string mode;
    bool needs_root;
    std::uint64_t at_least_mib;
    std::uint64_t below_mib;
  } cases[] = {
      {"allocate-each:64", false, 64, 1024},
      {"queue:64", true, 60, 1024},
      {"queue-tcp:64", true, 60, 1024},
      {"map-file:" + data.string(), false, 0, data_is_memory ? 1024u : 32u},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    if (c.needs_root && ::geteuid() != 0) continue;
    const std::unique_ptr<TreeHold> hold = counting_hold();
    ASSERT_TRUE(hold);
    const fs::path pids = dir / ("pids-" + std::to_string(++number));
    common::Expected<common::Subprocess> agent =
        start_inside_of(*hold, {OXLAN_TEST_AGENT, pids.string(), "0", "0", "60", c.mode});
    ASSERT_TRUE(agent.ok()) << agent.error();
    ASSERT_TRUE(eventually([&] { return slurp(pids).find("held\n") != std::string::npos || agent->poll(); }))
        << slurp(pids);
    ASSERT_FALSE(agent->poll()) << agent->finish().exit_code;
    const std::uint64_t kib = counted_kib(*hold);
    EXPECT_GE(kib, c.at_least_mib * 1024);
    EXPECT_LT(kib, c.below_mib * 1024);
    agent->kill_group();
    agent->finish();
  }
}

}  // namespace
}  // namespace oxlan::proc_control
