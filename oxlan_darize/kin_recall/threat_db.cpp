#include "kin_recall/threat_db.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/context.hpp"
#include "common/cpu_features.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "kin_recall/store_reader.hpp"
#include "primer_hazards/catalogue.hpp"

namespace oxlan::kin_recall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeedSource = "seed_db";
// Every catalogue record is filed under an id with this prefix.
constexpr std::string_view kCatalogueIdPrefix = "seed_";

// A pattern is only worth looking for in free text when it is at least five characters long and
// looks like a command or a path (a blank or one of these tokens); single words would fire on
// ordinary prose.
bool pattern_eligible(std::string_view stripped) {
  if (common::text::length(stripped) < 5) return false;
  for (const std::string_view token : {" ", "/", ">&", "|", "\\", "://"}) {
    if (stripped.find(token) != std::string_view::npos) return true;
  }
  return false;
}

// How many of a pattern's first bytes a text is sifted by; every pattern is longer.
constexpr std::size_t kSiftedBytes = 4;

std::uint32_t load32(const char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

std::size_t filter_slot(std::uint32_t key) {
  return (key * 2654435761u) >> 16;
}

// A member as the store writes it: `  "key": value`, its nested lines indented below it.
std::string member_text(const std::string& key, const Json& value) {
  Json wrapper = Json::object();
  wrapper.get_ref<Json::object_t&>().emplace_back(key, value);
  const std::string text = common::dumps_indented(wrapper);
  return text.substr(2, text.size() - 4);  // without "{\n" and "\n}"
}

// A colony entry: the time it was received and its place in store order.
using ColonyPlace = std::pair<double, std::size_t>;

// Which of `places` places go so that at most kColonyEntryCapacity of the colony entries
// `colony` stay: those received longest ago, the first in store order among equal times. Empty
// when they all stay.
std::vector<bool> colony_past_bound(std::vector<ColonyPlace> colony, std::size_t places) {
  if (colony.size() <= kColonyEntryCapacity) return {};
  const std::size_t excess = colony.size() - kColonyEntryCapacity;
  const auto last_dropped = colony.begin() + static_cast<std::ptrdiff_t>(excess);
  std::nth_element(colony.begin(), last_dropped, colony.end());
  std::vector<bool> dropped(places, false);
  for (auto entry = colony.begin(); entry != last_dropped; ++entry) dropped[entry->second] = true;
  return dropped;
}

}  // namespace

// Derived views of the records, each rebuilt on first use after a change to the records: the
// weighted vectors for check_vector, the lowered patterns for check_content, and the first record
// of each digest for check_hash and add_signature.
struct ThreatPatternDatabase::Caches {
  struct Vectors {
    std::vector<double> weighted;  // 15 per record, in store order
    std::vector<double> magnitudes;
    std::vector<std::size_t> owners;
  };
  struct Patterns {
    std::vector<std::string> lowered;  // eligible patterns, in store order
    std::vector<std::size_t> owners;
    // Zero and false from the value-initialising emplace() (clang rejects initialisers here).
    std::size_t shortest;
    std::size_t longest;
    bool beyond_ascii;  // whether a pattern holds other characters than ASCII ones
    // The patterns' first kSiftedBytes bytes, place by place, as sets: for each low nibble the
    // bits (1 << high nibble) of the members. `sifted` when those bytes are ASCII in every pattern.
    std::array<std::array<std::uint8_t, 16>, kSiftedBytes> leading_bytes;
    bool sifted;
    std::bitset<65536> prefix_filter;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> by_prefix;  // ascending pattern ids
  };
  std::optional<Vectors> vectors;
  std::optional<Patterns> patterns;
  std::optional<std::unordered_map<std::string, std::size_t>> first_by_hash;
  std::size_t vector_lookups = 0;  // since the caches were last cleared
};

// A store text kept as it was read, with the index of its records; the records themselves are
// read from it when first needed, so they are those of the file as it was at the start.
struct ThreatPatternDatabase::FileView {
  common::FileBytes bytes;
  detail::StoreIndex index;
  // When the text was read: a record without its times takes this present when it is built.
  double read_at = 0.0;
  // The file's stamp while it held this text, when it held still through the read.
  std::optional<common::FileStamp> stamp;
};

// Once `built` is set (with release order, read with acquire order) the records stand and no
// const call changes anything; before that, the build and every reading of the index happen
// under `mutex`.
struct ThreatPatternDatabase::LazyBuild {
  std::mutex mutex;
  std::atomic<bool> built{false};
};

ThreatPatternDatabase::ThreatPatternDatabase(const common::UserPaths& paths, const common::Clock& clock,
                                             double match_threshold)
    : ThreatPatternDatabase(paths.threat_db(), clock, match_threshold, true, paths.oxlan_home()) {}

ThreatPatternDatabase::ThreatPatternDatabase(fs::path db_path, const common::Clock& clock, double match_threshold)
    : ThreatPatternDatabase(std::move(db_path), clock, match_threshold, false, {}) {}

ThreatPatternDatabase::ThreatPatternDatabase(fs::path db_path, const common::Clock& clock, double match_threshold,
                                             bool seed_when_empty, fs::path home)
    : db_path_(std::move(db_path)),
      home_(std::move(home)),
      clock_(&clock),
      match_threshold_(match_threshold == 0.0 ? DEFAULT_MATCH_THRESHOLD : match_threshold),
      logger_(&common::Logger::get("oxlan.threats")),
      lazy_(std::make_unique<LazyBuild>()) {
  load(seed_when_empty);
}

ThreatPatternDatabase::ThreatPatternDatabase(ThreatPatternDatabase&&) noexcept = default;
ThreatPatternDatabase& ThreatPatternDatabase::operator=(ThreatPatternDatabase&&) noexcept = default;
ThreatPatternDatabase::~ThreatPatternDatabase() = default;

namespace {

std::size_t count_store_entries(const common::Expected<common::FileBytes>& bytes) {
  if (!bytes) return 0;
  // The index takes a store of plain records, which is what the store's own writers leave;
  // anything else is counted by the grammar alone.
  if (const std::optional<detail::StoreIndex> indexed = detail::index_store_text(bytes->view())) return indexed->size();
  return detail::count_store_members(bytes->view()).value_or(0);
}

}  // namespace

std::size_t ThreatPatternDatabase::count_entries(const fs::path& db_path) {
  return count_store_entries(common::read_file_bytes(db_path, common::kStoreReadLimit));
}

