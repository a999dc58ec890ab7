#include "kin_recall/store_reader.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <unordered_map>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace oxlan::kin_recall::detail {

namespace {

enum class Field {
  kSignatureId,
  kThreatHash,
  kPattern,
  kThreatLabel,
  kThreatType,
  kSeverity,
  kFeatureVector,
  kSourceNode,
  kFirstSeen,
  kLastSeen,
  kHitCount,
  kKillReason,
  kConfidence,
  kOther,
};

Field field_of(std::string_view key) {
  static const std::unordered_map<std::string_view, Field> kFields = {{"signature_id", Field::kSignatureId},
                                                                      {"threat_hash", Field::kThreatHash},
                                                                      {"pattern", Field::kPattern},
                                                                      {"threat_label", Field::kThreatLabel},
                                                                      {"threat_type", Field::kThreatType},
                                                                      {"severity", Field::kSeverity},
                                                                      {"feature_vector", Field::kFeatureVector},
                                                                      {"source_node", Field::kSourceNode},
                                                                      {"first_seen", Field::kFirstSeen},
                                                                      {"last_seen", Field::kLastSeen},
                                                                      {"hit_count", Field::kHitCount},
                                                                      {"kill_reason", Field::kKillReason},
                                                                      {"confidence", Field::kConfidence}};
  const auto found = kFields.find(key);
  return found == kFields.end() ? Field::kOther : found->second;
}

std::string* text_field(ThreatSignature& record, Field field) {
  switch (field) {
    case Field::kSignatureId:
      return &record.signature_id;
    case Field::kThreatHash:
      return &record.threat_hash;
    case Field::kPattern:
      return &record.pattern;
    case Field::kThreatLabel:
      return &record.threat_label;
    case Field::kThreatType:
      return &record.threat_type;
    case Field::kSourceNode:
      return &record.source_node;
    case Field::kKillReason:
      return &record.kill_reason;
    default:
      return nullptr;
  }
}

double* number_field(ThreatSignature& record, Field field) {
  switch (field) {
    case Field::kSeverity:
      return &record.severity;
    case Field::kFirstSeen:
      return &record.first_seen;
    case Field::kLastSeen:
      return &record.last_seen;
    case Field::kConfidence:
      return &record.confidence;
    default:
      return nullptr;
  }
}

// A strict JSON reader specialised for the store's layout. Anything it does not accept (Python's
// NaN, damaged text, another top level) sends the caller to the general parser.
class StoreReader {
 public:
  StoreReader(std::string_view text, std::vector<StoreMember>& members)
      : at_(text.data()), end_(text.data() + text.size()), members_(members) {}

  bool read() {
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (take('}')) return finish();
    while (true) {
      skip_space();
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (!read_member(std::move(key))) return false;
      skip_space();
      if (take(',')) continue;
      if (take('}')) return finish();
      return false;
    }
  }

 private:
  bool finish() {
    skip_space();
    return at_ == end_;
  }

