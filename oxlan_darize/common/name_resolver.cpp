/*
 * Resolves host names to numeric addresses without letting a slow system resolver hold up the
 * caller. Literals and localhost are answered on the spot; other names go as a shared Lookup into
 * the queue of a single worker thread, which calls getaddrinfo and signals the waiting caller.
 * Caller and worker each hold a reference to the Lookup, so either may finish first.
 */
#include "common/name_resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace oxlan::common {

namespace {

// "[::1]" becomes "::1"; a host with only one of the two brackets is returned unchanged.
std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_address_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One look-up handed to the worker; shared so that a caller that gave up leaves it behind safely.
struct Lookup {
  // Written before the look-up is submitted and only read afterwards, so it needs no lock.
  std::string host;
  std::mutex mutex;
  std::condition_variable_any done_cv;
  // Guarded by the mutex together with the answer, and set after it: done means the answer is
  // there.
  bool done = false;
  std::optional<Expected<std::vector<std::string>>> answer;
};

Expected<std::vector<std::string>> getaddrinfo_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Error{std::string("cannot resolve ") + host + ": " + gai_strerror(rc)};
  std::vector<std::string> addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (at->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr;
    if (at->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr;
    if (raw == nullptr || inet_ntop(at->ai_family, raw, text, sizeof text) == nullptr) continue;
    // Drops duplicates while keeping the resolver's order.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  if (addresses.empty()) return Error{"cannot resolve " + host + ": no address"};
  return addresses;
}

// The process's one look-up thread, made on first use and joined at exit.
class LookupWorker {
 public:
  static LookupWorker& instance() {
    static LookupWorker worker;
    return worker;
  }

  void submit(std::shared_ptr<Lookup> lookup) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(lookup));
    }
    wake_.notify_one();
  }

 private:
  LookupWorker() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void run(std::stop_token stop) {
    for (;;) {
      std::shared_ptr<Lookup> lookup;
      {
        std::unique_lock lock(mutex_);
        // Returns false only when a stop is requested and the queue is empty, so look-ups already
        // queued are still taken out at exit; abandoned ones are skipped below.
        if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
        lookup = std::move(queue_.front());
        queue_.pop_front();
      }
      // A caller that has given up holds no reference any more: skip its look-up.
      if (lookup.use_count() == 1) continue;
      // Runs with no lock held, so a slow resolver blocks neither submit() nor a caller that wants
      // to give up.
      Expected<std::vector<std::string>> answer = getaddrinfo_addresses(lookup->host);
      {
        const std::lock_guard lock(lookup->mutex);
        lookup->answer.emplace(std::move(answer));
        lookup->done = true;
      }
      lookup->done_cv.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::shared_ptr<Lookup>> queue_;
  // Declared last on purpose: the thread starts once the mutex, condition and queue exist, and is
  // stopped and joined before they are destroyed.
  std::jthread thread_;
};

}  // namespace

std::optional<std::vector<std::string>> resolve_without_lookup(std::string_view host) {
  const std::string_view bare = strip_brackets(host);
  if (is_address_literal(bare)) return std::vector<std::string>{std::string(bare)};
  const std::string lowered = lower_ascii(bare);
  if (lowered == "localhost" || lowered == "localhost.") return std::vector<std::string>{"127.0.0.1", "::1"};
  return std::nullopt;
}

bool is_loopback_address(std::string_view address) {
  const std::string text(strip_brackets(address));
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Returning early drops the caller's reference, which is how the worker recognises a look-up
// nobody waits for. The limit also covers time spent queued behind other look-ups.
Expected<std::vector<std::string>> SystemNameResolver::resolve(std::string_view host, std::stop_token stop,
                                                               std::chrono::milliseconds within) const {
  if (std::optional<std::vector<std::string>> known = resolve_without_lookup(host)) return std::move(*known);
  if (host.empty()) return Error{"cannot resolve an empty host name"};
  auto lookup = std::make_shared<Lookup>();
  lookup->host = std::string(host);
  LookupWorker::instance().submit(lookup);
  std::unique_lock lock(lookup->mutex);
  // The result is that of the predicate, so an answer that is ready wins even if a stop or the
  // deadline arrives at the same moment.
  const bool finished = lookup->done_cv.wait_for(lock, stop, within, [&] { return lookup->done; });
  if (!finished) {
    if (stop.stop_requested()) return Error{"name look-up abandoned: stopping"};
    return Error{"name look-up of " + lookup->host + " timed out"};
  }
  return std::move(*lookup->answer);
}

// Never blocks, so the stop token and the limit are not used.
Expected<std::vector<std::string>> LoopbackOnlyResolver::resolve(std::string_view host, std::stop_token,
                                                                 std::chrono::milliseconds) const {
  if (std::optional<std::vector<std::string>> known = resolve_without_lookup(host)) return std::move(*known);
  return Error{"cannot resolve " + std::string(host) + ": names are not looked up here"};
}

}  // namespace oxlan::common
