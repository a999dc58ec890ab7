/*
 * Turns a killed agent's command, kill reason and input file into a threat record, and can pass
 * that record to a callback. The kill reason is lower-cased and searched for word lists, which
 * yield both the threat type and several numbers of the feature vector. The path's status, its
 * first bytes and a digest of its content come from separate reads of the file. A missing or
 * unopenable file only lowers features, but once something exists at the path, a failure to digest
 * it stops the record from being made. The functions share no mutable state; the clock and the
 * hour are passed in.
 */
#include "hive_link/incident.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace oxlan::hive_link {

namespace {

namespace text = common::text;

constexpr std::array<std::string_view, 7> kNetWords = {"connect", "network", "http", "dns", "exfil", "socket", "port"};
constexpr std::array<std::string_view, 8> kFsWords = {
    "file", "write", "read", "path", "/etc", "/proc", "shadow", "passwd"};  // seam-check: ok (words of a reason)
constexpr std::array<std::string_view, 6> kProcWords = {"process", "spawn", "fork", "exec", "clone", "kill"};
// A word may stand in more than one list and then raises several features: "exfil" counts as
// network and critical, "kill" as process and critical, "shadow" as file system and critical.
constexpr std::array<std::string_view, 6> kCriticalWords = {"kill",   "ransomware", "exfil",
                                                            "shadow", "inject",     "exploit"};
constexpr std::array<std::string_view, 7> kSuspiciousWords = {"malicious", "exploit", "payload", "backdoor",
                                                              "c2",        "trojan",  "bomb"};

struct ThreatTypeGroup {
  std::array<std::string_view, 4> keywords;  // unused places are empty
  std::string_view threat_type;
};

// Order decides when a reason fits several groups: "dns exfil" gives data_exfiltration because
// that group stands before covert_channel. Moving a group changes the type of such reasons.
constexpr std::array<ThreatTypeGroup, 7> kThreatTypeGroups = {{
    {{"exfil", "egress", "upload", "outbound"}, "data_exfiltration"},
    {{"ransom", "encrypt", "entropy", ""}, "ransomware"},
    {{"fork", "bomb", "spawn", "clone"}, "resource_abuse"},
    {{"passwd", "shadow", "ssh", "credential"}, "credential_theft"},
    {{"inject", "exploit", "overflow", ""}, "code_injection"},
    {{"dns", "tunnel", "", ""}, "covert_channel"},
    {{"timeout", "cpu", "memory", ""}, "resource_exhaustion"},
}};
constexpr std::string_view kDefaultThreatType = "behavioral_violation";

// The literal is split because a hexadecimal escape takes every hex digit that follows, so the E
// would otherwise be read as part of the escape.
constexpr std::string_view kElfSignature{
    "\x7f"
    "ELF",
    4};
// The explicit length keeps the closing zero byte; without it the view would end before that byte
// and never equal a four-byte head.
constexpr std::string_view kPeSignature{"MZ\x90\x00", 4};

constexpr std::size_t kHashBlock = 8192;

// Counts how many different words of the list occur, not how often: a word found twice adds one.
// The text must already be lower case, since the lists are and the search is exact.
template <std::size_t N>
std::size_t words_in(std::string_view reason_lower, const std::array<std::string_view, N>& words) {
  return static_cast<std::size_t>(std::count_if(words.begin(), words.end(), [&](std::string_view word) {
    // An empty string is found in every text, so without the first test the unused places of a
    // group would match any reason.
    return !word.empty() && reason_lower.find(word) != std::string_view::npos;
  }));
}

double flag(std::size_t count) {
  return count > 0 ? 1.0 : 0.0;
}

// One match gives 0.33, two give 0.67, three or more give 1.0.
double capped_thirds(std::size_t count) {
  return std::min(static_cast<double>(count) / 3.0, 1.0);
}

// The first eight hexadecimal digits of the text's MD5, modulo 1000, in thousandths.
double hash_value(std::string_view value) {
  const std::string digest = common::md5_hex(value);
  // Eight hexadecimal digits are at most 32 bits, so the conversion cannot overflow.
  const std::uint64_t head = std::stoull(digest.substr(0, 8), nullptr, 16);
  return static_cast<double>(head % 1000) / 1000.0;
}

// The suffix of the path's last component that is neither empty nor "." (a trailing "/" does not
// count): from its last dot, when that dot is neither its first nor its last character.
std::string_view name_suffix(std::string_view path) {
  std::string_view name;
  std::size_t end = path.size();
  // Walks the components from the end. For "x/report.txt/." the last component "." is skipped, the
  // end moves back to the slash before it, and "report.txt" becomes the name, giving ".txt".
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") {
      name = component;
      break;
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  const std::size_t dot = name.rfind('.');
  // So ".profile" and "name." have no suffix, while "a.tar.gz" has ".gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

bool named(const std::optional<std::filesystem::path>& input_file) {
  return input_file.has_value() && !input_file->empty();
}

// What stat says of the path (links followed); nothing when nothing is there. A path with a NUL
// byte names nothing (the system would see only the part before it).
std::optional<struct stat> status_of(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

bool executable_signature(const std::filesystem::path& path) {
  // Only a regular file is opened; the reader refuses anything else (without blocking) should
  // the path change under us.
  const auto head = common::read_file_head(path, 4);
  // A file shorter than four bytes cannot equal either signature, and a failed read counts as no
  // signature rather than as an error.
  return head.ok() && (*head == kElfSignature || *head == kPeSignature);
}

common::Expected<std::string> file_digest(const std::filesystem::path& path) {
  auto file = common::ReadableFile::open(path, common::Links::kFollow);
  if (!file) return common::Error{"cannot read input file " + path.string() + ": " + file.error()};
  // What the file held when it was opened: a file that keeps growing cannot keep us reading,
  // and one too large to read in reasonable time (a sparse file of terabytes) is refused.
  std::uint64_t left = file->size();
  // Checked before the first block is read; a file of exactly the limit is still hashed. The shift
  // by 30 in the message turns bytes into GiB.
  if (left > kMaxHashedInputBytes) {
    return common::Error{"input file " + path.string() + " is larger than " +
                         std::to_string(kMaxHashedInputBytes >> 30) + " GiB: not hashed"};
  }
  common::Sha256 digest;
  std::string block(kHashBlock, '\0');
  while (left > 0) {
    // The request is cut to what is left, so bytes appended after opening never enter the digest.
    const auto read = file->read(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kHashBlock)));
    if (!read) return common::Error{"cannot read input file " + path.string() + ": " + read.error()};
    // The file became shorter after it was opened; the digest then covers the bytes that were
    // read, and the loop cannot spin on empty reads.
    if (*read == 0) break;
    digest.update(block.data(), *read);
    left -= *read;
  }
  return digest.hex_digest();
}

}  // namespace

