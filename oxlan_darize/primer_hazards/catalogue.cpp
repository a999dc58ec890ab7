/*
 * Decodes the built-in threat rows once and hands out fresh records made from them. The first call
 * to get_primer_hazards builds a process-wide list, the categories' rows first and the
 * supplementary ones after them, with ids, digests and labels worked out. Later calls reuse that
 * list: each copies it and adds what it lacks, namely one clock reading, the source name and a hit
 * count of zero.
 */
#include "primer_hazards/catalogue.hpp"

#include <cstddef>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "primer_hazards/catalogue_rows.hpp"

namespace oxlan::primer_hazards {
namespace {

constexpr std::size_t kIdInputLength = 30;
constexpr std::size_t kLabelDescriptionLength = 40;
constexpr std::size_t kExtraLabelLength = 50;
constexpr double kExtraConfidence = 0.9;
constexpr std::string_view kIdPrefixExtra = "extra_";
constexpr std::string_view kSeedSource = "seed_db";

// Everything of a record that does not depend on the call's time, computed once per process:
// decoding and the two digests per record would otherwise be repeated on every seeding.
struct PreparedRecord {
  std::string signature_id;
  std::string threat_hash;
  std::string pattern;
  std::string threat_label;
  std::string threat_type;
  double severity;
  detail::FeatureValues feature_vector;
  std::string kill_reason;
  double confidence;
};

// Builds the text that _sig_id hashes. With `cut`, two patterns under one prefix that agree in
// their first 30 code points get the same id.
std::string id_input(std::string_view id_prefix, std::string_view pattern, bool cut) {
  std::string input(id_prefix);
  input += cut ? common::text::head(pattern, kIdInputLength) : pattern;
  return input;
}

std::vector<PreparedRecord> prepare_records() {
  std::vector<PreparedRecord> prepared;
  // Only room is set aside here; the list's real length comes from the tables.
  prepared.reserve(PRIMER_HAZARD_COUNT);
  for (const detail::EncodedCategory& category : detail::encoded_categories()) {
    for (const detail::EncodedRow& row : category.rows) {
      std::string pattern = common::base64_must_decode(row.pattern);
      std::string description = common::base64_must_decode(row.description);
      std::string label(category.label_prefix);
      label += category.label_source == detail::LabelSource::kPattern
                   ? std::string_view(pattern)
                   : common::text::head(description, kLabelDescriptionLength);
      // The initializers run in the order written, so both digests read `pattern` before it is
      // moved away. The label must be finished above, as `description` is moved here too.
      prepared.push_back(PreparedRecord{
          .signature_id = _sig_id(id_input(category.id_prefix, pattern, category.cut_id_input)),
          .threat_hash = common::sha256_hex(pattern),
          .pattern = std::move(pattern),
          .threat_label = std::move(label),
          .threat_type = std::string(category.threat_type),
          .severity = category.severity,
          .feature_vector = category.feature_vector,
          .kill_reason = std::move(description),
          .confidence = category.confidence,
      });
    }
  }
  // These rows have no category: the id input is always cut, the label is the description's start
  // without a prefix, and all share one confidence.
  for (const detail::EncodedExtraRow& row : detail::encoded_extra_rows()) {
    std::string pattern = common::base64_must_decode(row.pattern);
    std::string description = common::base64_must_decode(row.description);
    std::string label(common::text::head(description, kExtraLabelLength));
    prepared.push_back(PreparedRecord{
        .signature_id = _sig_id(id_input(kIdPrefixExtra, pattern, true)),
        .threat_hash = common::sha256_hex(pattern),
        .pattern = std::move(pattern),
        .threat_label = std::move(label),
        .threat_type = common::base64_must_decode(row.threat_type),
        .severity = row.severity,
        .feature_vector = row.feature_vector,
        .kill_reason = std::move(description),
        .confidence = kExtraConfidence,
    });
  }
  return prepared;
}

// The static is built on first use, and the language makes concurrent first callers wait for it.
// It is const, so callers can share it without a lock.
const std::vector<PreparedRecord>& prepared_records() {
  static const std::vector<PreparedRecord> records = prepare_records();
  return records;
}

}  // namespace

std::vector<SignatureRecord> get_primer_hazards(const common::Clock& clock) {
  const double now = clock.now();
  const std::vector<PreparedRecord>& prepared = prepared_records();
  std::vector<SignatureRecord> records;
  records.reserve(prepared.size());
  for (const PreparedRecord& row : prepared) {
    records.push_back(SignatureRecord{
        .signature_id = row.signature_id,
        .threat_hash = row.threat_hash,
        .pattern = row.pattern,
        .threat_label = row.threat_label,
        .threat_type = row.threat_type,
        .severity = row.severity,
        .feature_vector = std::vector<double>(row.feature_vector.begin(), row.feature_vector.end()),
        .source_node = std::string(kSeedSource),
        .first_seen = now,
        .last_seen = now,
        .hit_count = 0,
        .kill_reason = row.kill_reason,
        .confidence = row.confidence,
    });
  }
  return records;
}

// Answers the constant, not the list's size, so the two differ if a table loses a row.
int get_primer_hazard_count() {
  return PRIMER_HAZARD_COUNT;
}

// Ten hex digits keep 40 bits of the digest, so an id has 15 characters. Changing the cut changes
// every built-in id.
std::string _sig_id(std::string_view label) {
  return "seed_" + common::sha256_hex(label).substr(0, 10);
}

}  // namespace oxlan::primer_hazards
