// The colony's own files and settings over any text, in a scratch home: the node identity file
// (colony/state.json), the relay key file (colony/relay.key) and a relay URL.
//   - An identity file that holds a node id and a key gives exactly those; any other is moved
//     aside whole and replaced by a fresh identity of the stored form. Either way the identity
//     written and read again is the same.
//   - A key file of its owner's alone gives its text without the final line breaks (the public
//     key when it is too large).
//   - A relay URL is taken only as ws:// or wss:// without credentials; what is taken has an
//     ASCII host with no blank, control character or URL delimiter in it, a port from 1 to 65535
//     in plain decimal and a target from "/", and written back as a URL it reads the same.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "common/clock.hpp"
#include "common/colony_defaults.hpp"
#include "common/context.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "fuzz_world.hpp"
#include "hive_link/colony_paths.hpp"
#include "hive_link/node_identity.hpp"
#include "hive_link/relay_settings.hpp"
#include "hive_link/relay_url.hpp"
#include "hive_link/store_files.hpp"

namespace {

using namespace oxlan;
namespace fs = std::filesystem;
using oxlan::fuzz::slurp;

bool hex_of(std::string_view text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void check_identity(const hive_link::ColonyPaths& paths, std::string_view bytes) {
  static common::ManualClock clock;
  const common::JsonObjectFile stored =
      hive_link::store_files::read_object(paths.colony_state, hive_link::store_files::Kind::kSmall);
  const common::Expected<hive_link::NodeIdentity> loaded =
      hive_link::NodeIdentity::load_or_create(paths, clock, "fuzzhost");
  if (!loaded) std::abort();
  const auto text = [&](const char* key) -> std::string {
    const auto found = stored.object.find(key);
    return found != stored.object.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  bool set_aside = false;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(paths.colony_dir, error)) {
    if (entry.path().filename().string().starts_with("state.json.corrupt-")) {
      set_aside = set_aside || slurp(entry.path()) == bytes;
      fs::remove(entry.path(), error);
    }
  }
  if (stored.state == common::JsonLoad::kLoaded && !text("node_id").empty() && !text("secret_key").empty()) {
    if (loaded->node_id != text("node_id") || loaded->secret_key != text("secret_key") || set_aside) std::abort();
  } else {
    if (!set_aside || !loaded->node_id.starts_with("oxlan-") || !hex_of(loaded->node_id.substr(6), 12) ||
        !hex_of(loaded->secret_key, 64) || loaded->display_name != "fuzzhost-darize") {
      std::abort();
    }
  }
  // Written and read again: the same eight fields.
  if (!loaded->save(paths)) std::abort();
  const common::Expected<hive_link::NodeIdentity> again =
      hive_link::NodeIdentity::load_or_create(paths, clock, "fuzzhost");
  if (!again || common::dumps(again->to_dict()) != common::dumps(loaded->to_dict())) std::abort();
}

void check_key_file(const hive_link::ColonyPaths& paths, std::string_view bytes) {
  static const fuzz::NoVariables environment;
  const fs::path key = paths.colony_dir / hive_link::kRelayKeyFile;
  fuzz::scratch_file("home/.oxlan/colony/relay.key", bytes);
  if (::chmod(key.c_str(), 0600) != 0) std::abort();
  const hive_link::RelaySettings settings = hive_link::RelaySettings::load(environment, paths);
  std::string_view expected = bytes;
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.remove_suffix(1);
  if (bytes.size() > 4096) expected = hive_link::kPublicRegistrationKey;
  if (settings.colony_secret != expected || settings.default_relay_url != common::DEFAULT_COLONY_URL ||
      !settings.colony_enabled) {
    std::abort();
  }
}

bool plain_host(std::string_view host) {
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || std::string_view("/?#@[]\\").find(c) != std::string_view::npos) return false;
  }
  return !host.empty();
}

void check_relay_url(std::string_view url) {
  const common::Expected<hive_link::RelayEndpoint> endpoint = hive_link::parse_relay_url(url);
  if (!endpoint) {
    if (endpoint.error().empty()) std::abort();
    return;
  }
  const std::string scheme = common::text::lower(url.substr(0, url.find(':')));
  if (scheme != (endpoint->tls ? "wss" : "ws")) std::abort();
  // The host is one name or address: a colon only in an IPv6 address, which is all hex and colons.
  const bool ipv6 = endpoint->host.find(':') != std::string::npos;
  if (!plain_host(endpoint->host) ||
      (ipv6 && endpoint->host.find_first_not_of("0123456789abcdef:.") != std::string::npos)) {
    std::abort();
  }
  const std::string& port = endpoint->port;
  if (port.empty() || port.size() > 5 || port.front() == '0' ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    std::abort();
  }
  if (!endpoint->target.starts_with('/')) std::abort();
  for (const char c : endpoint->target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#') std::abort();
  }
  const std::string written = std::string(endpoint->tls ? "wss" : "ws") + "://" +
                              (ipv6 ? "[" + endpoint->host + "]" : endpoint->host) + ":" + port + endpoint->target;
  const common::Expected<hive_link::RelayEndpoint> again = hive_link::parse_relay_url(written);
  if (!again || again->tls != endpoint->tls || again->host != endpoint->host || again->port != port ||
      again->target != endpoint->target) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::quiet_logs(), true);
  (void)quiet;
  static const hive_link::ColonyPaths paths(common::UserPaths(fuzz::scratch_dir() / "home"));
  const std::string_view bytes = fuzz::as_text(data, size);
  if (!fs::exists(paths.colony_dir)) {
    if (!hive_link::store_files::make_colony_dir(paths)) std::abort();
  }
  fuzz::scratch_file("home/.oxlan/colony/state.json", bytes);
  check_identity(paths, bytes);
  check_key_file(paths, bytes);
  check_relay_url(bytes);
  return 0;
}
