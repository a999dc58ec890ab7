/*
 * Reads the JSON text of the signature store, either whole into records or quickly into an index
 * of where chosen fields lie. The whole reading is lenient: it hands members to a sink as they are
 * completed and turns a value of the wrong type into an error on that member, while text it cannot
 * read on from makes the store corrupt. The index comes from a stricter pass that gives up at the
 * first token outside a plain shape, so its callers need another way to go on. Its spans are
 * offsets, which mean nothing without the text they were taken from.
 */
#include "kin_recall/store_reader.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/files.hpp"
#include "common/hex_digit.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace oxlan::kin_recall::detail {

namespace {

// The record fields the whole reading tells apart. kOther stands for any other name, whose value
// is kept among the record's extra members.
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
  // Built once, on the first call. The keys are views of string literals, so they stay valid for
  // the life of the program.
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

// Finds the text member that a field is stored in, or null when the field does not hold text.
// read_field and judge_field use the null as their type test, so a new text field has to be added
// here as well as in field_of.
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

// The same for the fields held as a double. The hit count is absent because it is an integer and
// is handled on its own.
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

// The first character of a number, NaN or an infinity.
bool starts_number(char next) {
  // The capital N does not match null, which therefore goes through the general path and is judged
  // as a value of the wrong type.
  return next == '-' || (next >= '0' && next <= '9') || next == 'N' || next == 'I';
}

// Reads the store's layout (an object of record objects) with the common JSON reader, filling
// each record as its members come instead of building a tree first. The reading is lenient, as
// the store's other writers are: one odd value never takes the whole store out of service.
class StoreReader {
 public:
  // The clock and the sink are kept by reference, so both must outlive the reader; parse_into
  // builds and uses it within one call.
  StoreReader(std::string_view text, const common::Clock& clock, const StoreMemberSink& take)
      : reader_(text, common::JsonReading::kLenient), clock_(clock), take_(take) {}

  // Walks the outer object. An error returned from here means the text could not be read on; a
  // member whose values merely do not fit is delivered with its error and the loop continues. A
  // key that occurs twice is delivered twice, in text order, so merging is left to the receiver.
  common::Expected<void> read() {
    if (!reader_.take('{')) return reader_.fail("expected a JSON object");
    if (reader_.take('}')) return finish();
    while (true) {
      common::Expected<std::string> key = reader_.read_string();
      if (!key) return key.take_error();
      if (!reader_.take(':')) return reader_.fail("expected ':' after an object key");
      if (common::Expected<void> member = read_member(std::move(*key)); !member) return member;
      if (reader_.take(',')) continue;
      if (reader_.take('}')) return finish();
      return reader_.fail("expected ',' or '}' after an object member");
    }
  }

 private:
  common::Expected<void> finish() {
    // Without this check a text such as {} {} would load as an empty store.
    if (reader_.at_end()) return {};
    return reader_.fail("unexpected text after the JSON value");
  }

  common::Expected<void> read_member(std::string key) {
    if (!reader_.take('{')) {
      // A member that is no object is still read to its end, so that the reader stands at the next
      // comma, and is then delivered without a record.
      const common::Expected<Json> value = reader_.read_value();
      if (!value) return value.take_error();
      add_member(std::move(key), std::nullopt, std::string("data must be a JSON object, not ") + value->type_name());
      return {};
    }
    // Fields that the text does not mention keep the values this constructor gives them.
    ThreatSignature record(clock_);
    std::string error;
    if (!reader_.take('}')) {
      while (true) {
        const common::Expected<std::string> name = reader_.read_string();
        if (!name) return name.take_error();
        if (!reader_.take(':')) return reader_.fail("expected ':' after an object key");
        if (common::Expected<void> field = read_field(record, *name, error); !field) return field;
        if (reader_.take(',')) continue;
        if (reader_.take('}')) break;
        return reader_.fail("expected ',' or '}' after an object member");
      }
    }
    // One misfit drops the whole record, not just the field. The remaining fields have been read
    // all the same, because the reader has to get past them to reach the next member.
    if (error.empty()) {
      add_member(std::move(key), std::move(record), {});
    } else {
      add_member(std::move(key), std::nullopt, std::move(error));
    }
    return {};
  }

