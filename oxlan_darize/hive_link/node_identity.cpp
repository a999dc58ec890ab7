/*
 * Keeps a node's identity, its id, signing key, display name and counters, in one JSON file of the
 * colony folder. Loading reads that file first and makes a new identity only when it is missing or
 * damaged, under a lock and after a second read. Saving writes the whole object back through the
 * same member names that reading expects. The signing key stored there is also the HMAC key for
 * messages, so replacing the file's identity changes every later signature.
 */
#include "hive_link/node_identity.hpp"

#include <optional>
#include <utility>

#include "common/crypto.hpp"
#include "hive_common/colony_record.hpp"
#include "hive_link/store_files.hpp"

namespace oxlan::hive_link {

namespace {

using hive_common::colony_record::read_integer;
using hive_common::colony_record::read_number;
using hive_common::colony_record::read_text;

// The stored identity, or why there is none.
struct StoredIdentity {
  common::JsonLoad state = common::JsonLoad::kMissing;
  // Stays empty when a loaded file lacks its id or key, so callers test this member and not the
  // state alone.
  std::optional<NodeIdentity> identity;  // when kLoaded
  std::string error;
};

// Tells three failures apart for load_or_create: missing and corrupt lead to a new identity,
// unreadable to an error.
StoredIdentity read_identity(const common::HeldFolder& folder, const std::filesystem::path& path) {
  common::JsonObjectFile file = store_files::read_object(folder, path, store_files::Kind::kSmall);
  StoredIdentity out{file.state, std::nullopt, file.error};
  if (file.state != common::JsonLoad::kLoaded) return out;
  NodeIdentity identity;
  const Json& data = file.object;
  // Without its id or key the identity is of no use; a wrongly typed other member (a hand edit)
  // keeps its default and is written right at the next save.
  const auto member = [&](const char* key) -> const Json* {
    const auto found = data.find(key);
    return found == data.end() ? nullptr : &*found;
  };
  const Json* node_id = member("node_id");
  const Json* secret_key = member("secret_key");
  identity.node_id = node_id ? read_text(*node_id).value_or("") : "";
  identity.secret_key = secret_key ? read_text(*secret_key).value_or("") : "";
  if (identity.node_id.empty() || identity.secret_key.empty()) {
    // Valid JSON without these two members is reported as corrupt, so load_or_create moves the
    // file aside instead of using half an identity.
    out.state = common::JsonLoad::kCorrupt;
    out.error = "no node id or no signing key";
    return out;
  }
  if (const Json* value = member("display_name"))
    identity.display_name = read_text(*value).value_or(identity.display_name);
  if (const Json* value = member("created_at")) identity.created_at = read_number(*value).value_or(identity.created_at);
  if (const Json* value = member("trust_level")) {
    const common::Expected<std::int64_t> level = read_integer(*value);
    // A level outside 0 to 4, such as 5 or -1, is dropped and the default stays.
    if (level && *level >= 0 && *level <= 4) identity.trust_level = *level;
  }
  if (const Json* value = member("total_threats_broadcast")) {
    identity.total_threats_broadcast = read_integer(*value).value_or(identity.total_threats_broadcast.load());
  }
  if (const Json* value = member("total_threats_received")) {
    identity.total_threats_received = read_integer(*value).value_or(identity.total_threats_received.load());
  }
  if (const Json* value = member("reputation_score")) {
    identity.reputation_score = read_number(*value).value_or(identity.reputation_score);
  }
  out.identity = std::move(identity);
  return out;
}

}  // namespace

// The members first take their defaults and are then assigned, so the list of what is copied
// stands in one place, the assignment below.
NodeIdentity::NodeIdentity(const NodeIdentity& other) {
  *this = other;
}

// Written by hand because a mutex cannot be copied: save_mutex_ is left out and each object keeps
// its own. A new member must be added here too, or copies silently keep its default. The counters
// are loaded one after the other, not as one snapshot.
NodeIdentity& NodeIdentity::operator=(const NodeIdentity& other) {
  if (this == &other) return *this;
  node_id = other.node_id;
  secret_key = other.secret_key;
  display_name = other.display_name;
  created_at = other.created_at;
  trust_level = other.trust_level;
  total_threats_broadcast = other.total_threats_broadcast.load();
  total_threats_received = other.total_threats_received.load();
  reputation_score = other.reputation_score;
  return *this;
}

NodeIdentity NodeIdentity::generate(const common::Clock& clock, std::string_view host_name) {
  return generate(clock, host_name, [](std::size_t count) { return common::random_bytes(count); });
}

// The source of random bytes is a parameter, so a fixed source gives a repeatable id and key. The
// id's bytes are drawn before the key's; swapping the calls would change both for such a source.
NodeIdentity NodeIdentity::generate(const common::Clock& clock, std::string_view host_name,
                                    const RandomBytes& random_bytes) {
  NodeIdentity identity;
  // The first 12 digits of a version-4 UUID are 6 random bytes.
  identity.node_id = "oxlan-" + common::to_hex(random_bytes(6));
  // The digest's hexadecimal text is itself the key; sign_message uses these characters without
  // decoding them.
  identity.secret_key = common::sha256_hex(random_bytes(64));
  identity.display_name = (host_name.empty() ? std::string("unknown") : std::string(host_name)) + "-darize";
  identity.created_at = clock.now();
  return identity;
}

common::Expected<NodeIdentity> NodeIdentity::load_or_create(const ColonyPaths& paths, const common::Clock& clock,
                                                            std::string_view host_name) {
  // Read, locked and written through the colony folder's handle, checked once.
  const common::Expected<common::HeldFolder> folder = store_files::make_colony_dir(paths);
  if (!folder) return folder.take_error();
  // First look without the lock, so a node that already has its identity does not wait for other
  // processes.
  StoredIdentity stored = read_identity(*folder, paths.colony_state);
  if (stored.identity) return std::move(*stored.identity);
  // The file may hold a good identity that just cannot be read now; making a new one would replace
  // the node's id and key.
  if (stored.state == common::JsonLoad::kUnreadable) return common::Error{stored.error};

  // Made under the lock, after a second look: another process may have made it meanwhile.
  const auto lock = store_files::lock(*folder, paths.colony_state);
  if (!lock) return lock.take_error();
  // The first result is stale once the lock is held. Without this read, two processes starting
  // together could each make an identity, the second overwriting the first.
  stored = read_identity(*folder, paths.colony_state);
  if (stored.identity) return std::move(*stored.identity);
  if (stored.state == common::JsonLoad::kUnreadable) return common::Error{stored.error};
  // Only a corrupt file is moved; a missing one goes straight on. If the move fails, the function
  // stops, so the damaged content is not overwritten.
  if (stored.state == common::JsonLoad::kCorrupt &&
      !folder->move_aside_corrupt(paths.colony_state.filename().string(), stored.error)) {
    return common::Error{"damaged node identity " + paths.colony_state.string() + " could not be moved aside"};
  }
  NodeIdentity identity = generate(clock, host_name);
  // Stored before it is answered: on a failed write the caller gets the error, never an identity
  // that would be gone at the next start.
  if (const auto written =
          store_files::replace(*folder, paths.colony_state, common::dumps_indented(identity.to_dict()));
      !written) {
    return written.take_error();
  }
  return identity;
}

common::Expected<void> NodeIdentity::save(const ColonyPaths& paths) const {
  // Held over both the conversion to JSON and the replacement, so two threads saving this object
  // cannot write an older state over a newer one.
  const std::lock_guard guard(save_mutex_);
  return write(paths);
}

// Takes no mutex itself; save calls it with save_mutex_ already held, and locking that again here
// would deadlock.
common::Expected<void> NodeIdentity::write(const ColonyPaths& paths) const {
  const common::Expected<common::HeldFolder> folder = store_files::make_colony_dir(paths);
  if (!folder) return folder.take_error();
  return store_files::replace(*folder, paths.colony_state, common::dumps_indented(to_dict()));
}

std::string NodeIdentity::sign_message(std::string_view payload) const {
  return common::hmac_sha256_hex(secret_key, payload);
}

// The output includes the signing key, so it belongs in the identity file and not in logs or
// messages. A member renamed here must be renamed in read_identity as well, or it falls back to
// its default at the next load.
Json NodeIdentity::to_dict() const {
  Json out = Json::object();
  out["node_id"] = node_id;
  out["secret_key"] = secret_key;
  out["display_name"] = display_name;
  out["created_at"] = created_at;
  out["trust_level"] = trust_level;
  out["total_threats_broadcast"] = total_threats_broadcast.load();
  out["total_threats_received"] = total_threats_received.load();
  out["reputation_score"] = reputation_score;
  return out;
}

}  // namespace oxlan::hive_link
