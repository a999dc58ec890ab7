#pragma once
// Searches for screening patterns of the shape "A.*B.*C" (optionally several such alternatives
// joined by "|") in time linear in the subject. A backtracking engine retries every ".*" from
// every start position, so a hostile text full of partial matches (a 10 MiB command of repeated
// "curl") would take quadratic time or hit the match limit and silently miss. Here each ".*" is
// resolved by chaining searches for the pieces between them, which gives the same answer as
// searching the whole expression: "." never crosses a line feed, and the pieces hold no
// look-behind and no ".*" of their own. A piece that can match a stretch of any length is found
// by MatchStarts, in linear time too (a stretch such as "\S*" inside a piece is just as
// quadratic to a backtracking engine); the engine is left the end of a match whose beginning is
// known, the pieces whose matches are of bounded length, and any piece that MatchStarts does
// not handle.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"

namespace oxlan::gate_probe {

class LinearPattern {
 public:
  // Splits `source` at top-level "|" and ".*"; each piece is compiled once, the first time a
  // search needs it (a bad piece is a programming error). `flags` are common::Regex flags.
  static LinearPattern must(std::string_view source, unsigned flags = common::Regex::kNone);

  enum class Outcome {
    kNoMatch,
    kMatch,
    // No match was found, but a search the regular-expression engine made gave up (its match
    // limit): what it did not finish may have held one.
    kUnfinished,
  };

  // Whether the whole expression matches anywhere in `subject` (re.search). Safe to call from
  // several threads at once.
  Outcome search(std::string_view subject) const;

  // Whether every piece is found in linear time: by MatchStarts, or by the engine where each
  // of its matches is of bounded length. None is left to the engine's backtracking alone.
  bool linear() const;

  const std::string& source() const { return source_; }

 private:
  struct Piece {
    std::string source;
    // The letters and digits every match of the piece begins with (none when it is matched
    // regardless of case): a subject without them cannot match, and nothing is compiled for it.
    std::string leading;
    bool may_match_line_feed;  // the piece itself can span a line break
  };
  using Chain = std::vector<Piece>;
  struct CompiledPiece;
  struct Compiled;

  LinearPattern(std::string source, unsigned flags, std::vector<Chain> alternatives);
  // The pieces' compiled forms, one list per alternative, compiled on the first call.
  const std::vector<std::vector<CompiledPiece>>& compiled() const;
  static Outcome search_chain(const Chain& chain, const std::vector<CompiledPiece>& pieces, std::string_view subject,
                              bool utf8);

  std::string source_;
  unsigned flags_;
  std::vector<Chain> alternatives_;
  std::shared_ptr<Compiled> compiled_;
};

// The finding of a screening rule whose search could not be finished: a limit was reached, and
// an input that stalls a rule is no cleared input.
std::string unfinished_finding(std::string_view rule);

}  // namespace oxlan::gate_probe