std::size_t ThreatPatternDatabase::count_entries(const common::UserPaths& paths) {
  return count_store_entries(
      common::read_own_file_bytes(paths.oxlan_home(), paths.threat_db(), common::kStoreReadLimit));
}

std::size_t ThreatPatternDatabase::size() const {
  if (lazy_->built.load(std::memory_order_acquire)) return entries_.size();
  const std::lock_guard lock(lazy_->mutex);
  return size_locked();
}

std::size_t ThreatPatternDatabase::size_locked() const {
  return file_view_ ? file_view_->index.size() : entries_.size();
}

const std::vector<StoredSignature>& ThreatPatternDatabase::signatures() const {
  ensure_records();
  return entries_;
}

std::string_view ThreatPatternDatabase::record_text(std::size_t index, detail::IndexedField which) const {
  if (file_view_) return file_view_->index.field(file_view_->bytes.view(), index, which);
  const StoredSignature& entry = entries_[index];
  switch (which) {
    case detail::IndexedField::kKey:
      return entry.key;
    case detail::IndexedField::kThreatHash:
      return entry.signature.threat_hash;
    case detail::IndexedField::kPattern:
      return entry.signature.pattern;
    case detail::IndexedField::kThreatLabel:
      return entry.signature.threat_label;
    case detail::IndexedField::kSourceNode:
      return entry.signature.source_node;
    case detail::IndexedField::kExactHash: {
      const Json& extra = entry.signature.extra_members;
      const auto found = extra.find("exact_hash");
      if (found == extra.end() || !found->is_string()) return {};
      return found->get_ref<const std::string&>();
    }
  }
  return {};
}

void ThreatPatternDatabase::ensure_records() const {
  if (lazy_->built.load(std::memory_order_acquire)) return;
  const std::lock_guard lock(lazy_->mutex);
  if (!file_view_) {
    lazy_->built.store(true, std::memory_order_release);
    return;
  }
  const std::unique_ptr<FileView> view = std::move(file_view_);
  // The index only ever holds a text that reads whole without a skipped member.
  Skipped skipped;
  const common::ManualClock at_read(view->read_at);
  const detail::StoreFile file = read_records(view->bytes.view(), at_read, skipped);
  if (file.state != detail::StoreFileState::kLoaded) {
    OXLAN_LOG(*logger_, kError, "Threat DB records unreadable after indexing: " + file.error);
  }
  // Derived views keep their record numbers, which are the same; the digest index is rebuilt
  // anyway, as cheaply as it was built.
  if (caches_) *caches_ = Caches();
  lazy_->built.store(true, std::memory_order_release);
}

void ThreatPatternDatabase::touch_key(const std::string& key) {
  ensure_records();
  if (const auto found = index_.find(key); found != index_.end()) touch(found->second);
}

const ThreatSignature* ThreatPatternDatabase::find(std::string_view key) const {
  ensure_records();
  const auto found = index_.find(std::string(key));
  return found == index_.end() ? nullptr : &entries_[found->second].signature;
}

void ThreatPatternDatabase::put(const std::string& key, ThreatSignature signature) {
  ensure_records();
  const auto found = index_.find(key);
  if (found != index_.end()) {
    entries_[found->second].signature = std::move(signature);
    dirty_[found->second] = true;
    invalidate_caches();
    return;
  }
  const std::size_t index = entries_.size();
  index_.emplace(key, index);
  entries_.push_back({key, std::move(signature)});
  dirty_.push_back(true);
  if (!caches_) return;
  // A record added at the end leaves the digest index valid (an earlier record of the same digest
  // stays the first): keep it, so that registering many records stays linear.
  caches_->vectors.reset();
  caches_->patterns.reset();
  const std::string& hash = entries_[index].signature.threat_hash;
  if (caches_->first_by_hash && !hash.empty()) {
    const auto [place, added] = caches_->first_by_hash->emplace(hash, index);
    if (!added && !is_catalogue_record(place->second) && is_catalogue_record(index)) place->second = index;
  }
}

void ThreatPatternDatabase::touch(std::size_t index) {
  ensure_records();
  ThreatSignature& signature = entries_[index].signature;
  signature.hit_count += 1;
  signature.last_seen = clock_->now();
  dirty_[index] = true;
}

void ThreatPatternDatabase::invalidate_caches() {
  if (caches_) *caches_ = Caches();
}

ThreatPatternDatabase::Caches& ThreatPatternDatabase::caches() const {
  if (!caches_) caches_ = std::make_unique<Caches>();
  return *caches_;
}

namespace {

// A record's vector weighted as look-ups compare it, written to `weighted`; answers its
// magnitude.
double weigh(const double* vector, const std::vector<double>& weights, double* weighted) {
  double sum = 0.0;
  for (std::size_t i = 0; i < FEATURE_COUNT; ++i) {
    weighted[i] = vector[i] * weights[i];
    sum += weighted[i] * weighted[i];
  }
  return std::sqrt(sum);
}

}  // namespace

template <class Visit, class Restart>
void ThreatPatternDatabase::each_file_vector(const Visit& visit, const Restart& restart) const {
  // A vector of another length scores 0.0 and can never be the best, so it is left out; so are
  // the colony's incident fingerprints, which are no file feature vectors.
  if (file_view_) {
    if (vectors_from_index(visit)) return;
    restart();
  }
  ensure_records();
  for (std::size_t index = 0; index < entries_.size(); ++index) {
    const ThreatSignature& signature = entries_[index].signature;
    if (signature.feature_vector.size() != FEATURE_COUNT || signature.from_colony()) continue;
    visit(index, signature.feature_vector.data());
  }
}

const auto& ThreatPatternDatabase::vector_cache() const {
  if (const auto& kept = caches().vectors) return *kept;
  const std::vector<double>& weights = similarity_engine_.weights();
  Caches::Vectors built;
  each_file_vector(
      [&](std::size_t index, const double* vector) {
        built.weighted.resize(built.weighted.size() + FEATURE_COUNT);
        built.magnitudes.push_back(
            weigh(vector, weights, built.weighted.data() + built.weighted.size() - FEATURE_COUNT));
        built.owners.push_back(index);
      },
      [&] { built = Caches::Vectors(); });
  // Building the records clears the caches, so the table is kept only now.
  return caches().vectors.emplace(std::move(built));
}

