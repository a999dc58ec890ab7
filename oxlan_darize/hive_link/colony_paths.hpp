#pragma once
// The files of a colony node, all below the per-user folder.

#include <filesystem>

#include "common/context.hpp"

namespace oxlan::hive_link {

struct ColonyPaths {
  std::filesystem::path oxlan_home;    // ~/.oxlan
  std::filesystem::path colony_dir;    // ~/.oxlan/colony
  std::filesystem::path colony_state;  // the node identity: colony/state.json
  std::filesystem::path colony_peers;  // the peer table: colony/peers.json
  std::filesystem::path colony_log;    // the event log: colony/events.jsonl
  std::filesystem::path threat_db;     // the signature store shared with the signature memory: threats.json

  explicit ColonyPaths(const common::UserPaths& paths);
};

}  // namespace oxlan::hive_link
