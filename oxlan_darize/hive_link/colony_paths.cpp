/*
 * Works out where a node's files lie from the per-user paths.
 */
#include "hive_link/colony_paths.hpp"

namespace oxlan::hive_link {

// Members are initialised in declaration order, so colony_dir must stay declared before the three
// paths built on it.
ColonyPaths::ColonyPaths(const common::UserPaths& paths)
    : oxlan_home(paths.oxlan_home()),
      colony_dir(paths.colony()),
      colony_state(colony_dir / "state.json"),
      colony_peers(colony_dir / "peers.json"),
      colony_log(colony_dir / "events.jsonl"),
      threat_db(paths.threat_db()) {}

}  // namespace oxlan::hive_link
