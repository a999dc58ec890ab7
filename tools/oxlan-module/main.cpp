// oxlan-module NAME [ARGS...]: runs the standalone entry of one library.
#include <iostream>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "module_registry.hpp"

namespace {

void print_usage(std::ostream& out) {
  out << "usage: oxlan-module NAME [ARGS...]\n\nNAME is one of:";
  for (const auto& [name, entry] : oxlan::module::registry()) out << ' ' << name;
  out << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  oxlan::common::init_console();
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
      const int status = entry(args);
      std::cout.flush();
      return status;
    }
  }
  std::cerr << "oxlan-module: unknown module '" << name << "'\n";
  print_usage(std::cerr);
  return 2;
}
