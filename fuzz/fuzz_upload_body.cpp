// Upload bodies and request targets come from any page that can reach the loopback port: the
// first line is the Content-Type, the rest the body. The parts found always lie inside the body,
// the safe file name holds only its own characters, and the path and name readers never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "panel_host/request_frame.hpp"
#include "panel_host/scan_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(oxlan::fuzz::as_text(data, size));
  const std::size_t line_end = input.find('\n');
  const std::string content_type = input.substr(0, line_end);
  const std::string body = line_end == std::string::npos ? std::string() : input.substr(line_end + 1);

  if (const std::optional<std::string> boundary = oxlan::panel_host::multipart_boundary(content_type)) {
    if (boundary->empty()) std::abort();
    if (const auto file = oxlan::panel_host::parse_upload(body, *boundary)) {
      if (file->data.size() > body.size()) std::abort();
      if (!file->data.empty() && body.find(file->data) == std::string::npos) std::abort();
      const std::string safe = oxlan::panel_host::safe_upload_name(file->name);
      if (safe.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
          std::string::npos) {
        std::abort();
      }
    }
  }
  (void)oxlan::panel_host::host_ok(content_type);
  (void)oxlan::panel_host::route_path(content_type);
  if (!oxlan::common::text::is_valid_utf8(oxlan::panel_host::percent_decode(content_type))) std::abort();
  return 0;
}