  // Fills the vector from a list whose opening bracket is already taken. The length is not checked
  // here: a list of 3 numbers gives a vector of 3.
  common::Expected<void> read_vector(FeatureVector& vector, std::string& error) {
    // When a record names its vector twice, the later list replaces the earlier one instead of
    // being appended to it.
    vector.clear();
    vector.reserve(FEATURE_COUNT);
    if (reader_.take(']')) return {};
    while (true) {
      // Plain numbers take this short path; other elements go through read_value below, where a
      // misfit is noted but the list is still read to its closing bracket.
      if (starts_number(reader_.peek())) {
        const common::Expected<Json> number = reader_.read_number();
        if (!number) return number.take_error();
        vector.push_back(number->get<double>());
        if (reader_.take(',')) continue;
        if (reader_.take(']')) return {};
        return reader_.fail("expected ',' or ']' after an array element");
      }
      const common::Expected<Json> element = reader_.read_value();
      if (!element) return element.take_error();
      if (element->is_number()) {
        vector.push_back(element->get<double>());
      } else if (error.empty()) {
        error =
            "member \"feature_vector\" has the wrong type (array holding " + std::string(element->type_name()) + ")";
      }
      if (reader_.take(',')) continue;
      if (reader_.take(']')) return {};
      return reader_.fail("expected ',' or ']' after an array element");
    }
  }

  // Stores one field's value, choosing the way by the field and by the next character. When the
  // two do not match, for example a severity written as a string, the value is read whole and
  // judge_field decides. The returned error is for unreadable text only; a wrong type goes into
  // `error`.
  common::Expected<void> read_field(ThreatSignature& record, const std::string& name, std::string& error) {
    const Field field = field_of(name);
    // Only looked at, not consumed: the branches below hand the same character to the reader
    // function that fits it.
    const char next = reader_.peek();
    // The common cases go straight into the record.
    if (field == Field::kFeatureVector && reader_.take('[')) return read_vector(record.feature_vector, error);
    if (std::string* text = text_field(record, field); text && next == '"') {
      common::Expected<std::string> read = reader_.read_string();
      if (!read) return read.take_error();
      *text = std::move(*read);
      return {};
    }
    const bool number_next = starts_number(next);
    if (double* number = number_field(record, field); number && number_next) {
      const common::Expected<Json> parsed = reader_.read_number();
      if (!parsed) return parsed.take_error();
      *number = parsed->get<double>();
      return {};
    }
    if (field == Field::kHitCount && number_next) {
      common::Expected<Json> parsed = reader_.read_number();
      if (!parsed) return parsed.take_error();
      // A whole number is the count as it stands; anything else is judged below, as a record's
      // dictionary form would be.
      if (parsed->is_number_integer()) {
        record.hit_count = parsed->get<std::int64_t>();
        return {};
      }
      return judge_field(record, field, name, std::move(*parsed), error);
    }
    common::Expected<Json> read = reader_.read_value();
    if (!read) return read.take_error();
    return judge_field(record, field, name, std::move(*read), error);
  }

  // A field whose value was read whole: kept aside when it is no record field, else taken when
  // its type fits and noted as the record's error when it does not.
  common::Expected<void> judge_field(ThreatSignature& record, Field field, const std::string& name, Json value,
                                     std::string& error) {
    if (field == Field::kOther) {
      auto& extra = record.extra_members.get_ref<Json::object_t&>();
      // A linear search, so that a name given twice keeps its first place and takes the last value
      // instead of appearing two times.
      for (auto& [existing_name, existing] : extra) {
        if (existing_name == name) {
          existing = std::move(value);
          return {};
        }
      }
      extra.push_back({name, std::move(value)});
      return {};
    }
    bool ok = false;
    if (std::string* text = text_field(record, field)) {
      ok = value.is_string();
      if (ok) *text = std::move(value.get_ref<std::string&>());
    } else if (double* number = number_field(record, field)) {
      ok = value.is_number();
      if (ok) *number = value.get<double>();
    } else if (field == Field::kHitCount) {
      // The count is converted by ThreatSignature::from_dict on an object holding just this field,
      // so that both ways of building a record accept and refuse the same counts.
      Json probe = Json::object();
      probe["hit_count"] = value;
      const auto parsed = ThreatSignature::from_dict(probe, clock_);
      ok = parsed.ok();
      if (ok) record.hit_count = parsed->hit_count;
    }
    // The value is still intact here for naming its type: the one branch that moves out of it is
    // the one that sets ok.
    if (!ok && error.empty()) error = "member \"" + name + "\" has the wrong type (" + value.type_name() + ")";
    return {};
  }

