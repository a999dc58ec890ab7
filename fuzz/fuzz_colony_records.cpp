// Threat records and signature lists as a relay sends them: any text goes through the record
// reader and the signature cache's checks (in memory). Never a crash; whatever the cache keeps is
// keyed by a lower-case SHA-256 digest, within an entry's size, and reads back as a record of
// the signature memory, and it keeps no more entries than its size whatever times a list
// claims; a record written out and read again signs the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/clock.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "hive_common/colony_record.hpp"
#include "hive_link/signature_cache.hpp"
#include "hive_wire/threat_broadcast.hpp"
#include "kin_recall/threat_signature.hpp"

namespace {

bool is_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const oxlan::common::ManualClock clock = [] {
    oxlan::common::Logger::get("oxlan").set_level(oxlan::common::LogLevel::kCritical);
    return oxlan::common::ManualClock(1700000000.0);
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = oxlan::hive_common::colony_record::parse_text(text);
  if (!parsed) return 0;
  auto cache = oxlan::hive_link::SignatureCache::in_memory(clock, 8);
  if (parsed->is_array()) {
    (void)cache->add_bulk(*parsed);
  } else {
    const auto record = oxlan::hive_wire::ThreatBroadcast::from_dict(*parsed, clock);
    if (!record) return 0;
    const auto again = oxlan::hive_wire::ThreatBroadcast::from_dict(
        *oxlan::hive_common::colony_record::parse_text(oxlan::common::dumps(record->to_dict())), clock);
    if (!again || again->signing_text() != record->signing_text()) std::abort();
    (void)record->verify("key");
    (void)cache->add(*record);
  }
  if (cache->count() > cache->max_size() || cache->get_entries().size() > cache->max_size()) std::abort();
  for (const auto& hash : cache->get_all_hashes()) {
    if (!is_digest(hash)) std::abort();
  }
  for (const oxlan::common::Json& entry : cache->get_entries()) {
    // The entry's own bytes and the stamp of its arrival.
    if (oxlan::common::dumps(entry).size() > oxlan::hive_link::SignatureCache::kMaxEntryBytes + 64) std::abort();
    if (!oxlan::kin_recall::ThreatSignature::from_dict(entry, clock)) std::abort();
  }
  return 0;
}
