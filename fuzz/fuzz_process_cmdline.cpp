// A process's name and command line as another process sets them, read through the process
// facility's description over a /proc tree of the scratch folder. The first input byte gives the
// name's length (at most 15, as the kernel keeps it) and, by its bit 0x10, whether the process's
// main thread has ended while another thread runs on (the main thread then shows as an exiting
// zombie with an empty cmdline, and the command line is read through the thread that runs on);
// the name follows, the rest is the cmdline file's bytes.
//   - The name reads back as it was written to the stat file, as valid UTF-8 (bad bytes U+FFFD).
//   - A cmdline of N words (each ended by a NUL, the last one's NUL maybe missing) splits into
//     exactly N, in order, each the word's bytes when they are UTF-8 and valid UTF-8 without a
//     NUL otherwise; those words written back as the kernel writes them split the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "proc_info/linux_process_info.hpp"

namespace {

namespace common = oxlan::common;
namespace proc_info = oxlan::proc_info;

constexpr int kPid = 4242;
constexpr int kThread = 4243;
// The fields of a stat line after the name: a sleeping process's, as the kernel writes them.
constexpr std::string_view kStatTail =
    " S 1 4242 4242 0 -1 4194560 1200 0 3 0 25 7 0 0 20 0 1 0 123456 10485760 512 18446744073709551615 "
    "94000000000000 94000000100000 140700000000000 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
// The same for a main thread that has ended (an exiting zombie, no memory) while one other runs.
constexpr std::string_view kEndedStatTail =
    " Z 1 4242 4242 0 -1 4194564 1200 0 3 0 25 7 0 0 20 0 2 0 123456 0 0 18446744073709551615 "
    "0 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
constexpr std::string_view kThreadStatTail =
    " S 1 4242 4242 0 -1 4194368 1200 0 3 0 25 7 0 0 20 0 2 0 123456 10485760 512 18446744073709551615 "
    "94000000000000 94000000100000 140700000000000 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

std::vector<std::string_view> words_of(std::string_view cmdline) {
  std::vector<std::string_view> words;
  while (!cmdline.empty()) {
    const std::size_t end = cmdline.find('\0');
    words.push_back(cmdline.substr(0, end));
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  return words;
}

bool shown_as(std::string_view shown, std::string_view written) {
  if (common::text::is_valid_utf8(written)) return shown == written;
  return common::text::is_valid_utf8(shown) && shown.find('\0') == std::string_view::npos && !shown.empty();
}

std::vector<std::string> describe(proc_info::LinuxProcessInfo& processes, std::string_view name,
                                  std::string_view cmdline, bool leaderless) {
  const std::string named = " (" + std::string(name) + ")";
  oxlan::fuzz::scratch_file("proc/4242/stat",
                            std::to_string(kPid) + named + std::string(leaderless ? kEndedStatTail : kStatTail));
  oxlan::fuzz::scratch_file("proc/4242/cmdline", leaderless ? std::string_view() : cmdline);
  oxlan::fuzz::scratch_file("proc/4242/task/4243/stat", std::to_string(kThread) + named + std::string(kThreadStatTail));
  oxlan::fuzz::scratch_file("proc/4242/task/4243/cmdline", cmdline);
  const common::Expected<proc_info::ProcessDescription> description = processes.describe(kPid);
  if (!description || description->pid != kPid || !shown_as(description->name, name)) std::abort();
  return description->cmdline;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  static common::ManualClock clock;
  static const std::filesystem::path proc_root = [] {
    std::filesystem::create_directories(oxlan::fuzz::scratch_dir() / "proc" / std::to_string(kPid) / "task" /
                                        std::to_string(kThread));
    return oxlan::fuzz::scratch_dir() / "proc";
  }();
  static proc_info::LinuxProcessInfo processes(proc_root, clock);
  if (size == 0) return 0;
  const std::string_view input = oxlan::fuzz::as_text(data + 1, size - 1);
  std::string name(input.substr(0, data[0] % 16));
  const bool leaderless = (data[0] & 0x10) != 0;
  for (char& c : name) {
    if (c == '\0') c = '?';  // the kernel's names hold no NUL
  }
  const std::string_view cmdline = input.substr(name.size());

  const std::vector<std::string_view> written = words_of(cmdline);
  const std::vector<std::string> read = describe(processes, name, cmdline, leaderless);
  if (read.size() != written.size()) std::abort();
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!shown_as(read[i], written[i])) std::abort();
  }
  // The words written back as the kernel writes an argument list: each ended by a NUL.
  std::string again;
  for (const std::string& word : read) again += word + '\0';
  if (describe(processes, name, again, leaderless) != read) std::abort();
  return 0;
}
