#include "gate_probe/scanner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "gate_probe/encoded_tables.hpp"
#include "kin_recall/threat_db.hpp"

namespace oxlan::gate_probe {
namespace {

namespace text = common::text;

class ThreatDbMemory final : public SignatureMemory {
 public:
  explicit ThreatDbMemory(std::shared_ptr<kin_recall::ThreatPatternDatabase> db) : db_(std::move(db)) {}
  Lookup check_hash(std::string_view sha256) override {
    return guarded([&] { return db_->check_hash(sha256); });
  }
  Lookup check_content(std::string_view content) override {
    return guarded([&] { return db_->check_content(content); });
  }

 private:
  // The store's own failures (memory, a damaged record) end here, as a failed look-up.
  template <class LookUp>
  static Lookup guarded(LookUp look_up) {
    try {
      return look_up();
    } catch (const std::exception& error) {
      return common::Error{error.what()};
    }
  }
  std::shared_ptr<kin_recall::ThreatPatternDatabase> db_;
};

bool counts(const std::optional<std::string>& label) {
  return label.has_value() && !label->empty();
}

// The first CONTENT_LOOKUP_SIZE bytes of a regular file; std::nullopt when it cannot be read.
// Devices are never opened (opening some has effects of its own); the reader refuses a path
// swapped for one meanwhile and cannot be stalled by a FIFO.
std::optional<std::string> read_leading_bytes(std::string_view filepath) {
  const std::string path(filepath);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
  common::Expected<std::string> head = common::read_file_head(path, FileScanner::CONTENT_LOOKUP_SIZE);
  if (!head) return std::nullopt;
  return std::move(*head);
}

// Input is bytes, the screens work on Unicode text: bad sequences become U+FFFD, so a single
// stray byte cannot switch every pattern off.
std::string as_text(std::string joined) {
  return text::is_valid_utf8(joined) ? std::move(joined) : text::decode_utf8_replace(joined);
}

}  // namespace

std::shared_ptr<SignatureMemory> memory_from(std::shared_ptr<kin_recall::ThreatPatternDatabase> threat_db) {
  if (!threat_db) return nullptr;
  return std::make_shared<ThreatDbMemory>(std::move(threat_db));
}

InputScanner::InputScanner(NoMemory, const common::Clock& clock)
    : file_scanner_(clock), url_scanner_(clock), logger_(&common::Logger::get("oxlan.gateprobe")) {
  // The pattern tables are compiled on first use: a one-shot scan needs only its own kind's.
}

InputScanner::InputScanner(const common::Context& context) : InputScanner(NoMemory{}, context.clock) {
  settle_default_memory(context);
}

InputScanner::InputScanner(const common::Context& context, std::shared_ptr<SignatureMemory> memory)
    : InputScanner(NoMemory{}, context.clock) {
  if (memory) {
    memory_ = std::move(memory);
  } else {
    settle_default_memory(context);
  }
}

InputScanner::InputScanner(const common::Context& context, std::shared_ptr<kin_recall::ThreatPatternDatabase> threat_db)
    : InputScanner(NoMemory{}, context.clock) {
  if (threat_db) {
    threat_db_ = std::move(threat_db);
    memory_ = memory_from(threat_db_);
  } else {
    settle_default_memory(context);
  }
}

InputScanner InputScanner::without_memory(const common::Clock& clock) {
  return InputScanner(NoMemory{}, clock);
}

void InputScanner::settle_default_memory(const common::Context& context) {
  try {
    threat_db_ = std::make_shared<kin_recall::ThreatPatternDatabase>(context.paths, context.clock);
    memory_ = memory_from(threat_db_);
  } catch (...) {
    // Screening goes on with the patterns and screens alone.
    threat_db_.reset();
    memory_.reset();
  }
}

std::vector<DangerousPattern> InputScanner::dangerous_patterns() {
  std::vector<DangerousPattern> out;
  for (const auto& rule : detail::command_rules()) out.push_back({rule.pattern, rule.description});
  return out;
}

common::Expected<ScanResult> InputScanner::scan_file(std::string_view filepath) {
  common::Expected<FileScreening> screened = screen_file(filepath);
  if (!screened) return screened.take_error();
  return std::move(screened->result);
}

common::Expected<InputScanner::FileScreening> InputScanner::screen_file(std::string_view filepath) {
  ++total_scans_;
  common::Expected<FileScanner::Screening> screened = file_scanner_.screen(filepath);
  if (!screened) return screened.take_error();
  FileScreening screening;
  ScanResult& result = screening.result;
  result = std::move(screened->result);
  common::LargeBlockString& leading = screened->leading_bytes;

  if (memory_ && !result.sha256.empty()) {
    const SignatureMemory::Lookup label = memory_->check_hash(result.sha256);
    if (!label) return common::Error{"signature digest look-up failed: " + label.error()};
    if (counts(*label)) {
      result.threats.push_back("Known threat in threat DB: " + **label);
      // Never lowers a refusal: a BLOCKED file stays BLOCKED.
      result.raise_to(ThreatLevel::kMalicious);
    }
  }

  if (memory_ && memory_->offers_content_lookup()) {
    // The file screen hands back what it already read; only a file it refused is read here.
    // What it read is decoded once, for this look-up and the caller's file check alike.
    std::optional<std::string> bytes;
    if (!leading.empty()) {
      screening.head = kin_recall::FileHead::decode(std::move(leading), static_cast<std::uint64_t>(result.file_size),
                                                    screened->leading_entropy);
    } else {
      bytes = read_leading_bytes(filepath);
      if (bytes) *bytes = text::decode_utf8_drop(*bytes);
    }
    const std::optional<std::string_view> content = screening.head
                                                        ? std::optional<std::string_view>(screening.head->text)
                                                    : bytes ? std::optional<std::string_view>(*bytes)
                                                            : std::nullopt;
    if (content) {
      // A failed content look-up is no verdict; the findings so far stand.
      const SignatureMemory::Lookup label = memory_->check_content(*content);
      if (label && counts(*label)) {
        result.threats.push_back("Known threat pattern in file: " + **label);
        result.raise_to(ThreatLevel::kMalicious);
      }
    }
  }

  if (!result.is_safe()) {
    ++total_blocked_;
    OXLAN_LOG(
        *logger_, kWarning,
        "BLOCKED file: " + text::escape_control(filepath) + " (" + std::string(to_string(result.threat_level)) + ")");
  }
  return screening;
}

ScanResult InputScanner::scan_url(std::string_view url) {
  ++total_scans_;
  ScanResult result = url_scanner_.scan(url);
  if (!result.is_safe()) {
    ++total_blocked_;
    OXLAN_LOG(*logger_, kWarning,
              "FLAGGED url: " + text::escape_control(url) + " (" + std::string(to_string(result.threat_level)) + ")");
  }
  return result;
}

ScanResult InputScanner::scan_command(const std::vector<std::string>& command) {
  ++total_scans_;
  ScanResult result;
  result.file_type = "command";

  std::string joined;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += command[i];
  }
  const std::string lowered = text::lower(as_text(std::move(joined)));

