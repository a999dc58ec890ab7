// The settings loader over any config.json: settings or a clear error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "common/context.hpp"
#include "darize_engine/settings.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxlan;
  static const bool quiet = (fuzz::quiet_logs(), true);
  (void)quiet;
  const common::UserPaths paths(fuzz::scratch_dir() / "home");
  std::filesystem::create_directories(paths.oxlan_home());
  fuzz::scratch_file("home/.oxlan/config.json", fuzz::as_text(data, size));
  const common::Expected<darize::DarizeConfig> loaded = darize::load_settings(paths);
  if (!loaded && loaded.error().empty()) std::abort();  // a refusal always says why
  return 0;
}
