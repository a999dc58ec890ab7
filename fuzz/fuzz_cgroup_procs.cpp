// A cgroup's list of its processes (cgroup.procs), over any text.
//   - A list read gives one number for each line that holds anything, in their order; a line that
//     is no whole decimal number (a sign, a blank, a letter, more than a process number holds)
//     leaves no list at all.
//   - The numbers written back one a line read back the same.
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "proc_info/cgroup_members.hpp"

namespace {

namespace proc_info = oxlan::proc_info;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = oxlan::fuzz::as_text(data, size);
  const std::optional<std::vector<pid_t>> listed = proc_info::parse_cgroup_procs(input);
  std::size_t lines = 0;
  bool numbers = true;  // every line that holds anything holds digits alone
  bool large = false;   // one holds ten or more, which may be past a process number
  for (std::string_view rest = input; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty()) continue;
    ++lines;
    numbers = numbers && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
    large = large || line.size() >= 10;
  }
  if (!listed) {
    if (numbers && !large) std::abort();
    return 0;
  }
  if (!numbers || listed->size() != lines) std::abort();
  std::string written;
  for (const pid_t pid : *listed) {
    if (pid < 0) std::abort();
    written += std::to_string(pid) + "\n";
  }
  if (proc_info::parse_cgroup_procs(written) != listed) std::abort();
  return 0;
}
