// oxlan-colony: hive_link's command line. Builds the real world once and hands it down.
#include <time.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <iostream>
#include <string>

#include "common/console.hpp"
#include "common/context.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "hive_link/node_identity.hpp"
#include "hive_link/simulation.hpp"
#include "proc_control/system_world.hpp"

namespace {

// The local hour of an epoch time, in the machine's time zone.
int local_hour(double epoch_seconds) {
  // Floor, unlike a bare cast, rounds down before the epoch too: -0.5 becomes -1, the second it
  // lies in, not 0.
  const auto seconds = static_cast<time_t>(std::floor(epoch_seconds));
  struct tm local {};
  // A null answer means the time could not be broken down (a year too large for the struct, say);
  // hour 0 stands in for it.
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_hour;
}

// Answers the exit status: 0 needs both a demo that succeeded and output that was written in full.
int run_simulation(oxlan::common::Context& context) {
  const oxlan::hive_link::SimulationWorld world{context.clock, local_hour,
                                                [](std::size_t count) { return oxlan::common::random_bytes(count); },
                                                oxlan::hive_link::host_node_name()};
  const auto done = oxlan::hive_link::demo(std::cout, world);
  // Buffered text may fail only when it is pushed out, so the flush has to come before the
  // stream's state is tested.
  std::cout.flush();
  // Tested before the demo's own result, so when both failed only the write failure is reported.
  if (!std::cout) {
    std::cerr << "oxlan-colony: the output could not be written\n";
    return 1;
  }
  if (!done) {
    std::cerr << "oxlan-colony: " << oxlan::common::text::escape_control(done.error()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  oxlan::common::Context& context = oxlan::proc_control::system_context();
  oxlan::common::init_console(context.environment);
  CLI::App app("Oxlan Hive Link \u2014 Real-time threat sharing network", "oxlan-colony");
  bool demo = false;
  bool status = false;
  std::string connect;
  std::string node_id;  // accepted; no road reads it
  app.add_flag("--demo", demo, "Run interactive demo");
  app.add_option("--connect", connect, "Connect to relay server (e.g., wss://relay.oxlan.example)")->option_text("URL");
  app.add_flag("--status", status, "Show colony status");
  app.add_option("--node-id", node_id, "Override node ID")->option_text("NODE_ID");
  // CallForHelp derives from ParseError, so its handler must stay first; otherwise --help would
  // end as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << "usage: oxlan-colony [-h] [--demo] [--connect URL] [--status] [--node-id NODE_ID]\n"
              << "oxlan-colony: error: " << oxlan::common::text::escape_control(error.what()) << "\n";
    return 2;
  }

  // --demo wins over the other options, and a run with no options, or with --node-id alone, gets
  // the simulation too.
  if (demo || (connect.empty() && !status)) return run_simulation(context);
  // The status report and the live connection come with the relay client.
  std::cerr << "oxlan-colony: " << (status ? "--status" : "--connect") << " is not available in this build\n";
  return 1;
}
