#include "common/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/cpu_features.hpp"

namespace oxlan::common::text {
namespace {

constexpr char32_t kInvalid = kMalformed;

struct Decoded {
  char32_t cp;       // kInvalid for an ill-formed subsequence
  std::size_t size;  // bytes taken: the whole code point, or the maximal ill-formed subpart
};

inline bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// One code point at `i` (i < text.size()), strict UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF). An ill-formed sequence reports its maximal subpart, the unit that
// Python's "replace" handler turns into one U+FFFD.
Decoded decode_at(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b0 = s[i];
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  char32_t cp;
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= n) return {kInvalid, k};
    const unsigned char b = s[i + k];
    if (k == 1 ? !in_range(b, low, high) : !in_range(b, 0x80, 0xBF)) return {kInvalid, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

// Length of the well-formed sequence that starts at s[i] (a byte above 0x7F), 0 when there is
// none: the same bounds as decode_at, without assembling the code point.
inline std::size_t well_formed_length(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char b0 = s[i];
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (n - i <= need) return 0;
  if (s[i + 1] < low || s[i + 1] > high) return 0;
  for (std::size_t k = 2; k <= need; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  }
  return need + 1;
}

// What a first byte says of the sequence it starts, with the same bounds as well_formed_length,
// shaped to be tested without branches: whether it starts one at all, its length, the range of
// its second byte (as low and width) and a mask and value each later byte must match. Places
// past the sequence's end accept any byte.
struct LeadByte {
  std::uint8_t starts;
  std::uint8_t size;
  std::uint8_t low;
  std::uint8_t width;
  std::uint8_t mask2;
  std::uint8_t mask3;
};

constexpr std::array<LeadByte, 256> kLeadBytes = [] {
  std::array<LeadByte, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    LeadByte& lead = table[b];
    lead = {0, 1, 0, 0xFF, 0, 0};
    if (b < 0x80) {
      lead.starts = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      lead = {1, 2, 0x80, 0x3F, 0, 0};
    } else if (b >= 0xE0 && b <= 0xEF) {
      const std::uint8_t low = b == 0xE0 ? 0xA0 : 0x80;
      const std::uint8_t high = b == 0xED ? 0x9F : 0xBF;
      lead = {1, 3, low, static_cast<std::uint8_t>(high - low), 0xC0, 0};
    } else if (b >= 0xF0 && b <= 0xF4) {
      const std::uint8_t low = b == 0xF0 ? 0x90 : 0x80;
      const std::uint8_t high = b == 0xF4 ? 0x8F : 0xBF;
      lead = {1, 4, low, static_cast<std::uint8_t>(high - low), 0xC0, 0xC0};
    }
  }
  return table;
}();

// Writes `cp` as UTF-8 at `to` (room for four bytes); answers how many bytes it took.
std::size_t encode_utf8(char32_t cp, char* to) {
  if (cp < 0x80) {
    to[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    to[0] = static_cast<char>(0xC0 | (cp >> 6));
    to[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    to[0] = static_cast<char>(0xE0 | (cp >> 12));
    to[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    to[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  to[0] = static_cast<char>(0xF0 | (cp >> 18));
  to[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  to[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  to[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

enum class CaseKind { kIgnorable, kCased, kOther };

// Case-ignorable comes first: a character that is both is skipped, as the case mapper does.
CaseKind case_kind(char32_t cp) {
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE)) return CaseKind::kIgnorable;
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED)) return CaseKind::kCased;
  return CaseKind::kOther;
}

// Whether the capital sigma at [at, after) ends a word, as the case mapper decides it: a cased
// letter before it and none after it, case-ignorable characters in between skipped. The
// well-formed stretch around it (from run_start to the next ill-formed byte) is all the context
// there is, as it is for the mapper, which is handed one such stretch at a time.
bool is_final_sigma(std::string_view text, std::size_t run_start, std::size_t at, std::size_t after) {
  bool cased_before = false;
  for (std::size_t pos = at; pos > run_start;) {
    // Everything from run_start is well-formed, so the lead byte is the first one that is no
    // continuation byte.
    std::size_t lead = pos - 1;
    while (lead > run_start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    const CaseKind kind = case_kind(decode_at(text, lead).cp);
    pos = lead;
    if (kind == CaseKind::kIgnorable) continue;
    cased_before = kind == CaseKind::kCased;
    break;
  }
  if (!cased_before) return false;
  for (std::size_t pos = after; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    if (d.cp == kInvalid) return true;
    const CaseKind kind = case_kind(d.cp);
    if (kind != CaseKind::kIgnorable) return kind != CaseKind::kCased;
    pos += d.size;
  }
  return true;
}

// str.isspace(): bidirectional class WS, B or S, or category Zs.
bool is_space(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Byte length of the white space code point that ends `text`, 0 when it ends otherwise. A
// lead byte never follows as a continuation, so matching the encoded suffix is exact.
std::size_t trailing_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return is_space(last) ? 1 : 0;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const auto suffix : kWide) {
    if (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) return suffix.size();
  }
  return 0;
}

// Byte offset after `count` code points from `from` (invalid bytes count one each).
std::size_t advance(std::string_view text, std::size_t from, std::size_t count) {
  std::size_t i = from;
  while (count > 0 && i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      const Decoded d = decode_at(text, i);
      i += d.cp == kInvalid ? 1 : d.size;
    }
    --count;
  }
  return i;
}

// Applies `map` to each well-formed stretch of `text` and keeps ill-formed bytes as they are
// (a std::string may hold any bytes; ICU would otherwise turn them into U+FFFD).
template <typename Map>
std::string map_valid_runs(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0, i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    if (d.cp == kInvalid) {
      if (i > run) map(text.substr(run, i - run), out);
      out.append(text.substr(i, d.size));
      run = i + d.size;
    }
    i += d.size;
  }
  if (run < text.size()) map(text.substr(run), out);
  return out;
}

// The characters whose full upper case is not their simple one (SpecialCasing's unconditional
// mappings), each with its one to three code points, unused places 0; sorted. Every other
// character uppers to u_toupper's answer, whatever stands around it: upper-casing without a
// language has no contextual rule. The text tests hold both against ICU's case mapper for every
// code point. Mapping through the case mapper itself would link ICU's locale machinery, whose
// tables every start of the program relocates.
struct FullUpper {
  char32_t from;
  std::array<char32_t, 3> to;
};
// One mapping a line, as the tables they come from list them.
// clang-format off
constexpr FullUpper kFullUpper[] = {
    {0x00DF, {0x0053, 0x0053, 0x0000}},
    {0x0149, {0x02BC, 0x004E, 0x0000}},
    {0x01F0, {0x004A, 0x030C, 0x0000}},
    {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}},
    {0x0587, {0x0535, 0x0552, 0x0000}},
    {0x1E96, {0x0048, 0x0331, 0x0000}},
    {0x1E97, {0x0054, 0x0308, 0x0000}},
    {0x1E98, {0x0057, 0x030A, 0x0000}},
    {0x1E99, {0x0059, 0x030A, 0x0000}},
    {0x1E9A, {0x0041, 0x02BE, 0x0000}},
    {0x1F50, {0x03A5, 0x0313, 0x0000}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}},
    {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399, 0x0000}},
    {0x1F81, {0x1F09, 0x0399, 0x0000}},
    {0x1F82, {0x1F0A, 0x0399, 0x0000}},
    {0x1F83, {0x1F0B, 0x0399, 0x0000}},
    {0x1F84, {0x1F0C, 0x0399, 0x0000}},
    {0x1F85, {0x1F0D, 0x0399, 0x0000}},
    {0x1F86, {0x1F0E, 0x0399, 0x0000}},
    {0x1F87, {0x1F0F, 0x0399, 0x0000}},
    {0x1F88, {0x1F08, 0x0399, 0x0000}},
    {0x1F89, {0x1F09, 0x0399, 0x0000}},
    {0x1F8A, {0x1F0A, 0x0399, 0x0000}},
    {0x1F8B, {0x1F0B, 0x0399, 0x0000}},
    {0x1F8C, {0x1F0C, 0x0399, 0x0000}},
    {0x1F8D, {0x1F0D, 0x0399, 0x0000}},
    {0x1F8E, {0x1F0E, 0x0399, 0x0000}},
    {0x1F8F, {0x1F0F, 0x0399, 0x0000}},
    {0x1F90, {0x1F28, 0x0399, 0x0000}},
    {0x1F91, {0x1F29, 0x0399, 0x0000}},
    {0x1F92, {0x1F2A, 0x0399, 0x0000}},
    {0x1F93, {0x1F2B, 0x0399, 0x0000}},
    {0x1F94, {0x1F2C, 0x0399, 0x0000}},
    {0x1F95, {0x1F2D, 0x0399, 0x0000}},
    {0x1F96, {0x1F2E, 0x0399, 0x0000}},
    {0x1F97, {0x1F2F, 0x0399, 0x0000}},
    {0x1F98, {0x1F28, 0x0399, 0x0000}},
    {0x1F99, {0x1F29, 0x0399, 0x0000}},
    {0x1F9A, {0x1F2A, 0x0399, 0x0000}},
    {0x1F9B, {0x1F2B, 0x0399, 0x0000}},
    {0x1F9C, {0x1F2C, 0x0399, 0x0000}},
    {0x1F9D, {0x1F2D, 0x0399, 0x0000}},
    {0x1F9E, {0x1F2E, 0x0399, 0x0000}},
    {0x1F9F, {0x1F2F, 0x0399, 0x0000}},
    {0x1FA0, {0x1F68, 0x0399, 0x0000}},
    {0x1FA1, {0x1F69, 0x0399, 0x0000}},
    {0x1FA2, {0x1F6A, 0x0399, 0x0000}},
    {0x1FA3, {0x1F6B, 0x0399, 0x0000}},
    {0x1FA4, {0x1F6C, 0x0399, 0x0000}},
    {0x1FA5, {0x1F6D, 0x0399, 0x0000}},
    {0x1FA6, {0x1F6E, 0x0399, 0x0000}},
    {0x1FA7, {0x1F6F, 0x0399, 0x0000}},
    {0x1FA8, {0x1F68, 0x0399, 0x0000}},
    {0x1FA9, {0x1F69, 0x0399, 0x0000}},
    {0x1FAA, {0x1F6A, 0x0399, 0x0000}},
    {0x1FAB, {0x1F6B, 0x0399, 0x0000}},
    {0x1FAC, {0x1F6C, 0x0399, 0x0000}},
    {0x1FAD, {0x1F6D, 0x0399, 0x0000}},
    {0x1FAE, {0x1F6E, 0x0399, 0x0000}},
    {0x1FAF, {0x1F6F, 0x0399, 0x0000}},
    {0x1FB2, {0x1FBA, 0x0399, 0x0000}},
    {0x1FB3, {0x0391, 0x0399, 0x0000}},
    {0x1FB4, {0x0386, 0x0399, 0x0000}},
    {0x1FB6, {0x0391, 0x0342, 0x0000}},
    {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399, 0x0000}},
    {0x1FC2, {0x1FCA, 0x0399, 0x0000}},
    {0x1FC3, {0x0397, 0x0399, 0x0000}},
    {0x1FC4, {0x0389, 0x0399, 0x0000}},
    {0x1FC6, {0x0397, 0x0342, 0x0000}},
    {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399, 0x0000}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}},
    {0x1FD6, {0x0399, 0x0342, 0x0000}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313, 0x0000}},
    {0x1FE6, {0x03A5, 0x0342, 0x0000}},
    {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0x0000}},
    {0x1FF3, {0x03A9, 0x0399, 0x0000}},
    {0x1FF4, {0x038F, 0x0399, 0x0000}},
    {0x1FF6, {0x03A9, 0x0342, 0x0000}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}},
    {0x1FFC, {0x03A9, 0x0399, 0x0000}},
    {0xFB00, {0x0046, 0x0046, 0x0000}},
    {0xFB01, {0x0046, 0x0049, 0x0000}},
    {0xFB02, {0x0046, 0x004C, 0x0000}},
    {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}},
    {0xFB05, {0x0053, 0x0054, 0x0000}},
    {0xFB06, {0x0053, 0x0054, 0x0000}},
    {0xFB13, {0x0544, 0x0546, 0x0000}},
    {0xFB14, {0x0544, 0x0535, 0x0000}},
    {0xFB15, {0x0544, 0x053B, 0x0000}},
    {0xFB16, {0x054E, 0x0546, 0x0000}},
    {0xFB17, {0x0544, 0x053D, 0x0000}},
};
// clang-format on

