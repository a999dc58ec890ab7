#pragma once
// Unicode text helpers over UTF-8 strings (ICU underneath), with Python str semantics.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/large_blocks.hpp"

namespace oxlan::common::text {

// Full Unicode case mapping, as str.lower() / str.upper() ("İ" lowers to "i̇", "ß" uppers to "SS").
std::string lower(std::string_view utf8);
// The same for texts of megabytes, in memory that huge pages may back.
LargeBlockString lower_large(std::string_view utf8);
// A text in which any text of ASCII characters only, lower-cased, occurs exactly where it occurs
// in lower(utf8), and which is no longer than `utf8`: ASCII letters lowered, and every other
// character kept as it is, save the two whose lower case holds ASCII letters (U+0130 gives "i"
// and a byte above 0x7F; U+212A, the Kelvin sign, gives "k"). Many times cheaper than the full
// mapping on binary data, and made piece by piece: writes the text of utf8[from..] at `to`, as
// much as `room` bytes take, moves `from` past what it took and answers how many bytes it
// wrote. Room for two bytes always takes something; room for the rest of `utf8` takes it all.
std::size_t lower_for_ascii_search(std::string_view utf8, std::size_t& from, char* to, std::size_t room);
std::string upper(std::string_view utf8);
// ASCII-only lower case: cheap, for protocol words and hexadecimal digests.
std::string ascii_lower(std::string_view text);

// Length in code points, as len(str).
std::size_t length(std::string_view utf8);
// Columns the text takes on a terminal: wide and fullwidth East Asian characters and emoji
// two, controls, combining marks and format characters none, everything else one (an emoji
// presentation selector widens the emoji before it; a joined emoji adds nothing).
std::size_t display_width(std::string_view utf8);
// The first `count` code points, as s[:count].
std::string_view head(std::string_view utf8, std::size_t count);
// Code points [start, start + count), as s[start:start+count].
std::string_view slice(std::string_view utf8, std::size_t start, std::size_t count = std::string_view::npos);

// The length of the white space character (as str.isspace() takes it) that begins at `at` of
// `utf8` (at < size); 0 when another character, or an ill-formed sequence, begins there.
std::size_t space_at(std::string_view utf8, std::size_t at);
// str.strip() / lstrip() / rstrip() on Unicode white space.
std::string_view strip(std::string_view utf8);
std::string_view lstrip(std::string_view utf8);
std::string_view rstrip(std::string_view utf8);
// str.strip(chars): strips any of the given ASCII characters.
std::string_view strip_chars(std::string_view text, std::string_view chars);
// str.split() with no separator: runs of Unicode white space, no empty words.
std::vector<std::string> split(std::string_view utf8);
// str.split(sep) with a separator: keeps empty pieces.
std::vector<std::string> split(std::string_view text, std::string_view separator);
// str.splitlines(): \n, \r\n, \r, \v, \f, \x1c-\x1e, \x85, U+2028, U+2029; no ends kept.
std::vector<std::string> splitlines(std::string_view utf8);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// str.isalnum() / isdigit() / isprintable() over every code point. As in Python, "" is not
// alphanumeric nor a digit but is printable; ill-formed bytes are none of these.
bool is_alnum(std::string_view utf8);
bool is_digit(std::string_view utf8);
bool is_printable(std::string_view utf8);
// The same test for one code point.
bool is_printable(char32_t code_point);

// unicodedata.normalize("NFKC", s).
std::string nfkc(std::string_view utf8);

// True when every byte is below 0x80: the fast path of the case mappings and decoders.
bool is_ascii(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// What decode_next answers for a malformed sequence (no code point has this value).
inline constexpr char32_t kMalformed = 0xFFFFFFFF;
// Reads the code point of UTF-8 `text` at `pos` (pos < size) and moves `pos` past it; a
// malformed sequence answers kMalformed and moves past its maximal bad subpart.
char32_t decode_next(std::string_view text, std::size_t& pos);
// The same, with U+FFFD for a malformed sequence, one per maximal bad subpart, as
// bytes.decode("utf-8", errors="replace") does.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);
// bytes.decode("utf-8", errors="replace"): every bad sequence becomes U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);
// bytes.decode("utf-8", errors="ignore"): bad sequences are dropped.
std::string decode_utf8_drop(std::string_view bytes);
// Writes decode_utf8_drop(bytes) at `to`, which has room for bytes.size() bytes and may be
// bytes.data() itself or lie before it in the same buffer (the decoding is never longer, and no
// byte's place is written before the byte is read); answers the end of what it wrote.
char* decode_utf8_drop_to(std::string_view bytes, char* to);
namespace detail {
// How the kept bytes are gathered: one at a time, by sixteen-byte shuffles (SSSE3), or by
// sixty-four-byte compresses (AVX-512 VBMI2); the processor must have what is asked.
enum class Gathering { kOneByOne, kShuffles, kCompress };
// The same, gathering as asked.
char* decode_utf8_drop_to(std::string_view bytes, char* to, Gathering gathering);
}  // namespace detail

// What escape_control leaves alone besides printable text: nothing (one line per field), or
// the tabs and line feeds that lay out a block of text such as a program's output.
enum class Escape { kAllControls, kKeepTabAndLineFeed };
// The one escaper for printing outside text (arguments, settings, program output, stored
// records) on a terminal: control characters (C0, DEL, C1) become \n, \r, \t or \xNN escapes
// (C1 too: U+0085 is "\x85"), and so do ill-formed bytes, so no input can move the cursor or
// recolour the screen. The bidirectional marks, embeddings, overrides and isolates (U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069) and the line and paragraph separators (U+2028,
// U+2029) become "\u202e" escapes, so no input can reorder what is shown or split its line.
// Everything else is kept.
std::string escape_control(std::string_view utf8, Escape escape = Escape::kAllControls);

}  // namespace oxlan::common::text
