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
    if (exact_case) {
      for (const std::string& part : split_top_level(alternative, ".*")) {
        std::string letters = leading_letters(part);
        if (!letters.empty()) leading.push_back(std::move(letters));
      }
    }
    alternatives.push_back(Alternative{std::move(alternative), std::move(leading)});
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
  if (utf8 && (linear_only || subject.size() >= kShortSubject)) {
    // An alternative whose matches are of bounded length costs the engine a bounded amount at
    // each place: its search is linear too, and the faster one.
    const MatchStarts* automaton = compiled_->automaton(index, source, flags_);
    if (automaton != nullptr && (linear_only || automaton->unbounded())) return outcome_of(automaton->any(subject));
  }
  const common::Expected<std::optional<common::RegexMatch>> found =
      compiled_->engine(index, source, flags_).search_checked(subject);
  if (found) return *found ? Outcome::kMatch : Outcome::kNoMatch;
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
