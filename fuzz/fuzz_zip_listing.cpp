// The archive listing over any bytes: findings or nothing, never a crash, nothing extracted; the
// same whether the archive is read from the file or from its bytes as read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.hpp"
#include "gate_probe/file_inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  const int fd = memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  namespace detail = oxlan::gate_probe::detail;
  const auto size_signed = static_cast<std::int64_t>(size);
  if (detail::inspect_archive(fd, size_signed, {}) != detail::inspect_archive(fd, size_signed, bytes)) std::abort();
  close(fd);
  return 0;
}
