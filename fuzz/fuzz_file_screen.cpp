// The file screen over any file content (magic numbers, shebang, PDF markers, archives, entropy):
// a verdict whose size and digest describe the bytes given, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "fuzz_support.hpp"
#include "gate_probe/file_scanner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const oxlan::common::ManualClock clock;
  static const oxlan::gate_probe::FileScanner scanner =
      (oxlan::fuzz::quiet_logs(), oxlan::gate_probe::FileScanner(clock));
  const auto bytes = oxlan::fuzz::as_text(data, size);
  // A name whose suffix the screen does not refuse unread (".bin" is one it refuses).
  const auto result = scanner.scan(oxlan::fuzz::scratch_file("sample.dat", bytes).string());
  if (!result.ok()) std::abort();  // a regular file can always be examined
  if (result->file_size != static_cast<std::int64_t>(size)) std::abort();
  if (!result->sha256.empty() && result->sha256 != oxlan::common::sha256_hex(bytes)) std::abort();
  return 0;
}