template <class Visit>
bool ThreatPatternDatabase::vectors_from_index(const Visit& visit) const {
  // The numbers are read as reading the whole record reads them; the index holds only arrays of
  // plain numbers, so a failure here means a damaged index, and the records are read instead.
  const detail::StoreIndex& index = file_view_->index;
  const std::string_view text = file_view_->bytes.view();
  std::array<double, FEATURE_COUNT> vector{};
  // Records of one kind often carry the same vector, written alike: the same text reads as the
  // numbers `vector` already holds.
  std::string_view read_last;
  for (std::size_t record = 0; record < index.size(); ++record) {
    if (index.vector_length(record) != FEATURE_COUNT || index.from_colony(record)) continue;
    const std::string_view vector_text = index.vector_text(text, record);
    if (!read_last.empty() && vector_text == read_last) {
      visit(record, vector.data());
      continue;
    }
    read_last = {};
    if (detail::read_plain_vector(vector_text, vector)) {
      read_last = vector_text;
      visit(record, vector.data());
      continue;
    }
    common::JsonReader reader(vector_text, common::JsonReading::kLenient);
    if (!reader.take('[')) return false;
    for (std::size_t i = 0; i < FEATURE_COUNT; ++i) {
      if (i > 0 && !reader.take(',')) return false;
      const common::Expected<Json> number = reader.read_number();
      if (!number) return false;
      vector[i] = number->get<double>();
    }
    if (!reader.take(']')) return false;
    visit(record, vector.data());
  }
  return true;
}

const auto& ThreatPatternDatabase::pattern_cache() const {
  Caches& cache = caches();
  if (cache.patterns) return *cache.patterns;
  Caches::Patterns& built = cache.patterns.emplace();
  const std::size_t count = size();
  for (std::size_t index = 0; index < count; ++index) {
    const std::string_view stripped = common::text::strip(record_text(index, detail::IndexedField::kPattern));
    if (!pattern_eligible(stripped)) continue;
    const auto id = static_cast<std::uint32_t>(built.lowered.size());
    std::string lowered = common::text::lower(stripped);
    const std::uint32_t key = load32(lowered.data());  // five characters take at least five bytes
    built.prefix_filter.set(filter_slot(key));
    built.sifted = id == 0 || built.sifted;
    for (std::size_t place = 0; place < kSiftedBytes; ++place) {
      const auto byte = static_cast<unsigned char>(lowered[place]);
      built.sifted = built.sifted && byte < 0x80;
      built.leading_bytes[place][byte & 0x0FU] |= static_cast<std::uint8_t>(1U << ((byte >> 4) & 7U));
    }
    built.by_prefix[key].push_back(id);
    built.shortest = id == 0 ? lowered.size() : std::min(built.shortest, lowered.size());
    built.longest = std::max(built.longest, lowered.size());
    built.beyond_ascii = built.beyond_ascii || !common::text::is_ascii(lowered);
    built.lowered.push_back(std::move(lowered));
    built.owners.push_back(index);
  }
  return built;
}

const std::unordered_map<std::string, std::size_t>& ThreatPatternDatabase::hash_index() const {
  Caches& cache = caches();
  if (cache.first_by_hash) return *cache.first_by_hash;
  auto& built = cache.first_by_hash.emplace();
  const std::size_t count = size();
  built.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    const std::string_view hash = record_text(index, detail::IndexedField::kThreatHash);
    if (hash.empty()) continue;
    const auto [place, added] = built.emplace(std::string(hash), index);
    if (!added && !is_catalogue_record(place->second) && is_catalogue_record(index)) place->second = index;
  }
  return built;
}

// ---------------------------------------------------------------------------------------------
// Loading, seeding and saving

namespace {

constexpr std::uintmax_t kStoredRecordBytesAtLeast = 512;

}  // namespace

detail::StoreFile ThreatPatternDatabase::read_records(std::string_view text, const common::Clock& clock,
                                                      Skipped& skipped) const {
  // Records go into the store as they are read, without a second list of them all; the skips
  // are told once the whole file has read well, as they would be after reading it first.
  // Room for the records a text of this size holds at most in the layout the store writes, so
  // the list is not moved as it grows; room never written costs no memory.
  try {
    entries_.reserve(text.size() / kStoredRecordBytesAtLeast);
  } catch (const std::bad_alloc&) {
    // Only a hint: the list grows as records come.
  }
  const auto take = [&](detail::StoreMember&& member) {
    if (!member.signature) {
      // Another writer's entry we cannot read stays in the file untouched (saves merge).
      if (skipped.count++ == 0) skipped.first = common::text::escape_control(member.key) + ": " + member.error;
      return;
    }
    // A repeated key keeps its first place and takes the last value, as a JSON object does.
    const auto [place, added] = index_.emplace(member.key, entries_.size());
    if (!added) {
      entries_[place->second].signature = std::move(*member.signature);
      return;
    }
    entries_.push_back({std::move(member.key), std::move(*member.signature)});
    dirty_.push_back(false);
  };
  detail::StoreFile file = detail::parse_store_text(text, clock, take);
  if (file.state != detail::StoreFileState::kLoaded) {
    entries_.clear();
    index_.clear();
    dirty_.clear();
  }
  return file;
}

detail::StoreFile ThreatPatternDatabase::read_file(Skipped& skipped) {
  detail::StoreFile file;
  const std::optional<common::FileStamp> before = common::FileStamp::of(db_path_);
  // The user's store is read only while it is theirs alone, and never through a link: one that
  // another user could have written is not there for this store, and is never written over.
  common::Expected<common::FileBytes> bytes =
      home_.empty() ? common::read_file_bytes(db_path_, common::kStoreReadLimit)
                    : common::read_own_file_bytes(home_, db_path_, common::kStoreReadLimit);
  if (!bytes) {
    if (bytes.error_code() != std::errc::no_such_file_or_directory) {
      file.state = detail::StoreFileState::kUnreadable;
      file.error = bytes.error();
    }
  } else if (std::optional<detail::StoreIndex> indexed = detail::index_store_text(bytes->view());
             indexed && indexed->size() > 0) {
    // A store of plain records: the look-ups by text and digest are served from the index, and
    // the records are read from the kept text when something needs them.
    file_view_ = std::make_unique<FileView>(FileView{std::move(*bytes), std::move(*indexed), clock_->now(), {}});
    if (const std::optional<common::FileStamp> after = common::FileStamp::of(db_path_);
        before && after && *before == *after) {
      file_view_->stamp = after;
    }
    file.state = detail::StoreFileState::kLoaded;
  } else {
    file = read_records(bytes->view(), *clock_, skipped);
  }
  return file;
}

