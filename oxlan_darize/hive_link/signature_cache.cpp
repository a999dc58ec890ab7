#include "hive_link/signature_cache.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "hive_link/store_files.hpp"
#include "kin_recall/store_reader.hpp"
#include "kin_recall/threat_signature.hpp"

namespace oxlan::hive_link {

namespace {

// The catalogue's origin: records with it are the signature memory's own seeds.
constexpr std::string_view kSeedOrigin = "seed_db";

using common::Error;

// A SHA-256 digest in hexadecimal, in lower case; std::nullopt for anything else.
std::optional<std::string> digest_text(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string out = common::text::ascii_lower(text);
  if (!std::all_of(out.begin(), out.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  return out;
}

std::string_view threat_hash_of(const Json& value) {
  if (!value.is_object()) return {};
  const auto found = value.find("threat_hash");
  if (found == value.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

// The member as the file holds it: `  "key": value`, nested lines indented below it.
std::string member_text(const std::string& key, const Json& value) {
  Json wrapper = Json::object();
  wrapper.get_ref<Json::object_t&>().emplace_back(key, value);
  const std::string text = common::dumps_indented(wrapper);
  return text.substr(2, text.size() - 4);  // without "{\n" and "\n}"
}

// The checks of a record that comes in from outside (or is about to go out).
common::Expected<std::string> checked_hash(const ThreatBroadcast& record) {
  const std::optional<std::string> hash = digest_text(record.threat_hash);
  if (!hash) return Error{"threat hash is not a SHA-256 digest in hexadecimal"};
  if (record.source_node_id == kSeedOrigin) return Error{"source node id is reserved"};
  if (!std::isfinite(record.severity) || record.severity < 0.0 || record.severity > 1.0) {
    return Error{"severity is not a number from 0 to 1"};
  }
  if (record.feature_vector.size() > SignatureCache::kMaxFeatures) return Error{"feature vector too long"};
  if (!std::all_of(record.feature_vector.begin(), record.feature_vector.end(),
                   [](double value) { return std::isfinite(value); })) {
    return Error{"feature vector holds a value that is not a finite number"};
  }
  if (record.hop_count < 0) return Error{"negative hop count"};
  return *hash;
}

// What a member of an entry from a list must hold: the type the signature memory reads it as (a
// value of another type would make the whole entry unreadable there, at every later read of the
// store). A member no record has holds one plain value or a list of numbers. Only the entry as a
// whole is bounded in size.
enum class Holds { kDigest, kText, kNumber, kFraction, kCount, kHops, kVector, kPlain };

Holds holds_of(std::string_view name) {
  struct Named {
    std::string_view name;
    Holds holds;
  };
  static constexpr std::array<Named, 14> kRules = {{
      {"signature_id", Holds::kText},
      {"threat_hash", Holds::kDigest},
      {"threat_label", Holds::kText},
      {"threat_type", Holds::kText},
      {"severity", Holds::kFraction},
      {"feature_vector", Holds::kVector},
      {"source_node", Holds::kText},
      {"first_seen", Holds::kNumber},
      {"last_seen", Holds::kNumber},
      {"hit_count", Holds::kCount},
      {"kill_reason", Holds::kText},
      {"confidence", Holds::kNumber},
      {"hop_count", Holds::kHops},
      {"exact_hash", Holds::kDigest},
  }};
  for (const Named& named : kRules) {
    if (named.name == name) return named.holds;
  }
  return Holds::kPlain;
}

std::string type_text(const Json& value) {
  return common::is_wide_integer(value) ? "integer beyond 64 bits" : value.type_name();
}

// Why the member `name` holding `value` is not taken as it stands; nothing when it is.
std::optional<std::string> member_fault(const std::string& name, const Json& value, Holds holds) {
  const std::string member = "member \"" + common::text::escape_control(name) + "\" ";
  const auto wrong_type = [&] { return member + "has the wrong type (" + type_text(value) + ")"; };
  const auto finite_number = [](const Json& number) {
    return number.is_number() && std::isfinite(number.get<double>());
  };
  const auto numbers_fault = [&]() -> std::optional<std::string> {
    for (const Json& element : value) {
      if (!element.is_number()) return member + "has the wrong type (array holding " + type_text(element) + ")";
      if (!finite_number(element)) return member + "holds a value that is not a finite number";
    }
    return std::nullopt;
  };
  switch (holds) {
    case Holds::kDigest:
      if (!value.is_string()) return wrong_type();
      if (!digest_text(value.get_ref<const std::string&>())) return member + "is not a SHA-256 digest in hexadecimal";
      return std::nullopt;
    case Holds::kText:
      if (!value.is_string()) return wrong_type();
      if (name == "source_node" && value.get_ref<const std::string&>() == kSeedOrigin) return member + "is reserved";
      return std::nullopt;
    case Holds::kNumber:
      if (!value.is_number()) return wrong_type();
      if (!finite_number(value)) return member + "is not a finite number";
      return std::nullopt;
    case Holds::kFraction:
      if (!value.is_number()) return wrong_type();
      if (!finite_number(value) || value.get<double>() < 0.0 || value.get<double>() > 1.0) {
        return member + "is not a number from 0 to 1";
      }
      return std::nullopt;
    case Holds::kCount:
    case Holds::kHops:
      if (!value.is_number_integer()) return wrong_type();
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return member + "is beyond 64 bits";
      }
      if (holds == Holds::kHops && value.is_number_integer() && !value.is_number_unsigned() &&
          value.get<std::int64_t>() < 0) {
        return member + "is negative";
      }
      return std::nullopt;
    case Holds::kVector:
      if (!value.is_array()) return wrong_type();
      if (value.size() > SignatureCache::kMaxFeatures) return member + "is too long";
      return numbers_fault();
    case Holds::kPlain:
      if (value.is_string()) return std::nullopt;
      if (value.is_array()) return numbers_fault();
      if (value.is_number()) {
        if (!finite_number(value)) return member + "is not a finite number";
        return std::nullopt;
      }
      if (value.is_boolean() || value.is_null() || common::is_wide_integer(value)) return std::nullopt;
      return wrong_type();
  }
  return std::nullopt;
}

bool plain_name(std::string_view name) {
  return !name.empty() && name.size() <= SignatureCache::kMaxNameLength &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F && c != '"' && c != '\\'; });
}

// An entry of a list from the relay, checked and stamped with its key; why it is refused when it
// is not taken.
common::Expected<std::pair<std::string, Json>> checked_bundle_entry(const Json& item, double now) {
  if (item.size() > SignatureCache::kMaxMembers)
    return Error{"more than " + std::to_string(SignatureCache::kMaxMembers) + " members"};
  Json entry = Json::object();
  auto& members = entry.get_ref<Json::object_t&>();
  std::string key;
  for (const auto& [name, value] : item.items()) {
    if (!plain_name(name)) return Error{"a member's name is not a short name of printable ASCII"};
    if (name == "pattern") continue;  // content patterns come only from the user's own records
    if (name == "received_at") continue;
    // A text longer than the entry may be is refused before the entry is written out to measure.
    if (value.is_string() && value.get_ref<const std::string&>().size() > SignatureCache::kMaxEntryBytes) {
      return Error{"larger than " + std::to_string(SignatureCache::kMaxEntryBytes) + " bytes"};
    }
    const Holds holds = holds_of(name);
    if (std::optional<std::string> fault = member_fault(name, value, holds)) return Error{std::move(*fault)};
    if (holds == Holds::kDigest) {
      std::string hash = *digest_text(value.get_ref<const std::string&>());
      if (name == "threat_hash") key = hash;
      members.emplace_back(name, std::move(hash));
      continue;
    }
    members.emplace_back(name, value);
  }
  if (key.empty()) return Error{"no threat hash"};
  if (common::dumps(entry).size() > SignatureCache::kMaxEntryBytes) {
    return Error{"larger than " + std::to_string(SignatureCache::kMaxEntryBytes) + " bytes"};
  }
  // When this node received it: marks the entry as one of the colony's (evictable, and kept out
  // of the signature memory's similarity look-ups), whatever time the sender wrote.
  members.emplace_back("received_at", now);
  return std::make_pair(std::move(key), std::move(entry));
}

}  // namespace

SignatureCache::SignatureCache(const common::Clock& clock, std::size_t max_size, std::optional<ColonyPaths> paths)
    : clock_(clock), max_size_(max_size), paths_(std::move(paths)) {}

SignatureCache::~SignatureCache() = default;

common::Expected<std::unique_ptr<SignatureCache>> SignatureCache::open(const ColonyPaths& paths,
                                                                       const common::Clock& clock,
                                                                       std::size_t max_size) {
  std::unique_ptr<SignatureCache> cache(new SignatureCache(clock, max_size, paths));
  if (const auto loaded = cache->load(); !loaded) return loaded.take_error();
  return cache;
}

common::Expected<std::size_t> SignatureCache::count_stored(const ColonyPaths& paths) {
  if (auto home = store_files::refuse_linked_home(paths); !home) return home.take_error();
  common::Expected<common::FileBytes> bytes = store_files::read_bytes(paths.threat_db);
  if (!bytes) {
    if (bytes.error_code() == std::errc::no_such_file_or_directory) return std::size_t{0};
    return bytes.take_error();
  }
  return kin_recall::detail::count_object_members(bytes->view()).value_or(0);
}

std::unique_ptr<SignatureCache> SignatureCache::in_memory(const common::Clock& clock, std::size_t max_size) {
  return std::unique_ptr<SignatureCache>(new SignatureCache(clock, max_size, std::nullopt));
}

common::Expected<void> SignatureCache::load() {
  if (auto home = store_files::refuse_linked_home(*paths_); !home) return home;
  const std::filesystem::path& path = paths_->threat_db;
  // The stamp is kept only when the file did not change while it was read.
  const std::optional<common::FileStamp> before = common::FileStamp::of(path);
  common::JsonObjectFile file = store_files::read_object(path, store_files::Kind::kSignatureStore);
  switch (file.state) {
    case common::JsonLoad::kUnreadable:
      return Error{file.error};
    case common::JsonLoad::kMissing:
    case common::JsonLoad::kCorrupt:
      return {};
    case common::JsonLoad::kLoaded:
      break;
  }
  for (auto& [key, value] : file.object.get_ref<Json::object_t&>()) store(key, std::move(value));
  const std::optional<common::FileStamp> after = common::FileStamp::of(path);
  if (before && after && *before == *after) stamp_ = after;
  return {};
}

void SignatureCache::store(std::string key, Json value) {
  Entry entry{std::move(key), std::move(value), std::nullopt, {}};
  entry.received_at = kin_recall::colony_received_at(entry.value);
  entries_.push_back(std::move(entry));
  const Entries::iterator stored = std::prev(entries_.end());
  index_.emplace(stored->key, stored);
  // Appended at the end, so among equal times it also comes last in the eviction order.
  if (stored->received_at) by_received_.emplace(*stored->received_at, stored);
  recount();
}

void SignatureCache::erase(Entries::iterator entry) {
  if (entry->received_at) {
    auto [place, end] = by_received_.equal_range(*entry->received_at);
    while (place != end && place->second != entry) ++place;
    if (place != end) by_received_.erase(place);
  }
  index_.erase(entry->key);
  entries_.erase(entry);
  recount();
}

void SignatureCache::index_received() {
  by_received_.clear();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->received_at) by_received_.emplace(*it->received_at, it);
  }
}

