/*
 * Gives the monitor records their outward form: the level as a word, the storage and usage figures
 * as JSON objects keyed by their field names, and a segment of unknown maker as a phrase with its
 * id.
 */
#include "sensor/monitor_records.hpp"

#include <string>

namespace oxlan::sensor {

std::string_view to_string(MonitoringLevel level) {
  return level == MonitoringLevel::ENHANCED ? "enhanced" : "basic";
}

common::Json IoStats::to_dict() const {
  common::Json out = common::Json::object();
  out["bytes_read"] = bytes_read;
  out["bytes_written"] = bytes_written;
  return out;
}

common::Json ResourceUsage::to_dict() const {
  common::Json out = common::Json::object();
  out["cpu_percent"] = cpu_percent;
  out["memory_mb"] = memory_mb;
  return out;
}

std::string untold_maker(int id) {
  return "the maker of shared memory segment " + std::to_string(id);
}

}  // namespace oxlan::sensor
