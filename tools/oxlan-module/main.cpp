// oxlan-module NAME [ARGS...]: runs the standalone entry of one library in the real outside
// world, built here once and handed to the entry.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.hpp"
#include "common/context.hpp"
#include "common/files.hpp"
#include "common/standard_output.hpp"
#include "module_registry.hpp"
#include "proc_control/system_world.hpp"
#include "quarantine/sensor_holder.hpp"

#ifdef _WIN32
#include "sensor/windows_launcher.hpp"
#endif

namespace {

void print_usage(std::ostream& out) {
  out << "usage: oxlan-module NAME [ARGS...]\n\nNAME is one of:";
  for (const auto& [name, entry] : oxlan::module::registry()) out << ' ' << name;
  out << '\n';
}

// Entries that join libraries the registry keeps apart: the sensor's demonstration hands its
// QUARANTINE verdict to a quarantine manager, which the sensor library (below the quarantine)
// cannot make itself.
oxlan::module::Entry joined_entry(std::string_view name, oxlan::module::Entry entry) {
  if (name == "sensor") return &oxlan::quarantine::run_sensor_demo;
  return entry;
}

// The named entry's status, or the usage's.
int run_module(oxlan::common::Context& world, int argc, char** argv) {
  if (argc < 2) {
    print_usage(std::cerr);
    return 2;
  }
  const std::string name = argv[1];
  if (name == "-h" || name == "--help") {
    print_usage(std::cout);
    return 0;
  }
  for (const auto& [module_name, entry] : oxlan::module::registry()) {
    if (module_name == name) {
      const std::vector<std::string> args(argv + 2, argv + argc);
      return joined_entry(module_name, entry)(world, args);
    }
  }
  std::cerr << "oxlan-module: unknown module '" << name << "'\n";
  print_usage(std::cerr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const oxlan::common::Expected<void> standard = oxlan::common::open_null_on_closed_standard_descriptors();
      !standard) {
    std::cerr << "oxlan-module: " << standard.error() << std::endl;
    return 1;
  }
  // Output that cannot be written (a reader that has gone, a file past its size limit) is a
  // failure reported at the end, not a signal that ends the program mid-way.
  oxlan::common::ignore_write_signals();
#ifdef _WIN32
  oxlan::common::Context& world = oxlan::sensor::windows_system_context();
#else
  oxlan::common::Context& world = oxlan::proc_control::system_context();
#endif
  oxlan::common::init_console(world.environment);
  // A demonstration whose report could not be written is no success, whatever it answered.
  return oxlan::common::finish_standard_output("oxlan-module", run_module(world, argc, argv));
}
