#pragma once
// The base of the per-system process monitors. For one process id a monitor answers its
// connections, open files, storage counters, children and CPU/memory use, from the best
// source its one-time capability probe found, and an empty or zero answer rather than a
// failure. The base itself observes nothing (systems without a monitor of their own).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/log.hpp"
#include "sensor/monitor_records.hpp"

namespace oxlan::sensor {

// Told by a look, once it has listed the tree's descriptors and before it reads any of them, how
// many it is about to read: those it listed that the last look did not (new ones, all read now),
// and those the last look listed too that it reads again; also when there are none. An answer is
// why they must not be read: the look's failure, and it reads none of them.
using BeforeReading = std::function<std::optional<std::string>(std::size_t new_descriptors, std::size_t read_again)>;

class PlatformMonitor {
 public:
  explicit PlatformMonitor(const common::Context& context);
  virtual ~PlatformMonitor() = default;
  PlatformMonitor(const PlatformMonitor&) = delete;
  PlatformMonitor& operator=(const PlatformMonitor&) = delete;

  // Finds once which tools and facilities the machine offers (the base finds nothing).
  virtual void detect_capabilities() {}
  virtual std::vector<NetworkConnection> get_network_connections(int pid);
  virtual std::vector<FileActivity> get_open_files(int pid);
  virtual IoStats get_io_stats(int pid);
  virtual std::vector<ChildProcess> get_child_processes(int pid);
  virtual ResourceUsage get_resource_usage(int pid);

  // Every process below `pid`, at most 1,000; here get_child_processes level by level.
  virtual std::vector<ChildProcess> get_descendants(int pid);
  // One look at the whole tree of `pid`; here the operations above, one after the other.
  virtual Observation observe(int pid);
  // The same look, telling `before_reading` what it is about to read (where it reads descriptors
  // itself; the base tells nothing); without `read_again` it reads only the new ones (the next
  // look reads again where this one would have).
  virtual Observation observe_reading(int pid, const BeforeReading& before_reading, bool read_again);
  // That look at the tree of `pid` and the trees of `adopted` (processes that left it) together,
  // as one tree: each of `adopted` that is there is one more descendant, with its own below
  // it. Nothing where the monitor cannot look at them together (the base).
  virtual std::optional<Observation> observe_with(int pid, const std::vector<int>& adopted,
                                                  const BeforeReading& before_reading, bool read_again);
  // The SysV shared memory segments that the tree of `pid` made and left behind, looked for once
  // it has ended (`start_time`: the root's, which tells it from a later process of that number;
  // 0: every tree looked at whose root had that number), and those whose maker, named as a process
  // of it, could not be told. The base finds none. An error when this program could not read the
  // list for a reason of its own.
  virtual common::Expected<TreeSegments> shared_memory_left(int pid, std::uint64_t start_time);
  // Called just before the agent this monitor watches from then on is started: reads what must be
  // read before it runs (what is there already is none of its). The base reads nothing.
  virtual void before_start() {}
  // From the next look on, the memory of the tree of `pid` is what the kernel accounts to the
  // cgroup whose folder is open at `memory_cgroup` (every process the tree starts starts inside),
  // with what its members outside that cgroup hold; -1: what its processes hold again. The base
  // counts no memory.
  virtual void count_memory_in(int /*pid*/, int /*memory_cgroup*/) {}

  // Runs a program (absolute path or name, then its arguments) without a shell, standard
  // input from /dev/null, both outputs captured, at most `timeout` seconds. Answers its
  // standard output (decoded, bad bytes as U+FFFD, line ends as "\n") on exit status 0, and
  // nothing otherwise; a missing, timed-out or failed program is logged at debug level.
  std::optional<std::string> _run_cmd(const std::vector<std::string>& cmd, double timeout = 5.0) const;

  const common::Logger& logger;
  MonitoringLevel level = MonitoringLevel::BASIC;
  std::vector<std::string> _capabilities;

 protected:
  // The end of every probe: stores the words, raises the level when there are any and writes
  // "<system> monitoring: <level> (capabilities: <words>)".
  void finish_probe(std::string_view system, std::vector<std::string> words);
  // A program's absolute path on the search path.
  std::optional<std::filesystem::path> find_program(std::string_view name) const;
  // The path found by the probe, or the bare name when the probe did not run.
  static std::string program(const std::optional<std::filesystem::path>& found, std::string_view name);

  common::Context context_;
};

}  // namespace oxlan::sensor
