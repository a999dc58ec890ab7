#include "common/json_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "common/py_format.hpp"
#include "common/text.hpp"

namespace oxlan::common {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Deeper documents are refused on reading, which keeps every recursive walk over a parsed
// value (writer, repr) far from the stack's end. Python's own reader gives up near here too.
constexpr int kMaxParseDepth = 1000;

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(unit >> shift) & 0xF];
}

// A string as json.dumps quotes it. Malformed UTF-8 (a str in Python never holds it) is
// written as U+FFFD so the output is always valid JSON that peers can read.
void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // DEL is outside the printable ASCII range that the ASCII-only form keeps as is.
          if (byte < 0x20 || (byte == 0x7F && ensure_ascii)) {
            append_u_escape(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      continue;
    }
    const char32_t cp = common::text::next_code_point(text, pos);
    if (!ensure_ascii) {
      common::text::append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      const char32_t offset = cp - 0x10000;
      append_u_escape(out, 0xD800 + (offset >> 10));
      append_u_escape(out, 0xDC00 + (offset & 0x3FF));
    }
  }
  out += '"';
}

void write_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
  } else {
    out += float_repr(value);
  }
}

class Writer {
 public:
  explicit Writer(const JsonTextOptions& options)
      : indent_(options.indent ? std::max(*options.indent, 0) : -1),
        sort_keys_(options.sort_keys),
        ensure_ascii_(options.ensure_ascii) {}

  std::string write(const Json& value) {
    write_value(value, 0);
    return std::move(out_);
  }

 private:
  // Before an item: nothing for the first in compact form, else the separator and, when
  // indenting, a new line at the item's depth.
  void begin_item(bool first, int depth) {
    if (indent_ < 0) {
      if (!first) out_ += ", ";
      return;
    }
    if (!first) out_ += ',';
    new_line(depth);
  }

  void new_line(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth), ' ');
  }

  void write_value(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(value.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(value.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        write_float(out_, value.get<double>());
        break;
      case Json::value_t::string:
        write_string(out_, value.get_ref<const std::string&>(), ensure_ascii_);
        break;
      case Json::value_t::binary:
        // Python has no binary JSON value; a list of byte values keeps the data readable.
        write_binary(value.get_binary(), depth);
        break;
      case Json::value_t::array:
        write_array(value, depth);
        break;
      case Json::value_t::object:
        write_object(value, depth);
        break;
    }
  }

  void write_binary(const std::vector<std::uint8_t>& bytes, int depth) {
    Json list = Json::array();
    for (const std::uint8_t byte : bytes) list.push_back(byte);
    write_array(list, depth);
  }

  void write_array(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : value) {
      begin_item(first, depth + 1);
      first = false;
      write_value(item, depth + 1);
    }
    if (indent_ >= 0) new_line(depth);
    out_ += ']';
  }

  void write_object(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (sort_keys_) {
      // Byte order of UTF-8 is code point order, which is how Python sorts str keys.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, item] : members) {
      begin_item(first, depth + 1);
      first = false;
      write_string(out_, *key, ensure_ascii_);
      out_ += ": ";
      write_value(*item, depth + 1);
    }
    if (indent_ >= 0) new_line(depth);
    out_ += '}';
  }

  int indent_;  // -1: compact
  bool sort_keys_;
  bool ensure_ascii_;
  std::string out_;
};

// Python writes NaN, Infinity and -Infinity as bare words, which nlohmann's reader refuses.
// Outside strings they are swapped for strings that no decoded input string can equal (they
// start with a control character whose escape does not occur in the text) and swapped back
// after parsing.
struct NonFiniteMarkers {
  std::string nan;
  std::string infinity;
  std::string negative_infinity;
};

bool has_escape_for(std::string_view text, unsigned char control) {
  const char high = kHexDigits[control >> 4];
  const char low = kHexDigits[control & 0xF];
  for (std::size_t pos = text.find("\\u00"); pos != std::string_view::npos; pos = text.find("\\u00", pos + 1)) {
    if (pos + 5 < text.size() && std::tolower(static_cast<unsigned char>(text[pos + 4])) == high &&
        std::tolower(static_cast<unsigned char>(text[pos + 5])) == low) {
      return true;
    }
  }
  return false;
}