void append_upper(std::string_view part, std::string& out) {
  for (std::size_t i = 0; i < part.size();) {
    const Decoded d = decode_at(part, i);
    i += d.size;
    const auto special = std::lower_bound(std::begin(kFullUpper), std::end(kFullUpper), d.cp,
                                          [](const FullUpper& entry, char32_t cp) { return entry.from < cp; });
    if (special != std::end(kFullUpper) && special->from == d.cp) {
      for (const char32_t cp : special->to) {
        if (cp != 0) append_utf8(out, cp);
      }
    } else {
      append_utf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(d.cp))));
    }
  }
}

const icu::Normalizer2* nfkc_instance() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    return U_FAILURE(status) ? nullptr : n;
  }();
  return instance;
}

void append_nfkc(std::string_view part, std::string& out) {
  const icu::Normalizer2* normalizer = nfkc_instance();
  if (normalizer == nullptr) {
    out.append(part);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  const std::size_t mark = out.size();
  icu::StringByteSink<std::string> sink(&out);
  normalizer->normalizeUTF8(0, icu::StringPiece(part.data(), static_cast<int32_t>(part.size())), sink, nullptr, status);
  if (U_FAILURE(status)) {
    out.resize(mark);
    out.append(part);
  }
}

// Every code point satisfies `test` (false for "" and for ill-formed bytes).
template <typename Test>
bool all_code_points(std::string_view text, Test test) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.cp == kInvalid || !test(static_cast<UChar32>(d.cp))) return false;
    i += d.size;
  }
  return true;
}

