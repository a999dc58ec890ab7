// The signature-store reader over any file text: records, skipped members or a damaged-file
// verdict, never a crash; every record it reads writes a dictionary form. The store's index of
// the same text, when it takes it, holds what the whole reading holds, vectors read straight from
// it included. The status reports' counts of the entries agree with both.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.hpp"
#include "fuzz_support.hpp"
#include "kin_recall/store_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxlan::kin_recall::detail;
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  static const oxlan::common::ManualClock clock;
  const auto text = oxlan::fuzz::as_text(data, size);
  const StoreFile store = parse_store_text(text, clock);
  const std::optional<std::size_t> count = count_store_members(text);
  if (store.state == StoreFileState::kLoaded) {
    std::unordered_set<std::string_view> keys;
    for (const StoreMember& member : store.members) keys.insert(member.key);
    if (count != keys.size()) std::abort();
  }
  // The colony's count of an object store is the same count, and there is none for a text the
  // reading does not load.
  if (count_object_members(text) != (store.state == StoreFileState::kLoaded ? count : std::nullopt)) std::abort();
  if (const std::optional<StoreIndex> index = index_store_text(text)) {
    if (store.state != StoreFileState::kLoaded || count != index->size()) std::abort();
    // A repeated key keeps its first place and takes the last value.
    std::unordered_map<std::string, std::size_t> place;
    std::vector<const oxlan::kin_recall::ThreatSignature*> records;
    std::vector<const std::string*> keys;
    for (const StoreMember& member : store.members) {
      if (!member.signature) std::abort();  // the index takes no text with a skipped member
      const auto [at, added] = place.emplace(member.key, records.size());
      if (added) {
        records.push_back(&*member.signature);
        keys.push_back(&member.key);
      } else {
        records[at->second] = &*member.signature;
      }
    }
    if (index->size() != records.size()) std::abort();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (index->field(text, i, IndexedField::kKey) != *keys[i] ||
          index->field(text, i, IndexedField::kThreatHash) != records[i]->threat_hash ||
          index->field(text, i, IndexedField::kPattern) != records[i]->pattern ||
          index->field(text, i, IndexedField::kThreatLabel) != records[i]->threat_label ||
          index->field(text, i, IndexedField::kSourceNode) != records[i]->source_node ||
          index->field(text, i, IndexedField::kExactHash) != records[i]->extra_members.value("exact_hash", "") ||
          index->from_colony(i) != records[i]->from_colony() ||
          (index->vector_length(i) > 0 && index->vector_length(i) != records[i]->feature_vector.size())) {
        std::abort();
      }
      // A vector read straight from the index is the one the whole reading gives, bit for bit.
      std::array<double, oxlan::kin_recall::FEATURE_COUNT> plain{};
      if (index->vector_length(i) == oxlan::kin_recall::FEATURE_COUNT &&
          read_plain_vector(index->vector_text(text, i), plain) &&
          std::memcmp(plain.data(), records[i]->feature_vector.data(), sizeof(plain)) != 0) {
        std::abort();
      }
    }
  }
  if (store.state == StoreFileState::kLoaded) {
    for (const StoreMember& member : store.members) {
      if (member.signature && !member.signature->to_dict().is_object()) std::abort();
    }
  } else if (store.error.empty()) {
    std::abort();  // a file that was not loaded says why
  }
  return 0;
}
