#pragma once
// SignatureCache: a colony node's lasting memory of threat records (those it broadcasts, those
// other nodes send, the lists the relay hands it), one entry per threat, kept in the signature
// store threats.json beside the signature memory's own records.

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "hive_link/colony_paths.hpp"
#include "hive_link/threat_types.hpp"
#include "kin_recall/threat_signature.hpp"

namespace oxlan::hive_link {

using common::Json;

// The file is shared: the signature memory (and any other node process) writes it too. Every
// write happens under the file's common lock and merges: the cache re-reads the file when
// someone else has changed it since, replays only its own adds and evictions onto it, and so
// neither side loses the other's entries.
//
// Entries of the colony (those this cache or another node's cache stored; they carry
// "received_at") are the only ones counted against max_size and the only ones ever evicted; the
// user's own and built-in records are neither. Every write keeps, of the store it merged, at most
// max_size of them, those received longest ago going first: what the entries hold says when, so
// two nodes on one store (or a store written larger before) keep the bound together.
//
// Everything that comes from outside is checked before it is stored: the threat hash must be a
// SHA-256 digest in hexadecimal (kept in lower case), every member of a record the type the
// signature memory reads it as, numbers finite, the severity within 0 to 1, the vector no longer
// than its meaning needs; an entry is bounded as a whole, its texts at any length within it
// (every reader of the store pays for each byte); a remote entry never brings a content pattern
// or the built-in catalogue's origin into the signature memory.
//
// Thread-safe: one lock guards the entries and is held through each write.
class SignatureCache {
 public:
  static constexpr std::size_t kDefaultMaxSize = kin_recall::kColonyEntryCapacity;
  static constexpr std::size_t kMaxBulkItems = 1000;  // items of one list that are looked at
  static constexpr std::size_t kMaxNameLength = 64;   // a member's name, printable ASCII
  static constexpr std::size_t kMaxFeatures = 64;
  static constexpr std::size_t kMaxMembers = 32;  // members of one entry from a list
  // One entry as JSON text (escapes and all), whichever road it comes by: texts of any length
  // within it, a kill reason and the label that repeats it alike.
  static constexpr std::size_t kMaxEntryBytes = 16384;

  enum class Added { kNew, kKnown };
  // Why add refused a record (it failed the checks: stored nowhere) or did not write it (held in
  // memory, and written with the next write that succeeds).
  enum class AddError { kRefused = 1, kNotWritten };
  // When an addition reaches the file: at once (the answer comes after the write), or with the
  // next write_unwritten() (or any later write), so that a stream of records costs one write
  // for many. Entries waiting for their write are stored, known and counted all the same.
  enum class Write { kNow, kLater };

  // The node's cache over threats.json: loads it now. A missing file, one that does not parse or
  // whose top level is no object start it empty (a damaged file is moved aside at the first
  // write, never overwritten); a file that exists but cannot be read, a symbolic link in its
  // place or at ~/.oxlan is an error (a link is never followed).
  static common::Expected<std::unique_ptr<SignatureCache>> open(const ColonyPaths& paths, const common::Clock& clock,
                                                                std::size_t max_size = kDefaultMaxSize);
  // The count a cache opened on the store now would start with, taken from the file without
  // loading its entries: the members of its object, 0 when it is missing, damaged or no object.
  // The errors are open's.
  static common::Expected<std::size_t> count_stored(const ColonyPaths& paths);
  // A cache that lives in memory only and never reads or writes a file (the simulation's).
  static std::unique_ptr<SignatureCache> in_memory(const common::Clock& clock, std::size_t max_size = kDefaultMaxSize);

  ~SignatureCache();
  SignatureCache(const SignatureCache&) = delete;
  SignatureCache& operator=(const SignatureCache&) = delete;

  // Stores the record's entry under its threat hash: kNew when it was new (and is now written),
  // kKnown when the hash is held already (nothing changes). A record that fails the checks is an
  // error and nothing is stored. Past max_size colony entries, those received longest ago are
  // evicted (the first in order among equals), never this one: the record that has just come in
  // stays even when the others hold later times (a clock set back, another node's entries met at
  // the write), so kNew always means it is held.
  // A write that fails is an error: the entry is held in memory (its hash is known) but not
  // counted, and is written with the next write that succeeds; adding it again tries the write
  // again and answers kNew once it is stored.
  // With Write::kLater the entry waits for the next write instead, and a key held already is
  // kKnown whatever became of its write.
  common::Expected<Added> add(const ThreatBroadcast& threat_msg, Write write = Write::kNow);

