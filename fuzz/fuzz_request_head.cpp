// Request lines and headers come from anything that can reach the loopback port, a byte at a
// time or all at once. The first input byte picks the header's limit and how the rest is cut into
// pieces; the head read piece by piece must come out as the head read whole (complete in both,
// with the same method, target, headers, length and chunking, or in neither), and once it is
// done or refused no further byte changes it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "panel_host/http_server.hpp"

namespace {

using oxlan::panel_host::RequestHead;

// A head read is the same whatever the pieces: done in both, with the same fields, or done in
// neither. Two allowances: read in small pieces, a malformed or overlong header may be refused
// before its end has come, where read whole it still waits for more (or is refused for another of
// its faults); and the header's limit is counted by the parser in what it has taken so far, so a
// header just over it may pass whole and be refused in pieces (or the other way round). A header
// is never complete read one way and malformed read the other.
bool same(const RequestHead& a, const RequestHead& b) {
  using State = RequestHead::State;
  const bool done = a.state() == State::kDone;
  if (done != (b.state() == State::kDone)) {
    return a.state() == State::kTooLarge || b.state() == State::kTooLarge;
  }
  if (!done) return true;
  return a.method() == b.method() && a.target() == b.target() && a.headers() == b.headers() &&
         a.content_length() == b.content_length() && a.chunked() == b.chunked();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = 16 + static_cast<std::size_t>(data[0] & 0x0f) * 64;
  const std::size_t piece = 1 + static_cast<std::size_t>(data[0] >> 4);
  const std::string input(oxlan::fuzz::as_text(data + 1, size - 1));

  // As the service reads: never more at a time than the head has room for.
  const auto read = [&input](RequestHead& head, std::size_t at_most) {
    std::string_view left = input;
    while (!left.empty()) {
      const RequestHead::State before = head.state();
      const std::size_t take = std::min({left.size(), at_most, std::max<std::size_t>(head.room(), 1)});
      const RequestHead::State after = head.feed(left.substr(0, take));
      if (before != RequestHead::State::kMore && after != before) std::abort();
      left.remove_prefix(take);
    }
  };
  RequestHead whole(limit);
  read(whole, input.size());
  RequestHead pieces(limit);
  read(pieces, piece);
  if (!same(whole, pieces)) std::abort();
  if (whole.state() == RequestHead::State::kMore && whole.room() == 0) std::abort();
  // What came after the header is part of the input.
  if (whole.state() == RequestHead::State::kDone && input.find(whole.rest()) == std::string::npos) std::abort();
  return 0;
}
