#include "common/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/log.hpp"
#include "common/text.hpp"

namespace oxlan::common {
namespace {

constexpr std::uint32_t kDefaultMatchLimit = 1'000'000;
// Interpreter backtracking memory (KiB); the JIT is bounded by its stack instead.
constexpr std::uint32_t kHeapLimitKib = 128 * 1024;
// Subjects this long, or a pattern used this often, are worth the JIT compiler's time.
constexpr std::size_t kJitSubjectSize = 4096;
constexpr std::uint32_t kJitUses = 64;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;

std::atomic<std::uint32_t> g_match_limit{kDefaultMatchLimit};

constexpr std::uint32_t kBaseOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool hex_run(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t k = 0; k < count; ++k) {
    if (!is_hex(text[at + k])) return false;
  }
  return true;
}

// Python `re` patterns in PCRE2 terms. Only constructs whose meaning differs are rewritten:
//   \Z (Python: very end)          -> \z   (PCRE2's \Z also matches before a final newline)
//   \uXXXX, \UXXXXXXXX             -> \x{...} (PCRE2 rejects \u and \U)
//   {,n} and {,}                   -> {0,n}, {0,} (PCRE2 10.42 reads them as literal text)
// Escapes, character classes, (?#...) comments and \Q...\E spans are skipped over so that
// nothing inside them is rewritten by mistake.
std::string translate_python_pattern(std::string_view p, bool verbose) {
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  std::size_t class_body = 0;  // where the class's first member starts (a ']' there is literal)
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    const char c = p[i];
    if (c == '\\' && i + 1 < n) {
      const char e = p[i + 1];
      if (e == 'Z' && !in_class) {
        out += "\\z";
        i += 2;
      } else if ((e == 'u' && hex_run(p, i + 2, 4)) || (e == 'U' && hex_run(p, i + 2, 8))) {
        const std::size_t digits = e == 'u' ? 4 : 8;
        out += "\\x{";
        out.append(p.substr(i + 2, digits));
        out += '}';
        i += 2 + digits;
      } else if (e == 'Q') {
        const std::size_t end = p.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? n : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
      } else {
        out.append(p.substr(i, 2));
        i += 2;
      }
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < n && p[i + 1] == ':') {  // [:alpha:]
        const std::size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
      }
      if (c == ']' && i != class_body) in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      class_body = i + 1;
      if (class_body < n && p[class_body] == '^') ++class_body;
      out += c;
      ++i;
      continue;
    }
    if (c == '(' && p.substr(i, 3) == "(?#") {
      const std::size_t end = p.find(')', i);
      const std::size_t stop = end == std::string_view::npos ? n : end + 1;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c == '#' && verbose) {
      const std::size_t end = p.find('\n', i);
      const std::size_t stop = end == std::string_view::npos ? n : end;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c == '{' && i + 1 < n && p[i + 1] == ',') {
      std::size_t k = i + 2;
      while (k < n && p[k] >= '0' && p[k] <= '9') ++k;
      if (k < n && p[k] == '}') {
        out += "{0";
        ++i;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// One compiled form. The JIT version is made on demand from a copy, so patterns that only
// ever see a few short subjects (most of them, in a short-lived command) skip the JIT
// compiler's cost, and threads already matching with the interpreter are never disturbed.
struct Code {
  pcre2_code* code = nullptr;
  mutable std::once_flag jit_once;
  mutable std::atomic<pcre2_code*> jitted{nullptr};
  mutable std::atomic<std::uint32_t> uses{0};

  Code() = default;
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  ~Code() {
    if (pcre2_code* fast = jitted.load()) pcre2_code_free(fast);
    if (code != nullptr) pcre2_code_free(code);
  }

  const pcre2_code* for_subject(std::size_t size) const {
    if (const pcre2_code* fast = jitted.load(std::memory_order_acquire)) return fast;
    if (size >= kJitSubjectSize || uses.fetch_add(1, std::memory_order_relaxed) + 1 >= kJitUses) {
      std::call_once(jit_once, [this] {
        pcre2_code* copy = pcre2_code_copy(code);
        // Without JIT support (or on a JIT failure) the interpreter goes on serving.
        if (copy != nullptr && pcre2_jit_compile(copy, PCRE2_JIT_COMPLETE) == 0) {
          jitted.store(copy, std::memory_order_release);
        } else if (copy != nullptr) {
          pcre2_code_free(copy);
        }
      });
      if (const pcre2_code* fast = jitted.load(std::memory_order_acquire)) return fast;
    }
    return code;
  }
};

Expected<std::unique_ptr<Code>> compile_code(const std::string& pattern, std::uint32_t options) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  auto out = std::make_unique<Code>();
  out->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error_code,
                            &error_offset, nullptr);
  if (out->code == nullptr) {
    PCRE2_UCHAR buffer[256];
    const int len = pcre2_get_error_message(error_code, buffer, sizeof buffer);
    return Error{(len > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(len))
                          : "error " + std::to_string(error_code)) +
                 " at position " + std::to_string(error_offset)};
  }
  return out;
}

