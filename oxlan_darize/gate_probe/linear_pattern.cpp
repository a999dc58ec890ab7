#include "gate_probe/linear_pattern.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/text.hpp"
#include "gate_probe/match_starts.hpp"

namespace oxlan::gate_probe {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Splits at top-level occurrences of `separator` ("|" or ".*"), outside groups, classes and
// escapes. A ".*?" is split like ".*": both only ask whether some run of the line exists.
std::vector<std::string> split_top_level(std::string_view source, std::string_view separator) {
  std::vector<std::string> parts(1);
  int depth = 0;
  bool in_class = false;
  std::size_t class_start = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\' && i + 1 < source.size()) {
      parts.back() += source.substr(i, 2);
      ++i;
      continue;
    }
    if (in_class) {
      // "]" right after "[" or "[^" is a literal member.
      const bool literal_bracket = i == class_start + 1 || (i == class_start + 2 && source[class_start + 1] == '^');
      if (c == ']' && !literal_bracket) in_class = false;
      parts.back() += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      class_start = i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && source.substr(i, separator.size()) == separator) {
      const bool possessive = separator == ".*" && i + 2 < source.size() && source[i + 2] == '+';
      if (!possessive) {
        i += separator.size() - 1;
        if (separator == ".*" && i + 1 < source.size() && source[i + 1] == '?') ++i;
        parts.emplace_back();
        continue;
      }
    }
    parts.back() += c;
  }
  return parts;
}

// Conservative: whether a piece could match a line feed itself.
bool may_match_line_feed(std::string_view piece) {
  for (const std::string_view token : {"\\s", "\\W", "\\D", "\\v", "\\R", "\\n", "\\x", "\\p", "\\P", "\\X", "[^"}) {
    if (piece.find(token) != std::string_view::npos) return true;
  }
  return false;
}

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The run of letters and digits a piece opens with, short of its last one when a quantifier
// follows that: a piece holds no top-level "|", so every match begins with them.
std::string leading_letters(std::string_view piece) {
  std::size_t length = 0;
  while (length < piece.size() && is_letter_or_digit(piece[length])) ++length;
  if (length > 0 && length < piece.size() && std::string_view("*+?{").find(piece[length]) != kNone) --length;
  return std::string(piece.substr(0, length));
}

}  // namespace

struct LinearPattern::CompiledPiece {
  common::Regex regex;
  // Where the piece's matches begin, found in linear time; std::nullopt for a piece that
  // MatchStarts does not handle.
  std::optional<MatchStarts> starts;
};

struct LinearPattern::Compiled {
  std::once_flag once;
  std::vector<std::vector<CompiledPiece>> chains;
};

LinearPattern::LinearPattern(std::string source, unsigned flags, std::vector<Chain> alternatives)
    : source_(std::move(source)),
      flags_(flags),
      alternatives_(std::move(alternatives)),
      compiled_(std::make_shared<Compiled>()) {}

LinearPattern LinearPattern::must(std::string_view source, unsigned flags) {
  // Matched regardless of case, a letter may also match a character outside ASCII (the Kelvin
  // sign is a "k"): such pieces are not screened by their letters.
  const bool exact_case = (flags & common::Regex::kIgnoreCase) == 0;
  std::vector<Chain> alternatives;
  for (const std::string& alternative : split_top_level(source, "|")) {
    Chain chain;
    for (const std::string& piece : split_top_level(alternative, ".*")) {
      if (piece.empty()) continue;  // a leading or doubled ".*" adds nothing to an unanchored search
      chain.push_back(Piece{piece, exact_case ? leading_letters(piece) : std::string(), may_match_line_feed(piece)});
    }
    alternatives.push_back(std::move(chain));
  }
  return LinearPattern(std::string(source), flags, std::move(alternatives));
}

const std::vector<std::vector<LinearPattern::CompiledPiece>>& LinearPattern::compiled() const {
  std::call_once(compiled_->once, [this] {
    for (const Chain& chain : alternatives_) {
      std::vector<CompiledPiece>& pieces = compiled_->chains.emplace_back();
      for (const Piece& piece : chain) {
        pieces.push_back(
            CompiledPiece{common::Regex::must(piece.source, flags_), MatchStarts::compile(piece.source, flags_)});
      }
    }
  });
  return compiled_->chains;
}