  void add_member(std::string key, std::optional<ThreatSignature>&& signature, std::string error) {
    take_(StoreMember{std::move(key), std::move(signature), std::move(error)});
  }

  common::JsonReader reader_;
  const common::Clock& clock_;
  const StoreMemberSink& take_;
};

// Runs the whole reading and turns its outcome into a state. Members go to the sink before the
// outcome is known, so a sink may have received some records of a text that ends up corrupt; what
// it does with them then is up to the caller.
StoreFile parse_into(std::string_view text, const common::Clock& clock, const StoreMemberSink& take) {
  StoreFile file;
  StoreReader reader(text, clock, take);
  std::string failure;
  try {
    const common::Expected<void> read = reader.read();
    if (read) {
      file.state = StoreFileState::kLoaded;
      return file;
    }
    failure = read.error();
  } catch (const std::exception& error) {  // memory ran out
    failure = error.what();
  }
  file.state = StoreFileState::kCorrupt;
  file.error = std::move(failure);
  // Valid JSON that is no object says so rather than where the reading stopped.
  if (const common::Expected<Json> parsed = common::parse_json(text, common::JsonReading::kLenient);
      parsed && !parsed->is_object()) {
    file.error = "top level is not a JSON object";
  }
  return file;
}

}  // namespace

StoreFile parse_store_text(std::string_view text, const common::Clock& clock) {
  std::vector<StoreMember> members;
  StoreFile file = parse_into(text, clock, [&](StoreMember&& member) { members.push_back(std::move(member)); });
  // Members collected before a failure are dropped here, so a corrupt store gives none instead of
  // its first few.
  if (file.state == StoreFileState::kLoaded) file.members = std::move(members);
  return file;
}

// Passes members straight on without collecting them. The caller has to look at the returned state
// before relying on what its sink received.
StoreFile parse_store_text(std::string_view text, const common::Clock& clock, const StoreMemberSink& take) {
  return parse_into(text, clock, take);
}

StoreFile read_store_file(const std::filesystem::path& path, const common::Clock& clock) {
  std::vector<StoreMember> members;
  // As in parse_store_text, the members are held back until the state is known to be loaded.
  StoreFile file = read_store_file(path, clock, [&](StoreMember&& member) { members.push_back(std::move(member)); });
  if (file.state == StoreFileState::kLoaded) file.members = std::move(members);
  return file;
}

StoreFile read_store_file(const std::filesystem::path& path, const common::Clock& clock, const StoreMemberSink& take) {
  const common::Expected<common::FileBytes> text = common::read_file_bytes(path, common::kStoreReadLimit);
  if (!text) {
    StoreFile file;
    // A file that does not exist is no error: the result keeps the state and empty error it was
    // built with. Other failures, such as a denied permission, are reported as unreadable.
    if (text.error_code() != std::errc::no_such_file_or_directory) {
      file.state = StoreFileState::kUnreadable;
      file.error = text.error();
    }
    return file;
  }
  return parse_into(text->view(), clock, take);
}

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The first byte from `at` that is no JSON blank, or `end`.
const char* past_blanks(const char* at, const char* end) {
#if defined(__SSE2__)
  // Whole blocks of 16 only, so the load cannot run past `end`; the loop below takes the remaining
  // 0 to 15 bytes.
  while (end - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i blank = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))));
    // Each bit stands for one byte, the lowest for the first. Inverting the int also sets its
    // upper 16 bits, and without the mask a block of blanks would look as if it held something
    // else. With five blanks in front, bit 5 is the lowest one set and the answer is at + 5.
    const auto other = static_cast<unsigned>(~_mm_movemask_epi8(blank)) & 0xFFFFu;
    if (other != 0) return at + std::countr_zero(other);
    at += 16;
  }
#endif
  while (at < end && is_blank(*at)) ++at;
  return at;
}

// The first byte from `at` that ends a plain run of a JSON string: a quote, a backslash, a
// control character, DEL or a byte beyond ASCII; or `end`.
const char* past_plain(const char* at, const char* end) {
#if defined(__SSE2__)
  while (end - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed, the bytes below 0x20 and those from 0x80 on are both less than 0x20.
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F))),
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
    // The lowest set bit is the earliest special byte. For a block beginning abc" that is bit 3,
    // so the run ends at at + 3.
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (found != 0) return at + std::countr_zero(found);
    at += 16;
  }
