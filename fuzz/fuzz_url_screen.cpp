// The URL screen over any text: never a crash, always a verdict of type "url".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "gate_probe/url_scanner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const oxlan::common::ManualClock clock;
  static const oxlan::gate_probe::URLScanner scanner = [] {
    oxlan::common::Logger::get("oxlan").set_level(oxlan::common::LogLevel::kCritical);
    return oxlan::gate_probe::URLScanner(clock);
  }();
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  if (scanner.scan(url).file_type != "url") std::abort();
  return 0;
}
