// `oxlan scan`: one file, URL or command screened once, with its console report.
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "common/log.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "darize_cli/handlers.hpp"
#include "darize_cli/scan_printer.hpp"
#include "darize_cli/scan_report.hpp"
#include "gate_probe/scanner.hpp"
#include "kin_recall/threat_db.hpp"

namespace oxlan::darize {

using gate_probe::ScanResult;
using gate_probe::ThreatLevel;

namespace {

constexpr std::string_view kScannerLayer = "Threat Scanner";
constexpr std::string_view kDatabaseLayer = "Threat Database";

// Any kind of entry counts (a directory too); a dangling link or an entry that cannot be
// looked at does not.
bool entry_exists(std::string_view target) {
  struct stat status {};
  return ::stat(std::string(target).c_str(), &status) == 0;
}

// Extras of a file scan, each under its own condition.
void add_file_extras(const ScanResult& result, ScanExtras& extras) {
  if (result.entropy > 0) {
    extras.emplace_back("Randomness", common::format_fixed(result.entropy / 8 * 100, 0) + "%");
  }
  if (result.file_size > 0) {
    const double kib = static_cast<double>(result.file_size) / 1024;
    if (kib < 1024) {
      extras.emplace_back("Size", common::format_fixed(kib, 1) + " KB");
    } else {
      extras.emplace_back("Size", common::format_fixed(kib / 1024, 1) + " MB");
    }
  }
  if (!result.sha256.empty()) extras.emplace_back("SHA-256", result.sha256.substr(0, 16) + "...");
}

// The user's signature store, read once for the whole scan: the scanner's digest and content
// look-ups and the file's similarity check share it. Nothing when it cannot be opened.
std::shared_ptr<kin_recall::ThreatPatternDatabase> open_store(const common::Context& context) {
  try {
    return std::make_shared<kin_recall::ThreatPatternDatabase>(context.paths, context.clock);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The scanner layer's answer for one target, or why it could not examine it. A file's head, as
// the screen read it, is kept in `head` for the database layer.
common::Expected<ScanResult> screen(gate_probe::InputScanner& scanner, std::string_view scan_type,
                                    std::string_view target, ScanExtras& extras,
                                    std::optional<kin_recall::FileHead>& head) {
  if (scan_type == "file") {
    common::Expected<gate_probe::InputScanner::FileScreening> screened = scanner.screen_file(target);
    if (!screened) return screened.take_error();
    add_file_extras(screened->result, extras);
    head = std::move(screened->head);
    return std::move(screened->result);
  }
  if (scan_type == "url") return scanner.scan_url(target);
  if (scan_type == "cmd") return scanner.scan_command(command_words(target));
  ScanResult unknown;
  unknown.threats.push_back("Unknown scan type: " + std::string(scan_type));
  return unknown;
}

// Each layer is guarded on its own: a library that fails, whichever way, costs only its layer.
common::Expected<ScanResult> scanner_layer(const common::Context& context,
                                           const std::shared_ptr<kin_recall::ThreatPatternDatabase>& store,
                                           std::string_view scan_type, std::string_view target, ScanExtras& extras,
                                           std::optional<kin_recall::FileHead>& head) {
  try {
    gate_probe::InputScanner scanner =
        store ? gate_probe::InputScanner(context, store) : gate_probe::InputScanner::without_memory(context.clock);
    return screen(scanner, scan_type, target, extras, head);
  } catch (const std::exception& error) {
    return common::Error{error.what()};
  }
}

// The file's similarity to stored records; from the head the scanner read when it has one, so
// that both layers judge the same bytes and the file is read once.
common::Expected<std::optional<kin_recall::ThreatMatch>> database_layer(
    kin_recall::ThreatPatternDatabase* store, std::string_view target,
    const std::optional<kin_recall::FileHead>& head) {
  if (store == nullptr) return common::Error{"the signature store could not be opened"};
  try {
    const std::filesystem::path path(target);
    return head ? store->check_file(path, *head) : store->check_file(path);
  } catch (const std::exception& error) {
    return common::Error{error.what()};
  }
}

}  // namespace

std::vector<std::string> command_words(std::string_view target) {
  return common::text::split(target);
}

ScanReport scan_and_report(const common::Context& context, std::string_view scan_type, std::string_view target,
                           std::ostream& out, const common::Palette& colours) {
  // The screening and signature libraries log a flagged input as a warning; it must not land
  // between the lines of the report.
  common::Logger::get("oxlan").set_level(common::LogLevel::kCritical);
  ScanPrinter::header(scan_type, target, out, colours);

  std::vector<std::string> layers_used;
  ScanExtras extras;
  std::vector<std::string> warnings;
  ScanResult result;
  std::optional<std::string> scan_error;

  const std::shared_ptr<kin_recall::ThreatPatternDatabase> store = open_store(context);

  std::optional<kin_recall::FileHead> head;
  common::Expected<ScanResult> screened = scanner_layer(context, store, scan_type, target, extras, head);
  if (screened) {
    result = std::move(*screened);
    layers_used.emplace_back(kScannerLayer);
  } else {
    scan_error = screened.error();
    warnings.push_back("[WARNING] Threat Scanner encountered an error: " + screened.error() +
                       ". Continuing with reduced protection.");
    layers_used.push_back(std::string(kScannerLayer) + " (error)");
  }

  if (scan_type == "file" && entry_exists(target)) {
    const common::Expected<std::optional<kin_recall::ThreatMatch>> match = database_layer(store.get(), target, head);
    if (match) {
      layers_used.emplace_back(kDatabaseLayer);
      if (*match) {
        result.threats.push_back("Known threat detected: " + (*match)->signature.threat_label);
        result.raise_to(ThreatLevel::kMalicious);
      }
    } else {
      warnings.emplace_back("[WARNING] Threat Database encountered an error. Continuing with scanner results only.");
      layers_used.push_back(std::string(kDatabaseLayer) + " (error)");
    }
  }

  extras.emplace_back("Scan time", common::format_fixed(result.scan_time_ms, 1) + " ms");

  // A target that could not be examined has no verdict of its own: never show it as SAFE.
  if (scan_error && result.threat_level == ThreatLevel::kClean) {
    ScanPrinter::error_verdict(result, layers_used, extras, out, colours);
  } else {
    ScanPrinter::verdict(result, layers_used, extras, out, colours);
  }
  for (const std::string& warning : warnings) {
    out << "  " << colours.yellow << common::text::escape_control(warning) << colours.reset << "\n";
  }
  out.flush();

  return ScanReport{std::string(target), std::string(scan_type), result.threat_level, result.threats, warnings,
                    scan_error};
}

int run_scan_command(const ParsedArgs& args, const common::Context& context) {
  const common::Palette& colours = common::palette();
  if (args.scan_type == "file") {
    if (!entry_exists(args.target)) {
      std::cout << colours.red << "Error: File not found: " << common::text::escape_control(args.target)
                << colours.reset << std::endl;
      return 1;
    }
  } else if (args.scan_type != "url" && args.scan_type != "cmd") {
    return 0;
  }
  const ScanReport report = scan_and_report(context, args.scan_type, args.target);
  return report.scan_error ? 1 : 0;
}

}  // namespace oxlan::darize
