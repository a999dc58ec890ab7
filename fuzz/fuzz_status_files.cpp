// The files the dashboard's status report reads, over any text, in a scratch home: config.json
// is the input up to its first NUL, threats.json what follows (the whole input for both when it
// holds none). No program is run and no engine asked.
//   - The report is whole JSON that reads back the same, as the page's reader takes it.
//   - Its signature count is the store's own count of its members (the length of a top-level
//     text, as ever); its mode is the settings' "mode" member when they hold one, else
//     "balanced"; the colony layer says what colony_status says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/json_text.hpp"
#include "fuzz_support.hpp"
#include "fuzz_world.hpp"
#include "kin_recall/store_reader.hpp"
#include "panel_host/status_report.hpp"

namespace {

using namespace oxlan;
using common::Json;

struct World {
  fuzz::NoLauncher launcher;
  fuzz::NoLookup lookup;
  fuzz::NoEngine engine;
  common::ManualClock clock;
  fuzz::NoVariables environment;
  common::Context context{launcher,
                          lookup,
                          engine,
                          clock,
                          environment,
                          common::UserPaths(fuzz::scratch_dir() / "home"),
                          fuzz::scratch_dir() / "proc"};

  World() { std::filesystem::create_directories(context.paths.oxlan_home()); }
};

bool starts_as_text(std::string_view json) {
  if (json.starts_with("\xEF\xBB\xBF")) json.remove_prefix(3);
  const std::size_t first = json.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && json[first] == '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::quiet_logs(), true);
  (void)quiet;
  static World world;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view config = input.substr(0, nul);
  const std::string_view store = nul == std::string_view::npos ? input : input.substr(nul + 1);
  fuzz::scratch_file("home/.oxlan/config.json", config);
  fuzz::scratch_file("home/.oxlan/threats.json", store);

  const Json report = panel_host::status_report(
      world.context, []() -> sensor::PlatformMonitor& { throw std::runtime_error("no monitor here"); });

  // Compared as written: a NaN the settings hold is never equal to itself.
  const std::string written = common::dumps(report);
  const common::Expected<Json> again = common::parse_json(written);
  if (!again || common::dumps(*again) != written) std::abort();

  const std::int64_t signatures = report.at("threat_signatures").get<std::int64_t>();
  if (!starts_as_text(store)) {
    const std::optional<std::size_t> members = kin_recall::detail::count_store_members(store);
    if (signatures != static_cast<std::int64_t>(members.value_or(0))) std::abort();
  } else if (signatures < 0 || static_cast<std::size_t>(signatures) > store.size()) {
    std::abort();
  }

  const common::Expected<Json> settings = common::parse_json(config, common::JsonReading::kLenient);
  const bool has_mode = settings && settings->is_object() && settings->contains("mode");
  if (common::dumps(report.at("mode")) != common::dumps(has_mode ? (*settings)["mode"] : Json("balanced")))
    std::abort();

  const std::string& colony = report.at("colony_status").get_ref<const std::string&>();
  if (colony != "connecting" && colony != "standalone") std::abort();
  const Json& layers = report.at("layers");
  if (layers.size() != 8 || layers[7].at("name") != "Community Darize" ||
      layers[7].at("status") != (colony == "connecting" ? "active" : "inactive")) {
    std::abort();
  }
  return 0;
}
