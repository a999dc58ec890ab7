#pragma once
// Reads threats.json into records in one pass of the common JSON reader, without building the
// general tree first.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/large_blocks.hpp"
#include "kin_recall/threat_signature.hpp"

namespace oxlan::kin_recall::detail {

struct StoreMember {
  std::string key;
  std::optional<ThreatSignature> signature;  // std::nullopt: not a readable record
  std::string error;                         // why, when it is not
};

enum class StoreFileState { kMissing, kLoaded, kCorrupt, kUnreadable };

struct StoreFile {
  StoreFileState state = StoreFileState::kMissing;
  std::vector<StoreMember> members;  // file order; a repeated key appears again
  std::string error;
};

// Parses the text of a store file (one JSON object of record objects), leniently: numbers beyond
// the double range read as infinities, lone surrogates and ill-formed UTF-8 as U+FFFD. Only a
// text that cannot be parsed at all is kCorrupt. Records without times take the clock's present.
StoreFile parse_store_text(std::string_view text, const common::Clock& clock);

StoreFile read_store_file(const std::filesystem::path& path, const common::Clock& clock);

// The same reading, handing each member to `take` as it is read instead of keeping them all;
// the answer holds no members. A text that turns out damaged has already handed over the
// members before the damage: the caller drops them on a state other than kLoaded.
using StoreMemberSink = std::function<void(StoreMember&&)>;
StoreFile read_store_file(const std::filesystem::path& path, const common::Clock& clock, const StoreMemberSink& take);
StoreFile parse_store_text(std::string_view text, const common::Clock& clock, const StoreMemberSink& take);

// What the look-ups by text and by digest need of each record, taken straight from the file's
// bytes without building the records: a large store answers `scan cmd` at a fraction of the cost
// of reading it whole.
// kExactHash is no field of a record but the digest a colony entry marks a file with.
enum class IndexedField : std::size_t { kKey, kThreatHash, kPattern, kThreatLabel, kSourceNode, kExactHash };
inline constexpr std::size_t kIndexedFieldCount = 6;

class StoreIndex {
 public:
  std::size_t size() const { return records_.size(); }
  // Offsets within texts of less than 2 GiB, which is all the index takes: a field is where
  // the indexed text holds it, or, when it is written there with escapes, its decoding in
  // texts_, at the offset marked with kDecoded.
  static constexpr std::uint32_t kDecoded = std::uint32_t{1} << 31;

  // A field of a record of `text`, the text the index was made of.
  std::string_view field(std::string_view text, std::size_t record, IndexedField which) const {
    const Span span = records_[record].fields[static_cast<std::size_t>(which)];
    if (span.at & kDecoded) return std::string_view(texts_).substr(span.at & ~kDecoded, span.size);
    return text.substr(span.at, span.size);
  }
  // The record's "feature_vector" array as `text` (the indexed text) holds it, brackets
  // included, and how many numbers it holds; empty when the record has none.
  std::string_view vector_text(std::string_view text, std::size_t record) const {
    const Span span = records_[record].vector;
    return text.substr(span.at, span.size);
  }
  std::size_t vector_length(std::size_t record) const { return records_[record].vector_length; }
  // Whether the record holds a "received_at" member: a colony cache entry.
  bool from_colony(std::size_t record) const { return records_[record].from_colony; }

 private:
  friend class StoreIndexer;
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct Record {
    std::array<Span, kIndexedFieldCount> fields;
    Span vector;  // within the indexed text
    std::uint32_t vector_length = 0;
    bool from_colony = false;
  };
  // Filled once, as large as the store is: see common/large_blocks.hpp.
  common::LargeBlockString texts_;  // the decoded fields written with escapes, back to back
  std::vector<Record, common::LargeBlockAllocator<Record>> records_;  // store order, one per key
};

// Indexes the text of a store whose members are all records of the plain shape the store's
// writers produce, the signature memory's and the colony's (an indexed field a record lacks is
// empty, as the record's default is). Anything else (a member that is no
// record, a value of the wrong type, an unusual token, a damaged text) answers std::nullopt,
// and the caller reads the store whole, which judges it; so does a text of 2 GiB or more. A
// repeated key keeps its first place and takes the last value, as the whole reading does.
std::optional<StoreIndex> index_store_text(std::string_view text);

// How many members the top-level value of a store text holds, counted as the whole reading
// counts them (a repeated key once) without keeping any: the members of an object, records or
// not, or the elements of an array; 0 for a value of another kind. std::nullopt for a text
// that is no JSON. For the texts index_store_text cannot take.
std::optional<std::size_t> count_store_members(std::string_view text);

// How many members a store text holds when its top-level value is an object, as the whole
// reading counts them: from its index where the index takes the text (no tree of any member
// is built), else as count_store_members counts. std::nullopt for a text that is no JSON
// object.
std::optional<std::size_t> count_object_members(std::string_view text);

// The vector `text` (an index's vector_text) holds when each of its numbers is plain (no
// exponent) and either whole within 64 bits or a fraction common::exact_decimal gives, read as
// the JSON reader reads it: a whole number is a 64-bit integer made a double, so "-0" gives
// 0.0. False for any other text, which is left to the reader.
bool read_plain_vector(std::string_view text, std::array<double, FEATURE_COUNT>& vector);

}  // namespace oxlan::kin_recall::detail