  for (const auto& rule : detail::command_rules()) {
    switch (rule.matcher.search(lowered)) {
      case LinearPattern::Outcome::kMatch:
        result.threats.push_back(rule.description);
        break;
      case LinearPattern::Outcome::kUnfinished:
        // A rule the command could stall is no rule it passed.
        result.threats.push_back(unfinished_finding(rule.description));
        break;
      case LinearPattern::Outcome::kNoMatch:
        break;
    }
  }
  if (memory_ && memory_->offers_content_lookup()) {
    // A failed look-up is dropped: the pattern findings stand on their own.
    const SignatureMemory::Lookup label = memory_->check_content(lowered);
    if (label && counts(*label)) result.threats.push_back("Known threat pattern: " + **label);
  }
  if (!result.threats.empty()) {
    result.threat_level = ThreatLevel::kMalicious;
    ++total_blocked_;
  }
  return result;
}

Json InputScanner::get_stats() const {
  Json stats = Json::object();
  stats["total_scans"] = total_scans_;
  stats["total_blocked"] = total_blocked_;
  stats["block_rate"] =
      static_cast<double>(total_blocked_) / static_cast<double>(std::max<std::int64_t>(total_scans_, 1)) * 100.0;
  return stats;
}

}  // namespace oxlan::gate_probe
