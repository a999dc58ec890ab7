/*
 * Turns a threat record into a JSON object and tells whether a key is one of its field names. The
 * members are pushed straight into the object's own storage, so their order is that of the
 * statements, which must stay in step with FIELD_NAMES.
 */
#include "primer_hazards/signature_record.hpp"

#include <algorithm>

namespace oxlan::primer_hazards {

common::Json SignatureRecord::to_dict() const {
  common::Json out = common::Json::object();
  auto& members = out.get_ref<common::Json::object_t&>();
  members.reserve(FIELD_NAMES.size());
  // Keys are known to be distinct, so the linear duplicate search of emplace is skipped.
  members.push_back({"signature_id", signature_id});
  members.push_back({"threat_hash", threat_hash});
  members.push_back({"pattern", pattern});
  members.push_back({"threat_label", threat_label});
  members.push_back({"threat_type", threat_type});
  members.push_back({"severity", severity});
  common::Json vector = common::Json::array();
  // Filled in place, so an empty vector still gives an empty array rather than null.
  auto& elements = vector.get_ref<common::Json::array_t&>();
  elements.reserve(feature_vector.size());
  for (const double value : feature_vector) elements.emplace_back(value);
  members.push_back({"feature_vector", std::move(vector)});
  members.push_back({"source_node", source_node});
  members.push_back({"first_seen", first_seen});
  members.push_back({"last_seen", last_seen});
  members.push_back({"hit_count", hit_count});
  members.push_back({"kill_reason", kill_reason});
  members.push_back({"confidence", confidence});
  return out;
}

// The match is exact, case included; an empty key is no field.
bool SignatureRecord::is_field_name(std::string_view key) {
  return std::find(FIELD_NAMES.begin(), FIELD_NAMES.end(), key) != FIELD_NAMES.end();
}

}  // namespace oxlan::primer_hazards
