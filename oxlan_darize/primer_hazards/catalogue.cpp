#include "primer_hazards/catalogue.hpp"

#include "common/crypto.hpp"

namespace oxlan::primer_hazards {

common::Json CatalogueRecord::to_dict() const {
  common::Json out = common::Json::object();
  out["signature_id"] = signature_id;
  out["threat_hash"] = threat_hash;
  out["pattern"] = pattern;
  out["threat_label"] = threat_label;
  out["threat_type"] = threat_type;
  out["severity"] = severity;
  out["feature_vector"] = feature_vector;
  out["source_node"] = source_node;
  out["first_seen"] = first_seen;
  out["last_seen"] = last_seen;
  out["hit_count"] = hit_count;
  out["kill_reason"] = kill_reason;
  out["confidence"] = confidence;
  return out;
}

std::vector<CatalogueRecord> get_primer_hazards() {
  return {};
}

int get_primer_hazard_count() {
  return PRIMER_HAZARD_COUNT;
}

std::string _sig_id(std::string_view label) {
  return "seed_" + common::sha256_hex(label).substr(0, 10);
}

}  // namespace oxlan::primer_hazards
