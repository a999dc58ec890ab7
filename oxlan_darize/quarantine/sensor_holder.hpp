#pragma once
// The quarantine as the process sensor's holder: a QUARANTINE verdict becomes a freeze of the
// manager, which raises the FROZEN alert when its pause takes hold. The adapter serializes its
// callers, since the sensor may poll on its own thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "notifications/manager.hpp"
#include "quarantine/manager.hpp"
#include "sensor/sensor_v2.hpp"

namespace oxlan::quarantine {

class SensorQuarantineHolder : public sensor::QuarantineHolder {
 public:
  explicit SensorQuarantineHolder(std::shared_ptr<QuarantineManager> manager) : manager_(std::move(manager)) {}
  common::Expected<void> freeze(const std::string& target_id, const std::string& reason,
                                const std::string& trigger_rule, double trigger_confidence, int pid) override;
  // The manager, for its statistics and operator decisions; lock() while using it.
  QuarantineManager& manager() { return *manager_; }
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

 private:
  std::shared_ptr<QuarantineManager> manager_;
  std::mutex mutex_;
};

// A holder for the sensor over `manager`.
std::shared_ptr<SensorQuarantineHolder> make_sensor_holder(std::shared_ptr<QuarantineManager> manager);
// A holder over a new manager in `context` whose alerts go through `alerts` (none: the
// process-wide manager), the one the sensor raises its own alerts through.
std::shared_ptr<SensorQuarantineHolder> make_sensor_holder(const common::Context& context,
                                                           notifications::NotificationManager* alerts);

// The process sensor's demonstration with its QUARANTINE verdict handed to a quarantine manager
// (the sensor library sits below this one and cannot make the manager itself).
int run_sensor_demo(const common::Context& context, const std::vector<std::string>& args);

}  // namespace oxlan::quarantine
