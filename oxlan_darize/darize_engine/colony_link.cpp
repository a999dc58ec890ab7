/*
 * Answers whether a run may reach the colony relay and starts the client that does. The
 * environment switch, the stored consent and the build's own support are separate questions, so a
 * caller has to combine them before it calls start_colony_client. That call looks up the entry
 * point in a shared library and wraps the handle it gets, so the engine sees only the ColonyClient
 * interface. A build without OXLAN_COLONY_LIBRARY keeps the same functions, but its start answers
 * an error.
 */
#include "darize_engine/colony_link.hpp"

#include <memory>
#include <optional>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/shared_library.hpp"
#include "common/text.hpp"
#include "darize_engine/config.hpp"
#include "hive_link/colony_plugin.hpp"

namespace oxlan::darize {

namespace {

// The search resumes where the cut was made, so text that moves up into that place is examined
// too. A needle that forms across the cut, beginning before it, stays.
void remove_all(std::string& text, std::string_view needle) {
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
    text.erase(at, needle.size());
  }
}

bool is_switch_off_word(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string lowered = common::text::lower(*value);
  return lowered == "off" || lowered == "0" || lowered == "false" || lowered == "no";
}

}  // namespace

bool colony_switched_off(const common::Environment& environment) {
  return is_switch_off_word(environment.get("OXLAN_COLONY"));
}

std::string relay_host_text(std::string_view relay_url) {
  std::string text(relay_url);
  remove_all(text, "wss://");
  remove_all(text, "ws://");
  return text.substr(0, text.find('/'));
}

common::Expected<bool> settings_join_colony(const common::UserPaths& paths) {
  const common::JsonObjectFile file = common::read_own_json_object_file(paths.oxlan_home(), paths.config());
  switch (file.state) {
    case common::JsonLoad::kMissing:
      return true;
    case common::JsonLoad::kCorrupt:
    case common::JsonLoad::kUnreadable:
      return common::Error{"settings unreadable: " + file.error};
    case common::JsonLoad::kLoaded:
      break;
  }
  const auto found = file.object.find("join_community_colony");
  if (found == file.object.end()) return true;
  // A stored null ends here as well: the key exists, so the default of true no longer applies.
  if (!found->is_boolean()) return common::Error{"join_community_colony in config.json is neither true nor false"};
  return found->get<bool>();
}

std::string colony_relay_url(const common::Environment& environment) {
  return environment.get("COLONY_RELAY_URL").value_or(std::string(DEFAULT_COLONY_URL));
}

bool colony_client_available() {
#ifdef OXLAN_COLONY_LIBRARY
  return true;
#else
  return false;
#endif
}

bool colony_client_enabled(const common::Environment& environment) {
  // Initialised by the first call alone: a later change of the variable is seen by
  // colony_switched_off but not here.
  static const bool enabled = !is_switch_off_word(environment.get("OXLAN_COLONY"));
  return enabled;
}

#ifdef OXLAN_COLONY_LIBRARY
namespace {

class LoadedClient : public ColonyClient {
 public:
  // Takes ownership of the raw handle, so nobody else may delete it.
  explicit LoadedClient(hive_link::ColonyClientHandle* client) : client_(client) {}
  std::string state() const override { return client_->state(); }

 private:
  std::unique_ptr<hive_link::ColonyClientHandle> client_;  // the library's own destructor runs
};

}  // namespace

common::Expected<std::unique_ptr<ColonyClient>> start_colony_client(const common::Context& context,
                                                                    const std::string& relay_url) {
  // Opened once, on the first join, and never closed: the client's thread runs its code.
  static common::SharedLibrary library((common::program_folder(context) / hive_link::kColonyLibraryFile).string());
  hive_link::StartColonyClient start = nullptr;
  if (!library.take(hive_link::kColonyClientEntry, start)) {
    return common::Error{"colony client not available: " + library.error()};
  }
  const hive_link::ColonyClientRequest request{&context, relay_url, common::log_host()};
  std::string error;
  hive_link::ColonyClientHandle* client = start(request, error);
  // A null handle is the sign of failure, and the reason is whatever the library wrote into
  // `error`.
  if (client == nullptr) return common::Error{error};
  return std::unique_ptr<ColonyClient>(std::make_unique<LoadedClient>(client));
}
#else
common::Expected<std::unique_ptr<ColonyClient>> start_colony_client(const common::Context&, const std::string&) {
  return common::Error{"colony client not available"};
}
#endif

}  // namespace oxlan::darize
