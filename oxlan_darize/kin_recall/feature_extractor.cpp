#include "kin_recall/feature_extractor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/byte_places.hpp"
#include "common/entropy.hpp"
#include "common/files.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace oxlan::kin_recall {

namespace {

constexpr std::size_t kEntropyReadLimit = FeatureExtractor::HEAD_READ_LIMIT;
constexpr std::size_t kHeaderRead = 16;
constexpr std::size_t kNetworkReadLimit = 524288;
constexpr std::size_t kObfuscationReadLimit = 262144;

struct MagicPrefix {
  std::string_view prefix;
  int type_id;
};

using namespace std::string_view_literals;

// Tested in this order; no two prefixes overlap.
constexpr std::array<MagicPrefix, 16> kMagicPrefixes = {{
    {"\x7f"
     "ELF"sv,
     1},
    {"MZ"sv, 2},
    {"\xfe\xed\xfa"sv, 3},
    {"\xcf\xfa\xed\xfe"sv, 4},
    {"PK\x03\x04"sv, 5},
    {"\x1f\x8b"sv, 6},
    {"BZ"sv, 7},
    {"\xfd"
     "7zXZ"sv,
     8},
    {"Rar!"sv, 9},
    {"\x89PNG"sv, 10},
    {"\xff\xd8\xff"sv, 11},
    {"GIF8"sv, 12},
    {"%PDF"sv, 13},
    {"<!DOCTYPE"sv, 14},
    {"#!/"sv, 15},
    {"\x00"
     "asm"sv,
     16},
}};

constexpr std::array<std::string_view, 5> kExecutableSuffixes = {".exe", ".elf", ".bin", ".dll", ".so"};
constexpr std::array<std::string_view, 6> kScriptSuffixes = {".sh", ".py", ".rb", ".pl", ".js", ".ps1"};

// Reads up to `limit` bytes from the start of the file; std::nullopt when it cannot be read (no
// regular file among them: a FIFO or device would block or never end).
std::optional<std::string> read_head(const std::filesystem::path& path, std::size_t limit) {
  common::Expected<std::string> head = common::read_file_head(path, limit);
  if (!head) return std::nullopt;
  return std::move(*head);
}

// The name suffix: from the last dot of the last path component, lower-cased; none when that
// dot opens or ends the name (".bashrc", "name.").
std::string name_suffix(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return common::text::lower(std::string_view(name).substr(dot));
}

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The places where `lead` stands and the text after it begins with one of `endings`. Counted
// thus, needles that begin with `lead` and hold it nowhere else are counted as their
// non-overlapping occurrences, in one pass.
template <std::size_t N>
std::size_t count_led(std::string_view text, std::string_view lead, const std::array<std::string_view, N>& endings) {
  std::size_t count = 0;
  common::BytePlaces leads(text, lead.front());
  for (std::size_t at = leads.next(); at != std::string_view::npos; at = leads.next()) {
    if (text.compare(at, lead.size(), lead) != 0) continue;
    const std::string_view rest = text.substr(at + lead.size());
    for (const std::string_view ending : endings) {
      if (rest.starts_with(ending)) {
        ++count;
        break;
      }
    }
  }
  return count;
}

double network_indicators(std::string_view text) {
  // "https?://" never overlaps itself, so counting the places where either spelling begins
  // equals counting its matches.
  constexpr std::array<std::string_view, 2> kSchemeEndings = {"://", "s://"};
  const std::size_t schemes = count_led(text, "http", kSchemeEndings);
  const std::size_t addresses = detail::count_addresses(text);
  return std::min(static_cast<double>(schemes + addresses) / 50.0, 1.0);
}

double obfuscation_score(std::string_view text) {
  std::size_t long_lines = 0;
  std::size_t start = 0;
  common::BytePlaces line_ends(text, '\n');
  while (start <= text.size()) {
    std::size_t end = line_ends.next();
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    // More than 100 characters needs more than 100 bytes; only such lines are measured, and
    // counted only when wholly letters and digits.
    if (line.size() > 100 && common::text::is_alnum(line) && common::text::length(line) > 100) ++long_lines;
    start = end + 1;
  }
  // Lower-casing turns only "X" into "x", so both spellings of the escape are counted.
  constexpr std::array<std::string_view, 2> kEscapeEndings = {"x", "X"};
  const std::size_t escapes = count_led(text, "\\", kEscapeEndings);
  return std::min(static_cast<double>(long_lines + escapes) / 100.0, 1.0);
}

bool is_missing(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Where the decoding of raw[0, cut) ends within raw: at the first byte of a well-formed sequence
// that `cut` falls inside (the prefix holds only part of it, which is dropped), else at `cut`.
// The decoding of the whole splits there, as no sequence crosses a byte that begins one.
std::size_t prefix_end(std::string_view raw, std::size_t cut) {
  for (std::size_t at = cut >= 3 ? cut - 3 : 0; at < cut && cut < raw.size(); ++at) {
    const auto lead = static_cast<unsigned char>(raw[at]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    if (at + length > cut && at + length <= raw.size() &&
        common::text::decode_utf8_drop(raw.substr(at, length)).size() == length) {
      return at;
    }
  }
  return std::min(cut, raw.size());
}

// The vector's entropy is the negated sum of p * log2(p) over the byte values in the order they
// first occur; the counter subtracts the same terms in the same order, which rounds to the same
// magnitude. The two differ only in a zero's sign: data of one repeated byte gives -0.0 here.
double with_sign_of_sum(double counted, std::string_view data) {
  return counted == 0.0 && !data.empty() ? -0.0 : counted;
}

// What the vector takes from a file's first bytes.
struct HeadParts {
  double entropy;
  std::string_view header;   // its first kHeaderRead bytes or fewer
  std::string_view shorter;  // the decodings of the obfuscation and network prefixes
  std::string_view longer;
};

// The vector's positions, from what was learned of the file: its size and, when its first
// bytes could be read, what they hold.
FeatureVector assemble(const std::filesystem::path& filepath, std::size_t size, const HeadParts* head,
                       const ScanFeatures* scan_result);

}  // namespace

namespace detail {

std::pair<std::string, std::string> decode_two_prefixes(std::string_view raw, std::size_t cut) {
  if (cut >= raw.size()) {
    std::string text = common::text::decode_utf8_drop(raw);
    return {text, text};
  }
  // A byte that continues no sequence starts a new one, so no sequence crosses it: the decoding
  // of the whole is that of the part before it followed by that of the rest.
  if ((static_cast<unsigned char>(raw[cut]) & 0xC0) != 0x80) {
    std::string shorter = common::text::decode_utf8_drop(raw.substr(0, cut));
    std::string longer = shorter + common::text::decode_utf8_drop(raw.substr(cut));
    return {std::move(shorter), std::move(longer)};
  }
  return {common::text::decode_utf8_drop(raw.substr(0, cut)), common::text::decode_utf8_drop(raw)};
}

std::size_t count_addresses(std::string_view text) {
  // A match holds three dots, each at most three digits (twelve bytes) from the next, and
  // reaches at most twelve bytes past its outer dots. So the expression only runs around groups
  // of three or more dots whose gaps are at most kGap bytes: groups further apart than that
  // cannot share a match, and a match of one group ends before the window of the next begins,
  // so the successive matches of the windows are those of the whole text.
  constexpr std::size_t kGap = 13;
  constexpr std::size_t kApart = 32;  // > 12 + 12 + 3 + 3 bytes: windows and their widening
  constexpr std::size_t kReach = 12;
  const auto boundary_before = [&](std::size_t at) {
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  const auto boundary_after = [&](std::size_t at) {
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
  };
  // The three dots of a match follow one another in the text, each between two digits: bytes
  // that are ASCII digits or belong to longer characters. A group without three such dots in a
  // row cannot hold a match, and the expression is not run (nor compiled) for it.
  const auto digit_like = [&](std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    return (byte >= '0' && byte <= '9') || byte >= 0x80;
  };
  const auto between_digits = [&](std::size_t dot) {
    return dot > 0 && dot + 1 < text.size() && digit_like(dot - 1) && digit_like(dot + 1);
  };
  std::size_t count = 0;
  common::BytePlaces dot_places(text, '.');
  std::size_t dot = dot_places.next();
  while (dot != std::string_view::npos) {
    const std::size_t first = dot;
    std::size_t last = dot;
    std::size_t dense = 1;  // dots in the longest chain of gaps up to kGap
    std::size_t chain = 1;
    std::size_t flanked = between_digits(dot) ? 1 : 0;  // dots between digits in a row, up to 3
    bool plausible = false;
    while (true) {
      const std::size_t next = dot_places.next();
      if (next == std::string_view::npos || next - last > kApart) {
        dot = next;
        break;
      }
      chain = next - last <= kGap ? chain + 1 : 1;
      dense = std::max(dense, chain);
      flanked = between_digits(next) ? std::min<std::size_t>(flanked + 1, 3) : 0;
      plausible = plausible || flanked == 3;
      last = next;
    }
    if (dense >= 3 && plausible) {
      static const common::Regex kAddress = common::Regex::must(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
      const std::size_t begin = boundary_before(first > kReach ? first - kReach : 0);
      const std::size_t end = boundary_after(std::min(text.size(), last + kReach + 1));
      count += kAddress.find_all(text.substr(begin, end - begin)).size();
    }
  }
  return count;
}

}  // namespace detail

const std::array<std::pair<std::string_view, int>, 17> FeatureExtractor::MAGIC_TYPE_MAP = {{
    {"unknown", 0},
    {"elf", 1},
    {"pe", 2},
    {"macho", 3},
    {"macho64", 4},
    {"zip", 5},
    {"gzip", 6},
    {"bzip2", 7},
    {"xz", 8},
    {"rar", 9},
    {"png", 10},
    {"jpeg", 11},
    {"gif", 12},
    {"pdf", 13},
    {"html", 14},
    {"script", 15},
    {"wasm", 16},
}};

int FeatureExtractor::type_id(std::string_view type_name) {
  for (const auto& [name, id] : MAGIC_TYPE_MAP) {
    if (name == type_name) return id;
  }
  return 0;
}

common::Expected<FeatureVector> FeatureExtractor::try_extract_from_file(const std::filesystem::path& filepath,
                                                                        const ScanFeatures* scan_result) const {
  struct stat info {};
  if (::stat(filepath.c_str(), &info) != 0) {
    const std::error_code code(errno, std::generic_category());
    if (is_missing(code)) return FeatureVector(FEATURE_COUNT, 0.0);  // a dangling link counts as missing too
    return common::Error{filepath.string() + ": " + code.message()};
  }
  const auto size = static_cast<std::size_t>(info.st_size);

  // One read serves every block: each block looks at its own prefix of the same bytes.
  const std::size_t wanted = std::max(std::min(size, kEntropyReadLimit), kHeaderRead);
  const std::optional<std::string> head = read_head(filepath, wanted);
  if (!head) return assemble(filepath, size, nullptr, scan_result);
  const std::string_view bytes(*head);
  const auto [shorter, longer] = detail::decode_two_prefixes(bytes.substr(0, std::min(size, kNetworkReadLimit)),
                                                             std::min(size, kObfuscationReadLimit));
  const HeadParts parts{entropy(bytes.substr(0, std::min(size, kEntropyReadLimit))), bytes.substr(0, kHeaderRead),
                        shorter, longer};
  return assemble(filepath, size, &parts, scan_result);
}

FeatureVector FeatureExtractor::extract_from_head(const std::filesystem::path& filepath, const FileHead& head,
                                                  const ScanFeatures* scan_result) const {
  const std::string_view text(head.text);
  const HeadParts parts{head.entropy, head.header, text.substr(0, head.obfuscation_text_size),
                        text.substr(0, head.network_text_size)};
  return assemble(filepath, static_cast<std::size_t>(head.file_size), &parts, scan_result);
}

FileHead FileHead::decode(common::LargeBlockString bytes, std::uint64_t file_size,
                          std::optional<double> counted_entropy) {
  FileHead head;
  head.file_size = file_size;
  const std::string_view raw(bytes);
  head.header = std::string(raw.substr(0, kHeaderRead));
  const std::string_view counted =
      raw.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEntropyReadLimit)));
  head.entropy = counted_entropy && counted.size() == raw.size() ? with_sign_of_sum(*counted_entropy, counted)
                                                                 : FeatureExtractor::entropy(counted);
  // One pass over the bytes, decoded over themselves in three pieces split where the two shorter
  // prefixes end: the text never takes more room than the bytes.
  const std::size_t obfuscation_end =
      prefix_end(raw, static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kObfuscationReadLimit)));
  const std::size_t network_end =
      prefix_end(raw, static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kNetworkReadLimit)));
  char* const start = bytes.data();
  char* end = common::text::decode_utf8_drop_to(raw.substr(0, obfuscation_end), start);
  head.obfuscation_text_size = static_cast<std::size_t>(end - start);
  end = common::text::decode_utf8_drop_to(raw.substr(obfuscation_end, network_end - obfuscation_end), end);
  head.network_text_size = static_cast<std::size_t>(end - start);
  end = common::text::decode_utf8_drop_to(raw.substr(network_end), end);
  bytes.resize(static_cast<std::size_t>(end - start));
  head.text = std::move(bytes);
  return head;
}

