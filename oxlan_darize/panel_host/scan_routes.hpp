#pragma once
// On-demand screening from the page: POST /api/scan/url, /api/scan/cmd and /api/scan/file (a
// multipart upload), and the in-memory scan history behind GET /api/history and
// POST /api/history/clear.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/json_text.hpp"
#include "gate_probe/scan_result.hpp"
#include "panel_host/http_server.hpp"
#include "panel_host/reply.hpp"
#include "panel_host/services.hpp"

namespace oxlan::gate_probe {
class InputScanner;
}

namespace oxlan::panel_host {

inline constexpr std::size_t kMaxHistory = 500;

// The verdict word of a screening that could not be made: never read as CLEAN.
inline constexpr std::string_view kErrorVerdict = "ERROR";

// The answer for one screening: "threat_level", "threats", "scan_time_ms", then "layers",
// "entropy", "sha256", "file_size" and "warnings" where they say something. `verdict` replaces
// the result's own word (a failed screening).
common::Json scan_view(const gate_probe::ScanResult& result, const std::vector<std::string>& layers = {},
                       const std::vector<std::string>& warnings = {},
                       std::optional<std::string_view> verdict = std::nullopt);

// A multipart/form-data upload as the page sends it: the data of the last part whose header
// holds name="file", and the file name of the last such part that has one ("upload" else).
struct UploadedFile {
  std::string name = "upload";
  std::string data;
};
// The boundary of a Content-Type value; none when there is no (non-empty) one.
std::optional<std::string> multipart_boundary(std::string_view content_type);
std::optional<UploadedFile> parse_upload(std::string_view body, std::string_view boundary);
// The file name with every character outside ASCII letters, digits, ".", "_" and "-" as "_".
std::string safe_upload_name(std::string_view name);

class ScanRoutes {
 public:
  // The services' scanner and context outlive the routes. Safe to call from several threads.
  explicit ScanRoutes(const PanelServices& services);

  Reply scan_url(const common::Json& body);
  Reply scan_command(const common::Json& body);
  // Answers itself, or throws (RequestFailure, or anything else for a failed write or scan).
  void upload(HttpExchange& exchange);
  Reply clear_history();
  Reply history() const;

 private:
  // One screening: a scanner that fails gives the error verdict with its failure as a warning.
  Reply screen(std::string_view type, const std::string& target, const std::function<gate_probe::ScanResult()>& run);
  void add_history(std::string_view type, std::string_view target, const gate_probe::ScanResult& result,
                   std::optional<std::string_view> verdict = std::nullopt);

  const common::Context& context_;
  gate_probe::InputScanner& scanner_;
  std::shared_ptr<std::mutex> scanner_lock_;
  mutable std::mutex history_lock_;
  std::deque<common::Json> history_;  // oldest first
};

}  // namespace oxlan::panel_host