// Per-thread match state, so that one Regex serves several threads without locks.
class Scratch {
 public:
  Scratch() : context_(pcre2_match_context_create(nullptr)) {}
  ~Scratch() {
    if (data_ != nullptr) pcre2_match_data_free(data_);
    if (stack_ != nullptr) pcre2_jit_stack_free(stack_);
    if (context_ != nullptr) pcre2_match_context_free(context_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The JIT stack (its address space reserved up front) is made for the first JIT-compiled match.
  pcre2_match_context* context(std::uint32_t limit, bool jit) {
    if (jit && stack_ == nullptr && context_ != nullptr) {
      stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
      if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
    }
    if (context_ != nullptr) {
      pcre2_set_match_limit(context_, limit);
      pcre2_set_depth_limit(context_, limit);
      pcre2_set_heap_limit(context_, kHeapLimitKib);
    }
    return context_;
  }

  pcre2_match_data* data(std::uint32_t pairs) {
    if (data_ == nullptr || pairs > pairs_) {
      if (data_ != nullptr) pcre2_match_data_free(data_);
      pairs_ = std::max<std::uint32_t>(pairs, 16);
      data_ = pcre2_match_data_create(pairs_, nullptr);
    }
    return data_;
  }

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  std::uint32_t pairs_ = 0;
};

Scratch& scratch() {
  thread_local Scratch instance;
  return instance;
}

bool is_limit_error(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT ||
         rc == PCRE2_ERROR_HEAPLIMIT;
}

std::string shown_pattern(const std::string& pattern) {
  constexpr std::size_t kShown = 200;
  std::string shown = text::escape_control(text::head(pattern, kShown));
  if (text::length(pattern) > kShown) shown += "...";
  return "'" + shown + "'";
}

// A search that only takes matches of an allowed span: the pattern is compiled as
// "(?:pattern)(?C1)", and the callout, reached once the whole pattern has matched, refuses
// every span not allowed, so the matcher backtracks and tries the remaining ways.
struct SpanFilter {
  const std::function<bool(std::size_t, std::size_t)>* admits = nullptr;
  std::size_t pattern_size = 0;
  bool failed = false;
};

int filter_span(pcre2_callout_block* block, void* data) {
  auto* filter = static_cast<SpanFilter*>(data);
  if (block->pattern_position != filter->pattern_size) return 0;  // a callout of the pattern's own
  try {
    return (*filter->admits)(block->start_match, block->current_position) ? 0 : 1;
  } catch (...) {
    filter->failed = true;
    return PCRE2_ERROR_CALLOUT;
  }
}

// Every ending must reach the callout: no possessive shortcuts, no skipped start positions.
constexpr std::uint32_t kSpanFilterOptions = PCRE2_NO_AUTO_POSSESS | PCRE2_NO_DOTSTAR_ANCHOR | PCRE2_NO_START_OPTIMIZE;

// The pattern as one group followed by the span callout. Settings such as (*UTF) must open a
// pattern, so they stay in front; a \E ends a quote left open (PCRE2 ignores a lone one) and,
// with extended syntax, a line break ends a comment left open.
std::string span_filtered_pattern(const std::string& pattern, bool extended) {
  std::size_t settings = 0;
  while (pattern.compare(settings, 2, "(*") == 0) {
    const std::size_t close = pattern.find(')', settings);
    if (close == std::string::npos) break;
    settings = close + 1;
  }
  return pattern.substr(0, settings) + "(?:" + pattern.substr(settings) + (extended ? "\\E\n)(?C1)" : "\\E)(?C1)");
}

}  // namespace

// The pattern compiled three ways: for searching, and anchored at the start (match) or at
// both ends (fullmatch). Anchoring at compile time keeps those on the JIT, which match-time
// PCRE2_ANCHORED would not. The anchored forms, and the form for span-filtered searches, are
// built on first use.
struct Regex::Compiled {
  std::string translated;
  std::uint32_t options = 0;
  std::unique_ptr<Code> search;
  std::uint32_t capture_count = 0;
  mutable std::once_flag anchored_once, full_once, filtered_once;
  mutable std::unique_ptr<Code> anchored, full, filtered;