namespace {

FeatureVector assemble(const std::filesystem::path& filepath, std::size_t size, const HeadParts* head,
                       const ScanFeatures* scan_result) {
  FeatureVector vector(FEATURE_COUNT, 0.0);
  vector[0] = std::log2(static_cast<double>(std::max<std::size_t>(size, 1))) / 30.0;
  if (head) vector[1] = head->entropy / 8.0;
  if (scan_result && scan_result->file_type) {
    vector[2] = FeatureExtractor::type_id(*scan_result->file_type) / 16.0;
  } else if (head) {
    vector[2] = FeatureExtractor::detect_type_id(head->header) / 16.0;
  }
  if (scan_result) {
    vector[3] = scan_result->compression_ratio.value_or(0.0);
    vector[4] = scan_result->archive_depth.value_or(0.0) / 10.0;
    vector[5] = scan_result->archive_file_count.value_or(0.0) / 1000.0;
  }
  const std::string suffix = name_suffix(filepath);
  vector[6] = in_list(kExecutableSuffixes, suffix) ? 1.0 : 0.0;
  vector[7] = in_list(kScriptSuffixes, suffix) ? 1.0 : 0.0;
  if (head) {
    vector[8] = network_indicators(head->longer);
    vector[9] = obfuscation_score(head->shorter);
  }
  if (scan_result) {
    vector[10] = scan_result->source_reputation.value_or(0.0);
    vector[11] = scan_result->trigger_severity.value_or(0.0);
    vector[12] = scan_result->syscall_anomaly.value_or(0.0);
    vector[13] = scan_result->resource_anomaly.value_or(0.0);
    vector[14] = scan_result->behavioral_match.value_or(0.0);
  }
  return vector;
}

}  // namespace