  // What add_bulk did with a list.
  struct BulkAdded {
    std::size_t stored = 0;   // entries new to the cache, now stored
    std::size_t refused = 0;  // entries that failed the checks, stored nowhere
    std::string refusal;      // why the first of those was refused
  };
  // Stores each checked entry of the list whose threat hash is new, stamped with the time it was
  // received, and writes once. Entries that fail the checks are refused (counted, with the
  // first one's reason, for the caller's one report of the list); only the first kMaxBulkItems
  // are looked at. Colony entries received longest ago make room, so a list never takes the
  // colony entries past max_size.
  // Not a list, or an item that is no object: an error, and nothing is stored. A write that fails
  // is an error, as for add.
  // With Write::kLater the stored entries wait for the next write, as for add.
  common::Expected<BulkAdded> add_bulk(const Json& signatures, Write write = Write::kNow);

  // Whether entries wait for a write (added with Write::kLater, or held since a write failed).
  bool has_unwritten() const { return unwritten_.load(); }
  // Writes what waits, in one write; nothing when nothing does. A failure is an error, and the
  // entries wait on for the next write.
  common::Expected<void> write_unwritten();

  // The number of stored entries of every kind (not those held since a write of theirs failed).
  std::size_t count() const { return count_.load(); }
  // Entries whose "received_at" (0 when absent) is greater than `timestamp`, in order.
  std::vector<Json> get_since(double timestamp) const;
  // The non-empty "threat_hash" values of all entries.
  std::unordered_set<std::string> get_all_hashes() const;
  // Whether an entry is held under the threat hash (a SHA-256 digest in hexadecimal, of either
  // case), written or waiting for its write.
  bool holds(std::string_view threat_hash) const;
  // The entries in order.
  std::vector<Json> get_entries() const;

  std::size_t max_size() const { return max_size_; }

 private:
  struct Entry {
    std::string key;
    Json value;
    std::optional<double> received_at;  // present for entries of the colony
    mutable std::string text;           // the member as written in the file; made on first write
  };
  using Entries = std::list<Entry>;
  // The colony's entries by the time they were received, ties in their order in the map: the
  // first is the one an eviction takes.
  using ByReceived = std::multimap<double, Entries::iterator>;

  SignatureCache(const common::Clock& clock, std::size_t max_size, std::optional<ColonyPaths> paths);

  common::Expected<void> load();
  void store(std::string key, Json value);
  void erase(Entries::iterator entry);
  // Makes by_received_ anew from the entries, in their order.
  void index_received();
  // Evicts colony entries, received longest ago first, while more than `limit` are held; never
  // the one under `keep` (empty: none is kept).
  void evict_over(std::size_t limit, std::string_view keep);
  // Notes an addition for the next write; counted at once unless `write` is kNow (then once
  // that write has taken it).
  void add_pending(const std::string& key, Write write);
  void recount();
  // Writes what changed, never evicting the entry under `keep`; on a failure the caller hears
  // why (and the log, once).
  common::Expected<void> persist(std::string_view keep);
  common::Expected<void> write_file(std::string_view keep);
  common::Expected<void> merge_with_file(const common::HeldFolder& folder);
  std::string file_text() const;

  const common::Clock& clock_;
  const std::size_t max_size_;
  const std::optional<ColonyPaths> paths_;  // none: in memory only

  mutable std::mutex mutex_;
  Entries entries_;
  std::unordered_map<std::string, Entries::iterator> index_;
  ByReceived by_received_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> unwritten_{false};

  // What this cache changed since its last successful write, replayed onto the file when
  // someone else has written it meanwhile. pending_adds_ keeps their order and may still name
  // keys evicted since (pending_add_keys_ alone says which are pending).
  std::vector<std::string> pending_adds_;
  std::unordered_set<std::string> pending_add_keys_;
  std::unordered_set<std::string> uncounted_keys_;  // pending ones that are not counted yet
  std::unordered_set<std::string> pending_evictions_;
  bool write_failing_ = false;  // the last write failed (and the log has said so)
  // The file as this cache last read or wrote it; a file that still matches needs no re-read.
  std::optional<common::FileStamp> stamp_;
};

}  // namespace oxlan::hive_link