std::string split_piece(std::string_view text, std::size_t begin, std::size_t end) {
  return std::string(text.substr(begin, end - begin));
}

void append_hex_escape(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[(value >> 4) & 0xF];
  out += kDigits[value & 0xF];
}

// "\u202e": four lower-case hexadecimal digits, for code points below U+10000.
void append_unicode_escape(std::string& out, char32_t code_point) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(code_point >> shift) & 0xF];
}

// Marks and overrides that reorder the text around them on a terminal (a name "\u202egpj.exe"
// shows as "exe.jpg"), and the separators that some terminals and viewers take for a new line.
bool reorders_or_breaks_lines(char32_t code_point) {
  return code_point == 0x200E || code_point == 0x200F || (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069) || code_point == 0x2028 || code_point == 0x2029;
}

}  // namespace

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) return false;
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
    ++p;
    --n;
  }
  return true;
}

namespace {

#if defined(__SSE2__)
// Sixteen bytes of a decoding that drops ill-formed bytes at once. For each of the bytes at
// `from` it tells whether a well-formed sequence of at least 2, 3 or 4 bytes begins there, and
// whether it begins one at all (a plain byte is a sequence of one); bytes up to from[18] are read.
struct SequenceStarts {
  __m128i any;
  __m128i two_or_more;
  __m128i three_or_more;
  __m128i four;
};

inline __m128i load16(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Lanes whose byte, less `low`, is at most `width` (unsigned).
inline __m128i within(__m128i bytes, __m128i low, __m128i width) {
  const __m128i offset = _mm_sub_epi8(bytes, low);
  return _mm_cmpeq_epi8(_mm_max_epu8(offset, width), width);
}

inline __m128i equal_to(__m128i bytes, int value) {
  return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)));
}