FeatureVector FeatureExtractor::extract_from_file(const std::filesystem::path& filepath,
                                                  const ScanFeatures* scan_result) const {
  common::Expected<FeatureVector> vector = try_extract_from_file(filepath, scan_result);
  return vector ? std::move(*vector) : FeatureVector(FEATURE_COUNT, 0.0);
}

common::Expected<FeatureVector> FeatureExtractor::extract_from_dict(const Json& data) const {
  if (!data.is_object()) return common::Error{std::string("data must be a JSON object, not ") + data.type_name()};
  FeatureVector vector(FEATURE_COUNT, 0.0);
  for (std::size_t i = 0; i < FEATURE_COUNT; ++i) {
    const auto found = data.find(std::string(FEATURE_DIMENSIONS[i]));
    if (found == data.end()) continue;
    const Json& value = *found;
    if (value.is_boolean()) {
      vector[i] = value.get<bool>() ? 1.0 : 0.0;
    } else if (value.is_number()) {
      vector[i] = value.get<double>();
    } else if (value.is_string()) {
      const std::string text(common::text::strip(value.get_ref<const std::string&>()));
      char* end = nullptr;
      errno = 0;
      const double number = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
      const bool hexadecimal = text.find_first_of("xX") != std::string::npos &&
                               text.find_first_of("nN") == std::string::npos;  // strtod reads 0x1p3
      if (text.empty() || end != text.c_str() + text.size() || hexadecimal) {
        return common::Error{"could not convert string to float: '" + value.get<std::string>() + "'"};
      }
      vector[i] = number;
    } else {
      return common::Error{std::string("value of \"") + std::string(FEATURE_DIMENSIONS[i]) + "\" is no number (" +
                           value.type_name() + ")"};
    }
  }
  return vector;
}

double FeatureExtractor::entropy(std::string_view data) {
  common::EntropyCounter counter;
  counter.add(data);
  return with_sign_of_sum(counter.entropy(), data);
}

int FeatureExtractor::detect_type_id(std::string_view header) {
  for (const MagicPrefix& entry : kMagicPrefixes) {
    if (header.substr(0, entry.prefix.size()) == entry.prefix && header.size() >= entry.prefix.size()) {
      return entry.type_id;
    }
  }
  return 0;
}

}  // namespace oxlan::kin_recall