void ThreatPatternDatabase::load(bool seed_when_empty) {
  Skipped skipped;
  const detail::StoreFile file = read_file(skipped);
  switch (file.state) {
    case detail::StoreFileState::kMissing:
      break;
    case detail::StoreFileState::kUnreadable:
    case detail::StoreFileState::kCorrupt:
      // The next save moves a damaged file aside and refuses to replace one it cannot read.
      OXLAN_LOG(*logger_, kDebug, "No existing threat DB: " + file.error);
      break;
    case detail::StoreFileState::kLoaded:
      // One line however many there are: a store full of them must not bury every command's
      // output.
      if (skipped.count == 1) OXLAN_LOG(*logger_, kWarning, "Skipped threat DB entry " + skipped.first);
      if (skipped.count > 1) {
        OXLAN_LOG(*logger_, kWarning,
                  "Skipped " + std::to_string(skipped.count) + " unreadable threat DB entries (the first, " +
                      skipped.first + ")");
      }
      OXLAN_LOG(*logger_, kInfo, "Loaded " + std::to_string(size()) + " threat signatures from " + db_path_.string());
      break;
  }
  if (size() == 0 && seed_when_empty) {
    load_primer_hazards();
  } else {
    refresh_stale_seeds();
    // Whatever wrote the user's store first (the colony cache, say), the catalogue stands.
    if (seed_when_empty) restore_primer_hazards();
  }
}

void ThreatPatternDatabase::load_primer_hazards() {
  try {
    std::vector<primer_hazards::SignatureRecord> records = primer_hazards::get_primer_hazards(*clock_);
    const std::size_t count = records.size();
    entries_.reserve(entries_.size() + count);
    for (primer_hazards::SignatureRecord& record : records) {
      ThreatSignature signature(std::move(record));
      const std::string key = signature.signature_id;
      put(key, std::move(signature));
    }
    save();
    OXLAN_LOG(*logger_, kInfo, "Seeded threat database with " + std::to_string(count) + " built-in threat vectors");
  } catch (const std::exception& error) {
    OXLAN_LOG(*logger_, kWarning, std::string("Could not load primer hazards: ") + error.what());
  }
}

bool ThreatPatternDatabase::is_catalogue_record(std::size_t index) const {
  return record_text(index, detail::IndexedField::kSourceNode) == kSeedSource;
}

void ThreatPatternDatabase::restore_primer_hazards() {
  // The catalogue's records are those filed under a catalogue id with the catalogue's origin,
  // which nothing received from the colony can carry. Counting them is enough to leave a whole
  // catalogue alone without decoding it.
  std::unordered_set<std::string> present;
  const std::size_t count = size();
  for (std::size_t index = 0; index < count; ++index) {
    const std::string_view key = record_text(index, detail::IndexedField::kKey);
    if (key.starts_with(kCatalogueIdPrefix) && is_catalogue_record(index)) present.emplace(key);
  }
  if (present.size() >= static_cast<std::size_t>(primer_hazards::PRIMER_HAZARD_COUNT)) return;
  try {
    std::vector<primer_hazards::SignatureRecord> records = primer_hazards::get_primer_hazards(*clock_);
    const std::size_t total = records.size();
    std::vector<StoredSignature> missing;
    for (primer_hazards::SignatureRecord& record : records) {
      if (present.count(record.signature_id) != 0) continue;
      ThreatSignature signature(std::move(record));
      std::string key = signature.signature_id;
      missing.push_back({std::move(key), std::move(signature)});
    }
    const std::size_t restored = missing.size();
    if (restored == 0) return;
    if (!append_to_file(missing)) {
      for (StoredSignature& record : missing) put(record.key, std::move(record.signature));
      save();
    }
    if (present.empty()) {
      OXLAN_LOG(*logger_, kInfo, "Seeded threat database with " + std::to_string(total) + " built-in threat vectors");
    } else {
      OXLAN_LOG(*logger_, kInfo, "Restored " + std::to_string(restored) + " missing built-in threat vectors");
    }
  } catch (const std::exception& error) {
    OXLAN_LOG(*logger_, kWarning, std::string("Could not load primer hazards: ") + error.what());
  }
}

void ThreatPatternDatabase::refresh_stale_seeds() {
  std::vector<std::size_t> stale;
  const std::size_t count = size();
  for (std::size_t index = 0; index < count; ++index) {
    if (record_text(index, detail::IndexedField::kSourceNode) == kSeedSource &&
        record_text(index, detail::IndexedField::kPattern).empty()) {
      stale.push_back(index);
    }
  }
  if (stale.empty()) return;
  try {
    std::vector<primer_hazards::SignatureRecord> records = primer_hazards::get_primer_hazards(*clock_);
    std::unordered_set<std::string_view> catalogue_ids;
    for (const auto& record : records) catalogue_ids.insert(record.signature_id);
    // A stale record under a key the catalogue no longer has cannot be repaired; refreshing for
    // it alone would rewrite the file (and reset every seed record) on every start.
    const bool repairable = std::any_of(stale.begin(), stale.end(), [&](std::size_t index) {
      return catalogue_ids.count(record_text(index, detail::IndexedField::kKey)) > 0;
    });
    if (!repairable) return;
    for (primer_hazards::SignatureRecord& record : records) {
      ThreatSignature signature(std::move(record));
      const std::string key = signature.signature_id;
      put(key, std::move(signature));
    }
    save();
    OXLAN_LOG(*logger_, kInfo, "Refreshed primer hazard patterns (schema migration)");
  } catch (const std::exception& error) {
    OXLAN_LOG(*logger_, kDebug, std::string("Seed refresh skipped: ") + error.what());
  }
}

common::Expected<common::HeldFolder> ThreatPatternDatabase::guard_home() const {
  if (home_.empty()) {
    if (common::Expected<void> made = common::ensure_dir(db_path_.parent_path()); !made) return made.take_error();
    return common::HeldFolder::open_parent_of(db_path_);
  }
  return common::HeldFolder::open_private_below(home_, db_path_.parent_path());
}