inline SequenceStarts sequence_starts(const unsigned char* from) {
  const __m128i b0 = load16(from);
  const __m128i b1 = load16(from + 1);
  const __m128i b2 = load16(from + 2);
  const __m128i b3 = load16(from + 3);
  const __m128i continuation_mask = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i continuation = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i plain = _mm_cmpgt_epi8(b0, _mm_set1_epi8(-1));
  const __m128i leads_two = within(b0, _mm_set1_epi8(static_cast<char>(0xC2)), _mm_set1_epi8(0x1D));
  const __m128i leads_three = within(b0, _mm_set1_epi8(static_cast<char>(0xE0)), _mm_set1_epi8(0x0F));
  const __m128i leads_four = within(b0, _mm_set1_epi8(static_cast<char>(0xF0)), _mm_set1_epi8(0x04));
  // The second byte's range: 80..BF, narrowed after E0 (A0..), ED (..9F), F0 (90..), F4 (..8F).
  const __m128i low = _mm_or_si128(continuation, _mm_or_si128(_mm_and_si128(equal_to(b0, 0xE0), _mm_set1_epi8(0x20)),
                                                              _mm_and_si128(equal_to(b0, 0xF0), _mm_set1_epi8(0x10))));
  const __m128i high = _mm_sub_epi8(_mm_set1_epi8(static_cast<char>(0xBF)),
                                    _mm_or_si128(_mm_and_si128(equal_to(b0, 0xED), _mm_set1_epi8(0x20)),
                                                 _mm_and_si128(equal_to(b0, 0xF4), _mm_set1_epi8(0x30))));
  const __m128i second = within(b1, low, _mm_sub_epi8(high, low));
  const __m128i third = _mm_cmpeq_epi8(_mm_and_si128(b2, continuation_mask), continuation);
  const __m128i fourth = _mm_cmpeq_epi8(_mm_and_si128(b3, continuation_mask), continuation);
  SequenceStarts starts;
  starts.four = _mm_and_si128(_mm_and_si128(leads_four, second), _mm_and_si128(third, fourth));
  starts.three_or_more = _mm_or_si128(_mm_and_si128(_mm_and_si128(leads_three, second), third), starts.four);
  starts.two_or_more = _mm_or_si128(_mm_and_si128(leads_two, second), starts.three_or_more);
  starts.any = _mm_or_si128(plain, starts.two_or_more);
  return starts;
}

// The block with its ASCII capitals lowered; other bytes, those above 0x7F too, as they are.
inline __m128i ascii_lowered(__m128i block) {
  const __m128i capital =
      _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(block, _mm_set1_epi8('Z' + 1)));
  return _mm_add_epi8(block, _mm_and_si128(capital, _mm_set1_epi8(0x20)));
}

// `now` moved up by K lanes, its first K lanes taken from the last K of `before`.
template <int K>
inline __m128i shifted_in(__m128i now, __m128i before) {
  return _mm_or_si128(_mm_slli_si128(now, K), _mm_srli_si128(before, 16 - K));
}
#endif

// The simple lower case of a code point written in two bytes (U+0080 to U+07FF), asked of the
// case mapper once per code point: binary data decodes to thousands of them. All such lower
// cases lie in the Basic Multilingual Plane, none at U+0000, which marks one not yet asked.
char32_t two_byte_lower(char32_t cp) {
  static std::array<std::atomic<std::uint16_t>, 0x800> known{};
  std::atomic<std::uint16_t>& slot = known[cp];
  std::uint16_t lower = slot.load(std::memory_order_relaxed);
  if (lower == 0) {
    lower = static_cast<std::uint16_t>(u_tolower(static_cast<UChar32>(cp)));
    slot.store(lower, std::memory_order_relaxed);
  }
  return lower;
}

template <class Text>
Text lower_as(std::string_view utf8) {
  if (is_ascii(utf8)) {
    Text out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Without a locale, the full lower-case mapping of a code point is its simple one except for
  // U+0130, and only U+03A3 depends on its neighbours (final sigma), so the text is mapped code
  // point by code point: many times faster than handing each run to the case mapper.
  // Room for a text of the same length, which nearly every text keeps (room never written
  // would still cost fresh memory); a large text gets the whole of its block at once, so that
  // one that grows by a few bytes stays in it.
  Text out;
  if constexpr (std::is_same_v<Text, LargeBlockString>) out.reserve(large_block_room(utf8.size() + 5) - 1);
  out.resize(utf8.size() + 4);
  char* to = out.data();
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t run_start = 0;  // where the well-formed stretch around i begins
  for (std::size_t i = 0; i < n;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first that is not plain, which the steps below take.
    if (i + 16 <= n && static_cast<std::size_t>(out.data() + out.size() - to) >= 16) {
      const __m128i block = load16(s + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), ascii_lowered(block));
      const auto wide = static_cast<unsigned>(_mm_movemask_epi8(block));
      const std::size_t plain = wide == 0 ? 16 : static_cast<std::size_t>(__builtin_ctz(wide));
      to += plain;
      i += plain;
      if (plain > 0) continue;
    }
#endif
    // Room for the widest step: four bytes in, at most four out (U+0130 takes two, gives three).
    // No character's lower case is more than half as long again.
    if (static_cast<std::size_t>(out.data() + out.size() - to) < 4) {
      const std::size_t used = static_cast<std::size_t>(to - out.data());
      out.resize(used + (n - i) + (n - i) / 2 + 4);
      to = out.data() + used;
    }
    const unsigned char byte = s[i];
    if (byte < 0x80) {
      *to++ = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
      ++i;
      continue;
    }
    if (byte >= 0xC2 && byte <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
      const char32_t cp = (static_cast<char32_t>(byte & 0x1F) << 6) | (s[i + 1] & 0x3F);
      if (cp != 0x03A3 && cp != 0x0130) {
        to += encode_utf8(two_byte_lower(cp), to);
        i += 2;
        continue;
      }
    }
    const Decoded d = decode_at(utf8, i);
    if (d.cp == kInvalid) {
      std::memcpy(to, s + i, d.size);
      to += d.size;
      run_start = i + d.size;
    } else if (d.cp == 0x03A3) {
      to += encode_utf8(is_final_sigma(utf8, run_start, i, i + d.size) ? 0x03C2 : 0x03C3, to);
    } else if (d.cp == 0x0130) {
      std::memcpy(to, "i\xCC\x87", 3);
      to += 3;
    } else {
      to += encode_utf8(static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))), to);
    }
    i += d.size;
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

}  // namespace