void SignatureCache::add_pending(const std::string& key, Write write) {
  // Keys evicted before their write stay in the list until it is compacted here, so a long
  // stream of records that cannot be written (or are not yet) keeps it near the pending count.
  if (pending_adds_.size() >= 2 * pending_add_keys_.size() + 64) {
    std::unordered_set<std::string> kept;
    std::erase_if(pending_adds_, [&](const std::string& pending) {
      return pending_add_keys_.count(pending) == 0 || !kept.insert(pending).second;
    });
  }
  pending_adds_.push_back(key);
  pending_add_keys_.insert(key);
  if (write == Write::kNow) uncounted_keys_.insert(key);
  unwritten_ = true;
}

void SignatureCache::recount() {
  // An entry whose write failed is not stored yet: it is not counted until a write takes it.
  count_ = entries_.size() - std::min(entries_.size(), uncounted_keys_.size());
}

void SignatureCache::evict_over(std::size_t limit, std::string_view keep) {
  while (by_received_.size() > limit) {
    // Keys are unique: the kept entry is passed over at most once.
    auto oldest = by_received_.begin();
    if (!keep.empty() && oldest->second->key == keep) ++oldest;
    if (oldest == by_received_.end()) return;
    const Entries::iterator victim = oldest->second;
    if (pending_add_keys_.erase(victim->key) != 0) {
      uncounted_keys_.erase(victim->key);  // never reached the file
    } else {
      pending_evictions_.insert(victim->key);
    }
    erase(victim);
  }
}

