/*
 * Connects the process sensor to a QuarantineManager: the factories wrap a given or a new manager
 * in a holder, and freeze() passes each request on under the holder's mutex.
 */
#include "quarantine/sensor_holder.hpp"

#include "sensor/demo.hpp"

namespace oxlan::quarantine {

common::Expected<void> SensorQuarantineHolder::freeze(const std::string& target_id, const std::string& reason,
                                                      const std::string& trigger_rule, double trigger_confidence,
                                                      int pid) {
  // This is the mutex lock() hands out, and it is not recursive: a thread still holding lock()
  // must release it before it calls freeze().
  const std::lock_guard guard(mutex_);
  (void)manager_->freeze(target_id, reason, trigger_rule, trigger_confidence, pid);
  // The manager's answer is dropped, so success means the request was handed over, not that the
  // target is paused.
  return {};
}

std::shared_ptr<SensorQuarantineHolder> make_sensor_holder(std::shared_ptr<QuarantineManager> manager) {
  return std::make_shared<SensorQuarantineHolder>(std::move(manager));
}

std::shared_ptr<SensorQuarantineHolder> make_sensor_holder(const common::Context& context,
                                                           notifications::NotificationManager* alerts) {
  QuarantineOptions options;
  options.alerts = alerts;
  return make_sensor_holder(std::make_shared<QuarantineManager>(context, std::move(options)));
}

int run_sensor_demo(const common::Context& context, const std::vector<std::string>& args) {
  return sensor::run_demo(context, args, [](const common::Context& world, notifications::NotificationManager* alerts) {
    return make_sensor_holder(world, alerts);
  });
}

}  // namespace oxlan::quarantine
