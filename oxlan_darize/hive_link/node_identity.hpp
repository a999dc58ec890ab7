#pragma once
// NodeIdentity: the lasting identity of one colony node (its id, its private signing key, a
// display name, its creation time, a trust level and running totals), kept in
// ~/.oxlan/colony/state.json so that id and key stay the same from run to run.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "hive_link/colony_paths.hpp"

namespace oxlan::hive_link {

using common::Json;

// A source of random bytes: `count` of them per call (common::random_bytes in the real world).
using RandomBytes = std::function<std::string(std::size_t count)>;

class NodeIdentity {
 public:
  std::string node_id;     // "oxlan-" and 12 lower-case hexadecimal digits
  std::string secret_key;  // 64 lower-case hexadecimal characters, used as text (never decoded)
  std::string display_name;
  double created_at = 0.0;
  std::int64_t trust_level = 1;  // a trust level by value, 0 to 4
  // Counted by the relay client's threads while it runs; reach the file with the next save.
  std::atomic<std::int64_t> total_threats_broadcast{0};
  std::atomic<std::int64_t> total_threats_received{0};
  double reputation_score = 0.0;

  NodeIdentity() = default;
  NodeIdentity(const NodeIdentity& other);
  NodeIdentity& operator=(const NodeIdentity& other);

  // A fresh identity (random id and key, "<host>-darize", "unknown" standing for an empty host
  // name); writes nothing.
  static NodeIdentity generate(const common::Clock& clock, std::string_view host_name);
  // The same with the randomness handed in (the id from the first 6 bytes asked for, the key
  // from the next 64).
  static NodeIdentity generate(const common::Clock& clock, std::string_view host_name, const RandomBytes& random_bytes);

  // The stored identity, or a fresh one saved at once. A file that does not parse, or that holds
  // no node id or no key, is moved aside and replaced by a fresh identity, so a node never signs
  // with an empty key. Creation runs under the file's lock: of two processes that start at once,
  // the second loads the identity the first made. A file that exists but cannot be read, a
  // symbolic link in its place (never followed), or a colony folder that cannot be made or is a
  // link (at ~/.oxlan or colony) is an error, and nothing is written.
  // A fresh identity is named after `host_name` (the context's).
  static common::Expected<NodeIdentity> load_or_create(const ColonyPaths& paths, const common::Clock& clock,
                                                       std::string_view host_name);

  // Writes the eight fields to state.json (folder 0700, file 0600, replaced atomically). Safe to
  // call while other threads count.
  common::Expected<void> save(const ColonyPaths& paths) const;

  // HMAC-SHA256 of `payload` under the key's characters, as 64 lower-case hexadecimal digits.
  std::string sign_message(std::string_view payload) const;

  // The eight fields in stored order.
  Json to_dict() const;

 private:
  common::Expected<void> write(const ColonyPaths& paths) const;

  mutable std::mutex save_mutex_;
};

}  // namespace oxlan::hive_link
