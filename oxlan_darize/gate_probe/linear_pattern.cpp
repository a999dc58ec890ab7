#include "gate_probe/linear_pattern.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "gate_probe/match_starts.hpp"

namespace oxlan::gate_probe {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Splits at top-level occurrences of `separator` ("|" or ".*"), outside groups, classes and
// escapes. A ".*?" is split like ".*".
std::vector<std::string> split_top_level(std::string_view source, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;  // where the part under way begins
  int depth = 0;
  bool in_class = false;
  std::size_t class_start = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\' && i + 1 < source.size()) {
      ++i;
      continue;
    }
    if (in_class) {
      // "]" right after "[" or "[^" is a literal member.
      const bool literal_bracket = i == class_start + 1 || (i == class_start + 2 && source[class_start + 1] == '^');
      if (c == ']' && !literal_bracket) in_class = false;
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
        parts.emplace_back(source.substr(start, i - start));
        i += separator.size() - 1;
        if (separator == ".*" && i + 1 < source.size() && source[i + 1] == '?') ++i;
        start = i + 1;
      }
    }
  }
  parts.emplace_back(source.substr(std::min(start, source.size())));
  return parts;
}

// Conservative: whether a piece could match a line feed itself.
bool may_match_line_feed(std::string_view piece) {
  for (const std::string_view token :
       {"\n", "\\s", "\\W", "\\D", "\\H", "\\v", "\\R", "\\n", "\\x", "\\p", "\\P", "\\X", "[^"}) {
    if (piece.find(token) != std::string_view::npos) return true;
  }
  return false;
}

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The run of letters and digits a part opens with, short of its last one when a quantifier
// follows that: a part holds no top-level "|", so every match of it begins with them.
std::string leading_letters(std::string_view piece) {
  std::size_t length = 0;
  while (length < piece.size() && is_letter_or_digit(piece[length])) ++length;
  if (length > 0 && length < piece.size() && std::string_view("*+?{").find(piece[length]) != kNone) --length;
  return std::string(piece.substr(0, length));
}

}  // namespace

// The search of an alternative as a chain of its parts.
namespace chained {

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
    if (!places_[j]) {
      common::Expected<MatchStarts::Places> found = piece.starts->find_all(subject_);
      if (!found) {
        unfinished_ = true;
        return std::nullopt;
      }
      places_[j] = std::move(*found);
    }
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

}  // namespace chained

namespace {

using chained::ChainSearch;
using chained::PieceSearch;

LinearPattern::Outcome outcome_of(const common::Expected<bool>& found) {
  if (!found) return LinearPattern::Outcome::kUnfinished;
  return *found ? LinearPattern::Outcome::kMatch : LinearPattern::Outcome::kNoMatch;
}

}  // namespace

struct LinearPattern::Compiled {
  // The forms of one alternative, each made the first time a search needs it.
  struct Forms {
    std::once_flag engine_once;
    std::optional<common::Regex> engine;
    std::once_flag automaton_once;
    std::optional<MatchStarts> automaton;  // std::nullopt for syntax MatchStarts does not handle
    // The parts as pieces of a chained search, where the chain cannot miss a match: each part
    // but the last ends at one place only from where it begins, and MatchStarts handles every
    // part. Until then each part is searched by the engine (a short subject's chain).
    std::once_flag chain_once;
    bool chained = false;
    std::vector<common::Regex> regexes;
    std::vector<PieceSearch> engine_searches;  // into `regexes`
    // A long subject's chain: MatchStarts finds where the parts of unbounded length begin.
    std::once_flag starts_once;
    std::vector<std::optional<MatchStarts>> starts;
    std::vector<PieceSearch> linear_searches;  // into `regexes` and `starts`; none when one failed
  };

  explicit Compiled(std::size_t alternatives) : forms(alternatives) {}
  std::vector<Forms> forms;

  const common::Regex& engine(std::size_t index, const std::string& source, unsigned flags) {
    Forms& form = forms[index];
    std::call_once(form.engine_once, [&] { form.engine = common::Regex::must(source, flags); });
    return *form.engine;
  }
  const MatchStarts* automaton(std::size_t index, const std::string& source, unsigned flags) {
    Forms& form = forms[index];
    std::call_once(form.automaton_once, [&] { form.automaton = MatchStarts::compile(source, flags); });
    return form.automaton ? &*form.automaton : nullptr;
  }
  // The chained search's pieces, or nullptr where the alternative is not searched as a chain.
  // Whether it can be is read from the parts' syntax alone: nothing more is built for it.
  const std::vector<PieceSearch>* chain(std::size_t index, const std::vector<Alternative::Part>& parts, unsigned flags,
                                        bool linear) {
    Forms& form = forms[index];
    std::call_once(form.chain_once, [&] {
      if (parts.size() < 2) return;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::optional<bool> fixed = MatchStarts::fixed_length_of(parts[k].source, flags);
        if (!fixed || (k + 1 < parts.size() && !*fixed)) return;
      }
      for (const Alternative::Part& part : parts) form.regexes.push_back(common::Regex::must(part.source, flags));
      for (std::size_t k = 0; k < parts.size(); ++k) {
        form.engine_searches.push_back(PieceSearch{&form.regexes[k], nullptr, parts[k].may_match_line_feed});
      }
      form.chained = true;
    });
    if (!form.chained) return nullptr;
    if (!linear) return &form.engine_searches;
    std::call_once(form.starts_once, [&] {
      for (const Alternative::Part& part : parts) {
        form.starts.push_back(MatchStarts::compile(part.source, flags));
        if (!form.starts.back()) return;
      }
      for (std::size_t k = 0; k < parts.size(); ++k) {
        // A piece whose matches are of bounded length costs the engine a bounded amount at each
        // place, and the engine's search is the faster one then.
        const MatchStarts* starts = form.starts[k]->unbounded() ? &*form.starts[k] : nullptr;
        form.linear_searches.push_back(PieceSearch{&form.regexes[k], starts, parts[k].may_match_line_feed});
      }
    });
    return form.linear_searches.empty() ? nullptr : &form.linear_searches;
  }
};