bool LinearPattern::linear() const {
  return std::all_of(compiled().begin(), compiled().end(), [](const std::vector<CompiledPiece>& pieces) {
    return std::all_of(pieces.begin(), pieces.end(),
                       [](const CompiledPiece& piece) { return piece.starts.has_value(); });
  });
}

LinearPattern::Outcome LinearPattern::search(std::string_view subject) const {
  // A chain matches only where each of its pieces does: one whose leading letters the subject
  // lacks rules its chain out before anything is compiled.
  const auto possible = [&](const Chain& chain) {
    return std::all_of(chain.begin(), chain.end(), [&](const Piece& piece) {
      return piece.leading.empty() || subject.find(piece.leading) != kNone;
    });
  };
  std::optional<bool> utf8;  // found in linear time only in UTF-8 text; checked once, when needed
  bool unfinished = false;
  for (std::size_t i = 0; i < alternatives_.size(); ++i) {
    if (!possible(alternatives_[i])) continue;
    if (!utf8) utf8 = common::text::is_valid_utf8(subject);
    const Outcome outcome = search_chain(alternatives_[i], compiled()[i], subject, *utf8);
    if (outcome == Outcome::kMatch) return outcome;
    unfinished = unfinished || outcome == Outcome::kUnfinished;
  }
  return unfinished ? Outcome::kUnfinished : Outcome::kNoMatch;
}

namespace {

// How one piece is searched: by where its matches begin when that is known in linear time,
// otherwise by the regular-expression engine alone.
struct PieceSearch {
  const common::Regex* regex;
  const MatchStarts* starts;  // nullptr when the engine searches
  bool may_match_line_feed;
};

// The state of one chained search. Every cache answers a query for a position inside the range
// it already covers, so a search over a long text only ever moves forward.
class ChainSearch {
 public:
  ChainSearch(const std::vector<PieceSearch>& pieces, std::string_view subject)
      : pieces_(pieces), subject_(subject), found_(pieces.size()), good_(pieces.size()), places_(pieces.size()) {}

  LinearPattern::Outcome run() {
    if (next_good(0, 0) != kNone) return LinearPattern::Outcome::kMatch;
    return unfinished_ ? LinearPattern::Outcome::kUnfinished : LinearPattern::Outcome::kNoMatch;
  }

 private:
  struct FoundCache {
    bool valid = false;
    std::size_t from = 0;
    std::optional<common::RegexMatch> match;
  };
  struct GoodCache {
    bool valid = false;
    std::size_t from = 0;
    std::size_t begin = kNone;
  };

  // The leftmost match of piece j that begins at or after p. A search that gives up ends the
  // piece's matches there, and the chain's outcome is then at best unfinished.
  const common::RegexMatch* find(std::size_t j, std::size_t p) {
    FoundCache& cache = found_[j];
    if (!(cache.valid && p >= cache.from && (!cache.match || cache.match->begin >= p))) {
      cache.match = p <= subject_.size() ? locate(j, p) : std::nullopt;
      cache.from = p;
      cache.valid = true;
    }
    return cache.match ? &*cache.match : nullptr;
  }

  std::optional<common::RegexMatch> locate(std::size_t j, std::size_t p) {
    const PieceSearch& piece = pieces_[j];
    if (piece.starts == nullptr) {
      common::Expected<std::optional<common::RegexMatch>> found = piece.regex->search_checked(subject_, p);
      if (!found) unfinished_ = true;
      return found ? std::move(*found) : std::nullopt;
    }
    if (!places_[j]) places_[j] = piece.starts->find_all(subject_);
    const std::size_t begin = places_[j]->next(p);
    if (begin == kNone) return std::nullopt;
    // The last piece's end is never asked for. For the others the engine measures the match
    // from its known beginning, which costs it no search.
    if (j + 1 == pieces_.size()) return common::RegexMatch{begin, begin, {}};
    common::Expected<std::optional<common::RegexMatch>> found = piece.regex->match_checked(subject_, begin);
    if (!found || !*found) {
      // Either the engine gave up, or the two disagree: never a clean answer.
      unfinished_ = true;
      return std::nullopt;
    }
    return std::move(*found);
  }

