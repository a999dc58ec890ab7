// The engine's local gate before a run: executables and files whose digest is a known colony
// threat are blocked; very large files and suspicious URL words are only warned about.
#include <array>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <system_error>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "darize_engine/engine.hpp"

namespace oxlan::darize {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLargeFileBytes = 104857600;
constexpr std::string_view kExecutableReason = "Executable file detected \u2014 blocked for safety";
constexpr std::string_view kDefaultLabel = "Known threat";
constexpr std::array<std::string_view, 8> kSuspiciousUrlPatterns = {".exe", ".bat",    ".cmd",    ".ps1",
                                                                    ".scr", "malware", "payload", "exploit"};

bool has_text(const std::optional<std::string>& value) {
  return value && !value->empty();
}

bool is_executable_header(std::string_view head) {
  return head == std::string_view("\x7f\x45\x4c\x46", 4) || head == std::string_view("\x4d\x5a\x90\x00", 4);
}

}  // namespace

std::optional<std::string> Darize::check_threats(const fs::path& file) const {
  const fs::path store_path = context_.paths.threat_db();
  std::error_code ec;
  if (!fs::exists(store_path, ec)) return std::nullopt;
  const std::optional<std::string> digest = common::sha256_file_hex(file);
  if (!digest) return std::nullopt;
  const common::Expected<std::string> text = common::read_file(store_path, common::kStoreReadLimit);
  if (!text) return std::nullopt;
  // The colony may be rewriting the store right now: a file that does not parse is no match.
  const common::Expected<common::Json> store = common::parse_json(*text, common::JsonReading::kLenient);
  if (!store || !store->is_object()) return std::nullopt;
  for (const auto& [key, entry] : store->items()) {
    if (!entry.is_object()) continue;
    const auto hash = entry.find("exact_hash");
    if (hash == entry.end() || !hash->is_string()) continue;
    // Digests from peers may be written in upper case; the digit string is what matters.
    if (common::text::ascii_lower(hash->get<std::string>()) != *digest) continue;
    const auto label = entry.find("threat_label");
    // A known digest blocks whatever its label says; an unusable label gets the default one.
    if (label == entry.end() || !label->is_string() || label->get<std::string>().empty()) {
      return std::string(kDefaultLabel);
    }
    return label->get<std::string>();
  }
  return std::nullopt;
}

PrescanResult Darize::prescan(const std::optional<std::string>& input_file,
                              const std::optional<std::string>& input_url) {
  PrescanResult result;
  const auto block = [&](std::string reason) {
    result.blocked = true;
    result.reason = std::move(reason);
    // The reason may carry a label from the signature store: printed with controls escaped.
    out() << "  BLOCKED: " << common::text::escape_control(*result.reason) << "\n";
    return result;
  };

  std::error_code ec;
  if (has_text(input_file) && fs::status(*input_file, ec).type() == fs::file_type::none) {
    // Neither there nor missing (a folder on the way that cannot be searched): not let through.
    return block("Input file cannot be scanned: " + ec.message());
  }
  if (has_text(input_file) && fs::exists(*input_file, ec)) {
    const fs::path file(*input_file);
    if (!fs::is_regular_file(file, ec)) {
      // Nothing we cannot look into is let through as if it had been checked.
      return block("Input file cannot be scanned: not a regular file");
    }
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return block("Input file cannot be scanned: " + ec.message());
    if (size > kLargeFileBytes) {
      result.warnings.push_back("Large file: " + common::format_fixed(size / 1024.0 / 1024.0, 0) + "MB");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return block("Input file cannot be scanned: cannot be opened for reading");
    std::array<char, 4> head{};
    in.read(head.data(), head.size());
    if (in.gcount() == 4 && is_executable_header(std::string_view(head.data(), 4))) {
      return block(std::string(kExecutableReason));
    }
    if (const std::optional<std::string> label = check_threats(file)) {
      return block("Known threat: " + *label);
    }
  }

  if (has_text(input_url)) {
    const std::string lowered = common::text::lower(*input_url);
    for (const std::string_view pattern : kSuspiciousUrlPatterns) {
      if (lowered.find(pattern) != std::string::npos) {
        result.warnings.push_back("Suspicious URL pattern: " + std::string(pattern));
      }
    }
  }

  for (const std::string& warning : result.warnings) out() << "  Warning: " << warning << "\n";
  return result;
}

}  // namespace oxlan::darize
