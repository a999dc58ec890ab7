// The behavioural detector over any action stream and any readings: never a crash, and its
// windows, keys and alert history stay within their bounds.
//
// Input: records of one kind byte, eight bytes of a double (time, or a reading), then a
// target up to the next NUL. The kind picks the action type or one of the host's calls.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "oddity_watch/detector.hpp"

namespace {

using oxlan::oddity_watch::AnomalyAction;
using oxlan::oddity_watch::AnomalyConfig;
using oxlan::oddity_watch::OddityWatch;

constexpr const char* kTypes[] = {"net_connect", "file_read", "file_write", "command", "other", ""};

double read_double(std::string_view& input) {
  double value = 0.0;
  if (input.size() >= sizeof value) {
    std::memcpy(&value, input.data(), sizeof value);
    input.remove_prefix(sizeof value);
  } else {
    input = {};
  }
  return value;
}

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  oxlan::common::ManualClock clock;
  AnomalyConfig config;
  if (!input.empty() && (static_cast<unsigned char>(input.front()) & 1) != 0) {
    config.loop_threshold = 0.1;
    config.max_requests_per_minute = 3;
    config.stall_timeout = -1.0;
    config.cpu_violation_seconds = 0;
  }
  OddityWatch detector(config, clock);
  while (!input.empty()) {
    const auto kind = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    const double number = read_double(input);
    const std::size_t end = std::min(input.find('\0'), input.size());
    const std::string target(input.substr(0, end));
    input.remove_prefix(std::min(end + 1, input.size()));

    switch (kind % 10) {
      case 6:
        detector._current_minute_start = number;
        detector._tick_minute(clock.now());
        break;
      case 7:
        detector.check_stall(number);
        break;
      case 8:
        detector.check_resource(number, number * 3.0, 80.0, 256.0, clock.now());
        break;
      case 9:
        clock.advance(kind * 7.5);
        break;
      default:
        detector.record_action(AnomalyAction{kTypes[kind % 10], target, number});
    }
  }
  require(detector.action_window().size() <= OddityWatch::ACTION_WINDOW);
  for (const auto& key : detector.action_window()) require(key.size() <= OddityWatch::MAX_KEY_BYTES);
  require(detector.minute_buckets().size() <= OddityWatch::MINUTE_BUCKETS);
  require(detector.request_timestamps().size() <= OddityWatch::REQUEST_WINDOW);
  require(detector.alerts().size() <= OddityWatch::ALERT_HISTORY);
  require(static_cast<std::size_t>(detector.total_alerts()) >= detector.alerts().size());
  require(detector.get_stats()["recent_alerts"].size() <= 5);
  return 0;
}