std::string lower(std::string_view utf8) {
  return lower_as<std::string>(utf8);
}

LargeBlockString lower_large(std::string_view utf8) {
  return lower_as<LargeBlockString>(utf8);
}

#if defined(__SSE2__)
namespace {

// The plain stretch of lower_for_ascii_search sixty-four bytes at a time, up to the first lead
// byte of the two characters it maps (which the steps after it take).
__attribute__((target("avx512f,avx512bw"))) void lower_plain_wide(const unsigned char* s, std::size_t n, std::size_t& i,
                                                                  char*& to, const char* end) {
  while (i + 64 <= n && end - to >= 64) {
    const __m512i block = _mm512_loadu_si512(s + i);
    const __mmask64 capital =
        _mm512_cmple_epu8_mask(_mm512_sub_epi8(block, _mm512_set1_epi8('A')), _mm512_set1_epi8(25));
    _mm512_storeu_si512(to, _mm512_mask_add_epi8(block, capital, block, _mm512_set1_epi8(0x20)));
    const std::uint64_t special = _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(static_cast<char>(0xC4))) |
                                  _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(static_cast<char>(0xE2)));
    const std::size_t plain = special == 0 ? 64 : static_cast<std::size_t>(__builtin_ctzll(special));
    to += plain;
    i += plain;
    if (plain < 64) return;
  }
}

}  // namespace
#endif

std::size_t lower_for_ascii_search(std::string_view utf8, std::size_t& from, char* to, std::size_t room) {
  // Neither character can begin elsewhere than at its lead byte: 0xC4 and 0xE2 continue no
  // sequence.
  char* const start = to;
  char* const end = to + room;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const bool wide = cpu::has_wide_bytes();
#endif
  while (i < n && to < end) {
#if defined(__SSE2__)
    if (wide) {
      lower_plain_wide(s, n, i, to, end);
      if (i >= n || to >= end) break;
    }
    if (i + 16 <= n && end - to >= 16) {
      const __m128i block = load16(s + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), ascii_lowered(block));
      const auto special =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(equal_to(block, 0xC4), equal_to(block, 0xE2))));
      const std::size_t plain = special == 0 ? 16 : static_cast<std::size_t>(__builtin_ctz(special));
      to += plain;
      i += plain;
      if (plain > 0) continue;
    }
#endif
    const unsigned char byte = s[i];
    if (byte == 0xC4 && i + 1 < n && s[i + 1] == 0xB0) {
      if (end - to < 2) break;
      to[0] = 'i';
      to[1] = '\xCC';
      to += 2;
      i += 2;
    } else if (byte == 0xE2 && i + 2 < n && s[i + 1] == 0x84 && s[i + 2] == 0xAA) {
      *to++ = 'k';
      i += 3;
    } else {
      *to++ = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
      ++i;
    }
  }
  from = i;
  return static_cast<std::size_t>(to - start);
}

std::string upper(std::string_view utf8) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return map_valid_runs(utf8, append_upper);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t length(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++count) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(utf8, i);
    if (d.cp == kInvalid) {
      // Each byte of an ill-formed subpart is a code point of its own.
      count += d.size - 1;
    }
    i += d.size;
  }
  return count;
}

std::size_t display_width(std::string_view utf8) {
  constexpr char32_t kZeroWidthJoiner = 0x200D;
  constexpr char32_t kEmojiPresentation = 0xFE0F;
  std::size_t columns = 0;
  int previous = 0;  // the columns of the code point before, while it may still widen
  bool previous_emoji = false;
  bool joined = false;  // the code point before was a zero-width joiner
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = next_code_point(utf8, i);
    const bool emoji = u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_EMOJI) != 0;
    if (cp == kEmojiPresentation) {
      // A text-style emoji asked to show as a picture takes two columns.
      if (previous_emoji && previous == 1) ++columns;
      previous = 0;
      continue;
    }
    int width = 1;
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)));
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
        category == U_FORMAT_CHAR || (cp >= 0x1160 && cp <= 0x11FF)) {
      // Controls, combining marks, format characters, the vowels and finals of a Hangul syllable.
      width = 0;
    } else if (joined && emoji) {
      width = 0;  // drawn as part of the emoji it is joined to
    } else {
      const auto east_asian =
          static_cast<UEastAsianWidth>(u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH));
      if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ||
          u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_EMOJI_PRESENTATION) != 0) {
        width = 2;
      }
    }
    joined = cp == kZeroWidthJoiner;
    columns += static_cast<std::size_t>(width);
    if (width > 0) {
      previous = width;
      previous_emoji = emoji;
    }
  }
  return columns;
}

std::string_view head(std::string_view utf8, std::size_t count) {
  return utf8.substr(0, advance(utf8, 0, count));
}

std::string_view slice(std::string_view utf8, std::size_t start, std::size_t count) {
  const std::size_t begin = advance(utf8, 0, start);
  const std::size_t end = count == std::string_view::npos ? utf8.size() : advance(utf8, begin, count);
  return utf8.substr(begin, end - begin);
}

std::string_view lstrip(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const Decoded d = decode_at(utf8, i);
    if (d.cp == kInvalid || !is_space(d.cp)) break;
    i += d.size;
  }
  return utf8.substr(i);
}

std::string_view rstrip(std::string_view utf8) {
  while (const std::size_t n = trailing_space(utf8)) utf8.remove_suffix(n);
  return utf8;
}