bool ThreatPatternDatabase::append_to_file(const std::vector<StoredSignature>& added) {
  // Only while the records are unbuilt (so none has changed) and the file is still the text
  // they would be built of; the lock keeps other writers out until the text is read again.
  // Whatever fails here is the whole road's to report: the caller saves next.
  if (!file_view_ || !file_view_->stamp || added.empty()) return false;
  const common::Expected<common::HeldFolder> folder = guard_home();
  if (!folder) return false;
  const std::string name = db_path_.filename().string();
  const common::Expected<common::FileLock> lock = folder->lock(name);
  if (!lock) return false;
  // The file under the lock, in the folder that was checked, is still the one the text was read
  // from: the same stamp.
  const std::optional<common::FileStamp> current = folder->stamp(name);
  if (!current || !(*current == *file_view_->stamp)) return false;
  const std::string_view text = file_view_->bytes.view();
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t close = text.find_last_not_of(kBlanks);
  if (close == std::string_view::npos || close == 0 || text[close] != '}') return false;
  const std::size_t last = text.find_last_not_of(kBlanks, close - 1);
  if (last == std::string_view::npos || text[last] == '{') return false;
  std::unordered_set<std::string_view> keys;
  for (const StoredSignature& record : added) keys.insert(record.key);
  const std::size_t count = file_view_->index.size();
  std::size_t colony = 0;
  for (std::size_t index = 0; index < count; ++index) {
    // A key filed already is a record to replace: the whole road decides how.
    if (keys.count(file_view_->index.field(text, index, detail::IndexedField::kKey)) != 0) return false;
    if (file_view_->index.from_colony(index) && !is_catalogue_record(index)) ++colony;
  }
  // A store holding more colony entries than a write may leave (one written before the bound
  // held) is brought back to it by the whole road.
  if (colony > kColonyEntryCapacity) return false;
  std::string tail;
  for (const StoredSignature& record : added) {
    tail += ",\n";
    tail += member_text(record.key, record.signature.to_stored());
  }
  tail += "\n}";
  const std::array<std::string_view, 2> pieces = {text.substr(0, last + 1), tail};
  if (!folder->write_atomic(name, pieces)) return false;
  // The store serves the file as it now stands; its text before the new records is the old one.
  file_view_.reset();
  if (caches_) *caches_ = Caches();
  Skipped skipped;
  if (const detail::StoreFile file = read_file(skipped); file.state != detail::StoreFileState::kLoaded) {
    OXLAN_LOG(*logger_, kError, "Threat DB unreadable after it was written: " + file.error);
  }
  return true;
}

void ThreatPatternDatabase::drop_unchanged_colony_records_past_bound() {
  std::vector<ColonyPlace> colony;
  for (std::size_t index = 0; index < entries_.size(); ++index) {
    if (dirty_[index]) continue;
    if (const std::optional<double> at = entries_[index].signature.colony_received_at()) {
      colony.emplace_back(*at, index);
    }
  }
  const std::vector<bool> dropped = colony_past_bound(std::move(colony), entries_.size());
  if (dropped.empty()) return;
  std::vector<StoredSignature> kept;
  std::vector<bool> kept_dirty;
  for (std::size_t index = 0; index < entries_.size(); ++index) {
    if (dropped[index]) continue;
    kept.push_back(std::move(entries_[index]));
    kept_dirty.push_back(dirty_[index]);
  }
  replace_records(std::move(kept), std::move(kept_dirty));
}

void ThreatPatternDatabase::replace_records(std::vector<StoredSignature> records, std::vector<bool> dirty) {
  entries_ = std::move(records);
  dirty_ = std::move(dirty);
  index_.clear();
  index_.reserve(entries_.size());
  for (std::size_t index = 0; index < entries_.size(); ++index) index_.emplace(entries_[index].key, index);
  invalidate_caches();
}

void ThreatPatternDatabase::save() {
  // The file is shared with other stores and the colony cache: merge with what it holds now.
  // Entries and member keys this store does not know stay; records this store changed win;
  // records it did not change take the file's current values. Of the colony entries, those
  // received longest ago past the bound are dropped, whoever wrote them.
  ensure_records();
  drop_unchanged_colony_records_past_bound();
  std::vector<StoredSignature> merged_entries;
  std::vector<bool> merged_dirty;
  bool merged = false;
  const auto merge_into = [&](Json& file) -> bool {
    auto& current = file.get_ref<Json::object_t&>();
    Json result = Json::object();
    auto& out = result.get_ref<Json::object_t&>();
    out.reserve(current.size() + entries_.size());
    merged_entries.clear();
    merged_dirty.clear();
    std::vector<bool> written(entries_.size(), false);

    const auto merged_record = [&](std::size_t index, const Json* file_value) {
      ThreatSignature signature = entries_[index].signature;
      std::optional<ThreatSignature> theirs;
      if (file_value) {
        if (common::Expected<ThreatSignature> read = ThreatSignature::from_dict(*file_value, *clock_)) {
          theirs = std::move(*read);
        }
      }
      if (theirs && !dirty_[index]) {
        signature = std::move(*theirs);
      } else if (theirs) {
        // Keep member keys another writer added since this store read the file.
        auto& extra = signature.extra_members.get_ref<Json::object_t&>();
        for (const auto& [key, value] : theirs->extra_members.items()) {
          const auto mine = std::find_if(extra.begin(), extra.end(), [&](const auto& m) { return m.first == key; });
          if (mine == extra.end()) {
            extra.push_back({key, value});
          } else {
            mine->second = value;
          }
        }
      }
      return signature;
    };

    for (auto& [key, value] : current) {
      const auto mine = index_.find(key);
      if (mine == index_.end()) {
        out.push_back({key, std::move(value)});
        common::Expected<ThreatSignature> theirs = ThreatSignature::from_dict(out.back().second, *clock_);
        if (theirs) {
          merged_entries.push_back({key, std::move(*theirs)});
          merged_dirty.push_back(false);
        }
        continue;
      }
      const std::size_t index = mine->second;
      ThreatSignature signature = merged_record(index, &value);
      out.push_back({key, signature.to_stored()});
      merged_entries.push_back({key, std::move(signature)});
      merged_dirty.push_back(dirty_[index]);
      written[index] = true;
    }
    for (std::size_t index = 0; index < entries_.size(); ++index) {
      if (written[index]) continue;
      out.push_back({entries_[index].key, entries_[index].signature.to_stored()});
      merged_entries.push_back(entries_[index]);
      merged_dirty.push_back(dirty_[index]);
    }
    std::vector<ColonyPlace> colony;
    for (auto member = out.begin(); member != out.end(); ++member) {
      if (const std::optional<double> at = colony_received_at(member->second)) {
        colony.emplace_back(*at, static_cast<std::size_t>(member - out.begin()));
      }
    }
    if (const std::vector<bool> dropped = colony_past_bound(std::move(colony), out.size()); !dropped.empty()) {
      Json kept = Json::object();
      auto& kept_members = kept.get_ref<Json::object_t&>();
      kept_members.reserve(out.size());
      std::unordered_set<std::string> dropped_keys;
      for (std::size_t place = 0; place < out.size(); ++place) {
        auto& member = *(out.begin() + static_cast<std::ptrdiff_t>(place));
        if (dropped[place]) {
          dropped_keys.insert(member.first);
        } else {
          kept_members.push_back({member.first, std::move(member.second)});
        }
      }
      std::vector<StoredSignature> kept_entries;
      std::vector<bool> kept_dirty;
      for (std::size_t index = 0; index < merged_entries.size(); ++index) {
        if (dropped_keys.count(merged_entries[index].key) != 0) continue;
        kept_entries.push_back(std::move(merged_entries[index]));
        kept_dirty.push_back(merged_dirty[index]);
      }
      result = std::move(kept);
      merged_entries = std::move(kept_entries);
      merged_dirty = std::move(kept_dirty);
    }
    file = std::move(result);
    merged = true;
    return true;
  };

  common::Expected<void> status = common::Expected<void>::success();
  try {
    if (const common::Expected<common::HeldFolder> folder = guard_home(); !folder) {
      status = folder.take_error();
    } else {
      status = folder->update_json_object(db_path_.filename().string(), merge_into,
                                          {.max_bytes = common::kStoreReadLimit,
                                           .reading = common::JsonReading::kLenient,
                                           .links = home_.empty() ? common::Links::kFollow : common::Links::kRefuse});
    }
  } catch (const std::exception& error) {
    status = common::Error{error.what()};
  }
  if (merged) replace_records(std::move(merged_entries), std::move(merged_dirty));
  if (!status) {
    // A store or folder that another user could have written: the one line that names the fix.
    if (status.error_code() == common::OwnFileError::kNotTrusted) {
      common::warn_untrusted(status.take_error());
    } else {
      OXLAN_LOG(*logger_, kError, "Failed to save threat DB: " + status.error());
    }
    return;
  }
  std::fill(dirty_.begin(), dirty_.end(), false);
}

