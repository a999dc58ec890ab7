#include "gate_probe/file_scanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/crypto.hpp"
#include "common/entropy.hpp"
#include "common/files.hpp"
#include "common/py_format.hpp"
#include "common/tallying_sha256.hpp"
#include "common/text.hpp"
#include "gate_probe/file_inspect.hpp"

namespace oxlan::gate_probe {
namespace {

// Streaming block: large enough that system-call cost vanishes, small enough that the digest,
// the counting and the marker search all find the block still in cache.
constexpr std::size_t kReadBlock = 256 << 10;
static_assert(kReadBlock >= FileScanner::HEADER_SIZE);
// Files larger than this are digested and counted on a second thread while the first reads;
// smaller ones are not worth a thread.
constexpr std::uint64_t kParallelFrom = 8 * kReadBlock;
// Blocks in flight between the reading thread and the digesting one.
constexpr std::size_t kRingSlots = 8;
// PDF readers accept the "%PDF" header anywhere in a file's first kilobyte.
constexpr std::size_t kPdfHeaderWindow = 1024;
constexpr std::string_view kPdfHeader = "%PDF";

bool is_executable_type(std::string_view type) {
  return type == "elf" || type == "pe" || type == "macho" || type == "macho64";
}

// The errno value a failed file operation carries (EIO should one come without).
int errno_of(const common::ErrorCode& code) {
  return code.is<std::errc>() ? static_cast<int>(code.as<std::errc>()) : EIO;
}

std::string system_error_text(int error, std::string_view path) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + std::string(path) + "'";
}

bool has_pdf_header(std::string_view header) {
  return header.substr(0, kPdfHeaderWindow + kPdfHeader.size() - 1).find(kPdfHeader) != std::string_view::npos;
}

// Digests blocks, and counts their bytes for the entropy, on a second thread while the caller
// reads the next ones. Blocks are handed over in a ring of slots: each holds either one of the
// ring's own buffers, which the caller gets back only once the digest has passed it, or memory
// of the caller's that stays untouched until finish(); both threads only read a block once it
// is published.
class ParallelDigest {
 public:
  explicit ParallelDigest(std::size_t slots) : slots_(slots), digest_(common::TallyingSha256::best_engine()) {
    for (std::size_t i = 0; i < slots_; ++i) buffers_.push_back(std::make_unique_for_overwrite<char[]>(kReadBlock));
    blocks_.resize(slots_);
    thread_ = std::jthread([this] { run(); });
  }
  ~ParallelDigest() { stop(); }
  ParallelDigest(const ParallelDigest&) = delete;
  ParallelDigest& operator=(const ParallelDigest&) = delete;

  // The ring's buffer for the next block, once the digest no longer needs it.
  char* acquire() {
    std::unique_lock lock(mutex_);
    wait_for_room(lock);
    return buffers_[published_ % slots_].get();
  }
  // `size` bytes at `data` (the buffer last acquired, or the caller's own memory) are the next
  // block; `counted`: its bytes go into the entropy counts too.
  void publish(const char* data, std::size_t size, bool counted) {
    {
      std::unique_lock lock(mutex_);
      wait_for_room(lock);
      blocks_[published_ % slots_] = {std::string_view(data, size), counted};
      ++published_;
    }
    changed_.notify_all();
  }
  // Waits for every published block; the digest as hex.
  std::string finish() {
    stop();
    return digest_.hex_digest();
  }
  // The counts of the counted blocks, once finished.
  const common::EntropyCounter& counts() const { return counts_; }

 private:
  void wait_for_room(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return published_ - digested_ < slots_; });
  }
  void run() {
    while (true) {
      Block block;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return digested_ < published_ || closed_; });
        if (digested_ == published_) return;
        block = blocks_[digested_ % slots_];
      }
      if (block.counted) {
        digest_.update(block.bytes, counts_);
      } else {
        digest_.update(block.bytes);
      }
      {
        const std::lock_guard lock(mutex_);
        ++digested_;
      }
      changed_.notify_all();
    }
  }
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  struct Block {
    std::string_view bytes;
    bool counted = false;
  };

  const std::size_t slots_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<Block> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t published_ = 0;
  std::uint64_t digested_ = 0;
  bool closed_ = false;
  common::TallyingSha256 digest_;
  common::EntropyCounter counts_;
  std::jthread thread_;
};

// What one pass over a file's bytes gives.
struct StreamedFacts {
  std::uint64_t size = 0;            // bytes read: the whole file, or MAX_SCAN_SIZE + 1 when it is larger
  std::string header;                // the first HEADER_SIZE bytes read
  common::LargeBlockString leading;  // the first CONTENT_LOOKUP_SIZE bytes read
  std::string_view file_type = "unknown";
  std::string sha256;
  double entropy = 0.0;                        // of every byte read; not counted for executables
  std::optional<detail::PdfMarkerSearch> pdf;  // for a file that reads as a PDF
};

