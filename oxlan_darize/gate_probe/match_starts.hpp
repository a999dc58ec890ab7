#pragma once
// Every place where a match of a regular expression begins, found in one pass over the subject
// from its end to its start. Each state of the expression's automaton is taken up at most once
// per character, so the time grows with the subject's length and never with the square of it,
// whatever the text. A backtracking engine instead retries a stretch such as "\S*" from every
// place where it could start: an unbroken stretch full of such places ("|/|/|/...") costs it
// quadratic time, or its match limit and a silent miss.
//
// Handles what the screening tables use: literals, escapes, classes, ".", groups, alternation,
// greedy and lazy quantifiers, look-ahead, "^", "$", "\b" and "\B", matched as they are or
// regardless of case. Whether a character fits one item ("\s", a class, a letter regardless of
// case) is asked of the regular-expression engine itself, with the item compiled alone under
// the same flags, so every item means exactly what it means there. It is asked the first time
// a search needs the answer: compiling costs a parse and the items' own compilation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace oxlan::gate_probe {

class MatchStarts {
 public:
  // std::nullopt for an expression that uses anything else (look-behind, back references,
  // possessive quantifiers, inline options, flags other than common::Regex::kIgnoreCase ...):
  // its caller then searches with the regular-expression engine.
  static std::optional<MatchStarts> compile(std::string_view pattern, unsigned flags);
  // Whether every match of `pattern` takes the same number of characters (see fixed_length),
  // read from its syntax alone, without compiling anything; std::nullopt for syntax that
  // compile does not handle.
  static std::optional<bool> fixed_length_of(std::string_view pattern, unsigned flags);

  // Byte offsets, from 0 to the subject's length, as a set.
  class Places {
   public:
    explicit Places(std::size_t subject_size = 0);
    // The first place at or after `from`, or std::string_view::npos.
    std::size_t next(std::size_t from) const;
    bool contains(std::size_t place) const;
    void add(std::size_t place);

   private:
    std::size_t size_;
    std::vector<std::uint64_t> bits_;
    std::vector<std::uint64_t> summary_;  // bit k: word k of `bits_` is not zero
  };

  // Where matches begin in `subject`, which must be valid UTF-8. An error when the engine gave
  // up deciding which characters an item takes (its match limit, or any other failure): the
  // search was not finished, and its caller must not take that for "no match". Nothing of such
  // an attempt is kept; a later search asks the engine again.
  common::Expected<Places> find_all(std::string_view subject) const;
  // Whether a match begins anywhere in `subject` (valid UTF-8); ends at the first place found.
  // An error as for find_all.
  common::Expected<bool> any(std::string_view subject) const;

  // Whether a match, or a look-ahead on its way, can run over a stretch of any length. Without
  // one the engine's own search costs a bounded amount at each place, so it is linear as well.
  bool unbounded() const;
  // Whether every match takes the same number of characters, so that from where it begins a
  // match can end at one place only.
  bool fixed_length() const;

  struct Program;
  struct Tables;

 private:
  explicit MatchStarts(std::shared_ptr<const std::vector<Program>> programs);
  // Runs program `index`; the look-ahead programs it needs are run first. std::nullopt when a
  // question to the engine was left unanswered.
  std::optional<bool> run(std::size_t index, std::string_view subject, Places* places) const;

  // The look-ahead bodies first (each before any program that uses it), the expression last.
  std::shared_ptr<const std::vector<Program>> programs_;
  // The deterministic automata the searches build as they go, kept for the next search (a
  // search holds its program's table alone while it runs).
  std::shared_ptr<Tables> tables_;
};

}  // namespace oxlan::gate_probe
