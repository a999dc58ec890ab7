// The allow-always rewriter over any saved policy file and entry: never a crash, and an entry it
// reports written is in the file afterwards.
// Input: one byte choosing the target type, the entry up to the first line feed, then the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "fuzz_support.hpp"
#include "rule_forge/allowlist_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxlan::rule_forge;
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  static oxlan::common::ManualClock clock;
  if (size == 0) return 0;
  static constexpr std::string_view kTypes[] = {"domain", "path", "command", "process"};
  const std::string_view type = kTypes[data[0] % 4];
  const std::string_view rest = oxlan::fuzz::as_text(data + 1, size - 1);
  const std::size_t newline = rest.find('\n');
  const std::string_view entry = rest.substr(0, newline);
  const std::string_view file = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

  const auto path = oxlan::fuzz::scratch_file("policy.yaml", file);
  const AllowlistAppendResult result = append_allowlist_to_yaml(path, type, entry, clock);
  if (result.written()) {
    std::ifstream in(path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string quoted;
    for (const char c : entry) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    if (after.find("  - '" + quoted + "'") == std::string::npos) std::abort();
  }
  return 0;
}
