#pragma once
// InputScanner: the front door of input screening. Screens a file, a URL or a command line
// before anything runs and answers a new ScanResult each time; files and commands are also
// looked up in the signature memory (kin_recall) when one is available.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "gate_probe/file_scanner.hpp"
#include "gate_probe/scan_result.hpp"
#include "gate_probe/url_scanner.hpp"
#include "kin_recall/feature_extractor.hpp"

namespace oxlan::common {
struct Context;
}

namespace oxlan::kin_recall {
class ThreatPatternDatabase;
}

namespace oxlan::gate_probe {

// What the scanner asks of a signature memory. Each look-up answers a threat label, nothing, or
// why it failed; only a non-empty label counts. A failed digest look-up ends scan_file with an
// error, a failed content look-up is ignored.
class SignatureMemory {
 public:
  using Lookup = common::Expected<std::optional<std::string>>;
  virtual ~SignatureMemory() = default;
  virtual Lookup check_hash(std::string_view sha256) = 0;
  // Content look-ups are skipped for a memory that does not offer them.
  virtual bool offers_content_lookup() const { return true; }
  virtual Lookup check_content(std::string_view text) = 0;
};

// The signature store of kin_recall as a SignatureMemory (shared with the caller).
std::shared_ptr<SignatureMemory> memory_from(std::shared_ptr<kin_recall::ThreatPatternDatabase> threat_db);

struct DangerousPattern {
  std::string pattern;      // the regular expression
  std::string description;  // the finding, word for word
};

class InputScanner {
 public:
  // Makes the user's signature store (context.paths, seeded on first use, times from
  // context.clock); the scanner works without a memory when that fails.
  explicit InputScanner(const common::Context& context);
  // Uses `memory`; a null pointer means "none given", as for InputScanner(context).
  InputScanner(const common::Context& context, std::shared_ptr<SignatureMemory> memory);
  InputScanner(const common::Context& context, std::shared_ptr<kin_recall::ThreatPatternDatabase> threat_db);
  // A scanner that never consults a signature memory; `clock` times the screenings and must
  // outlive the scanner.
  static InputScanner without_memory(const common::Clock& clock);

  InputScanner(InputScanner&&) noexcept = default;
  InputScanner& operator=(InputScanner&&) noexcept = default;
  InputScanner(const InputScanner&) = delete;
  InputScanner& operator=(const InputScanner&) = delete;

  // The file screen's verdict, completed by the memory's digest and content look-ups. The
  // outcome is an error (not a verdict) when the file could not be examined at all (a
  // directory, an input/output error, a failed digest look-up).
  common::Expected<ScanResult> scan_file(std::string_view filepath);
  // scan_file's verdict with the file's head as the screen read and the content look-up decoded
  // it, for the signature store's file check; no head when the screen did not read the file or
  // no content look-up was made.
  struct FileScreening {
    ScanResult result;
    std::optional<kin_recall::FileHead> head;
  };
  common::Expected<FileScreening> screen_file(std::string_view filepath);
  // The URL screen's verdict, unchanged.
  ScanResult scan_url(std::string_view url);
  // The words joined by blanks, lower-cased, screened against the dangerous-command patterns and
  // the memory; CLEAN or MALICIOUS.
  ScanResult scan_command(const std::vector<std::string>& command);

  // "total_scans", "total_blocked", "block_rate" (percent, floating point).
  Json get_stats() const;
  std::int64_t total_scans() const { return total_scans_; }
  std::int64_t total_blocked() const { return total_blocked_; }

  // The 22 dangerous-command patterns in table order.
  static std::vector<DangerousPattern> dangerous_patterns();

  const FileScanner& file_scanner() const { return file_scanner_; }
  const URLScanner& url_scanner() const { return url_scanner_; }
  // The memory in use, or nullptr.
  SignatureMemory* memory() const { return memory_.get(); }
  // The signature store in use when the memory is one (made here or handed in), else nullptr.
  kin_recall::ThreatPatternDatabase* threat_db() const { return threat_db_.get(); }

 private:
  struct NoMemory {};
  InputScanner(NoMemory, const common::Clock& clock);
  void settle_default_memory(const common::Context& context);

  FileScanner file_scanner_;
  URLScanner url_scanner_;
  std::shared_ptr<SignatureMemory> memory_;
  std::shared_ptr<kin_recall::ThreatPatternDatabase> threat_db_;
  const common::Logger* logger_;
  std::int64_t total_scans_ = 0;
  std::int64_t total_blocked_ = 0;
};

}  // namespace oxlan::gate_probe
