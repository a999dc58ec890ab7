#pragma once
// ThreatPatternDatabase: the signature memory kept in ~/.oxlan/threats.json. It answers whether a
// digest, a text or a file resembles a known threat. The user's store holds the whole built-in
// catalogue whatever else wrote it first: missing catalogue records are put back when it is
// read. The file is shared with the colony cache, so every save re-reads it under the common
// lock and merges instead of overwriting.
// Threads: const calls (size, signatures, find, get_recent_threats, is_seeded, get_stats) may run
// on several threads at once, as the records they may build on first need are built under a
// lock. Every other call (the look-ups too, which count hits) needs the store to itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "kin_recall/feature_extractor.hpp"
#include "kin_recall/similarity.hpp"
#include "kin_recall/store_reader.hpp"
#include "kin_recall/threat_signature.hpp"

namespace oxlan::common {
class UserPaths;
}

namespace oxlan::kin_recall {

inline constexpr double DEFAULT_MATCH_THRESHOLD = 0.85;

// A vector or file look-up that found a record: a copy of the record and its score.
struct ThreatMatch {
  ThreatSignature signature;
  double score = 0.0;
};

// A record and the key it is filed under (its signature_id, or the file's member name).
struct StoredSignature {
  std::string key;
  ThreatSignature signature;
};

class ThreatPatternDatabase {
 public:
  static constexpr double DEFAULT_MATCH_THRESHOLD = kin_recall::DEFAULT_MATCH_THRESHOLD;

  // The user's store (paths.threat_db()); reads it at once and, when it lacks records of the
  // built-in catalogue (all of them on a fresh node, also when the colony wrote the file first),
  // puts them in and saves, keeping every other record. A threshold of 0.0 means the default one. Record times and hits
  // are read from `clock`, which must outlive the store. Saves go only into a real ~/.oxlan of
  // the user's own: a link in its place is refused, as every writer of the folder refuses it.
  ThreatPatternDatabase(const common::UserPaths& paths, const common::Clock& clock, double match_threshold = 0.0);
  // A store at `db_path`, never seeded.
  ThreatPatternDatabase(std::filesystem::path db_path, const common::Clock& clock, double match_threshold = 0.0);

  // How many entries the store file at `db_path` holds, whoever wrote them (records, colony
  // cache entries, members that are no record; the elements of a top-level array): counted
  // through the file's index, with no record and no JSON tree built, so a large store is counted
  // in a fraction of the time and memory of reading it. 0 for a missing or unreadable file and
  // for one that is no JSON. Reads only: never seeds, never writes.
  static std::size_t count_entries(const std::filesystem::path& db_path);
  // The same for the user's store, read only while it is the user's own and no link (see
  // common::read_own_file_bytes).
  static std::size_t count_entries(const common::UserPaths& paths);

  ThreatPatternDatabase(const ThreatPatternDatabase&) = delete;
  ThreatPatternDatabase& operator=(const ThreatPatternDatabase&) = delete;
  ThreatPatternDatabase(ThreatPatternDatabase&&) noexcept;
  ThreatPatternDatabase& operator=(ThreatPatternDatabase&&) noexcept;
  ~ThreatPatternDatabase();

  // Registers a record (and saves). Answers false when a record with the same non-empty
  // threat_hash is already stored: that one gets a hit instead. An empty signature_id is filled
  // in (also in the caller's record).
  bool add_signature(ThreatSignature& signature);
  bool add_signature(ThreatSignature&& signature);

  // Label of the first record whose threat_hash equals `sha256` exactly (an empty digest never
  // matches), a catalogue record before any other; counts a hit on it in memory.
  std::optional<std::string> check_hash(std::string_view sha256);

  // Label of the first record (store order) whose pattern occurs in `text`, case ignored.
  std::optional<std::string> check_content(std::string_view text);

  // The earliest record with the best weighted cosine score, when that score is > 0 and at
  // least the threshold.
  std::optional<ThreatMatch> check_vector(std::span<const double> feature_vector);

  // check_vector of the file's feature vector. A path that cannot be examined answers
  // std::nullopt without counting a look-up.
  std::optional<ThreatMatch> check_file(const std::filesystem::path& filepath);
  // check_file of the file at `filepath` whose beginning a screen already read and decoded
  // (`head`): the vector is that of the bytes the screen judged, and nothing is read again.
  std::optional<ThreatMatch> check_file(const std::filesystem::path& filepath, const FileHead& head);

  // Dictionary forms of at most `limit` most recently seen records, newest first; records seen at
  // the same time keep store order.
  std::vector<Json> get_recent_threats(std::int64_t limit = 10) const;

  // True when every record came from the built-in catalogue (also for an empty store).
  bool is_seeded() const;

  // Registers each element (a record's dictionary form) as add_signature does, saves once, and
  // answers how many were new. An element that is not a readable record ends the merge with why:
  // what came before it is kept and saved.
  common::Expected<std::size_t> merge(const std::vector<Json>& other_signatures);

  // "total_signatures", "total_lookups", "total_matches", "total_misses", "match_rate",
  // "match_threshold".
  Json get_stats() const;

  const std::filesystem::path& db_path() const { return db_path_; }
  double match_threshold() const { return match_threshold_; }
  std::size_t size() const;
  // The records in store order.
  const std::vector<StoredSignature>& signatures() const;
  const ThreatSignature* find(std::string_view key) const;