std::vector<double> build_feature_vector(const std::vector<std::string>& command, std::string_view kill_reason,
                                         const std::optional<std::filesystem::path>& input_file, int local_hour) {
  std::vector<double> features(kFeatureCount, 0.0);
  const bool has_file = named(input_file);
  const std::optional<struct stat> status = has_file ? status_of(*input_file) : std::nullopt;

  if (status) {
    // An empty file counts as one byte, because the logarithm of zero is minus infinity. One
    // million bytes give 6 / 10 = 0.6; the value is not capped and passes 1.0 above ten billion
    // bytes.
    const auto size = std::max<std::int64_t>(static_cast<std::int64_t>(status->st_size), 1);
    features[0] = std::log10(static_cast<double>(size)) / 10.0;
  }
  // Depends on the path's text alone, so it is set even when nothing exists there. Lower-casing
  // makes ".EXE" and ".exe" equal.
  if (has_file) features[1] = hash_value(text::lower(name_suffix(input_file->native())));
  features[2] = std::min(static_cast<double>(command.size()) / 10.0, 1.0);

  const std::string reason_lower = text::lower(kill_reason);
  features[3] = flag(words_in(reason_lower, kNetWords));
  features[4] = flag(words_in(reason_lower, kFsWords));
  features[5] = flag(words_in(reason_lower, kProcWords));
  features[6] = capped_thirds(words_in(reason_lower, kCriticalWords));
  features[7] = 0.5;  // no entropy is measured: the middle of the scale
  features[8] = hash_value(text::join(command, " "));
  // The type is tested first, so a folder or device is not opened here for its head.
  if (status && S_ISREG(status->st_mode) && executable_signature(*input_file)) features[9] = 1.0;
  features[10] = std::min(static_cast<double>(text::length(kill_reason)) / 100.0, 1.0);
  // The remainder of a negative number is negative in C++, hence the added 24: -1 becomes 23, and
  // 24 becomes 0.
  features[11] = static_cast<double>(((local_hour % 24) + 24) % 24) / 24.0;

  std::size_t deepest = 0;
  for (const std::string& token : text::split(reason_lower)) {
    // The token with the most slashes counts, not their sum: "/etc/ssh/config" has three and gives
    // 0.3.
    deepest = std::max(deepest, static_cast<std::size_t>(std::count(token.begin(), token.end(), '/')));
  }
  features[12] = std::min(static_cast<double>(deepest) / 10.0, 1.0);
  features[13] = capped_thirds(words_in(reason_lower, kSuspiciousWords));
  // The weights add up to 1.0, so the score stays within 0 and 1. "kill: connect to /etc/shadow"
  // sets the network, file and process flags and matches two critical words: 0.2 + 0.2 + 0.15 +
  // 0.25 * 2/3, about 0.72 without an executable file.
  features[14] = 0.2 * features[3] + 0.2 * features[4] + 0.15 * features[5] + 0.25 * features[6] + 0.1 * features[9] +
                 0.1 * features[13];
  return features;
}