// ---------------------------------------------------------------------------------------------
// Registration and look-ups

bool ThreatPatternDatabase::add_signature(ThreatSignature&& signature) {
  return add_signature(signature);
}

bool ThreatPatternDatabase::add_signature(ThreatSignature& signature) {
  const bool added = register_signature(signature);
  save();
  return added;
}

bool ThreatPatternDatabase::register_signature(ThreatSignature& signature) {
  ensure_records();
  const auto make_id = [&](int attempt) {
    std::string seed = signature.threat_hash;
    seed += ':';
    seed += signature.threat_label;
    seed += ':';
    seed += common::float_repr(clock_->now());
    if (attempt > 0) {
      seed += ':';
      seed += std::to_string(attempt);
    }
    return common::sha256_hex(seed).substr(0, 12);
  };
  if (signature.signature_id.empty()) signature.signature_id = make_id(0);

  // An empty digest identifies nothing, so it never makes two records duplicates.
  if (!signature.threat_hash.empty()) {
    const auto& known = hash_index();
    if (const auto found = known.find(signature.threat_hash); found != known.end()) {
      touch(found->second);
      return false;
    }
  }
  if (const auto taken = index_.find(signature.signature_id); taken != index_.end()) {
    if (entries_[taken->second].signature.threat_hash == signature.threat_hash) {
      // Same id and (empty) digest: the same record registered again.
      touch(taken->second);
      return false;
    }
    // The id names another threat: file the newcomer under an id of its own instead of
    // replacing that record.
    for (int attempt = 0; index_.count(signature.signature_id) > 0; ++attempt) {
      signature.signature_id = make_id(attempt);
    }
  }
  const std::string key = signature.signature_id;
  put(key, signature);
  OXLAN_LOG(*logger_, kInfo, "New threat signature: " + key + " [" + signature.threat_label + "]");
  return true;
}

std::optional<std::string> ThreatPatternDatabase::check_hash(std::string_view sha256) {
  if (sha256.empty()) return std::nullopt;
  const std::optional<std::size_t> found = first_with_hash(sha256);
  if (!found) return std::nullopt;
  std::string label(record_text(*found, detail::IndexedField::kThreatLabel));
  touch_key(std::string(record_text(*found, detail::IndexedField::kKey)));
  return label;
}

std::optional<std::size_t> ThreatPatternDatabase::first_with_hash(std::string_view hash) const {
  // A single look-up walks the records: far cheaper than building the table of every digest,
  // which registrations build once and then share.
  if (const auto& table = caches().first_by_hash) {
    const auto found = table->find(std::string(hash));
    return found == table->end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }
  const std::size_t count = size();
  std::optional<std::size_t> first;
  for (std::size_t index = 0; index < count; ++index) {
    if (record_text(index, detail::IndexedField::kThreatHash) != hash) continue;
    if (is_catalogue_record(index)) return index;
    if (!first) first = index;
  }
  return first;
}