std::size_t space_at(std::string_view utf8, std::size_t at) {
  const Decoded d = decode_at(utf8, at);
  return d.cp != kInvalid && is_space(d.cp) ? d.size : 0;
}

std::string_view strip(std::string_view utf8) {
  return rstrip(lstrip(utf8));
}

std::string_view strip_chars(std::string_view text, std::string_view chars) {
  const std::size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return text.substr(text.size());
  const std::size_t end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> split(std::string_view utf8) {
  std::vector<std::string> words;
  std::size_t i = 0, word = std::string_view::npos;
  while (i < utf8.size()) {
    const Decoded d = decode_at(utf8, i);
    const bool space = d.cp != kInvalid && is_space(d.cp);
    if (space && word != std::string_view::npos) {
      words.push_back(split_piece(utf8, word, i));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = i;
    }
    i += d.size;
  }
  if (word != std::string_view::npos) words.push_back(split_piece(utf8, word, utf8.size()));
  return words;
}

// Python raises on an empty separator; here the whole text is the one piece.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  if (separator.empty()) return {std::string(text)};
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  for (std::size_t at; (at = text.find(separator, begin)) != std::string_view::npos; begin = at + separator.size()) {
    pieces.push_back(split_piece(text, begin, at));
  }
  pieces.push_back(split_piece(text, begin, text.size()));
  return pieces;
}

std::vector<std::string> splitlines(std::string_view utf8) {
  std::vector<std::string> lines;
  std::size_t line = 0, i = 0;
  while (i < utf8.size()) {
    const Decoded d = decode_at(utf8, i);
    std::size_t boundary = 0;  // bytes of the line boundary at i
    switch (d.cp) {
      case '\r':
        boundary = (i + 1 < utf8.size() && utf8[i + 1] == '\n') ? 2 : 1;
        break;
      case '\n':
      case '\v':
      case '\f':
      case 0x1C:
      case 0x1D:
      case 0x1E:
      case 0x85:
      case 0x2028:
      case 0x2029:
        boundary = d.size;
        break;
      default:
        break;
    }
    if (boundary > 0) {
      lines.push_back(split_piece(utf8, line, i));
      i += boundary;
      line = i;
    } else {
      i += d.size;
    }
  }
  if (line < utf8.size()) lines.push_back(split_piece(utf8, line, utf8.size()));
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::size_t size = parts.empty() ? 0 : separator.size() * (parts.size() - 1);
  for (const auto& part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.append(separator);
    out.append(parts[k]);
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_alnum(std::string_view utf8) {
  const auto ascii_alnum = [](UChar32 cp) {
    return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  };
  // An ASCII byte is a character of its own in any text: one that is no letter or digit settles
  // the answer before any other character is looked up in the Unicode tables.
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && !ascii_alnum(byte)) return false;
  }
  // isalpha (L*) or any Numeric_Type: covers isdecimal, isdigit and isnumeric together.
  return all_code_points(utf8, [&](UChar32 cp) {
    if (cp < 0x80) return ascii_alnum(cp);
    const auto category = u_charType(cp);
    const bool alpha = category == U_UPPERCASE_LETTER || category == U_LOWERCASE_LETTER ||
                       category == U_TITLECASE_LETTER || category == U_MODIFIER_LETTER || category == U_OTHER_LETTER;
    return alpha || u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  });
}

bool is_digit(std::string_view utf8) {
  return all_code_points(utf8, [](UChar32 cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    const auto type = u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE);
    return type == U_NT_DIGIT || type == U_NT_DECIMAL;
  });
}

bool is_printable(char32_t code_point) {
  if (code_point < 0x80) return code_point >= 0x20 && code_point < 0x7F;
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_printable(std::string_view utf8) {
  if (utf8.empty()) return true;  // as "".isprintable()
  return all_code_points(utf8, [](UChar32 cp) { return is_printable(static_cast<char32_t>(cp)); });
}

std::string nfkc(std::string_view utf8) {
  if (is_ascii(utf8)) return std::string(utf8);  // ASCII is its own NFKC form
  return map_valid_runs(utf8, append_nfkc);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(bytes, i);
    if (d.cp == kInvalid) return false;
    i += d.size;
  }
  return true;
}

std::string decode_utf8_replace(std::string_view bytes) {
  if (is_ascii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.cp == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string decode_utf8_drop(std::string_view bytes) {
  if (is_ascii(bytes)) return std::string(bytes);
  std::string out(bytes.size(), '\0');
  out.resize(static_cast<std::size_t>(decode_utf8_drop_to(bytes, out.data()) - out.data()));
  return out;
}

#if defined(__SSE2__)
namespace {

// Which of the sixteen bytes at `from` a decoding that drops ill-formed bytes keeps, as a lane
// mask; `before` holds what the block before told, and then this one's.
inline unsigned kept_lanes(const unsigned char* from, SequenceStarts& before) {
  const SequenceStarts now = sequence_starts(from);
  const __m128i kept = _mm_or_si128(
      _mm_or_si128(now.any, shifted_in<1>(now.two_or_more, before.two_or_more)),
      _mm_or_si128(shifted_in<2>(now.three_or_more, before.three_or_more), shifted_in<3>(now.four, before.four)));
  before = now;
  return static_cast<unsigned>(_mm_movemask_epi8(kept));
}

// The kept bytes of whole blocks written at `to`, while the three bytes after a block can be
// read; answers where the blocks end.
std::size_t keep_blocks(const unsigned char* from, std::size_t n, char*& to, SequenceStarts& before) {
  std::size_t i = 0;
  for (; i + 19 <= n; i += 16) {
    const unsigned mask = kept_lanes(from + i, before);
    const __m128i block = load16(from + i);
    if (mask == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block);
      to += 16;
    } else if (mask != 0) {
      alignas(16) unsigned char lanes[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), block);
      for (unsigned k = 0; k < 16; ++k) {
        *to = static_cast<char>(lanes[k]);
        to += (mask >> k) & 1U;
      }
    }
  }
  return i;
}

// For each mask of eight lanes, the shuffle that gathers the masked lanes at the front.
constexpr std::array<std::uint64_t, 256> kGather = [] {
  std::array<std::uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t order = 0;
    unsigned filled = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1U) order |= std::uint64_t{lane} << (8 * filled++);
    }
    for (; filled < 8; ++filled) order |= std::uint64_t{0x80} << (8 * filled);
    table[mask] = order;
  }
  return table;
}();

