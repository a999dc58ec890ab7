#include "kin_recall/threat_signature.hpp"

#include "common/clock.hpp"

namespace oxlan::kin_recall {

ThreatSignature::ThreatSignature()
    : first_seen(common::system_clock().now()), last_seen(common::system_clock().now()) {}

Json ThreatSignature::to_dict() const {
  return Json::object();
}
Json ThreatSignature::to_stored() const {
  return to_dict();
}
std::optional<ThreatSignature> ThreatSignature::from_dict(const Json&, std::string*) {
  return ThreatSignature();
}
bool ThreatSignature::from_colony() const {
  return extra_members.contains("received_at");
}

}  // namespace oxlan::kin_recall
