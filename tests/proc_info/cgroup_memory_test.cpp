#include "proc_info/cgroup_memory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace oxlan::proc_info {
namespace {

using oxlan::testing::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;

std::string mib(std::uint64_t count) {
  return std::to_string(count * kMiB);
}

// A cgroup v2 memory.stat as the kernel writes it: 100 MiB anonymous, 2 GiB of page cache of which
// 50 MiB are tmpfs, 3 MiB of reclaimable slab.
std::string v2_stat(const std::string& unevictable = "0", bool with_shmem = true) {
  return "anon " + mib(100) + "\nfile " + mib(2048) + "\nkernel " + mib(8) +
         "\nkernel_stack 163840\npagetables 409600\nsec_pagetables 0\npercpu 0\nsock " + mib(1) + "\nvmalloc 0\n" +
         (with_shmem ? "shmem " + mib(50) + "\n" : "") + "zswap 0\nfile_mapped " + mib(20) +
         "\nswapcached 0\nanon_thp 0\nslab_reclaimable " + mib(3) + "\nslab_unreclaimable " + mib(1) +
         "\nunevictable " + unevictable + "\npgfault 47822\n";
}

// The v1 memory controller's: its own figures, then those of the cgroups below it too ("total_").
std::string v1_stat(std::uint64_t total_cache_mib, std::uint64_t total_shmem_mib) {
  return "cache " + mib(1) + "\nrss " + mib(1) + "\nshmem 0\nswapcached 0\ninactive_file " + mib(1) +
         "\nunevictable 0\nhierarchical_memory_limit 9223372036854771712\ntotal_cache " + mib(total_cache_mib) +
         "\ntotal_rss " + mib(300) + "\ntotal_shmem " + mib(total_shmem_mib) +
         "\ntotal_swapcached 0\ntotal_inactive_file " + mib(total_cache_mib) + "\ntotal_unevictable 0\n";
}

TEST(CgroupMemoryKib, ThePageCacheTheKernelMayDropIsLeftOut) {
  const std::uint64_t usage = (100 + 2048 + 8 + 1) * kMiB;
  const struct {
    const char* what;
    CgroupMemoryFiles files;
    std::string usage;
    std::string stat;
    std::string sockets;
    std::uint64_t lag;
    std::optional<std::uint64_t> kib;
  } cases[] = {
      // All but the 1998 MiB of files on disk and the 3 MiB of dropped caches.
      {"v2", CgroupMemoryFiles::kV2, std::to_string(usage) + "\n", v2_stat(), "", 0, (100 + 50 + 8 + 1 - 3) * 1024},
      // Pages locked in memory may not be dropped: they count.
      {"v2, locked", CgroupMemoryFiles::kV2, std::to_string(usage), v2_stat(mib(500)), "", 0,
       (100 + 50 + 500 + 8 + 1 - 3) * 1024},
      // Taken smaller by the most the figures may lag behind.
      {"v2, lagging", CgroupMemoryFiles::kV2, std::to_string(usage), v2_stat(), "", 4 * kMiB,
       (100 + 50 + 8 + 1 - 3 + 4) * 1024},
      // Without the tmpfs figure, no file page can be told for one of a disk's.
      {"v2, no shmem", CgroupMemoryFiles::kV2, std::to_string(usage), v2_stat("0", false), "", 0,
       (100 + 2048 + 8 + 1 - 3) * 1024},
      // The v1 hierarchy's totals, with the socket buffers it counts apart.
      {"v1", CgroupMemoryFiles::kV1, mib(300 + 1024 + 8), v1_stat(1024, 24), mib(64) + "\n", 0,
       (300 + 24 + 8 + 64) * 1024},
      {"v1, no socket file", CgroupMemoryFiles::kV1, mib(300 + 1024 + 8), v1_stat(1024, 24), "", 0,
       (300 + 24 + 8) * 1024},
      // A figure of what is dropped above the page counter (read just before the cache was
      // dropped) is nothing left, not a wrap.
      {"v1, stale", CgroupMemoryFiles::kV1, mib(10), v1_stat(1024, 0), "", 0, 0},
      {"no figure", CgroupMemoryFiles::kV2, "", v2_stat(), "", 0, std::nullopt},
      {"a word", CgroupMemoryFiles::kV2, "max", v2_stat(), "", 0, std::nullopt},
      {"a sign", CgroupMemoryFiles::kV2, "-1", v2_stat(), "", 0, std::nullopt},
      {"a line of three", CgroupMemoryFiles::kV2, mib(1), "anon 1 2\n", "", 0, std::nullopt},
      {"a name alone", CgroupMemoryFiles::kV2, mib(1), "anon\n", "", 0, std::nullopt},
      {"sockets unread", CgroupMemoryFiles::kV1, mib(1), v1_stat(0, 0), "lots", 0, std::nullopt},
      {"past 2^64", CgroupMemoryFiles::kV2, "18446744073709551616", v2_stat(), "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cgroup_memory_kib(c.files, c.usage, c.stat, c.sockets, c.lag), c.kib);
  }
}

// The accounting files are opened once, and read anew at each reading; the threads are listed
// anew too, in order.
TEST(CgroupMemoryTest, EachReadingReadsTheFilesAgain) {
  for (const CgroupMemoryFiles files : {CgroupMemoryFiles::kV2, CgroupMemoryFiles::kV1}) {
    const bool v2 = files == CgroupMemoryFiles::kV2;
    SCOPED_TRACE(v2 ? "v2" : "v1");
    TempDir folder;
    const std::string usage = v2 ? "memory.current" : "memory.usage_in_bytes";
    folder.write(usage, mib(40));
    folder.write("memory.stat", v2 ? v2_stat() : v1_stat(10, 2));
    folder.write(v2 ? "cgroup.threads" : "tasks", "4250\n4242\n4251\n");
    if (!v2) folder.write("memory.kmem.tcp.usage_in_bytes", mib(1));
    const int descriptor = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    common::Expected<CgroupMemory> memory = CgroupMemory::open(descriptor);
    ::close(descriptor);
    ASSERT_TRUE(memory.ok()) << memory.error();
    EXPECT_EQ(memory->files(), files);
    // What the stat says may be dropped (v2: 1998 MiB of files and 3 of caches; v1: 8 MiB of files)
    // less the lag, taken off the page counter; v1 adds 1 MiB of socket buffers.
    const std::uint64_t dropped = (v2 ? 2001 : 8) * kMiB;
    const auto expected_kib = [&](std::uint64_t usage_mib) {
      const std::uint64_t left_out = dropped > stat_lag_bytes() ? dropped - stat_lag_bytes() : 0;
      const std::uint64_t charged = usage_mib * kMiB;
      return ((charged > left_out ? charged - left_out : 0) + (v2 ? 0 : kMiB)) / 1024;
    };
    common::Expected<CgroupMemoryReading> reading = memory->read();
    ASSERT_TRUE(reading.ok()) << reading.error();
    EXPECT_EQ(reading->kib, expected_kib(40));
    EXPECT_EQ(reading->threads, (std::vector<pid_t>{4242, 4250, 4251}));

    folder.write(usage, mib(2300));
    folder.write(v2 ? "cgroup.threads" : "tasks", "4242\n");
    reading = memory->read();
    ASSERT_TRUE(reading.ok()) << reading.error();
    EXPECT_EQ(reading->kib, expected_kib(2300));
    EXPECT_EQ(reading->threads, (std::vector<pid_t>{4242}));

    folder.write("memory.stat", "anon x\n");
    EXPECT_FALSE(memory->read().ok());
  }
}

TEST(CgroupMemoryTest, AFolderThatCountsNoMemoryHasNoAccount) {
  TempDir folder;
  folder.write("cgroup.procs", "1\n");
  const int descriptor = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  const common::Expected<CgroupMemory> memory = CgroupMemory::open(descriptor);
  ::close(descriptor);
  EXPECT_FALSE(memory.ok());
}

}  // namespace
}  // namespace oxlan::proc_info
