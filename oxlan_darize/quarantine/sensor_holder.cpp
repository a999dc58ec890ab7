#include "quarantine/sensor_holder.hpp"

namespace oxlan::quarantine {

common::Expected<void> SensorQuarantineHolder::freeze(const std::string& target_id, const std::string& reason,
                                                      const std::string& trigger_rule, double trigger_confidence,
                                                      int pid) {
  const std::lock_guard guard(mutex_);
  (void)manager_->freeze(target_id, reason, trigger_rule, trigger_confidence, pid);
  return {};
}

std::shared_ptr<SensorQuarantineHolder> make_sensor_holder(std::shared_ptr<QuarantineManager> manager) {
  return std::make_shared<SensorQuarantineHolder>(std::move(manager));
}

}  // namespace oxlan::quarantine
