#pragma once
// What the dashboard's routes share for the life of one `oxlan ui`: the outside world, the one
// input scanner every command is screened through, and the alert manager. Built once when the
// dashboard starts (never at program start) and handed to each group of routes.

#include "common/context.hpp"

namespace oxlan::gate_probe {
class InputScanner;
}
namespace oxlan::notifications {
class NotificationManager;
}

namespace oxlan::panel_host {

struct PanelServices {
  const common::Context& context;
  gate_probe::InputScanner& scanner;
  notifications::NotificationManager& alerts;
};

}  // namespace oxlan::panel_host
