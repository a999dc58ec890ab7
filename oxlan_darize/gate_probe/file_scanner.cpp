#include "gate_probe/file_scanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/crypto.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "gate_probe/file_inspect.hpp"

namespace oxlan::gate_probe {
namespace {

// Streaming block: large enough that system-call cost vanishes, small enough that the digest,
// the counting and the marker search all find the block still in cache.
constexpr std::size_t kReadBlock = 1 << 20;
static_assert(kReadBlock >= FileScanner::CONTENT_LOOKUP_SIZE);

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_executable_type(std::string_view type) {
  return type == "elf" || type == "pe" || type == "macho" || type == "macho64";
}

bool is_archive_type(std::string_view type) {
  return type == "zip" || type == "gzip" || type == "bzip2" || type == "xz" || type == "rar";
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fills `buffer` from the current offset; answers the number of bytes read (short only at the
// end of the file) or -1 with errno set.
ssize_t read_block(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

std::string system_error_text(int error, std::string_view path) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + std::string(path) + "'";
}

}  // namespace

bool is_blocked_extension(std::string_view lowered_suffix) {
  return std::find(BLOCKED_EXTENSIONS.begin(), BLOCKED_EXTENSIONS.end(), lowered_suffix) != BLOCKED_EXTENSIONS.end();
}

std::string path_suffix(std::string_view name) {
  // The last component, ignoring trailing separators and "." components.
  std::string_view rest = name;
  std::string_view component;
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    component = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    if (!component.empty() && component != ".") break;
    component = {};
  }
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == component.size()) return {};
  const std::string_view suffix = component.substr(dot);
  bool ascii = true;
  for (const char c : suffix) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  return ascii ? common::text::ascii_lower(suffix) : common::text::lower(suffix);
}

FileScanner::FileScanner() : logger_(&common::Logger::get("oxlan.gateprobe.file")) {}

std::string_view FileScanner::detect_magic(std::string_view header) {
  for (const MagicSignature& signature : MAGIC_BYTES) {
    if (header.substr(0, signature.prefix.size()) == signature.prefix) return signature.file_type;
  }
  return "unknown";
}

double FileScanner::calculate_entropy(std::string_view data) {
  detail::EntropyCounter counter;
  counter.add(data);
  return counter.entropy();
}

common::Expected<ScanResult> FileScanner::scan(std::string_view filepath, std::string* leading_bytes) const {
  const double started = now_seconds();
  ScanResult result;
  if (leading_bytes != nullptr) leading_bytes->clear();
  const auto finish = [&]() {
    result.scan_time_ms = (now_seconds() - started) * 1000.0;
    return common::Expected<ScanResult>(std::move(result));
  };
  const auto refuse = [&](std::string finding) {
    result.threats.push_back(std::move(finding));
    result.threat_level = ThreatLevel::kBlocked;
    return finish();
  };

  const std::string path(filepath);
  if (path.find('\0') != std::string::npos) return common::Error{"embedded null byte in path"};

  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return refuse("File not found: " + path);
    return common::Error{system_error_text(error, path)};
  }
  result.file_size = static_cast<std::int64_t>(status.st_size);

  if (result.file_size > MAX_SCAN_SIZE) {
    return refuse(
        "File too large: " + common::format_fixed(static_cast<double>(result.file_size) / 1024.0 / 1024.0, 1) + "MB");
  }
  const std::string suffix = path_suffix(path);
  if (is_blocked_extension(suffix)) return refuse("Blocked extension: " + suffix);

  // Devices, FIFOs and sockets are not opened at all (opening some devices has effects of its
  // own); the check is repeated on the descriptor in case the path was swapped meanwhile.
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return refuse("Not a regular file: " + path);