common::Expected<SignatureCache::Added> SignatureCache::add(const ThreatBroadcast& threat_msg, Write write) {
  common::Expected<std::string> key = checked_hash(threat_msg);
  if (!key) return Error{key.error(), AddError::kRefused};
  const auto too_large = [] {
    return Error{"threat record larger than " + std::to_string(kMaxEntryBytes) + " bytes", AddError::kRefused};
  };
  const auto not_written = [](const std::string& why) { return Error{why, AddError::kNotWritten}; };
  // Texts that alone pass the bound are refused before the entry is written out to measure.
  if (threat_msg.threat_label.size() + threat_msg.threat_type.size() + threat_msg.kill_reason.size() +
          threat_msg.source_node_id.size() >
      kMaxEntryBytes) {
    return too_large();
  }
  const std::lock_guard guard(mutex_);
  if (index_.count(*key) != 0) {
    if (write == Write::kLater || uncounted_keys_.count(*key) == 0) return Added::kKnown;
    // Held since an add whose write failed: it is new until a write stores it.
    if (auto written = persist(*key); !written) return not_written(written.error());
    return Added::kNew;
  }
  Json entry = Json::object();
  auto& members = entry.get_ref<Json::object_t&>();
  members.reserve(10);
  members.emplace_back("threat_hash", *key);
  members.emplace_back("threat_label", threat_msg.threat_label);
  members.emplace_back("threat_type", threat_msg.threat_type);
  members.emplace_back("severity", threat_msg.severity);
  members.emplace_back("feature_vector", threat_msg.feature_vector);
  members.emplace_back("kill_reason", threat_msg.kill_reason);
  members.emplace_back("source_node", threat_msg.source_node_id);
  members.emplace_back("received_at", clock_.now());
  members.emplace_back("hop_count", threat_msg.hop_count);
  members.emplace_back("exact_hash", *key);
  // Bounded as the file holds it, escapes and all: a text can be several times its size there.
  if (common::dumps(entry).size() > kMaxEntryBytes) return too_large();
  add_pending(*key, write);
  store(*key, std::move(entry));
  // The record that has just come in is the newest this node knows, whatever time the others
  // hold: it stays, and the answer says so truthfully.
  evict_over(max_size_, *key);
  if (write == Write::kLater) return Added::kNew;
  if (auto written = persist(*key); !written) return not_written(written.error());
  return Added::kNew;
}