std::string_view classify_threat_type(std::string_view kill_reason) {
  const std::string reason_lower = text::lower(kill_reason);
  for (const ThreatTypeGroup& group : kThreatTypeGroups) {
    if (words_in(reason_lower, group.keywords) > 0) return group.threat_type;
  }
  return kDefaultThreatType;
}

common::Expected<std::string> incident_text(const Incident& incident) {
  // Text is checked before the file is touched, so a bad reason or word costs no hashing.
  if (!text::is_valid_utf8(incident.kill_reason)) return common::Error{"the kill reason is not valid UTF-8"};
  for (const std::string& word : incident.command) {
    if (!text::is_valid_utf8(word)) return common::Error{"a command word is not valid UTF-8"};
  }
  std::string out = incident.kill_reason + ":" + text::join(incident.command, ":");
  // A named path where nothing is found adds nothing to the text and is no error. Reason "timeout"
  // with the command "python x.py" as two words gives "timeout:python:x.py".
  if (named(incident.input_file) && status_of(*incident.input_file)) {
    auto digest = file_digest(*incident.input_file);
    if (!digest) return digest.take_error();
    out += ":" + *digest;
  }
  return out;
}

common::Expected<ThreatBroadcast> threat_from_incident(const Incident& incident, std::string_view node_id,
                                                       int local_hour, const common::Clock& clock) {
  // NaN would pass both range comparisons, since each is false for it; the finiteness test is what
  // rejects it.
  if (!std::isfinite(incident.severity) || incident.severity < 0.0 || incident.severity > 1.0) {
    return common::Error{"the severity must be a number from 0 to 1"};
  }
  const auto identifying_text = incident_text(incident);
  if (!identifying_text) return identifying_text.take_error();

  ThreatBroadcast record;
  record.source_node_id = std::string(node_id);
  record.threat_hash = common::sha256_hex(*identifying_text);
  record.threat_label = incident.kill_reason;
  record.threat_type = std::string(classify_threat_type(incident.kill_reason));
  record.severity = incident.severity;
  record.feature_vector = build_feature_vector(incident.command, incident.kill_reason, incident.input_file, local_hour);
  record.kill_reason = incident.kill_reason;
#ifdef OXLAN_HIVE_LINK_FALLBACK
  (void)clock;  // the stores' own record fills in nothing at construction
  return record;
#else
  return ThreatBroadcast::create(std::move(record), clock);
#endif
}

common::Expected<ThreatBroadcast> broadcast_threat_from_incident(const Incident& incident, std::string_view node_id,
                                                                 int local_hour, const common::Clock& clock,
                                                                 const BroadcastThreat& broadcast_threat) {
  auto record = threat_from_incident(incident, node_id, local_hour, clock);
  if (!record) return record;
  // The callback gets the record itself, so what it changes there is part of the answer.
  if (auto handed_on = broadcast_threat(*record); !handed_on) return handed_on.take_error();
  return record;
}

int local_hour_of(double epoch_seconds) {
  // Rounds down also before the epoch: -0.5 becomes -1, where a plain cast would give 0.
  const auto seconds = static_cast<time_t>(std::floor(epoch_seconds));
  struct tm local {};
  // A time that cannot be converted answers hour 0, the same as midnight.
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_hour;
}

}  // namespace oxlan::hive_link