// keep_blocks, gathering each half block's kept bytes with one shuffle. Eight bytes are stored
// at a time, never beyond the end of the half block read.
__attribute__((target("ssse3,popcnt"))) std::size_t keep_blocks_by_shuffles(const unsigned char* from, std::size_t n,
                                                                            char*& to, SequenceStarts& before) {
  std::size_t i = 0;
  for (; i + 19 <= n; i += 16) {
    const unsigned mask = kept_lanes(from + i, before);
    const __m128i block = load16(from + i);
    const unsigned low = mask & 0xFF;
    const unsigned high = mask >> 8;
    const __m128i low_kept = _mm_shuffle_epi8(block, _mm_cvtsi64_si128(static_cast<long long>(kGather[low])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), low_kept);
    to += __builtin_popcount(low);
    const __m128i high_kept =
        _mm_shuffle_epi8(_mm_srli_si128(block, 8), _mm_cvtsi64_si128(static_cast<long long>(kGather[high])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), high_kept);
    to += __builtin_popcount(high);
  }
  return i;
}

#define OXLAN_WIDE_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi2,popcnt"

// Lanes of the 64 bytes whose byte, less `low`, is at most `width` (unsigned).
__attribute__((target(OXLAN_WIDE_TARGET))) inline __mmask64 within64(__m512i bytes, __m512i low, __m512i width) {
  return _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, low), width);
}

__attribute__((target(OXLAN_WIDE_TARGET))) inline __mmask64 equal64(__m512i bytes, int value) {
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(static_cast<char>(value)));
}

// keep_blocks sixty-four bytes at a time, each block's kept bytes gathered by one compress, the
// sequence starts told as bit masks (the same tests as sequence_starts). The whole block is
// stored, never beyond its own bytes. `before` is left as sequence_starts gives it for the last
// sixteen bytes of the blocks, for the sixteen-byte steps to go on from.
__attribute__((target(OXLAN_WIDE_TARGET))) std::size_t keep_blocks_by_compress(const unsigned char* from, std::size_t n,
                                                                               char*& to, SequenceStarts& before) {
  const __m512i continuation_mask = _mm512_set1_epi8(static_cast<char>(0xC0));
  const __m512i continuation = _mm512_set1_epi8(static_cast<char>(0x80));
  std::uint64_t two_before = 0;
  std::uint64_t three_before = 0;
  std::uint64_t four_before = 0;
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 67 <= n; i += 64) {
    const __m512i b0 = _mm512_loadu_si512(from + i);
    const __m512i b1 = _mm512_loadu_si512(from + i + 1);
    const __m512i b2 = _mm512_loadu_si512(from + i + 2);
    const __m512i b3 = _mm512_loadu_si512(from + i + 3);
    const __mmask64 plain = ~_mm512_movepi8_mask(b0);
    const __mmask64 leads_two = within64(b0, _mm512_set1_epi8(static_cast<char>(0xC2)), _mm512_set1_epi8(0x1D));
    const __mmask64 leads_three = within64(b0, _mm512_set1_epi8(static_cast<char>(0xE0)), _mm512_set1_epi8(0x0F));
    const __mmask64 leads_four = within64(b0, _mm512_set1_epi8(static_cast<char>(0xF0)), _mm512_set1_epi8(0x04));
    // The second byte's range: 80..BF, narrowed after E0 (A0..), ED (..9F), F0 (90..), F4 (..8F).
    __m512i low = _mm512_mask_mov_epi8(continuation, equal64(b0, 0xE0), _mm512_set1_epi8(static_cast<char>(0xA0)));
    low = _mm512_mask_mov_epi8(low, equal64(b0, 0xF0), _mm512_set1_epi8(static_cast<char>(0x90)));
    __m512i high = _mm512_mask_mov_epi8(_mm512_set1_epi8(static_cast<char>(0xBF)), equal64(b0, 0xED),
                                        _mm512_set1_epi8(static_cast<char>(0x9F)));
    high = _mm512_mask_mov_epi8(high, equal64(b0, 0xF4), _mm512_set1_epi8(static_cast<char>(0x8F)));
    const __mmask64 second = within64(b1, low, _mm512_sub_epi8(high, low));
    const __mmask64 third = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b2, continuation_mask), continuation);
    const __mmask64 fourth = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b3, continuation_mask), continuation);
    const std::uint64_t four = leads_four & second & third & fourth;
    const std::uint64_t three = (leads_three & second & third) | four;
    const std::uint64_t two = (leads_two & second) | three;
    any = plain | two;
    const std::uint64_t kept =
        any | (two << 1) | (two_before >> 63) | (three << 2) | (three_before >> 62) | (four << 3) | (four_before >> 61);
    two_before = two;
    three_before = three;
    four_before = four;
    _mm512_storeu_si512(to, _mm512_maskz_compress_epi8(kept, b0));
    to += __builtin_popcountll(kept);
  }
  if (i > 0) {
    before = SequenceStarts{_mm_movm_epi8(static_cast<__mmask16>(any >> 48)),
                            _mm_movm_epi8(static_cast<__mmask16>(two_before >> 48)),
                            _mm_movm_epi8(static_cast<__mmask16>(three_before >> 48)),
                            _mm_movm_epi8(static_cast<__mmask16>(four_before >> 48))};
  }
  return i;
}

