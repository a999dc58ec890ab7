#pragma once
// What the dashboard's routes share for the life of one `oxlan ui`: the outside world, the one
// input scanner every command is screened through, and the alert manager. Built once when the
// dashboard starts (never at program start) and handed to each group of routes; its copies share
// the scanner's lock.

#include <memory>
#include <mutex>

#include "common/context.hpp"

namespace oxlan::gate_probe {
class InputScanner;
}
namespace oxlan::notifications {
class NotificationManager;
}

namespace oxlan::panel_host {

struct PanelServices {
  PanelServices(const common::Context& context_in, gate_probe::InputScanner& scanner_in,
                notifications::NotificationManager& alerts_in)
      : context(context_in), scanner(scanner_in), alerts(alerts_in), scanner_lock(std::make_shared<std::mutex>()) {}

  const common::Context& context;
  gate_probe::InputScanner& scanner;
  notifications::NotificationManager& alerts;
  // Requests are served side by side, and the scanner keeps counts and a signature memory: one
  // screening at a time, whichever request or run asks for it.
  std::shared_ptr<std::mutex> scanner_lock;
};

}  // namespace oxlan::panel_host
