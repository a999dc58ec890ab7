#pragma once
// Regular expressions on PCRE2, with Python `re` semantics for the patterns this system uses
// (Unicode classes, look-around, inline flags). Every search is bounded by a match limit: a
// search that hits it is logged at WARNING under "oxlan.regex" and counts as no match, except
// for the checked searches, which answer it as an error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"

namespace oxlan::common {

struct RegexMatch {
  std::size_t begin = 0;  // byte offsets into the subject
  std::size_t end = 0;
  // Byte ranges of the capture groups 1..N; std::nullopt for a group that did not take part.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;

  std::string_view text(std::string_view subject) const { return subject.substr(begin, end - begin); }
  std::string_view group(std::string_view subject, std::size_t index) const;  // 0 = whole match
};

class Regex {
 public:
  enum Flag : unsigned {
    kNone = 0,
    kIgnoreCase = 1u << 0,
    kMultiline = 1u << 1,
    kDotAll = 1u << 2,
    kVerbose = 1u << 3
  };

  // Compiles once (UTF + UCP, JIT where available). A bad pattern answers the compiler's message.
  static Expected<Regex> compile(std::string_view pattern, unsigned flags = kNone);
  // For patterns that are part of the program: a bad one is a programming error (aborts).
  static Regex must(std::string_view pattern, unsigned flags = kNone);

  // re.search: the first match anywhere in `subject` from byte offset `start`.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  bool matches_anywhere(std::string_view subject) const { return search(subject).has_value(); }
  // re.match: anchored at `start`.
  std::optional<RegexMatch> match(std::string_view subject, std::size_t start = 0) const;
  // search and match for callers that must not take a search that gave up for a clean one: a
  // search that could not be finished (the match limit or another limit of the engine) answers
  // an error instead of std::nullopt.
  Expected<std::optional<RegexMatch>> search_checked(std::string_view subject, std::size_t start = 0) const;
  Expected<std::optional<RegexMatch>> match_checked(std::string_view subject, std::size_t start = 0) const;
  Expected<std::optional<RegexMatch>> fullmatch_checked(std::string_view subject) const;
  // re.fullmatch.
  std::optional<RegexMatch> fullmatch(std::string_view subject) const;
  // The first match whose byte span `admits(begin, end)` allows. Unlike search, every way the
  // pattern can match is tried (each start and, from it, each end), so a match that does not
  // fit never hides one that does; anchors and look-around still see the whole subject.
  std::optional<RegexMatch> search_where(std::string_view subject,
                                         const std::function<bool(std::size_t, std::size_t)>& admits) const;
  // re.finditer: non-overlapping matches left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // re.sub with a literal replacement (no group references).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

  const std::string& pattern() const { return pattern_; }
  std::size_t group_count() const;

  // Tunes the match limit for every later search (tests).
  static void set_match_limit(std::uint32_t limit);

 private:
  struct Compiled;
  Regex(std::string pattern, std::shared_ptr<const Compiled> compiled);
  // `failure`, when given, receives why a search could not be finished; without it such a
  // search counts as no match.
  std::optional<RegexMatch> run(std::string_view subject, std::size_t start, std::uint32_t options,
                                const std::function<bool(std::size_t, std::size_t)>* admits = nullptr,
                                std::string* failure = nullptr) const;

  std::string pattern_;
  std::shared_ptr<const Compiled> compiled_;
};

// re.escape: the pattern that matches `literal` exactly.
std::string regex_escape(std::string_view literal);

}  // namespace oxlan::common
