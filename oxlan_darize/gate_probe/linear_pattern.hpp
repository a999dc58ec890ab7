#pragma once
// Searches for screening patterns (often of the shape "A.*B.*C", several such alternatives
// joined by "|") in time linear in the subject. A backtracking engine retries every ".*" from
// every start position, so a hostile text full of partial matches (a 10 MiB command of repeated
// "curl") would take quadratic time or hit the match limit and silently miss.
//
// Where every part before a ".*" can end at one place only from where it begins (a fixed number
// of characters: "curl", "paypa[l1i|]"), the parts are found one after another and each ".*" is
// resolved by chaining them: "." never crosses a line feed. In a long subject MatchStarts finds
// where a part of unbounded length begins, in linear time; in a short one the engine finds every
// part, and nothing else is built for it. Any other alternative is searched whole, so every way
// a part can end counts as it does for the engine: by MatchStarts in a long subject, by the
// engine in a short one, where its cost is bounded by the length. Wherever the engine gives up,
// MatchStarts finishes the search.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"

namespace oxlan::gate_probe {

class LinearPattern {
 public:
  // Below this many bytes a subject is searched by the engine first: a command of a few words
  // costs no automaton.
  static constexpr std::size_t kShortSubject = 512;

  // Splits `source` at top-level "|"; each alternative is compiled the first time a search
  // needs it (a bad alternative is a programming error). `flags` are common::Regex flags.
  static LinearPattern must(std::string_view source, unsigned flags = common::Regex::kNone);

  enum class Outcome {
    kNoMatch,
    kMatch,
    // No match was found, but the search was not finished: the engine gave up (its match
    // limit), either searching or saying which characters an item takes. What it did not
    // finish may have held a match.
    kUnfinished,
  };

  // Whether the whole expression matches anywhere in `subject` (re.search). Safe to call from
  // several threads at once.
  Outcome search(std::string_view subject) const;
  // The search a long subject gets, whatever the length of `subject`: it must answer as the
  // engine does, and on short texts that is quickest to compare.
  Outcome search_linear(std::string_view subject) const;

  // Whether every alternative can be searched in linear time by MatchStarts. None is left to
  // the engine's backtracking alone.
  bool linear() const;

  const std::string& source() const { return source_; }

 private:
  struct Alternative {
    // A part between top-level ".*".
    struct Part {
      std::string source;
      bool may_match_line_feed;  // the part itself can span a line break
    };
    std::string source;
    // For each part, the letters and digits every match of it begins with (none when matched
    // regardless of case): a subject without them cannot match, and nothing is compiled for it.
    std::vector<std::string> leading;
    std::vector<Part> parts;
  };
  struct Compiled;

  LinearPattern(std::string source, unsigned flags, std::vector<Alternative> alternatives);
  Outcome search(std::string_view subject, bool linear_only) const;
  Outcome search_alternative(std::size_t index, std::string_view subject, bool utf8, bool linear_only) const;

  std::string source_;
  unsigned flags_;
  std::vector<Alternative> alternatives_;
  std::shared_ptr<Compiled> compiled_;
};

// The finding of a screening rule whose search could not be finished: a limit was reached, and
// an input that stalls a rule is no cleared input.
std::string unfinished_finding(std::string_view rule);

}  // namespace oxlan::gate_probe
