// The listing of the files registered with an io_uring ring, as a ring's fdinfo entry holds it,
// over any text.
//   - A listing read whole gives each file as a path ("/...") or as the kernel's name of what has
//     no path ("socket:[N]", "anon_inode:..."), never more files than the text has lines.
//   - A slot that stops the listing (a name that is no whole path) is one the text numbers.
//   - The same text with its last line feed cut off is read the same, or as no listing at all
//     (the end of it, the "UserBufs:" line, is what was cut).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "proc_info/ring_files.hpp"

namespace {

namespace proc_info = oxlan::proc_info;
using State = proc_info::RingListing::State;

bool pathless(const std::string& target) {
  return target.starts_with("anon_inode:") || (target.find(":[") != std::string::npos && target.ends_with("]"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = oxlan::fuzz::as_text(data, size);
  const proc_info::RingListing listing = proc_info::parse_ring_files(input);
  const std::size_t lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
  if (listing.targets.size() > lines) std::abort();
  if (listing.state != State::kListed && !listing.targets.empty()) std::abort();
  for (const std::string& target : listing.targets) {
    if (!target.starts_with('/') && !pathless(target)) std::abort();
  }
  if (listing.state == State::kCut && input.find(std::to_string(listing.slot) + ": ") == std::string_view::npos) {
    std::abort();
  }
  if (input.ends_with('\n')) {
    const proc_info::RingListing cut = proc_info::parse_ring_files(input.substr(0, input.size() - 1));
    if (cut.state != listing.state && cut.state != State::kMalformed) std::abort();
    if (cut.state == listing.state && cut.targets != listing.targets && cut.state != State::kListed) std::abort();
  }
  return 0;
}
