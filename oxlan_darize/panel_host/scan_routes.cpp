/*
 * Screens URLs, command lines and uploaded files on request, and keeps a bounded in-memory history
 * of the outcomes. URLs and commands share one path: trim the text, refuse it if empty, run the
 * scanner, record, answer. An upload is parsed, written to a private folder and scanned by path,
 * and is then also checked against the signature store. Two mutexes are involved: the shared
 * scanner lock covers the screening, the history lock covers the deque. Neither is taken while the
 * other is held, so they cannot deadlock against each other.
 */
#include "panel_host/scan_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "common/files.hpp"
#include "common/scratch_folder.hpp"
#include "common/text.hpp"
#include "gate_probe/scanner.hpp"
#include "kin_recall/threat_db.hpp"
#include "panel_host/request_frame.hpp"

namespace oxlan::panel_host {

namespace {

// These two caps shrink only what the history keeps; the answer to the request itself carries the
// full threat list.
constexpr std::size_t kHistoryTargetChars = 200;
constexpr std::size_t kHistoryThreats = 10;
constexpr std::string_view kScannerLayer = "Threat Scanner";
constexpr std::string_view kScannerErrorLayer = "Threat Scanner (error)";
constexpr std::string_view kDatabaseLayer = "Threat Database";

// The default `at_most` is the largest size_t, which means no limit. No items give an empty array,
// not null.
common::Json texts(const std::vector<std::string>& items, std::size_t at_most = std::string::npos) {
  common::Json list = common::Json::array();
  for (std::size_t i = 0; i < items.size() && i < at_most; ++i) list.push_back(items[i]);
  return list;
}

// Writes `data` to a new file (never through a link, never over an existing entry).
void write_new_file(const std::filesystem::path& path, std::string_view data) {
  // O_EXCL makes an existing entry an error instead of truncating it, and mode 0600 leaves the
  // file to its owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Could not write " + path.string() + ": " + std::strerror(errno));
  if (!common::write_all(fd, data)) {
    // Saved first because close may overwrite errno, and the message would then name the wrong
    // failure.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("Could not write " + path.string() + ": " + std::strerror(error));
  }
  // Some file systems report a failed write only at close, so a failure here counts as a failed
  // write too.
  if (::close(fd) != 0) throw std::runtime_error("Could not write " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

common::Json scan_view(const gate_probe::ScanResult& result, const std::vector<std::string>& layers,
                       const std::vector<std::string>& warnings, std::optional<std::string_view> verdict) {
  common::Json view = common::Json::object();
  // A given verdict hides the level in `result`, which for a failed screening is only the default
  // of an empty ScanResult.
  view["threat_level"] = std::string(verdict.value_or(gate_probe::to_string(result.threat_level)));
  view["threats"] = texts(result.threats);
  view["scan_time_ms"] = result.scan_time_ms;
  if (!layers.empty()) view["layers"] = texts(layers);
  // Zero and empty mean "nothing to say" from here on: the key is left out, so a reader must
  // expect it to be missing. A zero-byte file thus has no "file_size".
  if (result.entropy != 0.0) view["entropy"] = result.entropy;
  if (!result.sha256.empty()) view["sha256"] = result.sha256;
  if (result.file_size != 0) view["file_size"] = result.file_size;
  if (!warnings.empty()) view["warnings"] = texts(warnings);
  return view;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  for (const std::string& piece : common::text::split(content_type, ";")) {
    const std::string_view trimmed = common::text::strip(piece);
    if (!common::text::starts_with(trimmed, "boundary=")) continue;
    // 9 is the length of "boundary=". Quotes around the value are dropped, so both boundary=abc
    // and boundary="abc" give abc. An empty value ends the search without trying later pieces.
    const std::string_view value = common::text::strip_chars(trimmed.substr(9), "\"");
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// Cuts the body at each occurrence of the delimiter and looks at the pieces between. For boundary
// B, a body with one part gives three pieces: the empty text before the first "--B", the part, and
// the "--" left from the closing "--B--". The first and last hold no Content-Disposition and are
// passed over.
std::optional<UploadedFile> parse_upload(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  std::optional<UploadedFile> found;
  std::optional<std::string> name;
  std::size_t start = 0;
  for (;;) {
    const std::size_t next = body.find(delimiter, start);
    const std::string_view piece = body.substr(start, next == std::string_view::npos ? next : next - start);
    if (piece.find("Content-Disposition") != std::string_view::npos) {
      if (const std::size_t header_end = piece.find("\r\n\r\n"); header_end != std::string_view::npos) {
        const std::string header = common::text::decode_utf8_replace(piece.substr(0, header_end));
        std::string_view data = piece.substr(header_end + 4);
        // The line break before the next delimiter belongs to the framing, not to the file. Just
        // one is removed: a file ending in a line break arrives with two and keeps its own.
        if (common::text::ends_with(data, "\r\n")) data.remove_suffix(2);
        if (header.find("name=\"file\"") != std::string::npos) {
          if (!found) found.emplace();
          found->data = std::string(data);
          // filename="..." : the first one whose value holds no double quote.
          for (std::size_t at = header.find("filename=\""); at != std::string::npos;
               at = header.find("filename=\"", at + 1)) {
            // 10 is the length of filename=" with its opening quote, so `open` is the first
            // character of the value.
            const std::size_t open = at + 10;
            const std::size_t close = header.find('"', open);
            if (close == std::string::npos) break;
            name = header.substr(open, close - open);
            break;
          }
        }
      }
    }
    if (next == std::string_view::npos) break;
    start = next + delimiter.size();
  }
  // `name` is kept apart from `found` so that a later file part without a filename replaces the
  // data but leaves the earlier name. With no filename at all the default "upload" stands.
  if (found && name) found->name = *name;
  return found;
}

std::string safe_upload_name(std::string_view name) {
  std::string safe;
  std::size_t at = 0;
  while (at < name.size()) {
    // Moves `at` past a whole code point, so a character of several bytes becomes one underscore:
    // "é 1.txt" gives "__1.txt".
    const char32_t c = common::text::next_code_point(name, at);
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    safe += kept ? static_cast<char>(c) : '_';
  }
  return safe;
}

// The mutex is shared with the other holders of these services, so screenings started elsewhere
// under it wait for the ones here, and the reverse.
ScanRoutes::ScanRoutes(const PanelServices& services)
    : context_(services.context), scanner_(services.scanner), scanner_lock_(services.scanner_lock) {}

void ScanRoutes::add_history(std::string_view type, std::string_view target, const gate_probe::ScanResult& result,
                             std::optional<std::string_view> verdict) {
  common::Json entry = common::Json::object();
  entry["timestamp"] = context_.clock.now();
  entry["type"] = std::string(type);
  entry["target"] = std::string(common::text::head(target, kHistoryTargetChars));
  entry["threat_level"] = std::string(verdict.value_or(gate_probe::to_string(result.threat_level)));
  entry["threats"] = texts(result.threats, kHistoryThreats);
  entry["scan_time_ms"] = result.scan_time_ms;
  // The entry is built before the lock is taken, which leaves only the append and the trimming
  // under it. Trimming drops from the front, the oldest entries.
  const std::lock_guard hold(history_lock_);
  history_.push_back(std::move(entry));
  while (history_.size() > kMaxHistory) history_.pop_front();
}

Reply ScanRoutes::screen(std::string_view type, const std::string& target,
                         const std::function<gate_probe::ScanResult()>& run) {
  gate_probe::ScanResult result;
  std::vector<std::string> layers;
  std::vector<std::string> warnings;
  std::optional<std::string_view> verdict;
  try {
    // Held for the run alone: it is released at the end of the try block, also when `run` throws,
    // before the history is touched.
    const std::lock_guard hold(*scanner_lock_);
    result = run();
    // Reached only when `run` returned, so an answer lists either the scanner layer or its error
    // layer, not both.
    layers.emplace_back(kScannerLayer);
  } catch (const std::exception& error) {
    // A screening that failed says so: its answer is never read as CLEAN.
    result = gate_probe::ScanResult{};
    verdict = kErrorVerdict;
    layers.emplace_back(kScannerErrorLayer);
    warnings.push_back("Threat Scanner encountered an error: " + std::string(error.what()));
  }
  add_history(type, target, result, verdict);
  return json_reply(scan_view(result, layers, warnings, verdict));
}

Reply ScanRoutes::scan_url(const common::Json& body) {
  const std::string url(common::text::strip(text_member(body, "url")));
  if (url.empty()) return error_reply(400, "Missing url");
  // Capturing by reference is fine because `screen` calls the function before it returns and does
  // not keep it.
  return screen("url", url, [&] { return scanner_.scan_url(url); });
}

Reply ScanRoutes::scan_command(const common::Json& body) {
  const std::string command(common::text::strip(text_member(body, "cmd")));
  if (command.empty()) return error_reply(400, "Missing cmd");
  return screen("cmd", command, [&] { return scanner_.scan_command(common::text::split(command)); });
}

Reply ScanRoutes::clear_history() {
  {
    const std::lock_guard hold(history_lock_);
    history_.clear();
  }
  common::Json body = common::Json::object();
  body["cleared"] = true;
  return json_reply(std::move(body));
}

Reply ScanRoutes::history() const {
  common::Json entries = common::Json::array();
  {
    const std::lock_guard hold(history_lock_);
    // Copied under the lock, as another request may append or clear meanwhile; the reply is built
    // from the copy afterwards.
    for (const common::Json& entry : history_) entries.push_back(entry);
  }
  common::Json body = common::Json::object();
  body["history"] = std::move(entries);
  return json_reply(std::move(body));
}

void ScanRoutes::upload(HttpExchange& exchange) {
  const std::string content_type = exchange.header("Content-Type");
  if (content_type.find("multipart/form-data") == std::string::npos) {
    send_error(exchange, 400, "Expected multipart/form-data");
    return;
  }
  const std::optional<std::string> boundary = multipart_boundary(content_type);
  if (!boundary) {
    send_error(exchange, 400, "Missing boundary");
    return;
  }
  // Both header checks come first, so a request of the wrong kind is refused before its body is
  // read.
  const std::string body = exchange.read_body(kMaxUploadBytes);
  std::optional<UploadedFile> file = parse_upload(body, *boundary);
  if (!file) {
    send_error(exchange, 400, "No file in upload");
    return;
  }

  common::Expected<common::ScratchFolder> folder = common::make_private_folder(context_.environment, "oxlan_scan_");
  if (!folder) throw std::runtime_error(folder.error());
  // Only the path uses the cleaned name; the history entry below shows the name as it was sent.
  const std::filesystem::path path = folder->path() / safe_upload_name(file->name);
  write_new_file(path, file->data);
  file->data.clear();

  // Stays locked through the signature check as well, not just the scan. If anything throws, the
  // unique_lock releases it.
  std::unique_lock screening(*scanner_lock_);
  common::Expected<gate_probe::ScanResult> scanned = scanner_.scan_file(path.string());
  // Unlike `screen`, a failed file scan leaves by exception: it gives no error verdict and no
  // history entry.
  if (!scanned) throw std::runtime_error(scanned.error());
  gate_probe::ScanResult result = std::move(*scanned);
  std::vector<std::string> layers = {std::string(kScannerLayer)};
  try {
    // A fresh look at the signature store for every upload.
    kin_recall::ThreatPatternDatabase memory(context_.paths, context_.clock);
    const std::optional<kin_recall::ThreatMatch> match = memory.check_file(path);
    // Added after the check has returned, so the layer is listed only when the store was really
    // consulted.
    layers.emplace_back(kDatabaseLayer);
    if (match) {
      result.threats.push_back("Known threat detected: " + match->signature.threat_label);
      // A match only lifts a clean result to suspicious; any other level the scanner gave stays as
      // it is, with the match added to its threats.
      if (result.threat_level == gate_probe::ThreatLevel::kClean) {
        result.threat_level = gate_probe::ThreatLevel::kSuspicious;
      }
    }
  } catch (const std::exception&) {
    // The signature memory is a second opinion: without it the scanner's verdict stands.
  }
  screening.unlock();
  add_history("file", file->name, result);
  send_json(exchange, scan_view(result, layers));
}

}  // namespace oxlan::panel_host
