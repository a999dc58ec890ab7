#pragma once
// Searches for screening patterns of the shape "A.*B.*C" (optionally several such alternatives
// joined by "|") in time linear in the subject. A backtracking engine retries every ".*" from
// every start position, so a hostile text full of partial matches (a 10 MiB command of repeated
// "curl") would take quadratic time or hit the match limit and silently miss. Here each ".*" is
// resolved by chaining ordinary searches for the pieces between them, which gives the same
// answer as searching the whole expression: "." never crosses a line feed, and the pieces hold
// no look-behind and no ".*" of their own.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"

namespace oxlan::gate_probe {

class LinearPattern {
 public:
  // Splits `source` at top-level "|" and ".*" and compiles each piece once (a bad piece is a
  // programming error). `flags` are common::Regex flags.
  static LinearPattern must(std::string_view source, unsigned flags = common::Regex::kNone);

  // True when the whole expression matches anywhere in `subject` (re.search).
  bool search(std::string_view subject) const;

  const std::string& source() const { return source_; }

 private:
  struct Piece {
    common::Regex regex;
    bool may_match_line_feed;  // the piece itself can span a line break
  };
  using Chain = std::vector<Piece>;

  LinearPattern(std::string source, std::vector<Chain> alternatives)
      : source_(std::move(source)), alternatives_(std::move(alternatives)) {}
  static bool search_chain(const Chain& chain, std::string_view subject);

  std::string source_;
  std::vector<Chain> alternatives_;
};

}  // namespace oxlan::gate_probe