  mutable std::string filtered_pattern;

  const Code* span_filtered() const {
    std::call_once(filtered_once, [&] {
      filtered_pattern = span_filtered_pattern(translated, (options & PCRE2_EXTENDED) != 0);
      if (auto compiled = compile_code(filtered_pattern, options | kSpanFilterOptions)) filtered = std::move(*compiled);
    });
    return filtered.get();
  }

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  const Code* variant(std::uint32_t anchoring) const {
    if (anchoring == 0) return search.get();
    std::once_flag& once = anchoring == PCRE2_ANCHORED ? anchored_once : full_once;
    std::unique_ptr<Code>& code = anchoring == PCRE2_ANCHORED ? anchored : full;
    std::call_once(once, [&] {
      if (auto compiled = compile_code(translated, options | anchoring)) code = std::move(*compiled);
    });
    return code.get();
  }
};

std::string_view RegexMatch::group(std::string_view subject, std::size_t index) const {
  if (index == 0) return text(subject);
  if (index > groups.size() || !groups[index - 1]) return {};
  const auto& [b, e] = *groups[index - 1];
  return subject.substr(b, e - b);
}

Regex::Regex(std::string pattern, std::shared_ptr<const Compiled> compiled)
    : pattern_(std::move(pattern)), compiled_(std::move(compiled)) {}

Expected<Regex> Regex::compile(std::string_view pattern, unsigned flags) {
  auto compiled = std::make_shared<Compiled>();
  compiled->translated = translate_python_pattern(pattern, (flags & kVerbose) != 0);
  compiled->options = kBaseOptions;
  if (flags & kIgnoreCase) compiled->options |= PCRE2_CASELESS;
  if (flags & kMultiline) compiled->options |= PCRE2_MULTILINE;
  if (flags & kDotAll) compiled->options |= PCRE2_DOTALL;
  if (flags & kVerbose) compiled->options |= PCRE2_EXTENDED;
  Expected<std::unique_ptr<Code>> search = compile_code(compiled->translated, compiled->options);
  if (!search) return search.take_error();
  compiled->search = std::move(*search);
  pcre2_pattern_info(compiled->search->code, PCRE2_INFO_CAPTURECOUNT, &compiled->capture_count);
  return Regex(std::string(pattern), std::move(compiled));
}

Regex Regex::must(std::string_view pattern, unsigned flags) {
  Expected<Regex> regex = compile(pattern, flags);
  if (!regex) {
    std::fprintf(stderr, "oxlan: bad built-in regular expression '%.*s': %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), regex.error().c_str());
    std::abort();
  }
  return std::move(*regex);
}

std::size_t Regex::group_count() const {
  return compiled_->capture_count;
}

void Regex::set_match_limit(std::uint32_t limit) {
  g_match_limit.store(limit, std::memory_order_relaxed);
}

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t start, std::uint32_t options,
                                     const std::function<bool(std::size_t, std::size_t)>* admits,
                                     std::string* failure) const {
  if (start > subject.size()) return std::nullopt;
  const pcre2_code* code = nullptr;
  bool jit = false;
  if (admits != nullptr) {
    const Code* filtered = compiled_->span_filtered();
    if (filtered == nullptr) return std::nullopt;
    code = filtered->code;  // the interpreter: callouts cost the JIT its edge
  } else {
    const std::uint32_t anchoring = options & (PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    const Code* variant = compiled_->variant(anchoring);
    if (variant == nullptr) {
      variant = compiled_->search.get();  // cannot happen for a pattern that compiled; keep the match-time options
    } else {
      options &= ~(PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    }
    code = variant->for_subject(subject.size() - start);
    jit = code != variant->code;
  }

  Scratch& local = scratch();
  pcre2_match_data* data = local.data(compiled_->capture_count + 1);
  pcre2_match_context* context = local.context(g_match_limit.load(std::memory_order_relaxed), jit);
  if (data == nullptr || context == nullptr) {
    if (failure != nullptr) *failure = "no memory for matching";
    return std::nullopt;
  }
  SpanFilter filter{admits, admits != nullptr ? compiled_->filtered_pattern.size() : 0, false};
  if (admits != nullptr) pcre2_set_callout(context, filter_span, &filter);
  const int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, data, context);
  if (admits != nullptr) pcre2_set_callout(context, nullptr, nullptr);
  if (filter.failed) {
    Logger::get("oxlan.regex")
        .warning("regular expression " + shown_pattern(pattern_) + ": span test failed; treated as no match");
    return std::nullopt;
  }
  if (rc < 0) {
    if (rc != PCRE2_ERROR_NOMATCH) {
      const char* why = is_limit_error(rc) ? "hit its match limit" : "failed (error ";
      std::string message = std::string("regular expression ") + shown_pattern(pattern_) + " " + why;
      if (!is_limit_error(rc)) message += std::to_string(rc) + ")";
      if (failure != nullptr) {
        Logger::get("oxlan.regex").warning(message);
        *failure = is_limit_error(rc) ? "match limit reached" : "matching failed (error " + std::to_string(rc) + ")";
      } else {
        Logger::get("oxlan.regex").warning(message + "; treated as no match");
      }
    }
    return std::nullopt;
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  RegexMatch found;
  found.begin = ovector[0];
  found.end = ovector[1];
  found.groups.resize(compiled_->capture_count);
  // Groups past rc - 1 did not take part; their ovector pairs are PCRE2_UNSET as well.
  for (std::uint32_t k = 1; k <= compiled_->capture_count; ++k) {
    const PCRE2_SIZE b = ovector[2 * k], e = ovector[2 * k + 1];
    if (static_cast<int>(k) < rc && b != PCRE2_UNSET) found.groups[k - 1] = std::make_pair(b, e);
  }
  return found;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  return run(subject, start, 0);
}

Expected<std::optional<RegexMatch>> Regex::search_checked(std::string_view subject, std::size_t start) const {
  std::string failure;
  std::optional<RegexMatch> found = run(subject, start, 0, nullptr, &failure);
  if (!failure.empty()) return Error{failure};
  return found;
}

Expected<std::optional<RegexMatch>> Regex::match_checked(std::string_view subject, std::size_t start) const {
  std::string failure;
  std::optional<RegexMatch> found = run(subject, start, PCRE2_ANCHORED, nullptr, &failure);
  if (!failure.empty()) return Error{failure};
  return found;
}

Expected<std::optional<RegexMatch>> Regex::fullmatch_checked(std::string_view subject) const {
  std::string failure;
  std::optional<RegexMatch> found = run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, nullptr, &failure);
  if (!failure.empty()) return Error{failure};
  return found;
}

std::optional<RegexMatch> Regex::search_where(std::string_view subject,
                                              const std::function<bool(std::size_t, std::size_t)>& admits) const {
  // The callout guards every ordinary ending; a match that skips it ((*ACCEPT) ends a match
  // early) is checked here, and the search goes on past its start.
  std::size_t start = 0;
  while (std::optional<RegexMatch> found = run(subject, start, 0, &admits)) {
    if (admits(found->begin, found->end)) return found;
    start = std::max(start, found->begin) + 1;
    while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
    if (start > subject.size()) break;
  }
  return std::nullopt;
}

std::optional<RegexMatch> Regex::match(std::string_view subject, std::size_t start) const {
  return run(subject, start, PCRE2_ANCHORED);
}

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> found;
  std::size_t at = 0;
  bool after_empty = false;
  while (at <= subject.size()) {
    // After an empty match, the next one may not be empty at the same place (Python 3.7+):
    // PCRE2 then tries a longer match there before moving on by one character.
    auto next = run(subject, at, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (!next) break;
    after_empty = next->begin == next->end;
    at = next->end;
    found.push_back(std::move(*next));
  }
  return found;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  const auto found = find_all(subject);
  if (found.empty()) return std::string(subject);
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for (const auto& m : found) {
    out.append(subject.substr(copied, m.begin - copied));
    out.append(replacement);
    copied = m.end;
  }
  out.append(subject.substr(copied));
  return out;
}

std::string regex_escape(std::string_view literal) {
  // re.escape since Python 3.7: only characters that mean something in a pattern, plus white
  // space and '#' so that the result also holds under kVerbose.
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(literal.size() + literal.size() / 4);
  for (const char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace oxlan::common