common::Expected<SignatureCache::BulkAdded> SignatureCache::add_bulk(const Json& signatures, Write write) {
  if (!signatures.is_array()) return Error{std::string("signatures must be a list, not ") + signatures.type_name()};
  const std::size_t examined = std::min(signatures.size(), kMaxBulkItems);
  for (std::size_t i = 0; i < examined; ++i) {
    if (!signatures[i].is_object()) {
      return Error{"signature " + std::to_string(i) + " is not a JSON object but " + signatures[i].type_name()};
    }
  }
  const double now = clock_.now();
  const std::lock_guard guard(mutex_);
  BulkAdded added;
  std::size_t& stored = added.stored;
  std::unordered_set<std::string> counted;
  for (std::size_t i = 0; i < examined; ++i) {
    common::Expected<std::pair<std::string, Json>> entry = checked_bundle_entry(signatures[i], now);
    if (!entry) {
      if (added.refused++ == 0) added.refusal = entry.error();
      continue;
    }
    if (index_.count(entry->first) != 0) {
      // Held since a list or an add whose write failed: stored by this list's write.
      if (write == Write::kNow && uncounted_keys_.count(entry->first) != 0 && counted.insert(entry->first).second) {
        ++stored;
      }
      continue;
    }
    add_pending(entry->first, write);
    counted.insert(entry->first);
    store(std::move(entry->first), std::move(entry->second));
    ++stored;
  }
  if (stored == 0) return added;
  evict_over(max_size_, {});
  if (write == Write::kLater) return added;
  if (auto written = persist({}); !written) return written.take_error();
  return added;
}

