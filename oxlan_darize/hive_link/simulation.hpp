#pragma once
// The colony simulation: a scripted, printed walk through a colony of four nodes held in memory
// (a shared kill, a duplicate echo, a late joiner, an incident fingerprint and two relay frames).
// Its nodes are the real node stores, its caches live in memory only: no relay, no network, and
// no file is read or written (the user's signature store stays as it is).

#include <functional>
#include <ostream>
#include <string>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "hive_link/node_identity.hpp"

namespace oxlan::hive_link {

// What the simulation takes from the world.
struct SimulationWorld {
  const common::Clock& clock;             // record and frame times
  std::function<int(double)> local_hour;  // the local hour (0 to 23) of an epoch time
  RandomBytes random_bytes;               // node keys and identifiers
  std::string host_name;                  // the machine's name, as fresh identities carry it
};

// Sets up logging ("%(asctime)s [%(name)s] %(levelname)s: %(message)s", times as %H:%M:%S;
// a set-up the process already has stays) and prints the simulation to `out`. A step that fails
// ends it there with its error, after the lines already printed.
common::Expected<void> demo(std::ostream& out, const SimulationWorld& world);

}  // namespace oxlan::hive_link