namespace {

// Lowers `best` to the earliest pattern below it that begins at `at` of the lowered text `data`,
// where it fits in the `length` bytes.
template <class Patterns>
inline void judge_place(const Patterns& cache, const char* data, std::size_t length, std::size_t at,
                        std::size_t& best) {
  const std::uint32_t key = load32(data + at);
  if (!cache.prefix_filter.test(filter_slot(key))) return;
  const auto candidates = cache.by_prefix.find(key);
  if (candidates == cache.by_prefix.end()) return;
  for (const std::uint32_t id : candidates->second) {
    if (id >= best) return;
    const std::string& pattern = cache.lowered[id];
    if (pattern.size() <= length - at && std::memcmp(data + at, pattern.data(), pattern.size()) == 0) {
      best = id;
      return;
    }
  }
}

#if defined(__SSE2__)
// Which of the sixteen bytes at `at` belong to the ASCII byte set `set`, given as the bit
// (1 << high nibble) of each member, gathered by low nibble; as a lane mask of the others.
__attribute__((target("ssse3"))) inline __m128i outside(__m128i bytes, __m128i set) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i high_bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i allowed = _mm_shuffle_epi8(set, _mm_and_si128(bytes, nibble));
  const __m128i bit = _mm_shuffle_epi8(high_bits, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
  return _mm_cmpeq_epi8(_mm_and_si128(allowed, bit), _mm_setzero_si128());
}

// Sixteen bytes four times over, for the byte shuffles of sixty-four bytes, which look up each
// sixteen-byte lane in its own copy.
__attribute__((target("avx512f,avx512bw"))) inline __m512i repeated4(const std::uint8_t* sixteen) {
  alignas(64) std::uint8_t repeated[64];
  for (std::size_t lane = 0; lane < 4; ++lane) std::memcpy(repeated + 16 * lane, sixteen, 16);
  return _mm512_load_si512(repeated);
}

// The bit (1 << high nibble) of each byte whose high nibble is below 8, in each sixteen-byte lane.
constexpr std::uint8_t kHighNibbleBits[16] = {1, 2, 4, 8, 16, 32, 64, 128};

// Which of sixty-four bytes belong to an ASCII byte set as `outside` takes it, repeated in each
// sixteen-byte lane, given each byte's low nibble and the bit of its high nibble (0 for a byte
// above 0x7F); as a bit mask of the members.
__attribute__((target("avx512f,avx512bw"))) inline __mmask64 members64(__m512i set, __m512i low_nibbles,
                                                                       __m512i high_bits) {
  return _mm512_test_epi8_mask(_mm512_shuffle_epi8(set, low_nibbles), high_bits);
}

// Judges, in order, the places from `at` below `places` where the first kSiftedBytes bytes of
// some pattern may stand, sixteen places sifted at a time; the bytes up to kSiftedBytes - 1
// past each block are read. Answers where the blocks end, or `places` once `best` is 0.
template <class Patterns>
__attribute__((target("ssse3"))) std::size_t sift_places(const Patterns& cache, const char* data, std::size_t length,
                                                         std::size_t at, std::size_t places, std::size_t& best) {
  __m128i sets[kSiftedBytes];
  for (std::size_t place = 0; place < kSiftedBytes; ++place) {
    sets[place] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cache.leading_bytes[place].data()));
  }
  for (; at + 16 <= places && at + 16 + kSiftedBytes - 1 <= length; at += 16) {
    __m128i ruled_out = _mm_setzero_si128();
    for (std::size_t place = 0; place < kSiftedBytes; ++place) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + place));
      ruled_out = _mm_or_si128(ruled_out, outside(bytes, sets[place]));
    }
    for (auto lanes = static_cast<unsigned>(~_mm_movemask_epi8(ruled_out)) & 0xFFFFU; lanes != 0; lanes &= lanes - 1) {
      judge_place(cache, data, length, at + static_cast<std::size_t>(__builtin_ctz(lanes)), best);
      if (best == 0) return places;
    }
  }
  return at;
}

// sift_places with the sixty-four bytes of one load: each byte is told for every place's set at
// once, and the places whose following bytes the load holds too (the first
// 64 - (kSiftedBytes - 1)) are judged.
template <class Patterns>
__attribute__((target("avx512f,avx512bw"))) std::size_t sift_places_wide(const Patterns& cache, const char* data,
                                                                         std::size_t length, std::size_t places,
                                                                         std::size_t& best) {
  constexpr std::size_t kStep = 64 - (kSiftedBytes - 1);
  __m512i sets[kSiftedBytes];
  for (std::size_t place = 0; place < kSiftedBytes; ++place) sets[place] = repeated4(cache.leading_bytes[place].data());
  const __m512i high_bit_table = repeated4(kHighNibbleBits);
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  std::size_t at = 0;
  for (; at + kStep <= places && at + 64 <= length; at += kStep) {
    const __m512i bytes = _mm512_loadu_si512(data + at);
    const __m512i low_nibbles = _mm512_and_si512(bytes, nibble);
    const __m512i high_bits =
        _mm512_shuffle_epi8(high_bit_table, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble));
    std::uint64_t lanes = ~std::uint64_t{0} >> (kSiftedBytes - 1);
    for (std::size_t place = 0; place < kSiftedBytes; ++place) {
      lanes &= static_cast<std::uint64_t>(members64(sets[place], low_nibbles, high_bits)) >> place;
    }
    for (; lanes != 0; lanes &= lanes - 1) {
      judge_place(cache, data, length, at + static_cast<std::size_t>(__builtin_ctzll(lanes)), best);
      if (best == 0) return places;
    }
  }
  return at;
}
#endif

// The earliest pattern (below `best`) that begins at one of the first `starts` places of the
// lowered text `data`; a pattern is compared only where it fits in the `length` bytes.
template <class Patterns>
std::size_t earliest_pattern(const Patterns& cache, const char* data, std::size_t length, std::size_t starts,
                             std::size_t best) {
  // Every occurring pattern is a candidate; the earliest in store order wins, so the scan can
  // stop only once the very first pattern has been seen.
  if (length < cache.shortest || best == 0) return best;
  const std::size_t places = std::min(starts, length - cache.shortest + 1);
  std::size_t at = 0;
#if defined(__SSE2__)
  if (cache.sifted && common::cpu::has_wide_bytes()) at = sift_places_wide(cache, data, length, places, best);
  if (cache.sifted && common::cpu::has_byte_shuffles()) at = sift_places(cache, data, length, at, places, best);
#endif
  for (; at < places && best > 0; ++at) judge_place(cache, data, length, at, best);
  return best;
}

}  // namespace

std::optional<std::string> ThreatPatternDatabase::check_content(std::string_view text) {
  total_lookups_ += 1;
  const Caches::Patterns& cache = pattern_cache();
  std::size_t best = cache.lowered.size();
  if (!cache.lowered.empty() && text.size() >= cache.shortest) {
    if (cache.beyond_ascii) {
      const common::LargeBlockString lowered = common::text::lower_large(text);
      best = earliest_pattern(cache, lowered.data(), lowered.size(), lowered.size(), best);
    } else {
      // ASCII patterns, the usual ones, need only the text's ASCII letters lowered, which is
      // done a window at a time: no copy of a large text is made. A window's last places,
      // where not every pattern fits yet, begin the next one.
      constexpr std::size_t kWindow = 8192;
      // A window holds the longest pattern with room to spare, or the whole text when that
      // is shorter.
      const std::size_t room = std::min(std::max(kWindow, cache.longest + kWindow / 2), std::max(kWindow, text.size()));
      std::array<char, kWindow> on_stack;
      std::vector<char> on_heap(room > kWindow ? room : 0);
      char* const window = room > kWindow ? on_heap.data() : on_stack.data();
      std::size_t from = 0;
      std::size_t kept = 0;
      while (best > 0) {
        const std::size_t filled = kept + common::text::lower_for_ascii_search(text, from, window + kept, room - kept);
        const bool last = from == text.size();
        const std::size_t judged = last ? filled : filled >= cache.longest ? filled - cache.longest + 1 : 0;
        best = earliest_pattern(cache, window, filled, judged, best);
        if (last) break;
        std::memmove(window, window + judged, filled - judged);
        kept = filled - judged;
      }
    }
  }
  if (best == cache.lowered.size()) {
    total_misses_ += 1;
    return std::nullopt;
  }
  const std::size_t index = cache.owners[best];
  std::string label(record_text(index, detail::IndexedField::kThreatLabel));
  // Counting the hit builds the records when only the index was read, which drops `cache`.
  touch_key(std::string(record_text(index, detail::IndexedField::kKey)));
  total_matches_ += 1;
  return label;
}

