// The linear-time search of the screening rules over any expression built of the syntax it
// handles and any text: it accepts nothing the regular-expression engine refuses, and where it
// accepts an expression its places are where the engine, anchored there, finds a match, and an
// expression it calls of fixed length matches as many characters wherever it matches.
// Input: a first byte of flags, then one token of expression per byte up to a 0xFF byte, then
// one piece of text per byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "gate_probe/match_starts.hpp"

namespace {

constexpr std::array<std::string_view, 37> kTokens = {
    "a",  "b",   "k",  "\\s", "\\S", ".",   "[ab]", "[^a]",      "\\w",  "\\d",    "\u00e9", "\\|", "/",
    "-",  "(?:", "(",  "(?=", "(?!", ")",   "|",    "*",         "+",    "?",      "{0,2}",  "{2}", "{1,}",
    "*?", "+?",  "??", "^",   "$",   "\\b", "\\B",  "[;&|)\\n]", "{,2}", "a{3,1}", "\\n"};

constexpr std::array<std::string_view, 16> kPieces = {"a",      "b",      "A", "k", "\u212a", " ",      "\n", "\t",
                                                      "\u00a0", "\u2028", "/", "|", "-",      "\u00e9", "_",  "1"};

// Only a text this short is compared at every place: the engine's anchored match may read to
// the end from each.
constexpr std::size_t kLongestText = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using oxlan::common::Regex;
  using oxlan::gate_probe::MatchStarts;
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  if (size == 0) return 0;
  const unsigned flags = (data[0] & 1) != 0 ? Regex::kIgnoreCase : Regex::kNone;
  const bool long_text = (data[0] & 2) != 0;
  std::size_t at = 1;
  std::string pattern;
  for (; at < size && data[at] != 0xFF; ++at) pattern += kTokens[data[at] % kTokens.size()];
  std::string text;
  for (++at; at < size && text.size() < kLongestText; ++at) text += kPieces[data[at] % kPieces.size()];

  const std::optional<MatchStarts> starts = MatchStarts::compile(pattern, flags);
  const oxlan::common::Expected<Regex> whole = Regex::compile(pattern, flags);
  if (!starts) return 0;
  if (!whole) std::abort();  // accepted what the engine refuses

  // Repeated past the size where the automaton keeps the moves it works out; then only its
  // first and last places are compared.
  if (long_text && !text.empty()) {
    const std::string once = text;
    while (text.size() < 5000) text += once;
  }
  const oxlan::common::Expected<MatchStarts::Places> found_places = starts->find_all(text);
  // At the engine's own match limit every item is decided.
  if (!found_places) std::abort();
  const MatchStarts::Places& places = *found_places;
  const bool every_place = text.size() <= 2 * kLongestText;
  bool any = false;
  bool known = true;
  // Every match of an expression said to be of fixed length takes as many characters.
  std::optional<std::size_t> width;
  for (std::size_t place = 0; place <= text.size(); ++place) {
    if (!every_place && place == kLongestText) place = text.size() - kLongestText;
    if (place < text.size() && (static_cast<unsigned char>(text[place]) & 0xC0) == 0x80) continue;
    const auto found = whole->match_checked(text, place);
    if (!found) {
      known = false;  // the engine gave up: nothing to compare with
      continue;
    }
    any = any || found->has_value();
    if (starts->fixed_length() && found->has_value()) {
      const std::size_t characters = oxlan::common::text::length((*found)->text(text));
      if (width && *width != characters) std::abort();
      width = characters;
    }
    if (places.contains(place) != found->has_value()) std::abort();
  }
  if (known && every_place) {
    const oxlan::common::Expected<bool> found_any = starts->any(text);
    if (!found_any || *found_any != any) std::abort();
  }
  return 0;
}