#endif
  while (at < end) {
    const auto c = static_cast<unsigned char>(*at);
    // Must stop at the same bytes as the block test above, or the result would depend on how far a
    // string lies from the end of the text. The comparison is unsigned, so c > 0x7E covers DEL and
    // everything beyond ASCII.
    if (c == '"' || c == '\\' || c < 0x20 || c > 0x7E) break;
    ++at;
  }
  return at;
}

}  // namespace

// One pass over a store text of the plain shape, keeping only the indexed fields. Every token it
// takes is one the whole reading takes alike (it reads the same values); at anything it does not
// take for certain it gives up, so a text it indexes is one the whole reading loads without a
// skipped member.
class StoreIndexer {
 public:
  explicit StoreIndexer(std::string_view text)
      : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()) {
    // A guess of one record per 512 bytes, to save regrowing; a wrong guess costs memory or time,
    // not correctness.
    index_.records_.reserve(text.size() / 512);
    places_.reserve(text.size() / 512);
  }

  // Indexes the whole text or nothing. It moves the index out at the end, so an indexer serves for
  // one run. A trailing comma is refused, since after a comma member() insists on another quoted
  // key.
  std::optional<StoreIndex> run() {
    if (!take('{')) return std::nullopt;
    if (!take('}')) {
      while (true) {
        if (!member()) return std::nullopt;
        if (take(',')) continue;
        if (take('}')) break;
        return std::nullopt;
      }
    }
    skip_space();
    if (at_ != end_) return std::nullopt;
    return std::move(index_);
  }

 private:
  using Span = StoreIndex::Span;
  // What the index wants of a field. For kIndexedText the place of the value is recorded, and for
  // kVector its place and length; kText, kNumber and kCount are only checked for type, because the
  // whole reading would report a misfit there. kOther may be any value that field() can step over.
  enum class Kind { kIndexedText, kText, kNumber, kCount, kVector, kOther };

  void skip_space() {
    // Most runs are none or one blank (after a colon); indentation is a line break and more.
    for (int i = 0; i < 2; ++i) {
      if (at_ >= end_ || !is_blank(*at_)) return;
      ++at_;
    }
    at_ = past_blanks(at_, end_);
  }

  // Blanks are skipped even when the answer is false, which lets callers try one character after
  // another.
  bool take(char c) {
    skip_space();
    if (at_ < end_ && *at_ == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // A name of printable ASCII without escapes, as the bytes of the text.
  std::optional<std::string_view> plain_name() {
    if (!take('"')) return std::nullopt;
    const char* start = at_;
    at_ = past_plain(at_, end_);
    // Stopping at anything but the closing quote means an escape, a control character or a byte
    // beyond ASCII. Such names are given up, because comparing the raw bytes of two names is only
    // right when each has a single spelling.
    if (at_ >= end_ || *at_ != '"') return std::nullopt;
    // The length is taken up to the closing quote, and the increment then steps over it.
    return std::string_view(start, static_cast<std::size_t>(at_++ - start));
  }

  bool hex4(char32_t& unit) {
    if (end_ - at_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = common::hex_digit_value(at_[i]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    at_ += 4;
    return true;
  }

  // A string whose value is wanted: where the text holds it when it is written without
  // escapes, else its decoding, kept in the index's texts.
  bool indexed_string(Span& span) {
    const char* const start = at_;
    bool escaped = false;
    // The first pass checks the string and learns whether it holds escapes, without copying. Only
    // strings with an escape pay for the second pass.
    if (!string_value(nullptr, &escaped)) return false;
    if (!escaped) {
      // The span leaves out both quotes. With "ab" opening at offset 10, at_ ends at 14, so the
      // span is offset 11 and length 2.
      span = {static_cast<std::uint32_t>(start + 1 - begin_), static_cast<std::uint32_t>(at_ - 1 - (start + 1))};
      return true;
    }
    at_ = start;
    common::LargeBlockString& texts = index_.texts_;
    const std::size_t decoded_at = texts.size();
    // The decoded texts must stay shorter than kDecoded, because that bit of the offset marks a
    // span as lying in them and not in the store text.
    if (!string_value(&texts, nullptr) || texts.size() >= StoreIndex::kDecoded) return false;
    span = {static_cast<std::uint32_t>(decoded_at) | StoreIndex::kDecoded,
            static_cast<std::uint32_t>(texts.size() - decoded_at)};
    return true;
  }

  // A string, decoded into `out` when one is given; `escaped`, when given, learns whether it
  // held an escape. Gives up at a lone surrogate, a control character or bytes that are not
  // UTF-8 (the whole reading replaces those).
  bool string_value(common::LargeBlockString* out, bool* escaped) {
    ++at_;  // the opening quote
    while (true) {
      const char* run = at_;
      at_ = past_plain(at_, end_);
      // Plain runs are copied in one piece; the byte that ended the run is dealt with below.
      if (out) out->append(run, at_);
      if (at_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      // Valid sequences beyond ASCII are copied as they are and do not count as an escape, so a
      // span can still point straight at them.
      if (c > 0x7E) {
        const std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
        std::size_t length = 0;
        if (common::text::decode_next(rest, length) == common::text::kMalformed) return false;
        if (out) out->append(at_, length);
        at_ += length;
        continue;
      }
      if (escaped) *escaped = true;
      if (++at_ >= end_) return false;  // past the backslash
      const char escape = *at_++;
      char plain = 0;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          plain = escape;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          char32_t unit = 0;
          if (!hex4(unit)) return false;
          // A low surrogate with no high one before it stands for no character.
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
            at_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) {
            std::string encoded;  // at most four bytes: no allocation
            common::text::append_utf8(encoded, unit);
            out->append(encoded);
          }
          // Goes on with the next run, past the append of `plain`, which has no value for this
          // escape.
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
  }

  // A number of the plain grammar (no NaN or infinity); `whole` tells whether it is an integer
  // that fits 64 bits, as a count must be.
  bool number_value(bool& whole) {
    const char* start = at_;
    // Read without a bounds check: callers have already seen a minus or a digit at at_.
    if (*at_ == '-') ++at_;
    if (at_ < end_ && *at_ == '0') {
      // A leading zero ends the integer part. Of 012 just the 0 is taken, and the caller then
      // finds a 1 where it needs a comma or a closing bracket and gives up.
      ++at_;
    } else if (at_ < end_ && *at_ >= '1' && *at_ <= '9') {
      while (at_ < end_ && is_digit(*at_)) ++at_;
    } else {
      return false;
    }
    whole = true;
    if (at_ < end_ && *at_ == '.') {
      whole = false;
      ++at_;
      if (at_ >= end_ || !is_digit(*at_)) return false;
      while (at_ < end_ && is_digit(*at_)) ++at_;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      whole = false;
      ++at_;
      if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ >= end_ || !is_digit(*at_)) return false;
      while (at_ < end_ && is_digit(*at_)) ++at_;
    }
    if (whole) {
      std::int64_t value = 0;
      // An integer out of range is still a valid number, only not a whole one: 9223372036854775808
      // is accepted as a severity but not as a hit count.
      whole = std::from_chars(start, at_, value).ec == std::errc();
    }
    return true;
  }

  bool word(std::string_view expected) {
    // The length is compared first, so memcmp does not read beyond the text.
    if (static_cast<std::size_t>(end_ - at_) < expected.size() || std::memcmp(at_, expected.data(), expected.size())) {
      return false;
    }
    at_ += expected.size();
    return true;
  }

  static Kind kind_of(std::string_view name, std::size_t& slot) {
    struct Known {
      std::string_view name;
      Kind kind;
      std::size_t slot;
    };
    static constexpr std::array<Known, 14> kKnown = {{
        {"signature_id", Kind::kText, 0},
        {"threat_hash", Kind::kIndexedText, static_cast<std::size_t>(IndexedField::kThreatHash)},
        {"pattern", Kind::kIndexedText, static_cast<std::size_t>(IndexedField::kPattern)},
        {"threat_label", Kind::kIndexedText, static_cast<std::size_t>(IndexedField::kThreatLabel)},
        {"threat_type", Kind::kText, 0},
        {"severity", Kind::kNumber, 0},
        {"feature_vector", Kind::kVector, 0},
        {"source_node", Kind::kIndexedText, static_cast<std::size_t>(IndexedField::kSourceNode)},
        {"first_seen", Kind::kNumber, 0},
        {"last_seen", Kind::kNumber, 0},
        {"hit_count", Kind::kCount, 0},
        {"kill_reason", Kind::kText, 0},
        {"confidence", Kind::kNumber, 0},
        {"exact_hash", Kind::kIndexedText, static_cast<std::size_t>(IndexedField::kExactHash)},
    }};
    // The known names are 7 (pattern) to 14 (feature_vector) bytes long, so other lengths skip the
    // table. A longer or shorter name added to it needs these bounds moved too.
    if (name.size() < 7 || name.size() > 14) return Kind::kOther;
    for (const Known& known : kKnown) {
      if (known.name.size() == name.size() && known.name == name) {
        slot = known.slot;
        return known.kind;
      }
    }
    return Kind::kOther;
  }

  // One field of a record; false when its value is not of the plain shape and type.
  bool field(StoreIndex::Record& record) {
    std::array<Span, kIndexedFieldCount>& spans = record.fields;
    const std::optional<std::string_view> name = plain_name();
    if (!name || !take(':')) return false;
    std::size_t slot = 0;
    const Kind kind = kind_of(*name, slot);
    // The name alone sets the flag, whatever the value is. It is not in the table of known names,
    // so its value is stepped over like that of any other unknown field.
    if (kind == Kind::kOther && *name == "received_at") record.from_colony = true;
    skip_space();
    if (at_ >= end_) return false;
    const char next = *at_;
    bool whole = false;
    if (next == '"') {
      if (kind == Kind::kIndexedText) {
        return indexed_string(spans[slot]);
      }
      // Text where a number, count or vector belongs is a misfit that the whole reading has to
      // report, so the index gives up.
      return (kind == Kind::kText || kind == Kind::kOther) && string_value(nullptr, nullptr);
    }
    if (next == '-' || is_digit(next)) {
      // The number is read before its kind is judged, because `whole` is known only afterwards and
      // decides whether a count is acceptable.
      if (!number_value(whole)) return false;
      return kind == Kind::kNumber || kind == Kind::kOther || (kind == Kind::kCount && whole);
    }
    if (next == '[') {
      // A list of numbers: the record's vector, or a member no record reads (skipped as the
      // whole reading keeps it aside).
      if (kind != Kind::kVector && kind != Kind::kOther) return false;
      const char* const open = at_++;
      std::size_t length = 0;
      if (!take(']')) {
        while (true) {
          skip_space();
          // Strings, nested lists and objects end the indexing here, even in a field that no
          // record reads.
          if (at_ >= end_ || !(*at_ == '-' || is_digit(*at_)) || !number_value(whole)) return false;
          ++length;
          if (take(',')) continue;
          if (!take(']')) return false;
          break;
        }
      }
      if (kind == Kind::kOther) return true;
      // Runs from the opening bracket through the closing one, the form read_plain_vector expects,
      // so the numbers need converting only when a vector is wanted.
      record.vector = {static_cast<std::uint32_t>(open - begin_), static_cast<std::uint32_t>(at_ - open)};
      record.vector_length =
          static_cast<std::uint32_t>(std::min<std::size_t>(length, std::numeric_limits<std::uint32_t>::max()));
      return true;
    }
    // A known field set to null or true is of the wrong type, and the whole reading notes that on
    // the record.
    if (kind != Kind::kOther) return false;
    return word("true") || word("false") || word("null");
  }

  // Indexes one key and its record. The value must be an object; anything else would be a skipped
  // member in the whole reading, so the index gives up.
  bool member() {
    const std::optional<std::string_view> key = plain_name();
    if (!key || !take(':') || !take('{')) return false;
    StoreIndex::Record record;
    // A field the record does not hold stays empty, as the record's own default text is.
    record.fields[static_cast<std::size_t>(IndexedField::kKey)] = {static_cast<std::uint32_t>(key->data() - begin_),
                                                                   static_cast<std::uint32_t>(key->size())};
    if (!take('}')) {
      while (true) {
        if (!field(record)) return false;
        if (take(',')) continue;
        if (take('}')) break;
        return false;
      }
    }
    // A key seen before keeps its first position while its record is replaced whole by the later
    // one, fields missing from the later one included. The index therefore holds one record for
    // each distinct key.
    const auto [place, added] = places_.emplace(*key, index_.records_.size());
    if (added) {
      index_.records_.push_back(record);
    } else {
      index_.records_[place->second] = record;
    }
    return true;
  }

  const char* begin_;
  const char* at_;
  const char* end_;
  StoreIndex index_;
  // Being views, the keys need the text to stay in place for as long as the indexer runs.
  std::unordered_map<std::string_view, std::size_t> places_;  // keys as the text holds them
};

// Converts a list of exactly FEATURE_COUNT plain decimals and refuses everything else. On false
// the array may already hold the first few values, so the caller must not use it.
bool read_plain_vector(std::string_view text, std::array<double, FEATURE_COUNT>& vector) {
  const char* at = text.data();
  const char* const end = at + text.size();
  const auto take = [&](char c) {
    at = past_blanks(at, end);
    if (at == end || *at != c) return false;
    ++at;
    return true;
  };
  if (!take('[')) return false;
  for (std::size_t i = 0; i < FEATURE_COUNT; ++i) {
    if (i > 0 && !take(',')) return false;
    at = past_blanks(at, end);
    const char* const start = at;
    if (at < end && *at == '-') ++at;
    const char* const whole = at;
    while (at < end && is_digit(*at)) ++at;
    // Refuses a missing integer part, as in .5 or a lone minus, and leading zeros: 01 fails, while
    // 0 and 0.5 pass because their integer part is a single digit.
    if (at == whole || (*whole == '0' && at - whole > 1)) return false;
    bool fraction = false;
    if (at < end && *at == '.') {
      const char* const digits = ++at;
      while (at < end && is_digit(*at)) ++at;
      if (at == digits) return false;
      fraction = true;
    }
    // Numbers with an exponent are left to a fuller reader.
    if (at < end && (*at == 'e' || *at == 'E')) return false;
    if (fraction) {
      const std::optional<double> value =
          common::exact_decimal(std::string_view(start, static_cast<std::size_t>(at - start)));
      // Where exact_decimal gives no value the whole list is refused, so no approximate number
      // gets into the vector.
      if (!value) return false;
      vector[i] = *value;
    } else {
      std::int64_t value = 0;
      if (std::from_chars(start, at, value).ec != std::errc()) return false;
      vector[i] = static_cast<double>(value);
    }
  }
  // Also refuses a sixteenth value, since a comma then stands where the bracket should be, and any
  // text after the list.
  return take(']') && past_blanks(at, end) == end;
}

// Counts the distinct keys of an object or the elements of a list; a lone value of another kind
// counts as 0. Text that cannot be read to its end gives nullopt, which keeps a broken store apart
// from an empty one.
std::optional<std::size_t> count_store_members(std::string_view text) {
  common::JsonReader reader(text, common::JsonReading::kLenient);
  try {
    std::size_t count = 0;
    if (reader.take('{')) {
      std::unordered_set<std::string> keys;
      if (!reader.take('}')) {
        while (true) {
          common::Expected<std::string> key = reader.read_string();
          if (!key || !reader.take(':') || !reader.read_value()) return std::nullopt;
          // A set, so that a key written twice counts once.
          keys.insert(std::move(*key));
          if (reader.take(',')) continue;
          if (reader.take('}')) break;
          return std::nullopt;
        }
      }
      count = keys.size();
    } else if (reader.take('[')) {
      if (!reader.take(']')) {
        while (true) {
          if (!reader.read_value()) return std::nullopt;
          ++count;
          if (reader.take(',')) continue;
          if (reader.take(']')) break;
          return std::nullopt;
        }
      }
    } else if (!reader.read_value()) {
      return std::nullopt;
    }
    if (!reader.at_end()) return std::nullopt;
    return count;
  } catch (const std::exception&) {  // memory ran out
    return std::nullopt;
  }
}

std::optional<std::size_t> count_object_members(std::string_view text) {
  // The index pass is tried first because it builds no JSON values. It folds repeated keys into
  // one record, in keeping with the set of keys in count_store_members.
  if (const std::optional<StoreIndex> indexed = index_store_text(text)) return indexed->size();
  // Unlike count_store_members, this answers for objects only, so a list is turned away before it
  // is read.
  if (common::JsonReader(text, common::JsonReading::kLenient).peek() != '{') return std::nullopt;
  return count_store_members(text);
}

std::optional<StoreIndex> index_store_text(std::string_view text) {
  // Offsets into the text must stay below the kDecoded bit, or a span in the text could not be
  // told from one in the decoded strings.
  if (text.size() >= StoreIndex::kDecoded) return std::nullopt;
  try {
    return StoreIndexer(text).run();
  } catch (const std::exception&) {  // memory ran out: the whole reading says so
    return std::nullopt;
  }
}

}  // namespace oxlan::kin_recall::detail