common::Expected<void> SignatureCache::write_unwritten() {
  const std::lock_guard guard(mutex_);
  if (!unwritten_.load()) return {};
  return persist({});
}

std::vector<Json> SignatureCache::get_since(double timestamp) const {
  const std::lock_guard guard(mutex_);
  std::vector<Json> out;
  for (const Entry& entry : entries_) {
    if (entry.received_at.value_or(0.0) > timestamp) out.push_back(entry.value);
  }
  return out;
}

std::unordered_set<std::string> SignatureCache::get_all_hashes() const {
  const std::lock_guard guard(mutex_);
  std::unordered_set<std::string> hashes;
  for (const Entry& entry : entries_) {
    const std::string_view hash = threat_hash_of(entry.value);
    if (!hash.empty()) hashes.emplace(hash);
  }
  return hashes;
}

bool SignatureCache::holds(std::string_view threat_hash) const {
  const std::optional<std::string> key = digest_text(threat_hash);
  if (!key) return false;
  const std::lock_guard guard(mutex_);
  return index_.count(*key) != 0;
}

std::vector<Json> SignatureCache::get_entries() const {
  const std::lock_guard guard(mutex_);
  std::vector<Json> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(entry.value);
  return out;
}

std::string SignatureCache::file_text() const {
  if (entries_.empty()) return "{}";
  std::size_t size = 4;
  for (const Entry& entry : entries_) {
    if (entry.text.empty()) entry.text = member_text(entry.key, entry.value);
    size += entry.text.size() + 2;
  }
  std::string text;
  text.reserve(size);
  text += "{\n";
  bool first = true;
  for (const Entry& entry : entries_) {
    if (!first) text += ",\n";
    first = false;
    text += entry.text;
  }
  text += "\n}";
  return text;
}