  const SimilarityEngine& similarity_engine() const { return similarity_engine_; }
  const FeatureExtractor& feature_extractor() const { return feature_extractor_; }

  std::int64_t total_lookups() const { return total_lookups_; }
  std::int64_t total_matches() const { return total_matches_; }
  std::int64_t total_misses() const { return total_misses_; }

 private:
  struct Caches;
  struct FileView;
  struct LazyBuild;

  // add_signature without the save.
  bool register_signature(ThreatSignature& signature);
  ThreatPatternDatabase(std::filesystem::path db_path, const common::Clock& clock, double match_threshold,
                        bool seed_when_empty, std::filesystem::path home);
  void load(bool seed_when_empty);
  // Members of a store text that are no readable records: how many, and the first of them.
  struct Skipped {
    std::size_t count = 0;
    std::string first;  // its key and why
  };
  // Reads a store text whole into the records, noting the members that are no readable records;
  // a record without its times takes the present of `clock`.
  detail::StoreFile read_records(std::string_view text, const common::Clock& clock, Skipped& skipped) const;
  // Reads the store file: its index where it takes the text, else its records.
  detail::StoreFile read_file(Skipped& skipped);
  // Builds the records when only the index of the file was read.
  void ensure_records() const;
  // size() while the caller holds the lazy-build lock.
  std::size_t size_locked() const;
  // A text of record `index`: from the index while the records are not built.
  std::string_view record_text(std::size_t index, detail::IndexedField which) const;
  // Counts a hit on the record filed under `key`.
  void touch_key(const std::string& key);
  void load_primer_hazards();
  void refresh_stale_seeds();
  // Puts back the catalogue records that the store lacks (all of them when another writer, such
  // as the colony cache, made the store before any seeding), keeping every other record.
  void restore_primer_hazards();
  // Whether record `index` came from the built-in catalogue.
  bool is_catalogue_record(std::size_t index) const;
  void save();
  // Drops the records of colony entries this store did not change that lie past the bound
  // (kColonyEntryCapacity), received longest ago first, before a save reads the file: they would
  // not stay, and a store written larger before then is not held twice, as records and as the
  // file's tree. Those still in the file stay there, as it holds them, unless the bound drops them.
  void drop_unchanged_colony_records_past_bound();
  // Makes `records` (with whether this store changed each) the store's records, filed anew.
  void replace_records(std::vector<StoredSignature> records, std::vector<bool> dirty);
  // The store's folder, held open for a write: the user's folder made ready and checked as every
  // writer of it does (a link in its place refused), or the folder of a store at a path of its
  // own as that path names it. The lock, the read and the replacement go through its handle, so
  // a link swapped in after the check cannot take the store elsewhere.
  common::Expected<common::HeldFolder> guard_home() const;
  // Adds records under keys the store does not hold at the end of the file, leaving its text
  // before them as it stands, and reads it again: no record of the file is built and no tree of
  // it made, so a large store costs a write and a read. False, with nothing written, while the
  // records are built or the file is no longer the text the store read; the caller then saves.
  bool append_to_file(const std::vector<StoredSignature>& added);
  // Files `signature` under `key`, replacing a record there in place.
  void put(const std::string& key, ThreatSignature signature);
  void touch(std::size_t index);
  void invalidate_caches();
  Caches& caches() const;
  const auto& vector_cache() const;
  // Hands `visit` each usable record's number and vector from the file's index; false when the
  // index cannot give them.
  template <class Visit>
  bool vectors_from_index(const Visit& visit) const;
  // Hands `visit` the number and vector of each record a file's vector is compared with, in
  // store order: from the file's index while the records are not built. `restart` is told when
  // a damaged index sends the walk back to the start, over the records.
  template <class Visit, class Restart>
  void each_file_vector(const Visit& visit, const Restart& restart) const;
  const auto& pattern_cache() const;
  const std::unordered_map<std::string, std::size_t>& hash_index() const;
  // The first record holding the non-empty digest `hash`, a catalogue record before any other
  // (a record received later never hides one of the catalogue).
  std::optional<std::size_t> first_with_hash(std::string_view hash) const;

  std::filesystem::path db_path_;
  std::filesystem::path home_;  // ~/.oxlan for the user's store, else empty
  const common::Clock* clock_;
  double match_threshold_;
  // The records, built on first need: a store read for a look-up by text or digest alone holds
  // the file's bytes and their index (`file_view_`) until something asks for a whole record.
  mutable std::vector<StoredSignature> entries_;
  mutable std::unordered_map<std::string, std::size_t> index_;
  mutable std::vector<bool> dirty_;  // records this object changed since the file was last merged
  mutable std::unique_ptr<FileView> file_view_;
  SimilarityEngine similarity_engine_;
  FeatureExtractor feature_extractor_;
  const common::Logger* logger_;
  std::int64_t total_lookups_ = 0;
  std::int64_t total_matches_ = 0;
  std::int64_t total_misses_ = 0;
  mutable std::unique_ptr<Caches> caches_;
  // Guards the build of the records from the index for concurrent const calls (held through a
  // pointer, so the store stays movable).
  std::unique_ptr<LazyBuild> lazy_;
};

}  // namespace oxlan::kin_recall
