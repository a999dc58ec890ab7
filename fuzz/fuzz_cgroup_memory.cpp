// The figure of a cgroup's memory from the texts of one reading, over any text: the page counter
// up to the input's first NUL, memory.stat up to its second, the socket buffers after it (the whole
// input as memory.stat where it holds no NUL).
//   - A figure is never above what the page counter and the socket buffers say together, in
//     either hierarchy's reading.
//   - With a lag as large as anything, nothing is left out: the figure is theirs exactly.
//   - A larger lag never gives a smaller figure.
//   - A text that is not understood with one lag is not understood with any.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fuzz_support.hpp"
#include "proc_info/cgroup_memory.hpp"
#include "proc_info/text_fields.hpp"

namespace {

namespace proc_info = oxlan::proc_info;

// The bytes of a figure text, when it is one number (none counts as 0 for the socket buffers).
std::optional<std::uint64_t> bytes_of(std::string_view text, bool empty_is_none) {
  text = proc_info::trim(text);
  if (empty_is_none && text.empty()) return 0;
  return proc_info::parse_number<std::uint64_t>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = oxlan::fuzz::as_text(data, size);
  const std::size_t first = input.find('\0');
  const std::size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  const std::string_view usage = first == std::string_view::npos ? "1048576" : input.substr(0, first);
  const std::string_view stat = first == std::string_view::npos    ? input
                                : second == std::string_view::npos ? input.substr(first + 1)
                                                                   : input.substr(first + 1, second - first - 1);
  const std::string_view sockets = second == std::string_view::npos ? "" : input.substr(second + 1);
  for (const proc_info::CgroupMemoryFiles files :
       {proc_info::CgroupMemoryFiles::kV2, proc_info::CgroupMemoryFiles::kV1}) {
    const std::optional<std::uint64_t> none = proc_info::cgroup_memory_kib(files, usage, stat, sockets, 0);
    const std::optional<std::uint64_t> some = proc_info::cgroup_memory_kib(files, usage, stat, sockets, 1 << 20);
    const std::optional<std::uint64_t> all = proc_info::cgroup_memory_kib(files, usage, stat, sockets, UINT64_MAX);
    if (none.has_value() != some.has_value() || none.has_value() != all.has_value()) std::abort();
    if (!none) continue;
    const std::optional<std::uint64_t> charged = bytes_of(usage, false);
    const std::optional<std::uint64_t> buffers = bytes_of(sockets, true);
    if (!charged || !buffers) std::abort();
    const std::uint64_t whole = *buffers > UINT64_MAX - *charged ? UINT64_MAX : *charged + *buffers;
    if (*all != whole / 1024 || *none > *some || *some > *all) std::abort();
  }
  return 0;
}