  // Position of the first line feed at or after e (the end of the subject when none): the
  // furthest that a ".*" starting at e can reach.
  std::size_t line_end(std::size_t e) {
    if (!(line_end_valid_ && e >= line_end_from_ && e <= line_end_)) {
      const std::size_t at = subject_.find('\n', e);
      line_end_ = at == kNone ? subject_.size() : at;
      line_end_from_ = e;
      line_end_valid_ = true;
    }
    return line_end_;
  }

  // Begin of the first occurrence of piece j at or after e from which the rest of the chain
  // matches (kNone when there is none).
  std::size_t next_good(std::size_t j, std::size_t e) {
    GoodCache& cache = good_[j];
    if (cache.valid && e >= cache.from && (cache.begin == kNone || cache.begin >= e)) return cache.begin;
    std::size_t p = e;
    std::size_t stop = kNone;
    std::size_t result = kNone;
    while (true) {
      const common::RegexMatch* match = find(j, p);
      if (match == nullptr || (stop != kNone && match->begin >= stop)) break;
      const std::size_t begin = match->begin;
      const std::size_t end = match->end;
      if (j + 1 == pieces_.size()) {
        result = begin;
        break;
      }
      const std::size_t limit = line_end(end);
      const std::size_t next = next_good(j + 1, end);
      if (next != kNone && next <= limit) {
        result = begin;
        break;
      }
      if (next == kNone) {
        // Nothing usable follows `end`: only occurrences that end earlier (overlapping this
        // one) can still help.
        stop = std::min(stop, end);
        p = begin + 1;
      } else if (!pieces_[j].may_match_line_feed) {
        // The next usable piece lies on a later line: an occurrence that ends on a line before
        // that one cannot reach it, so skip to the start of the piece's line.
        const std::size_t last_break = subject_.rfind('\n', next - 1);
        p = std::max(begin + 1, last_break + 1);
      } else {
        p = begin + 1;
      }
      if (p > subject_.size()) break;
    }
    cache = GoodCache{true, e, result};
    return result;
  }

  const std::vector<PieceSearch>& pieces_;
  std::string_view subject_;
  std::vector<FoundCache> found_;
  std::vector<GoodCache> good_;
  std::vector<std::optional<MatchStarts::Places>> places_;  // found when first asked for
  bool unfinished_ = false;
  bool line_end_valid_ = false;
  std::size_t line_end_from_ = 0;
  std::size_t line_end_ = 0;
};

}  // namespace

LinearPattern::Outcome LinearPattern::search_chain(const Chain& chain, const std::vector<CompiledPiece>& pieces,
                                                   std::string_view subject, bool utf8) {
  if (chain.empty()) return Outcome::kMatch;  // an expression of nothing but ".*" matches any text
  std::vector<PieceSearch> searches;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // A piece whose matches are of bounded length costs the engine a bounded amount at each
    // place, and the engine's search is the faster one then.
    const MatchStarts* starts =
        utf8 && pieces[i].starts && pieces[i].starts->unbounded() ? &*pieces[i].starts : nullptr;
    searches.push_back(PieceSearch{&pieces[i].regex, starts, chain[i].may_match_line_feed});
  }
  if (searches.size() == 1) {
    if (searches.front().starts != nullptr) {
      return searches.front().starts->any(subject) ? Outcome::kMatch : Outcome::kNoMatch;
    }
    const common::Expected<std::optional<common::RegexMatch>> found = searches.front().regex->search_checked(subject);
    if (!found) return Outcome::kUnfinished;
    return *found ? Outcome::kMatch : Outcome::kNoMatch;
  }
  return ChainSearch(searches, subject).run();
}

std::string unfinished_finding(std::string_view rule) {
  return "Screening could not finish (limit reached): " + std::string(rule);
}

}  // namespace oxlan::gate_probe