// Re-reads a file that someone else has written since this cache last did, and makes it the
// cache's view: its members, less the ones this cache evicted, plus the ones it added that the
// file does not hold. A missing or damaged file leaves the cache's view as it is.
common::Expected<void> SignatureCache::merge_with_file(const common::HeldFolder& folder) {
  const std::filesystem::path& path = paths_->threat_db;
  common::JsonObjectFile file = store_files::read_object(folder, path, store_files::Kind::kSignatureStore);
  switch (file.state) {
    case common::JsonLoad::kUnreadable:
      return Error{file.error};
    case common::JsonLoad::kCorrupt:
      // Set aside, never overwritten; what this cache holds is then the best view there is.
      if (!folder.move_aside_corrupt(path.filename().string(), file.error)) {
        return Error{"damaged file " + path.string() + " could not be moved aside"};
      }
      return {};
    case common::JsonLoad::kMissing:
      return {};
    case common::JsonLoad::kLoaded:
      break;
  }
  Entries merged;
  std::unordered_map<std::string, Entries::iterator> merged_index;
  const auto keep = [&](Entry entry) {
    const std::string key = entry.key;
    if (merged_index.count(key) != 0) return;
    merged.push_back(std::move(entry));
    merged_index.emplace(key, std::prev(merged.end()));
  };
  for (auto& [key, value] : file.object.get_ref<Json::object_t&>()) {
    if (pending_evictions_.count(key) != 0) continue;
    const auto mine = index_.find(key);
    if (mine != index_.end() && mine->second->value == value) {
      keep(*mine->second);  // unchanged: keeps its written text
    } else {
      keep(Entry{key, std::move(value), std::nullopt, {}});
      merged.back().received_at = kin_recall::colony_received_at(merged.back().value);
    }
  }
  for (const std::string& key : pending_adds_) {
    const auto mine = index_.find(key);
    if (mine != index_.end()) keep(*mine->second);
  }
  entries_ = std::move(merged);
  index_ = std::move(merged_index);
  index_received();
  recount();
  return {};
}

common::Expected<void> SignatureCache::persist(std::string_view keep) {
  const auto written_all = [this] {
    pending_adds_.clear();
    pending_add_keys_.clear();
    uncounted_keys_.clear();
    pending_evictions_.clear();
    unwritten_ = false;
    recount();
  };
  if (!paths_) {
    written_all();
    return {};
  }
  common::Expected<void> written = write_file(keep);
  if (written) {
    written_all();
    write_failing_ = false;
    return written;
  }
  // The entries stay in memory, uncounted, and what this cache changed is replayed at its next
  // write. Said once on the log until a write succeeds again, and every time to the caller.
  uncounted_keys_.insert(pending_add_keys_.begin(), pending_add_keys_.end());
  const std::string message = "signature store " + paths_->threat_db.string() + " not written (" + written.error() +
                              "); " + std::to_string(pending_add_keys_.size()) +
                              " new entries are held in memory until a write succeeds";
  if (!write_failing_) common::Logger::get("oxlan.colony").warning("Cannot write the " + message);
  write_failing_ = true;
  recount();
  return common::Error{message, written.error_code()};
}

common::Expected<void> SignatureCache::write_file(std::string_view keep) {
  // Locked, read and replaced through the handle of the folder that was checked: a link swapped
  // in for ~/.oxlan after the check cannot take the store elsewhere.
  const common::Expected<common::HeldFolder> home = store_files::make_dir(paths_->oxlan_home);
  if (!home) return home.take_error();
  const std::filesystem::path& path = paths_->threat_db;
  const std::string name = path.filename().string();
  const auto lock = store_files::lock(*home, path);
  if (!lock) return lock.take_error();
  const std::optional<common::FileStamp> current = home->stamp(name);
  const bool unchanged = stamp_ && current && *stamp_ == *current;
  stamp_.reset();
  if (!unchanged) {
    if (auto merged = merge_with_file(*home); !merged) return merged;
  }
  // Whoever wrote the file meanwhile, what is written holds no more colony entries than this
  // cache may: those received longest ago, by the times the entries hold, make way.
  evict_over(max_size_, keep);
  if (auto replaced = store_files::replace(*home, path, file_text()); !replaced) return replaced;
  stamp_ = home->stamp(name);
  return {};
}

}  // namespace oxlan::hive_link
