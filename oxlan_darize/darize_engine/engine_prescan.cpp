// The engine's local gate before a run: executables and files whose digest is a known colony
// threat are blocked; very large files and suspicious URL words are only warned about.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "darize_engine/engine.hpp"
#include "kin_recall/store_reader.hpp"

namespace oxlan::darize {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLargeFileBytes = 104857600;
constexpr std::string_view kExecutableReason = "Executable file detected \u2014 blocked for safety";
constexpr std::string_view kDefaultLabel = "Known threat";
constexpr std::string_view kNotRegular = "Input file cannot be scanned: not a regular file";
constexpr std::size_t kDigestBlock = std::size_t{1} << 20;
constexpr std::array<std::string_view, 8> kSuspiciousUrlPatterns = {".exe", ".bat",    ".cmd",    ".ps1",
                                                                    ".scr", "malware", "payload", "exploit"};

bool has_text(const std::optional<std::string>& value) {
  return value && !value->empty();
}

bool is_executable_header(std::string_view head) {
  return head == std::string_view("\x7f\x45\x4c\x46", 4) || head == std::string_view("\x4d\x5a\x90\x00", 4);
}

bool store_present(const fs::path& store_path) {
  std::error_code ec;
  return fs::exists(store_path, ec);
}

std::string errno_message(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The system's words for a failed open or read (an input/output error should none be given).
std::string failure_message(const common::ErrorCode& code) {
  return errno_message(code.is<std::errc>() ? static_cast<int>(code.as<std::errc>()) : EIO);
}

// The digest of the whole open file from its start, `head` being the bytes already read from it;
// the failure when a read fails. Read in blocks, so memory does not grow with the file.
common::Expected<std::string> whole_digest(common::ReadableFile& file, std::string_view head) {
  common::Sha256 hasher;
  hasher.update(head);
  std::vector<char> block(kDigestBlock);
  for (;;) {
    common::Expected<std::size_t> got = file.read(block.data(), block.size());
    if (!got) return got.take_error();
    if (*got == 0) break;
    hasher.update(block.data(), *got);
  }
  return hasher.hex_digest();
}

// The label `entry` gives when it is a colony record whose "exact_hash" is `digest`.
std::optional<std::string> matching_label(const common::Json& entry, std::string_view digest) {
  if (!entry.is_object()) return std::nullopt;
  const auto hash = entry.find("exact_hash");
  if (hash == entry.end() || !hash->is_string()) return std::nullopt;
  // Digests from peers may be written in upper case; the digit string is what matters.
  if (common::text::ascii_lower(hash->get<std::string>()) != digest) return std::nullopt;
  const auto label = entry.find("threat_label");
  // A known digest blocks whatever its label says; an unusable label gets the default one.
  if (label == entry.end() || !label->is_string() || label->get<std::string>().empty()) {
    return std::string(kDefaultLabel);
  }
  return label->get<std::string>();
}

// The label of the first colony record in the store whose "exact_hash" is `digest`. The store
// is looked up through its index where the index takes it, else read one entry at a time; it is
// never made into a tree of all of them, so a large store costs little more than its text.
std::optional<std::string> known_threat_label(const common::UserPaths& paths, std::string_view digest) {
  const common::Expected<common::FileBytes> bytes =
      common::read_own_file_bytes(paths.oxlan_home(), paths.threat_db(), common::kStoreReadLimit);
  if (!bytes) return std::nullopt;
  const std::string_view text = bytes->view();
  using kin_recall::detail::IndexedField;
  if (const std::optional<kin_recall::detail::StoreIndex> index = kin_recall::detail::index_store_text(text)) {
    for (std::size_t record = 0; record < index->size(); ++record) {
      const std::string_view hash = index->field(text, record, IndexedField::kExactHash);
      if (hash.size() != digest.size() || common::text::ascii_lower(hash) != digest) continue;
      const std::string_view label = index->field(text, record, IndexedField::kThreatLabel);
      return std::string(label.empty() ? kDefaultLabel : label);
    }
    return std::nullopt;
  }
  // What each key's entry gives, in the order of the keys' first places: a repeated key keeps
  // its first place and takes its last entry, as the store's readers take it.
  std::vector<std::optional<std::string>> labels;
  std::unordered_map<std::string, std::size_t> places;
  // The colony may be rewriting the store right now: a file that does not parse is no match.
  try {
    common::JsonReader reader(text, common::JsonReading::kLenient);
    if (!reader.take('{')) return std::nullopt;
    if (!reader.take('}')) {
      while (true) {
        common::Expected<std::string> key = reader.read_string();
        if (!key || !reader.take(':')) return std::nullopt;
        const common::Expected<common::Json> entry = reader.read_value();
        if (!entry) return std::nullopt;
        std::optional<std::string> label = matching_label(*entry, digest);
        const auto [place, added] = places.emplace(std::move(*key), labels.size());
        if (added) {
          labels.push_back(std::move(label));
        } else {
          labels[place->second] = std::move(label);
        }
        if (reader.take(',')) continue;
        if (reader.take('}')) break;
        return std::nullopt;
      }
    }
    if (!reader.at_end()) return std::nullopt;
  } catch (const std::exception&) {  // memory ran out
    return std::nullopt;
  }
  for (std::optional<std::string>& label : labels) {
    if (label) return std::move(label);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Darize::check_threats(const fs::path& file) const {
  const fs::path store_path = context_.paths.threat_db();
  if (!store_present(store_path)) return std::nullopt;
  const std::optional<std::string> digest = common::sha256_file_hex(file);
  if (!digest) return std::nullopt;
  return known_threat_label(context_.paths, *digest);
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

  if (has_text(input_file)) {
    const std::string& path = *input_file;
    // A look first, so that a device is never opened (opening some has effects of its own) and a
    // missing input is passed over; the verdict is then taken from the one descriptor opened
    // below, whatever the path names by then.
    if (path.find('\0') != std::string::npos) return block("Input file cannot be scanned: embedded null byte");
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
      const int error = errno;
      if (error != ENOENT && error != ENOTDIR) return block("Input file cannot be scanned: " + errno_message(error));
    } else if (!S_ISREG(named.st_mode)) {
      // Nothing we cannot look into is let through as if it had been checked.
      return block(std::string(kNotRegular));
    } else {
      // Opened once, without waiting (a FIFO swapped in meanwhile is refused, not waited on);
      // the size, the head and the digest all come from this descriptor.
      common::Expected<common::ReadableFile> file = common::ReadableFile::open(path);
      if (!file) {
        const common::ErrorCode code = file.error_code();
        if (code.is<std::errc>() && (code.as<std::errc>() == std::errc::invalid_argument ||
                                     code.as<std::errc>() == std::errc::is_a_directory)) {
          return block(std::string(kNotRegular));
        }
        return block("Input file cannot be scanned: " + failure_message(code));
      }
      const std::uintmax_t size = file->size();
      if (size > kLargeFileBytes) {
        result.warnings.push_back("Large file: " + common::format_fixed(size / 1024.0 / 1024.0, 0) + "MB");
      }
      std::array<char, 4> head{};
      const common::Expected<std::size_t> got = file->read(head.data(), head.size());
      if (!got) return block("Input file cannot be scanned: " + failure_message(got.error_code()));
      if (*got == head.size() && is_executable_header(std::string_view(head.data(), head.size()))) {
        return block(std::string(kExecutableReason));
      }
      const fs::path store_path = context_.paths.threat_db();
      if (store_present(store_path)) {
        // The whole file, however large: a threat padded past any size is still that threat.
        const common::Expected<std::string> digest = whole_digest(*file, std::string_view(head.data(), *got));
        if (!digest) return block("Input file cannot be scanned: " + failure_message(digest.error_code()));
        if (const std::optional<std::string> label = known_threat_label(context_.paths, *digest)) {
          return block("Known threat: " + *label);
        }
      }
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