  void skip_space() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool take(char c) {
    if (at_ < end_ && *at_ == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool take_word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::uint32_t& value) {
    if (end_ - at_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(at_[i]);
      if (digit < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    at_ += 4;
    return true;
  }

  // Strings of the store are ASCII with \u escapes; raw bytes above 0x7F are left to the general
  // parser, which checks their encoding.
  bool read_string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    while (true) {
      const char* run = at_;
      while (at_ < end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20 &&
             static_cast<unsigned char>(*at_) < 0x80) {
        ++at_;
      }
      out.append(run, at_);
      if (at_ >= end_) return false;
      const char c = *at_++;
      if (c == '"') return true;
      if (c != '\\') return false;
      if (at_ >= end_) return false;
      const char escape = *at_++;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out.push_back(escape);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t code = 0;
          if (!read_hex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!take('\\') || !take('u') || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
          }
          common::text::append_utf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
  }

  // A JSON number: integers stay integers (falling back to a float beyond 64 bits, as the
  // general parser does), everything else is a double read with correct rounding.
  bool read_number(Json& out) {
    const char* start = at_;
    bool integral = true;
    take('-');
    if (take('0')) {
    } else if (at_ < end_ && *at_ >= '1' && *at_ <= '9') {
      while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    } else {
      return false;
    }
    if (take('.')) {
      integral = false;
      if (!(at_ < end_ && *at_ >= '0' && *at_ <= '9')) return false;
      while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      integral = false;
      ++at_;
      if (!take('+')) take('-');
      if (!(at_ < end_ && *at_ >= '0' && *at_ <= '9')) return false;
      while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    }
    if (integral) {
      std::int64_t signed_value = 0;
      if (std::from_chars(start, at_, signed_value).ec == std::errc()) {
        out = signed_value;
        return true;
      }
      std::uint64_t unsigned_value = 0;
      if (*start != '-' && std::from_chars(start, at_, unsigned_value).ec == std::errc()) {
        out = unsigned_value;
        return true;
      }
    }
    double value = 0.0;
    const auto result = std::from_chars(start, at_, value);
    if (result.ptr != at_ || result.ec == std::errc::invalid_argument) return false;
    out = value;  // out of range: from_chars leaves +-inf / 0 as the general parser would refuse
    return result.ec == std::errc();
  }

  bool read_value(Json& out, std::size_t depth) {
    if (depth > kMaxDepth || at_ >= end_) return false;
    switch (*at_) {
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '{': {
        ++at_;
        out = Json::object();
        skip_space();
        if (take('}')) return true;
        while (true) {
          skip_space();
          std::string key;
          if (!read_string(key)) return false;
          skip_space();
          if (!take(':')) return false;
          skip_space();
          Json value;
          if (!read_value(value, depth + 1)) return false;
          out[key] = std::move(value);
          skip_space();
          if (take(',')) continue;
          return take('}');
        }
      }
      case '[': {
        ++at_;
        out = Json::array();
        skip_space();
        if (take(']')) return true;
        while (true) {
          skip_space();
          Json value;
          if (!read_value(value, depth + 1)) return false;
          out.get_ref<Json::array_t&>().push_back(std::move(value));
          skip_space();
          if (take(',')) continue;
          return take(']');
        }
      }
      case 't':
        out = true;
        return take_word("true");
      case 'f':
        out = false;
        return take_word("false");
      case 'n':
        out = nullptr;
        return take_word("null");
      default:
        return read_number(out);
    }
  }

  bool read_member(std::string key) {
    if (at_ >= end_) return false;
    if (*at_ != '{') {
      Json value;
      if (!read_value(value, 1)) return false;
      add_member(std::move(key), std::nullopt, std::string("data must be a JSON object, not ") + value.type_name());
      return true;
    }
    ++at_;
    ThreatSignature record;
    std::string error;
    skip_space();
    if (!take('}')) {
      while (true) {
        skip_space();
        std::string name;
        if (!read_string(name)) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
        if (!read_field(record, name, error)) return false;
        skip_space();
        if (take(',')) continue;
        if (take('}')) break;
        return false;
      }
    }
    if (error.empty()) {
      add_member(std::move(key), std::move(record), {});
    } else {
      add_member(std::move(key), std::nullopt, std::move(error));
    }
    return true;
  }

  bool read_field(ThreatSignature& record, const std::string& name, std::string& error) {
    const Field field = field_of(name);
    if (field == Field::kFeatureVector && at_ < end_ && *at_ == '[') {
      ++at_;
      FeatureVector vector;
      vector.reserve(FEATURE_COUNT);
      skip_space();
      if (!take(']')) {
        while (true) {
          skip_space();
          Json element;
          if (!read_value(element, 3)) return false;  // numbers stay cheap: no allocation
          if (element.is_number()) {
            vector.push_back(element.get<double>());
          } else if (error.empty()) {
            error =
                "member \"feature_vector\" has the wrong type (array holding " + std::string(element.type_name()) + ")";
          }
          skip_space();
          if (take(',')) continue;
          if (take(']')) break;
          return false;
        }
      }
      record.feature_vector = std::move(vector);
      return true;
    }
    // The common cases go straight into the record.
    if (at_ < end_) {
      if (std::string* text = text_field(record, field); text && *at_ == '"') return read_string(*text);
      if (double* number = number_field(record, field); number && (*at_ == '-' || (*at_ >= '0' && *at_ <= '9'))) {
        Json parsed;
        if (!read_number(parsed)) return false;
        *number = parsed.get<double>();
        return true;
      }
    }
    Json value;
    if (!read_value(value, 2)) return false;
    if (field == Field::kOther) {
      auto& extra = record.extra_members.get_ref<Json::object_t&>();
      for (auto& [existing_name, existing] : extra) {
        if (existing_name == name) {
          existing = std::move(value);
          return true;
        }
      }
      extra.push_back({name, std::move(value)});
      return true;
    }
    bool ok = false;
    if (std::string* text = text_field(record, field)) {
      ok = value.is_string();
      if (ok) *text = std::move(value.get_ref<std::string&>());
    } else if (double* number = number_field(record, field)) {
      ok = value.is_number();
      if (ok) *number = value.get<double>();
    } else if (field == Field::kHitCount) {
      Json probe = Json::object();
      probe["hit_count"] = value;
      const auto parsed = ThreatSignature::from_dict(probe);
      ok = parsed.has_value();
      if (ok) record.hit_count = parsed->hit_count;
    }
    if (!ok && error.empty()) error = "member \"" + name + "\" has the wrong type (" + value.type_name() + ")";
    return true;
  }

  void add_member(std::string key, std::optional<ThreatSignature>&& signature, std::string error) {
    members_.push_back({std::move(key), std::move(signature), std::move(error)});
  }

  static constexpr std::size_t kMaxDepth = 256;

  const char* at_;
  const char* end_;
  std::vector<StoreMember>& members_;
};

}  // namespace

StoreFile parse_store_text(std::string_view text) {
  StoreFile file;
  bool ok = false;
  try {
    ok = StoreReader(text, file.members).read();
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) {
    file.state = StoreFileState::kLoaded;
    return file;
  }
  // Not plain JSON (Python's NaN, a damaged file, a top level that is no object): the general
  // parser gives the verdict and the reason.
  file.members.clear();
  const common::Expected<Json> parsed = common::parse_json(text, common::JsonReading::kLenient);
  if (!parsed || !parsed->is_object()) {
    file.state = StoreFileState::kCorrupt;
    file.error =
        !parsed ? (parsed.error().empty() ? "not valid JSON" : parsed.error()) : "top level is not a JSON object";
    return file;
  }
  file.state = StoreFileState::kLoaded;
  for (const auto& [key, value] : parsed->items()) {
    StoreMember member{key, std::nullopt, {}};
    member.signature = ThreatSignature::from_dict(value, &member.error);
    file.members.push_back(std::move(member));
  }
  return file;
}

StoreFile read_store_file(const std::filesystem::path& path) {
  const common::Expected<std::string> text = common::read_file(path, common::kStoreReadLimit);
  if (!text) {
    StoreFile file;
    if (text.error_code() != ENOENT) {
      file.state = StoreFileState::kUnreadable;
      file.error = text.error();
    }
    return file;
  }
  return parse_store_text(*text);
}

}  // namespace oxlan::kin_recall::detail
