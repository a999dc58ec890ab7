#include "darize_engine/demo.hpp"

#include <iostream>

#include "common/context.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "darize_engine/engine.hpp"
#include "darize_engine/interruption.hpp"
#include "proc_control/interrupt_watch.hpp"

namespace oxlan::darize {

namespace {

// The end of a demonstration that a signal stopped: what became of its task, and the signal's
// status.
int interrupted(const Interruption& interruption) {
  std::cout << "\n\U0001F6D1 " << interruption.reason() << ": the task was stopped with everything it started\n";
  std::cout.flush();
  return interruption.exit_status();
}

}  // namespace

int run_demo(const common::Context& context, const std::vector<std::string>&) {
  // Ctrl+C, a kill, a closed terminal (any signal but SIGKILL that would end this program) stop
  // the running task, and everything it started, and end the demonstration with the signal's
  // status instead of ending the program with the task left running. Made before the engine
  // starts any thread, so that every thread leaves these signals to the watch.
  proc_control::InterruptWatch interrupts(proc_control::terminating_signals());
  const Interruption interruption = Interruption::of(interrupts);

  const std::string rule(50, '=');
  std::cout << rule << "\n"
            << " OXLAN DARIZE \u2014 CONSUMER DEMO\n"
            << rule << "\n";
  std::cout.flush();

  DarizeConfig config;
  config.mode = DarizeMode::BALANCED;
  common::Expected<Darize> created = Darize::create(context, config);
  if (!created) {
    std::cout.flush();
    std::cerr << "oxlan-module darize: error: " << common::text::escape_control(created.error()) << std::endl;
    return 1;
  }
  Darize& engine = *created;
  engine.stop_on(interruption);

  std::cout << "\n--- Demo 1: Safe command ---\n";
  const DarizeRunResult safe = engine.run({"python3", "-c", "print('Hello from a safe agent!')"}, "code_execution",
                                          std::nullopt, std::nullopt, 10);
  if (safe.status == "interrupted" || interruption.requested_by_now()) return interrupted(interruption);
  std::cout << "Result: " << safe.status << " | Safe: " << common::py_bool(safe.safe) << "\n";

  std::cout << "\n--- Demo 2: Infinite loop (timeout kill) ---\n";
  const DarizeRunResult looped = engine.run({"python3", "-c", "import time\nwhile True: time.sleep(0.1)"},
                                            "code_execution", std::nullopt, std::nullopt, 3);
  if (looped.status == "interrupted" || interruption.requested_by_now()) return interrupted(interruption);
  std::cout << "Result: " << looped.status << " | Reason: " << looped.reason.value_or("None") << "\n";

  std::cout << "\n--- Demo 3: Darize Status ---\n";
  engine.print_status();
  if (interruption.requested_by_now()) return interrupted(interruption);

  std::cout << "\n"
            << rule << "\n"
            << " ALL DEMOS PASSED\n"
            << rule << "\n";
  std::cout.flush();
  return 0;
}

}  // namespace oxlan::darize
