// What a mail server (or whoever answers in its place) sends, cut into replies as the alert
// e-mail's sender reads them, in pieces of any size: replies, refusals, never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "notifications/smtp_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  const std::string_view bytes = oxlan::fuzz::as_text(data, size);
  // The first byte says how the rest arrives: in pieces of 1 to 256 bytes.
  const std::size_t piece = bytes.empty() ? 1 : static_cast<unsigned char>(bytes.front()) + 1;
  std::string_view rest = bytes.empty() ? bytes : bytes.substr(1);
  oxlan::notifications::SmtpReplyReader reader;
  while (!rest.empty()) {
    reader.feed(rest.substr(0, piece));
    rest.remove_prefix(std::min(piece, rest.size()));
    for (;;) {
      const auto reply = reader.next();
      if (!reply) return 0;
      if (!*reply) break;
      (void)(*reply)->shown();
      (void)(*reply)->keywords();
      (void)(*reply)->mechanisms();
    }
  }
  (void)reader.holds_bytes();
  return 0;
}