#undef OXLAN_WIDE_TARGET

}  // namespace
#endif

char* decode_utf8_drop_to(std::string_view bytes, char* to) {
#if defined(__SSE2__)
  const detail::Gathering best = cpu::has_byte_compress()   ? detail::Gathering::kCompress
                                 : cpu::has_byte_shuffles() ? detail::Gathering::kShuffles
                                                            : detail::Gathering::kOneByOne;
  return detail::decode_utf8_drop_to(bytes, to, best);
#else
  return detail::decode_utf8_drop_to(bytes, to, detail::Gathering::kOneByOne);
#endif
}

char* detail::decode_utf8_drop_to(std::string_view bytes, char* to, Gathering gathering) {
  // Which bytes stay does not depend on how the bytes before were read: every byte that is no
  // continuation byte starts a step of the decoder (a sequence holds continuation bytes only
  // after its first), so a byte stays when it is plain, starts a well-formed sequence, or lies
  // within one begun at most three bytes before. Each byte is so decided on its own, without
  // branches: in binary data whether a byte starts a sequence is a coin toss. A byte that
  // starts no well-formed sequence is dropped alone; the rest of its maximal bad subpart are
  // continuation bytes, which start none either, so the output is the same as dropping the
  // subpart whole. Nothing is written ahead of the byte being read, so `to` may be `from`.
  const std::size_t n = bytes.size();
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time while the three after them can be read. A block is read whole
  // before any of it is written, and writing never gets ahead of reading, so `to` may still be
  // `from`.
  SequenceStarts before{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  if (gathering == Gathering::kCompress) i = keep_blocks_by_compress(from, n, to, before);
  i += gathering == Gathering::kOneByOne ? keep_blocks(from + i, n - i, to, before)
                                         : keep_blocks_by_shuffles(from + i, n - i, to, before);
#else
  (void)gathering;
#endif
  std::size_t reach = 0;  // end of the last well-formed sequence begun
#if defined(__SSE2__)
  // The rest goes one byte at a time, knowing how far the sequences begun in the last three
  // bytes of the blocks reach; from what the blocks read, as those bytes may be written over.
  if (i > 0) {
    alignas(16) unsigned char lengths[4][16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lengths[0]), before.any);
    _mm_store_si128(reinterpret_cast<__m128i*>(lengths[1]), before.two_or_more);
    _mm_store_si128(reinterpret_cast<__m128i*>(lengths[2]), before.three_or_more);
    _mm_store_si128(reinterpret_cast<__m128i*>(lengths[3]), before.four);
    for (std::size_t lane = 13; lane < 16; ++lane) {
      std::size_t length = 0;
      for (std::size_t k = 0; k < 4; ++k) length += lengths[k][lane] & 1U;
      reach = std::max(reach, i - 16 + lane + length);
    }
  }
#endif
  // Where four bytes can be read: eight plain bytes at a time where they come.
  while (i + 4 <= n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, from + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        std::memmove(to, from + i, 8);
        to += 8;
        i += 8;
        continue;
      }
    }
    const LeadByte lead = kLeadBytes[from[i]];
    // A continuation byte masked with 0xC0 is 0x80; with the mask 0 any byte gives 0.
    const unsigned well_formed =
        lead.starts & static_cast<unsigned>(static_cast<std::uint8_t>(from[i + 1] - lead.low) <= lead.width) &
        static_cast<unsigned>((from[i + 2] & lead.mask2) == (lead.mask2 & 0x80)) &
        static_cast<unsigned>((from[i + 3] & lead.mask3) == (lead.mask3 & 0x80));
    reach = std::max(reach, i + well_formed * lead.size);
    *to = static_cast<char>(from[i]);
    to += i < reach ? 1 : 0;
    ++i;
  }
  for (; i < n; ++i) {
    const std::size_t size = from[i] < 0x80 ? 1 : well_formed_length(from, i, n);
    reach = std::max(reach, i + size);
    if (i < reach) *to++ = static_cast<char>(from[i]);
  }
  return to;
}

std::string escape_control(std::string_view utf8, Escape escape) {
  const bool keep_layout = escape == Escape::kKeepTabAndLineFeed;
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if ((byte >= 0x20 && byte < 0x7F) || (keep_layout && (byte == '\n' || byte == '\t'))) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      switch (byte) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          append_hex_escape(out, byte);
      }
      ++i;
      continue;
    }
    const Decoded d = decode_at(utf8, i);
    if (d.cp == kInvalid) {
      for (std::size_t k = 0; k < d.size; ++k) append_hex_escape(out, static_cast<unsigned char>(utf8[i + k]));
    } else if (d.cp <= 0x9F) {
      append_hex_escape(out, static_cast<unsigned>(d.cp));  // C1 control
    } else if (reorders_or_breaks_lines(d.cp)) {
      append_unicode_escape(out, d.cp);
    } else {
      out.append(utf8.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

char32_t decode_next(std::string_view text, std::size_t& pos) {
  const Decoded d = decode_at(text, pos);
  pos += d.size;
  return d.cp;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const char32_t cp = decode_next(text, pos);
  return cp == kMalformed ? 0xFFFD : cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace oxlan::common::text
