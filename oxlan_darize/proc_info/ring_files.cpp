#include "proc_info/ring_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "proc_info/errors.hpp"
#include "proc_info/proc_files.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_info {

namespace fs = std::filesystem;

namespace {

// Readings of a ring in use before it counts as one that stays in use, and the pause between two.
constexpr int kRingReadings = 8;
constexpr std::chrono::milliseconds kRingPause{1};

// A slot's line, "%5u: TEXT": its number and its text.
bool split_slot(std::string_view line, unsigned& slot, std::string_view& text) {
  const std::size_t digits = line.find_first_not_of(' ');
  if (digits == std::string_view::npos) return false;
  const std::size_t colon = line.find(": ", digits);
  if (colon == std::string_view::npos) return false;
  const std::optional<unsigned> number = parse_number<unsigned>(line.substr(digits, colon - digits));
  if (!number) return false;
  slot = *number;
  text = line.substr(colon + 2);
  return true;
}

// A name as the kernel escaped it, each "\ooo" the byte again; nothing when a backslash starts no
// such escape (the kernel escapes every backslash of a name it escapes).
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') {
      out.push_back(text[at]);
      continue;
    }
    unsigned value = 0;
    for (std::size_t digit = at + 1; digit <= at + 3; ++digit) {
      if (digit >= text.size() || text[digit] < '0' || text[digit] > '7') return std::nullopt;
      value = value * 8 + static_cast<unsigned>(text[digit] - '0');
    }
    if (value > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(value));
    at += 3;
  }
  return out;
}

bool printable_word(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Whether a text is a name the kernel gives what has no path: "socket:[N]", "pipe:[N]", a
// namespace's "net:[N]", "anon_inode:NAME".
bool pathless(std::string_view target) {
  constexpr std::string_view kAnonymous = "anon_inode:";
  if (target.starts_with(kAnonymous)) return printable_word(target.substr(kAnonymous.size()));
  const std::size_t open = target.find(":[");
  if (open == 0 || open == std::string_view::npos || !target.ends_with(']')) return false;
  const std::string_view kind = target.substr(0, open);
  if (!std::all_of(kind.begin(), kind.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; })) return false;
  return parse_number<std::uint64_t>(target.substr(open + 2, target.size() - open - 3)).has_value();
}

}  // namespace

RingListing parse_ring_files(std::string_view fdinfo) {
  RingListing listing;
  const std::vector<std::string_view> lines = split_at(fdinfo, '\n');
  constexpr std::string_view kFiles = "UserFiles:";
  constexpr std::string_view kBuffers = "UserBufs:";
  // What comes before the slots is the kernel's own numbers; the slots' names may hold any text
  // but a line feed, so the listing ends at the last "UserBufs:" line, which only numbers follow.
  const auto files =
      std::find_if(lines.begin(), lines.end(), [&](std::string_view line) { return line.starts_with(kFiles); });
  if (files == lines.end()) {
    listing.state = RingListing::State::kBusy;
    return listing;
  }
  const std::optional<unsigned> count = parse_number<unsigned>(trim(files->substr(kFiles.size())));
  const auto buffers = std::find_if(lines.rbegin(), lines.rend(), [&](std::string_view line) {
                         return line.starts_with(kBuffers);
                       }).base();
  if (!count || buffers <= files + 1) return listing;  // kMalformed
  bool named_only = false;                             // an older kernel's listing
  std::optional<unsigned> last_slot;
  std::vector<std::pair<unsigned, std::string_view>> slots;
  for (auto line = files + 1; line != buffers - 1; ++line) {
    unsigned slot = 0;
    std::string_view text;
    if (!split_slot(*line, slot, text) || slot >= *count || (last_slot && slot <= *last_slot)) return listing;
    last_slot = slot;
    if (text == "<none>") {
      named_only = true;
      continue;
    }
    slots.emplace_back(slot, text);
  }
  for (const auto& [slot, text] : slots) {
    std::optional<std::string> target = named_only ? std::nullopt : unescape(text);
    if (!target || (!target->starts_with('/') && !pathless(*target))) {
      listing.state = RingListing::State::kCut;
      listing.slot = slot;
      listing.targets.clear();
      return listing;
    }
    listing.targets.push_back(std::move(*target));
  }
  listing.state =
      *count > 0 && slots.empty() && !named_only ? RingListing::State::kUnlisted : RingListing::State::kListed;
  return listing;
}

common::Expected<std::optional<RingListing>> read_ring_files(const ProcessFolder& folder, int fd,
                                                             std::size_t max_bytes) {
  const std::string number = std::to_string(fd);
  const fs::path entry = folder.path() / "fdinfo" / number;
  const fs::path link = folder.path() / "fd" / number;
  std::optional<RingListing> last;
  for (int reading = 0; reading < kRingReadings; ++reading) {
    if (reading > 0) std::this_thread::sleep_for(kRingPause);
    const common::Expected<std::string> text = read_proc_file(entry, max_bytes + 1);
    if (!text) {
      if (text.error_code() != ProcInfoError::kNoSuchProcess) return text.take_error();
      // Closed since it was listed, unless the folder's thread ended meanwhile: then that is told.
      const fs::path stat = folder.path() / "stat";
      if (::access(stat.c_str(), F_OK) != 0 && errno == ENOENT) return text.take_error();
      return std::optional<RingListing>{};
    }
    if (text->size() > max_bytes) {
      RingListing cut;
      cut.state = RingListing::State::kTooLong;
      cut.bytes = text->size();
      return std::optional<RingListing>(std::move(cut));
    }
    RingListing listing = parse_ring_files(*text);
    listing.bytes = text->size();
    if (listing.state != RingListing::State::kBusy && listing.state != RingListing::State::kUnlisted) {
      return std::optional<RingListing>(std::move(listing));
    }
    // No listing: a ring in use, or a descriptor that is no ring any more.
    char target[64];
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
    if (size < 0 && (errno == EACCES || errno == EPERM)) {
      return common::Error{link.string() + ": refused", ProcInfoError::kAccessDenied};
    }
    if (size < 0 && errno != ENOENT) {
      return common::Error{link.string() + ": cannot be read", ProcInfoError::kOtherFailure};
    }
    if (size < 0 || std::string_view(target, static_cast<std::size_t>(size)) != kRingTarget) {
      return std::optional<RingListing>{};
    }
    last = std::move(listing);
  }
  // Slots that stay counted and unlisted are those of an empty table.
  if (last && last->state == RingListing::State::kUnlisted) last->state = RingListing::State::kListed;
  return last;
}

}  // namespace oxlan::proc_info
