#pragma once
// Searches for screening patterns of the shape "A.*B.*C" (optionally several such alternatives
// joined by "|") in time linear in the subject. A backtracking engine retries every ".*" from
// every start position, so a hostile text full of partial matches (a 10 MiB command of repeated
// "curl") would take quadratic time or hit the match limit and silently miss. Here each ".*" is
// resolved by chaining ordinary searches for the pieces between them, which gives the same
// answer as searching the whole expression: "." never crosses a line feed, and the pieces hold
// no look-behind and no ".*" of their own.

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

  // True when the whole expression matches anywhere in `subject` (re.search). Safe to call
  // from several threads at once.
  bool search(std::string_view subject) const;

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
  struct Compiled;

  LinearPattern(std::string source, unsigned flags, std::vector<Chain> alternatives);
  // The pieces' compiled forms, one list per alternative, compiled on the first call.
  const std::vector<std::vector<common::Regex>>& compiled() const;
  static bool search_chain(const Chain& chain, const std::vector<common::Regex>& regexes, std::string_view subject);

  std::string source_;
  unsigned flags_;
  std::vector<Chain> alternatives_;
  std::shared_ptr<Compiled> compiled_;
};

}  // namespace oxlan::gate_probe