LinearPattern::LinearPattern(std::string source, unsigned flags, std::vector<Alternative> alternatives)
    : source_(std::move(source)),
      flags_(flags),
      alternatives_(std::move(alternatives)),
      compiled_(std::make_shared<Compiled>(alternatives_.size())) {}

LinearPattern LinearPattern::must(std::string_view source, unsigned flags) {
  // Matched regardless of case, a letter may also match a character outside ASCII (the Kelvin
  // sign is a "k"): such parts are not screened by their letters.
  const bool exact_case = (flags & common::Regex::kIgnoreCase) == 0;
  std::vector<Alternative> alternatives;
  for (std::string& alternative : split_top_level(source, "|")) {
    std::vector<std::string> leading;
    std::vector<Alternative::Part> parts;
    for (std::string& part : split_top_level(alternative, ".*")) {
      if (part.empty()) continue;  // a leading or doubled ".*" adds nothing to an unanchored search
      std::string letters = exact_case ? leading_letters(part) : std::string();
      if (!letters.empty()) leading.push_back(std::move(letters));
      const bool line_feed = may_match_line_feed(part);
      parts.push_back(Alternative::Part{std::move(part), line_feed});
    }
    alternatives.push_back(Alternative{std::move(alternative), std::move(leading), std::move(parts)});
  }
  return LinearPattern(std::string(source), flags, std::move(alternatives));
}

bool LinearPattern::linear() const {
  for (std::size_t i = 0; i < alternatives_.size(); ++i) {
    if (compiled_->automaton(i, alternatives_[i].source, flags_) == nullptr) return false;
  }
  return true;
}

LinearPattern::Outcome LinearPattern::search(std::string_view subject) const {
  return search(subject, false);
}

LinearPattern::Outcome LinearPattern::search_linear(std::string_view subject) const {
  return search(subject, true);
}

LinearPattern::Outcome LinearPattern::search(std::string_view subject, bool linear_only) const {
  std::optional<bool> utf8;  // MatchStarts reads UTF-8 text only; checked once, when needed
  bool unfinished = false;
  for (std::size_t i = 0; i < alternatives_.size(); ++i) {
    // An alternative matches only where each of its parts does: one whose leading letters the
    // subject lacks rules it out before anything is compiled.
    const std::vector<std::string>& leading = alternatives_[i].leading;
    if (!std::all_of(leading.begin(), leading.end(),
                     [&](const std::string& letters) { return subject.find(letters) != kNone; })) {
      continue;
    }
    if (!utf8) utf8 = common::text::is_valid_utf8(subject);
    const Outcome outcome = search_alternative(i, subject, *utf8, linear_only);
    if (outcome == Outcome::kMatch) return outcome;
    unfinished = unfinished || outcome == Outcome::kUnfinished;
  }
  return unfinished ? Outcome::kUnfinished : Outcome::kNoMatch;
}

LinearPattern::Outcome LinearPattern::search_alternative(std::size_t index, std::string_view subject, bool utf8,
                                                         bool linear_only) const {
  const std::string& source = alternatives_[index].source;
  const bool linear = utf8 && (linear_only || subject.size() >= kShortSubject);
  // Parts found one after another cost little more than finding each: for a short subject the
  // engine's backtracking over the whole alternative (every ".*" tried against every later
  // part) could cost far more, and for a long one the chain reads faster than the automaton.
  if (const std::vector<PieceSearch>* chain = compiled_->chain(index, alternatives_[index].parts, flags_, linear)) {
    const Outcome outcome = ChainSearch(*chain, subject).run();
    if (outcome != Outcome::kUnfinished) return outcome;
  } else {
    if (linear) {
      // An alternative whose matches are of bounded length costs the engine a bounded amount
      // at each place: its search is linear too, and the faster one.
      const MatchStarts* automaton = compiled_->automaton(index, source, flags_);
      if (automaton != nullptr && (linear_only || automaton->unbounded())) {
        return outcome_of(automaton->any(subject));
      }
    }
    const common::Expected<std::optional<common::RegexMatch>> found =
        compiled_->engine(index, source, flags_).search_checked(subject);
    if (found) return *found ? Outcome::kMatch : Outcome::kNoMatch;
  }
  // The engine gave up: where MatchStarts handles the alternative, it finishes the search.
  if (utf8) {
    if (const MatchStarts* automaton = compiled_->automaton(index, source, flags_)) {
      return outcome_of(automaton->any(subject));
    }
  }
  return Outcome::kUnfinished;
}

std::string unfinished_finding(std::string_view rule) {
  return "Screening could not finish (limit reached): " + std::string(rule);
}

}  // namespace oxlan::gate_probe
