#include "kin_recall/store_reader.hpp"

#include <system_error>
#include <unordered_map>

#include "common/files.hpp"
#include "common/json_text.hpp"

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

// The first character of a number, NaN or an infinity.
bool starts_number(char next) {
  return next == '-' || (next >= '0' && next <= '9') || next == 'N' || next == 'I';
}

// Reads the store's layout (an object of record objects) with the common JSON reader, filling
// each record as its members come instead of building a tree first. The reading is lenient, as
// the store's other writers are: one odd value never takes the whole store out of service.
class StoreReader {
 public:
  StoreReader(std::string_view text, const common::Clock& clock, const StoreMemberSink& take)
      : reader_(text, common::JsonReading::kLenient), clock_(clock), take_(take) {}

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
    if (reader_.at_end()) return {};
    return reader_.fail("unexpected text after the JSON value");
  }

  common::Expected<void> read_member(std::string key) {
    if (!reader_.take('{')) {
      const common::Expected<Json> value = reader_.read_value();
      if (!value) return value.take_error();
      add_member(std::move(key), std::nullopt, std::string("data must be a JSON object, not ") + value->type_name());
      return {};
    }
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
    if (error.empty()) {
      add_member(std::move(key), std::move(record), {});
    } else {
      add_member(std::move(key), std::nullopt, std::move(error));
    }
    return {};
  }

  common::Expected<void> read_vector(FeatureVector& vector, std::string& error) {
    vector.clear();
    vector.reserve(FEATURE_COUNT);
    if (reader_.take(']')) return {};
    while (true) {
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

  common::Expected<void> read_field(ThreatSignature& record, const std::string& name, std::string& error) {
    const Field field = field_of(name);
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
      Json probe = Json::object();
      probe["hit_count"] = value;
      const auto parsed = ThreatSignature::from_dict(probe, clock_);
      ok = parsed.ok();
      if (ok) record.hit_count = parsed->hit_count;
    }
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
  if (file.state == StoreFileState::kLoaded) file.members = std::move(members);
  return file;
}

StoreFile read_store_file(const std::filesystem::path& path, const common::Clock& clock) {
  std::vector<StoreMember> members;
  StoreFile file = read_store_file(path, clock, [&](StoreMember&& member) { members.push_back(std::move(member)); });
  if (file.state == StoreFileState::kLoaded) file.members = std::move(members);
  return file;
}

StoreFile read_store_file(const std::filesystem::path& path, const common::Clock& clock, const StoreMemberSink& take) {
  const common::Expected<common::FileBytes> text = common::read_file_bytes(path, common::kStoreReadLimit);
  if (!text) {
    StoreFile file;
    if (text.error_code() != std::errc::no_such_file_or_directory) {
      file.state = StoreFileState::kUnreadable;
      file.error = text.error();
    }
    return file;
  }
  return parse_into(text->view(), clock, take);
}

}  // namespace oxlan::kin_recall::detail