// Reads the open file once, to its end or to one byte past the size limit, and takes the
// digest, the type, the entropy counts and the PDF markers from each block as it passes.
// Answers 0, or the errno of a failed read.
int stream_file(common::ReadableFile& file, StreamedFacts& facts) {
  (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto limit = static_cast<std::uint64_t>(FileScanner::MAX_SCAN_SIZE) + 1;
  std::optional<ParallelDigest> parallel;
  if (file.size() >= kParallelFrom) {
    try {
      parallel.emplace(kRingSlots);
    } catch (const std::exception&) {
      // No thread (or no ring) to be had: digest on this one.
    }
  }
  // Blocks past the head, digested here: a buffer made when the first comes, and until then a
  // small one for the read that finds the end where the size said.
  std::unique_ptr<char[]> own_buffer;
  char end_probe[512];
  common::TallyingSha256 own_digest(common::TallyingSha256::best_engine());
  common::EntropyCounter entropy;
  // The head is kept whole for the content look-up, and read straight into its place: one
  // buffer of its final size, never regrown (a block another thread digests stays where it is),
  // and no copy of it.
  // Room for a whole header at least, so that a file that grows while it is read still gives
  // its first HEADER_SIZE bytes from the first read.
  static_assert(FileScanner::HEADER_SIZE <= FileScanner::CONTENT_LOOKUP_SIZE);
  const auto expected_head =
      std::max(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), FileScanner::CONTENT_LOOKUP_SIZE)),
               FileScanner::HEADER_SIZE);
  facts.leading.reserve(parallel ? FileScanner::CONTENT_LOOKUP_SIZE : expected_head);
  facts.leading.resize(expected_head);
  std::size_t in_head = 0;  // bytes of `leading` read so far
  bool first = true;
  while (facts.size < limit) {
    // Beyond the head's expected size (or once it is full), blocks go to a buffer of their own.
    // Digested here, the head is read in one call; handed to the digest thread, block by block.
    const bool into_head = in_head < expected_head;
    char* buffer = nullptr;
    std::size_t room = kReadBlock;
    if (into_head) {
      buffer = facts.leading.data() + in_head;
      room = parallel ? std::min(kReadBlock, expected_head - in_head) : expected_head - in_head;
    } else if (parallel) {
      buffer = parallel->acquire();
    } else if (!own_buffer && facts.size == file.size()) {
      buffer = end_probe;
      room = sizeof end_probe;
    } else {
      if (!own_buffer) own_buffer = std::make_unique_for_overwrite<char[]>(kReadBlock);
      buffer = own_buffer.get();
    }
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room, limit - facts.size));
    const common::Expected<std::size_t> got = file.read(buffer, wanted);
    if (!got) {
      facts.leading.resize(in_head);
      return errno_of(got.error_code());
    }
    const std::string_view block(buffer, *got);
    if (first) {
      first = false;
      facts.header = block.substr(0, FileScanner::HEADER_SIZE);
      facts.file_type = FileScanner::detect_magic(facts.header);
      if (facts.file_type == "pdf" || has_pdf_header(facts.header)) facts.pdf.emplace();
    }
    const bool counted = !is_executable_type(facts.file_type);
    if (parallel) {
      parallel->publish(block.data(), block.size(), counted);
    } else if (counted) {
      own_digest.update(block, entropy);
    } else {
      own_digest.update(block);
    }
    if (into_head) {
      in_head += block.size();
    } else if (facts.leading.size() < FileScanner::CONTENT_LOOKUP_SIZE) {
      // The file grew past the size it had when opened.
      facts.leading.append(block.substr(0, FileScanner::CONTENT_LOOKUP_SIZE - facts.leading.size()));
    }
    if (facts.pdf) facts.pdf->add(block);
    facts.size += block.size();
    if (block.size() < wanted) break;
  }
  if (in_head < expected_head) facts.leading.resize(in_head);  // it shrank
  facts.sha256 = parallel ? parallel->finish() : own_digest.hex_digest();
  facts.entropy = parallel ? parallel->counts().entropy() : entropy.entropy();
  return 0;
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

FileScanner::FileScanner(const common::Clock& clock)
    : clock_(&clock), logger_(&common::Logger::get("oxlan.gateprobe.file")) {}

std::string_view FileScanner::detect_magic(std::string_view header) {
  for (const MagicSignature& signature : MAGIC_BYTES) {
    if (header.substr(0, signature.prefix.size()) == signature.prefix) return signature.file_type;
  }
  // A PDF may carry a few bytes in front of its header, and readers open it all the same.
  return has_pdf_header(header) ? "pdf" : "unknown";
}

double FileScanner::calculate_entropy(std::string_view data) {
  common::EntropyCounter counter;
  counter.add(data);
  return counter.entropy();
}

common::Expected<ScanResult> FileScanner::scan(std::string_view filepath) const {
  return screen_file(filepath, nullptr);
}

common::Expected<FileScanner::Screening> FileScanner::screen(std::string_view filepath) const {
  Screening screening;
  common::Expected<ScanResult> result = screen_file(filepath, &screening);
  if (!result) return result.take_error();
  screening.result = std::move(*result);
  return screening;
}