std::optional<ThreatMatch> ThreatPatternDatabase::check_vector(std::span<const double> feature_vector) {
  total_lookups_ += 1;
  // The vectors come from the index while the records are not built: only a match needs one.
  if (size() == 0) {
    total_misses_ += 1;
    return std::nullopt;
  }
  // Same arithmetic as SimilarityEngine::cosine_similarity, over the weighted vectors.
  double best_score = 0.0;
  std::optional<std::size_t> best;  // the record
  if (feature_vector.size() == FEATURE_COUNT) {
    const std::vector<double>& weights = similarity_engine_.weights();
    std::array<double, FEATURE_COUNT> query{};
    double sum = 0.0;
    for (std::size_t i = 0; i < FEATURE_COUNT; ++i) {
      query[i] = feature_vector[i] * weights[i];
      sum += query[i] * query[i];
    }
    const double query_magnitude = std::sqrt(sum);
    const auto judge = [&](std::size_t index, const double* row, double magnitude) {
      if (query_magnitude == 0.0 || magnitude == 0.0) return;
      double dot = 0.0;
      for (std::size_t i = 0; i < FEATURE_COUNT; ++i) dot += query[i] * row[i];
      const double score = dot / (query_magnitude * magnitude);
      if (score > best_score) {
        best_score = score;
        best = index;
      }
    };
    Caches& cache = caches();
    const bool looked_before = cache.vectors.has_value() || cache.vector_lookups > 0;
    ++cache.vector_lookups;
    if (looked_before) {
      // Later look-ups share a table of the weighted vectors.
      const Caches::Vectors& table = vector_cache();
      const double* row = table.weighted.data();
      for (std::size_t n = 0; n < table.owners.size(); ++n, row += FEATURE_COUNT) {
        judge(table.owners[n], row, table.magnitudes[n]);
      }
    } else {
      // The first weighs each vector as it comes: a single look-up (a command's) would not
      // use the table again.
      std::array<double, FEATURE_COUNT> weighted{};
      each_file_vector(
          [&](std::size_t index, const double* vector) {
            judge(index, weighted.data(), weigh(vector, weights, weighted.data()));
          },
          [&] {
            best_score = 0.0;
            best.reset();
          });
    }
  }
  if (best && best_score >= match_threshold_) {
    const std::size_t index = *best;
    total_matches_ += 1;
    touch(index);  // builds the records when only the index was read
    const ThreatSignature& signature = entries_[index].signature;
    OXLAN_LOG(*logger_, kWarning,
              "THREAT MATCH: " + signature.threat_label + " (score=" + common::format_fixed(best_score, 3) +
                  ", threshold=" + common::float_repr(match_threshold_) + ")");
    return ThreatMatch{signature, best_score};
  }
  total_misses_ += 1;
  return std::nullopt;
}

std::optional<ThreatMatch> ThreatPatternDatabase::check_file(const fs::path& filepath) {
  const common::Expected<FeatureVector> vector = feature_extractor_.try_extract_from_file(filepath);
  if (!vector) {
    OXLAN_LOG(*logger_, kDebug, "File features unavailable: " + vector.error());
    return std::nullopt;
  }
  return check_vector(*vector);
}

std::optional<ThreatMatch> ThreatPatternDatabase::check_file(const fs::path& filepath, const FileHead& head) {
  return check_vector(feature_extractor_.extract_from_head(filepath, head));
}

std::vector<Json> ThreatPatternDatabase::get_recent_threats(std::int64_t limit) const {
  std::vector<Json> recent;
  if (limit <= 0) return recent;
  ensure_records();
  std::vector<std::size_t> order(entries_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries_[a].signature.last_seen > entries_[b].signature.last_seen;
  });
  const std::size_t keep = std::min(order.size(), static_cast<std::size_t>(limit));
  recent.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) recent.push_back(entries_[order[i]].signature.to_dict());
  return recent;
}

bool ThreatPatternDatabase::is_seeded() const {
  // Read from the index or the records, whichever stands: the lock keeps a build from taking
  // the index away meanwhile.
  std::unique_lock<std::mutex> lock;
  if (!lazy_->built.load(std::memory_order_acquire)) lock = std::unique_lock(lazy_->mutex);
  const std::size_t count = size_locked();
  for (std::size_t index = 0; index < count; ++index) {
    if (record_text(index, detail::IndexedField::kSourceNode) != kSeedSource) return false;
  }
  return true;
}

common::Expected<std::size_t> ThreatPatternDatabase::merge(const std::vector<Json>& other_signatures) {
  // Everything is registered first and the file rewritten once: each rewrite re-reads and
  // rewrites the whole store.
  std::size_t added = 0;
  std::size_t registered = 0;
  std::optional<common::Error> refused;
  for (const Json& element : other_signatures) {
    common::Expected<ThreatSignature> signature = ThreatSignature::from_dict(element, *clock_);
    if (!signature) {
      refused = signature.take_error();
      break;
    }
    // What a peer sends is a record, never a colony cache entry of ours.
    signature->extra_members = Json::object();
    if (register_signature(*signature)) ++added;
    ++registered;
  }
  if (registered > 0) save();
  if (refused) return std::move(*refused);
  return added;
}

Json ThreatPatternDatabase::get_stats() const {
  Json stats = Json::object();
  stats["total_signatures"] = size();
  stats["total_lookups"] = total_lookups_;
  stats["total_matches"] = total_matches_;
  stats["total_misses"] = total_misses_;
  stats["match_rate"] =
      static_cast<double>(total_matches_) / static_cast<double>(std::max<std::int64_t>(total_lookups_, 1)) * 100.0;
  stats["match_threshold"] = match_threshold_;
  return stats;
}

}  // namespace oxlan::kin_recall