// Answers the rewritten text, or nothing when the text holds no bare NaN / Infinity.
std::optional<std::string> replace_non_finite(std::string_view text, NonFiniteMarkers& markers, std::string* error) {
  struct Word {
    std::string_view word;
    std::string NonFiniteMarkers::*marker;
  };
  static constexpr Word kWords[] = {{"-Infinity", &NonFiniteMarkers::negative_infinity},
                                    {"Infinity", &NonFiniteMarkers::infinity},
                                    {"NaN", &NonFiniteMarkers::nan}};

  std::vector<std::pair<std::size_t, const Word*>> found;
  bool in_string = false;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      if (c == '\\') {
        ++pos;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    for (const Word& word : kWords) {
      if (text.substr(pos, word.word.size()) == word.word) {
        found.emplace_back(pos, &word);
        pos += word.word.size() - 1;
        break;
      }
    }
  }
  if (found.empty()) return std::nullopt;

  unsigned char control = 1;
  while (control < 0x20 && has_escape_for(text, control)) ++control;
  if (control == 0x20) {
    if (error) *error = "cannot read NaN or Infinity in this text";
    return std::string();
  }
  std::string escape;
  append_u_escape(escape, control);
  markers.nan = std::string(1, static_cast<char>(control)) + "NaN";
  markers.infinity = std::string(1, static_cast<char>(control)) + "Infinity";
  markers.negative_infinity = std::string(1, static_cast<char>(control)) + "-Infinity";

  std::string out;
  out.reserve(text.size() + found.size() * 8);
  std::size_t copied = 0;
  for (const auto& [pos, word] : found) {
    out.append(text, copied, pos - copied);
    out += '"';
    out += escape;
    out += word->word;
    out += '"';
    copied = pos + word->word.size();
  }
  out.append(text, copied);
  return out;
}

struct DepthExceeded : std::exception {
  const char* what() const noexcept override { return "JSON nested too deeply"; }
};

struct MarkerAsKey : std::exception {
  const char* what() const noexcept override { return "NaN or Infinity used as an object key"; }
};

}  // namespace

std::string dumps(const Json& value, const JsonTextOptions& options) {
  return Writer(options).write(value);
}

std::string dumps_indented(const Json& value) {
  return dumps(value, JsonTextOptions{.indent = 2});
}

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  NonFiniteMarkers markers;
  std::string marker_error;
  const std::optional<std::string> rewritten = replace_non_finite(text, markers, &marker_error);
  if (!marker_error.empty()) {
    if (error) *error = marker_error;
    return std::nullopt;
  }
  const bool has_markers = rewritten.has_value();

  const Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxParseDepth) {
      throw DepthExceeded();
    }
    if (has_markers && parsed.is_string()) {
      const auto& s = parsed.get_ref<const std::string&>();
      const bool is_marker = s == markers.nan || s == markers.infinity || s == markers.negative_infinity;
      if (is_marker && event == Event::key) throw MarkerAsKey();
      if (is_marker && event == Event::value) {
        if (s == markers.nan) {
          parsed = std::numeric_limits<double>::quiet_NaN();
        } else {
          parsed = s == markers.infinity ? std::numeric_limits<double>::infinity()
                                         : -std::numeric_limits<double>::infinity();
        }
      }
    }
    return true;
  };

  try {
    const std::string_view source = has_markers ? std::string_view(*rewritten) : text;
    return Json::parse(source.begin(), source.end(), callback);
  } catch (const std::exception& e) {
    if (error) {
      *error = e.what();
      // Column numbers refer to the rewritten text when NaN / Infinity were swapped out.
      if (has_markers) *error += " (after reading NaN/Infinity)";
    }
    return std::nullopt;
  }
}

}  // namespace oxlan::common