common::Expected<ScanResult> FileScanner::screen_file(std::string_view filepath, Screening* kept) const {
  const double started = clock_->monotonic();
  ScanResult result;
  if (kept != nullptr) {
    kept->leading_bytes.clear();
    kept->leading_entropy.reset();
  }
  const auto finish = [&]() {
    result.scan_time_ms = (clock_->monotonic() - started) * 1000.0;
    return common::Expected<ScanResult>(std::move(result));
  };
  const auto refuse = [&](std::string finding) {
    result.threats.push_back(std::move(finding));
    result.threat_level = ThreatLevel::kBlocked;
    return finish();
  };
  const auto too_large = [&]() {
    return refuse(
        "File too large: " + common::format_fixed(static_cast<double>(result.file_size) / 1024.0 / 1024.0, 1) + "MB");
  };

  const std::string path(filepath);
  if (path.find('\0') != std::string::npos) return common::Error{"embedded null byte in path"};

  // The refusals that need nothing read come first, in their order; the facts of the file that
  // is then read come from the open descriptor and from what was read, never from this look-up.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return refuse("File not found: " + path);
    return common::Error{system_error_text(error, path)};
  }
  result.file_size = static_cast<std::int64_t>(status.st_size);
  if (result.file_size > MAX_SCAN_SIZE) return too_large();
  const std::string suffix = path_suffix(path);
  if (is_blocked_extension(suffix)) return refuse("Blocked extension: " + suffix);

  // Devices, FIFOs and sockets are not opened at all (opening some devices has effects of its
  // own); the check is repeated on the descriptor in case the path was swapped meanwhile.
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return refuse("Not a regular file: " + path);

  // Opened without blocking, so that a FIFO with no writer (or a device) cannot hang the scan,
  // and refused unless the descriptor itself is a regular file.
  common::Expected<common::ReadableFile> file = common::ReadableFile::open(path);
  if (!file) {
    const int error = errno_of(file.error_code());
    if (error == EACCES || error == EPERM) return refuse("Permission denied: " + path);
    if (error == EINVAL) return refuse("Not a regular file: " + path);
    return common::Error{system_error_text(error, path)};  // a folder among them
  }
  result.file_size = static_cast<std::int64_t>(file->size());
  if (result.file_size > MAX_SCAN_SIZE) return too_large();

  StreamedFacts facts;
  const int read_error = stream_file(*file, facts);
  if (read_error == EACCES || read_error == EPERM) return refuse("Permission denied: " + path);
  if (read_error != 0) return common::Error{system_error_text(read_error, path)};
  if (facts.size > static_cast<std::uint64_t>(MAX_SCAN_SIZE)) {
    // It grew past the limit while it was read.
    struct stat now {};
    result.file_size =
        std::max<std::int64_t>(::fstat(file->fd(), &now) == 0 ? now.st_size : 0, static_cast<std::int64_t>(facts.size));
    return too_large();
  }
  result.file_size = static_cast<std::int64_t>(facts.size);
  const bool read_whole = facts.size == facts.leading.size();  // a file no longer than its head
  if (kept != nullptr) {
    if (read_whole && !is_executable_type(facts.file_type)) kept->leading_entropy = facts.entropy;
    kept->leading_bytes = std::move(facts.leading);
  }
  const common::LargeBlockString& leading = kept != nullptr ? kept->leading_bytes : facts.leading;

  result.sha256 = std::move(facts.sha256);
  const std::string_view file_type = facts.file_type;
  result.file_type = std::string(file_type);

  if (is_executable_type(file_type)) {
    result.threats.push_back("Disguised executable: " + result.file_type + " binary with " + suffix + " extension");
    result.threat_level = ThreatLevel::kMalicious;
    return finish();
  }

  result.entropy = facts.entropy;
  if (result.entropy > HIGH_ENTROPY_THRESHOLD) {
    result.threats.push_back("High entropy: " + common::format_fixed(result.entropy, 2) +
                             "/8.0 (possible encrypted payload)");
    result.raise_to(ThreatLevel::kSuspicious);
  }

  // Whatever the first bytes say: ZIP readers find an archive by its end record, so one stray
  // byte or a script line in front of it hides nothing. A file read whole is searched where it
  // lies.
  std::vector<std::string> findings = detail::inspect_archive(
      file->fd(), result.file_size, read_whole ? std::string_view(leading) : std::string_view());
  if (!findings.empty()) {
    for (auto& finding : findings) result.threats.push_back(std::move(finding));
    result.raise_to(ThreatLevel::kMalicious);
  }

  if (facts.pdf) {
    findings = facts.pdf->findings();
    if (!findings.empty()) {
      for (auto& finding : findings) result.threats.push_back(std::move(finding));
      result.raise_to(ThreatLevel::kSuspicious);
    }
  }

  if (file_type != "script" && suffix != ".sh" && suffix != ".py" && suffix != ".rb" && suffix != ".pl" &&
      facts.header.find("#!/") != std::string::npos) {
    result.threats.emplace_back("Embedded shebang in non-script file");
    result.raise_to(ThreatLevel::kSuspicious);
  }

  return finish();
}

}  // namespace oxlan::gate_probe
