#pragma once
// Reads threats.json into records in one pass of the common JSON reader, without building the
// general tree first.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace oxlan::kin_recall::detail
