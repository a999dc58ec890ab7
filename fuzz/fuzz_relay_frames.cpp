// Relay frames as a hostile relay sends them: any text goes through the frame reader and, when
// it is a frame, through the client's dispatcher and handlers (a client of a scratch home that
// never connects), with the store written as a session writes it. Never a crash and never an
// exception out of the dispatcher.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/log.hpp"
#include "hive_link/frames.hpp"
#include "hive_link/hive_link.hpp"
#include "proc_control/system_world.hpp"

namespace {

class NoLines : public oxlan::hive_link::LineWriter {
 public:
  void write_line(std::string_view) override {}
};

class NoEnvironment : public oxlan::common::Environment {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

oxlan::hive_link::HiveLink& client() {
  static NoLines lines;
  static NoEnvironment environment;
  static oxlan::common::ManualClock clock(1700000000.0);
  static std::string home = [] {
    oxlan::common::Logger::get("oxlan").set_level(oxlan::common::LogLevel::kCritical);
    std::string path = (std::filesystem::temp_directory_path() / "oxlan-fuzz-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) abort();
    return path;
  }();
  static auto& world = oxlan::proc_control::system_context();
  static const oxlan::common::Context context{world.launcher, world.lookup, world.containers,
                                              clock,          environment,  oxlan::common::UserPaths(home),
                                              world.proc_root};
  static auto link = [] {
    oxlan::hive_link::HiveLinkOptions options;
    options.relay_url = "ws://127.0.0.1:9/colony";
    auto made = oxlan::hive_link::HiveLink::create(context, lines, std::move(options));
    if (!made) abort();
    return std::move(*made);
  }();
  return *link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const oxlan::common::Expected<oxlan::common::Json> frame = oxlan::hive_link::parse_message(text);
  if (!frame) return 0;
  if (!frame->is_object() || !frame->contains("type")) abort();
  client().handle_message(*frame);
  // Received records wait for the session's next write of the store; one now and then here.
  static unsigned handled = 0;
  if (++handled % 256 == 0) client().write_received_records();
  return 0;
}
