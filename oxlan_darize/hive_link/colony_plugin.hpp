#pragma once
// The colony client as a library of its own, loaded by a program when it first joins a colony:
// the relay client's TLS and WebSocket code is large, and a program that carries it pays for
// relocating it at every start, also for the many commands that never join. What the loader and
// the library share is this header only.
//
// The library carries its own copies of the standard library and of this project's libraries:
// only plain values, the program's context (used through its interfaces, which live in the
// program) and objects made and destroyed by the library cross between them; no exception does.

#include <string>

#include "common/context.hpp"
#include "common/log.hpp"

namespace oxlan::hive_link {

// A started client as its loader sees it. Destroying it stops the client, joins its thread and
// saves the node's stores.
class ColonyClientHandle {
 public:
  virtual ~ColonyClientHandle() = default;
  // "disconnected", "connecting", "connected" or "reconnecting".
  virtual std::string state() const = 0;
};

struct ColonyClientRequest {
  const common::Context* context = nullptr;  // outlives the client
  std::string relay_url;
  common::LogHost logs;  // the loading program's loggers
};

// The library's entry: a started client, or nullptr with `error` set.
using StartColonyClient = ColonyClientHandle* (*)(const ColonyClientRequest& request, std::string& error) noexcept;

// The library, in the folder of the program that loads it, and its entry. The entry's name
// carries the version of what crosses, so a library left from another build is refused, not
// misread.
inline constexpr char kColonyLibraryFile[] = "liboxlan_colony.so";
inline constexpr char kColonyClientEntry[] = "oxlan_start_colony_client_v1";

}  // namespace oxlan::hive_link
