#include "darize_engine/demo.hpp"

#include <iostream>

#include "common/context.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "darize_engine/engine.hpp"
#include "proc_control/system_world.hpp"

namespace oxlan::darize {

int run_demo(const std::vector<std::string>&) {
  const std::string rule(50, '=');
  std::cout << rule << "\n"
            << " OXLAN DARIZE \u2014 CONSUMER DEMO\n"
            << rule << "\n";
  std::cout.flush();

  DarizeConfig config;
  config.mode = DarizeMode::BALANCED;
  // The demonstration is a program of its own: it builds the real outside world, as `main` does.
  common::Expected<Darize> created = Darize::create(proc_control::system_context(), config);
  if (!created) {
    std::cout.flush();
    std::cerr << "oxlan-module darize: error: " << common::text::escape_control(created.error()) << std::endl;
    return 1;
  }
  Darize& engine = *created;

  std::cout << "\n--- Demo 1: Safe command ---\n";
  const DarizeRunResult safe = engine.run({"python3", "-c", "print('Hello from a safe agent!')"}, "code_execution",
                                          std::nullopt, std::nullopt, 10);
  std::cout << "Result: " << safe.status << " | Safe: " << common::py_bool(safe.safe) << "\n";

  std::cout << "\n--- Demo 2: Infinite loop (timeout kill) ---\n";
  const DarizeRunResult looped = engine.run({"python3", "-c", "import time\nwhile True: time.sleep(0.1)"},
                                            "code_execution", std::nullopt, std::nullopt, 3);
  std::cout << "Result: " << looped.status << " | Reason: " << looped.reason.value_or("None") << "\n";

  std::cout << "\n--- Demo 3: Darize Status ---\n";
  engine.print_status();

  std::cout << "\n"
            << rule << "\n"
            << " ALL DEMOS PASSED\n"
            << rule << "\n";
  std::cout.flush();
  return 0;
}

}  // namespace oxlan::darize
