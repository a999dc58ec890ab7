// The readers of config.json over any text: the settings or a clear error, never a crash. The
// alert settings ("notifications" and "telegram") read, written and read again are the same;
// writing one section keeps every other member of the file, and a damaged file is moved aside
// whole before it is replaced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "common/context.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "darize_engine/settings.hpp"
#include "fuzz_support.hpp"
#include "fuzz_world.hpp"
#include "notifications/settings.hpp"

namespace {

using namespace oxlan;
namespace fs = std::filesystem;
using oxlan::fuzz::slurp;

// After a section was written: the file holds it, and what else the file held before. A damaged
// file lies beside it as it was.
void check_written(const common::UserPaths& paths, const common::JsonObjectFile& before, const std::string& bytes,
                   const char* key, const common::Json& section) {
  const common::JsonObjectFile after = common::read_json_object_file(paths.config());
  if (after.state != common::JsonLoad::kLoaded) std::abort();
  if (const auto written = after.object.find(key); written == after.object.end() || *written != section) std::abort();
  if (before.state == common::JsonLoad::kLoaded) {
    for (auto member = before.object.begin(); member != before.object.end(); ++member) {
      if (member.key() == key) continue;
      const auto kept = after.object.find(member.key());
      if (kept == after.object.end() || *kept != member.value()) std::abort();
    }
    if (after.object.size() != before.object.size() + (before.object.contains(key) ? 0 : 1)) std::abort();
  } else if (before.state == common::JsonLoad::kCorrupt) {
    bool kept = false;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(paths.oxlan_home(), error)) {
      if (entry.path().filename().string().starts_with("config.json.corrupt-")) {
        kept = kept || slurp(entry.path()) == bytes;
        fs::remove(entry.path(), error);
      }
    }
    if (!kept) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::quiet_logs(), true);
  (void)quiet;
  static const fuzz::NoVariables environment;
  const common::UserPaths paths(fuzz::scratch_dir() / "home");
  std::filesystem::create_directories(paths.oxlan_home());
  const std::string bytes(fuzz::as_text(data, size));
  fuzz::scratch_file("home/.oxlan/config.json", bytes);
  const common::Expected<darize::DarizeConfig> loaded = darize::load_settings(paths);
  if (!loaded && loaded.error().empty()) std::abort();  // a refusal always says why

  const notifications::NotificationConfig mail = notifications::NotificationConfig::load(environment, paths);
  const notifications::TelegramConfig telegram = notifications::TelegramConfig::load(environment, paths);
  const common::JsonObjectFile before = common::read_json_object_file(paths.config());
  if (before.state == common::JsonLoad::kUnreadable) return 0;  // too large: never written over
  if (!mail.save(paths)) std::abort();
  check_written(paths, before, bytes, "notifications", mail.to_dict());
  if (notifications::NotificationConfig::load(environment, paths) != mail) std::abort();

  const common::JsonObjectFile between = common::read_json_object_file(paths.config());
  if (!telegram.save(paths)) std::abort();
  check_written(paths, between, bytes, "telegram", telegram.to_dict());
  if (notifications::TelegramConfig::load(environment, paths) != telegram) std::abort();
  if (notifications::NotificationConfig::load(environment, paths) != mail) std::abort();
  return 0;
}