  // Non-blocking, so that opening a FIFO with no writer (or a device) cannot hang the scan; the
  // type is then checked on the descriptor itself, not on the path that was stat'ed above.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) return refuse("Permission denied: " + path);
    return common::Error{system_error_text(error, path)};
  }
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return common::Error{system_error_text(errno, path)};
  if (S_ISDIR(opened.st_mode)) return common::Error{system_error_text(EISDIR, path)};
  if (!S_ISREG(opened.st_mode)) return refuse("Not a regular file: " + path);

  // One pass over the file in blocks: digest, entropy counts and PDF markers are taken from each
  // block while it is in cache. Never more than MAX_SCAN_SIZE bytes, even if the file grew.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadBlock);
  common::Sha256 digest;
  detail::EntropyCounter entropy;
  detail::PdfMarkerSearch pdf;
  std::string header;
  std::string_view file_type;
  bool first_block = true;
  std::int64_t remaining = MAX_SCAN_SIZE;
  while (remaining > 0) {
    const std::size_t wanted = std::min<std::size_t>(kReadBlock, static_cast<std::size_t>(remaining));
    const ssize_t got = read_block(file.get(), buffer.get(), wanted);
    if (got < 0) {
      const int error = errno;
      if (error == EACCES || error == EPERM) return refuse("Permission denied: " + path);
      return common::Error{system_error_text(error, path)};
    }
    const std::string_view block(buffer.get(), static_cast<std::size_t>(got));
    if (first_block) {
      first_block = false;
      header = block.substr(0, std::min<std::size_t>(HEADER_SIZE, static_cast<std::size_t>(result.file_size)));
      file_type = detect_magic(header);
      if (leading_bytes != nullptr) *leading_bytes = block.substr(0, CONTENT_LOOKUP_SIZE);
    }
    if (block.empty()) break;
    digest.update(block);
    if (!is_executable_type(file_type)) entropy.add(block);
    if (file_type == "pdf") pdf.add(block);
    remaining -= got;
    if (block.size() < wanted) break;
  }

  result.sha256 = digest.hex_digest();
  result.file_type = std::string(file_type);

  if (is_executable_type(file_type)) {
    result.threats.push_back("Disguised executable: " + result.file_type + " binary with " + suffix + " extension");
    result.threat_level = ThreatLevel::kMalicious;
    return finish();
  }

  result.entropy = entropy.entropy();
  if (result.entropy > HIGH_ENTROPY_THRESHOLD) {
    result.threats.push_back("High entropy: " + common::format_fixed(result.entropy, 2) +
                             "/8.0 (possible encrypted payload)");
    result.raise_to(ThreatLevel::kSuspicious);
  }

  if (is_archive_type(file_type)) {
    std::vector<std::string> findings = detail::inspect_archive(file.get(), result.file_size);
    if (!findings.empty()) {
      for (auto& finding : findings) result.threats.push_back(std::move(finding));
      result.raise_to(ThreatLevel::kMalicious);
    }
  }

  if (file_type == "pdf") {
    std::vector<std::string> findings = pdf.findings();
    if (!findings.empty()) {
      for (auto& finding : findings) result.threats.push_back(std::move(finding));
      result.raise_to(ThreatLevel::kSuspicious);
    }
  }

  if (file_type != "script" && suffix != ".sh" && suffix != ".py" && suffix != ".rb" && suffix != ".pl" &&
      header.find("#!/") != std::string::npos) {
    result.threats.emplace_back("Embedded shebang in non-script file");
    result.raise_to(ThreatLevel::kSuspicious);
  }

  return finish();
}

namespace detail {

void EntropyCounter::add(std::string_view data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t size = data.size();
  // Blocks small enough for 32-bit sub-counters.
  constexpr std::size_t kBlock = std::size_t{1} << 30;
  while (size > 0) {
    const std::size_t take = std::min(size, kBlock);
    count_block(bytes, take);
    bytes += take;
    size -= take;
  }
}

void EntropyCounter::count_block(const unsigned char* data, std::size_t size) {
  // Four sub-histograms: consecutive equal bytes would otherwise make every increment wait for
  // the previous store to the same counter.
  std::uint32_t histograms[4][256] = {};
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    ++histograms[0][word & 0xFF];
    ++histograms[1][(word >> 8) & 0xFF];
    ++histograms[2][(word >> 16) & 0xFF];
    ++histograms[3][(word >> 24) & 0xFF];
    ++histograms[0][(word >> 32) & 0xFF];
    ++histograms[1][(word >> 40) & 0xFF];
    ++histograms[2][(word >> 48) & 0xFF];
    ++histograms[3][word >> 56];
  }
  for (; i < size; ++i) ++histograms[0][data[i]];

  std::array<bool, 256> is_new{};
  std::size_t new_values = 0;
  for (std::size_t value = 0; value < 256; ++value) {
    const std::uint64_t count =
        std::uint64_t{histograms[0][value]} + histograms[1][value] + histograms[2][value] + histograms[3][value];
    if (count == 0) continue;
    if (counts_[value] == 0) {
      is_new[value] = true;
      ++new_values;
    }
    counts_[value] += count;
  }
  // Values seen for the first time: note them in the order in which they appear in the block.
  for (std::size_t k = 0; new_values > 0 && k < size; ++k) {
    if (is_new[data[k]]) {
      is_new[data[k]] = false;
      first_seen_order_[distinct_++] = data[k];
      --new_values;
    }
  }
  total_ += size;
}

double EntropyCounter::entropy() const {
  if (total_ == 0) return 0.0;
  double sum = 0.0;
  const auto length = static_cast<double>(total_);
  for (std::size_t k = 0; k < distinct_; ++k) {
    const double p = static_cast<double>(counts_[first_seen_order_[k]]) / length;
    sum -= p * std::log2(p);
  }
  return sum;
}

}  // namespace detail
}  // namespace oxlan::gate_probe
