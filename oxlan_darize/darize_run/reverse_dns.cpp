/*
 * Gives remote addresses a display name without letting a slow resolver hold the caller for long.
 * resolve_all starts a thread for each unknown address it may look up, waits within the budget,
 * and reads the answers from the cache; look_up, on those threads, fills that cache and wakes the
 * waiters. One mutex guards the cache, its order, the pending set and the list of threads, and it
 * is not held while the resolver is asked.
 */
#include "darize_run/reverse_dns.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/socket_address.hpp"

namespace oxlan::darize {

namespace {

constexpr std::array<std::string_view, 7> kLocalPrefixes = {"127.", "0.", "10.", "192.168.", "172.", "::1", "fe80"};

}  // namespace

bool is_local_address(std::string_view address) {
  for (const std::string_view prefix : kLocalPrefixes) {
    if (address.starts_with(prefix)) return true;
  }
  return false;
}

bool same_address(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::optional<common::SocketAddress> left = common::socket_address(a);
  const std::optional<common::SocketAddress> right = common::socket_address(b);
  if (!left || !right || left->family() != right->family()) return false;
  // Only the address bytes are compared, so ports do not matter, and "2001:db8::1" equals
  // "2001:db8:0:0:0:0:0:1".
  if (left->family() == AF_INET) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&left->storage)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(&right->storage)->sin_addr, sizeof(in_addr)) == 0;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&left->storage)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&right->storage)->sin6_addr, sizeof(in6_addr)) == 0;
}

std::optional<std::string> SystemResolver::name_of(std::string_view address) {
  const std::optional<common::SocketAddress> socket = common::socket_address(address);
  if (!socket) return std::nullopt;
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes a missing name an error; without it getnameinfo would hand back the number
  // itself as if it were a name.
  if (::getnameinfo(socket->get(), socket->length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  return std::string(host);
}

std::vector<std::string> SystemResolver::addresses_of(std::string_view host) {
  std::vector<std::string> found;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &list) != 0) return found;
  for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(at->ai_addr, at->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      found.emplace_back(text);
    }
  }
  ::freeaddrinfo(list);
  return found;
}

ConnectionNamer::ConnectionNamer(std::shared_ptr<HostResolver> resolver, double budget_seconds)
    : resolver_(std::move(resolver)), budget_seconds_(budget_seconds) {}

ConnectionNamer::~ConnectionNamer() {
  std::list<Lookup> running;
  {
    const std::lock_guard lock(mutex_);
    // Taken out under the lock but joined after it is released: a running look-up needs mutex_ to
    // record its answer, so joining with the lock held would deadlock.
    running.swap(lookups_);
  }
  running.clear();  // joins
}

std::size_t ConnectionNamer::cached() const {
  const std::lock_guard lock(mutex_);
  return cache_.size();
}

std::size_t ConnectionNamer::in_flight() const {
  const std::lock_guard lock(mutex_);
  return pending_.size();
}

void ConnectionNamer::remember(const std::string& address, std::string name) {
  if (cache_.contains(address)) return;
  // The cache and its order list hold the same addresses, and the early return above keeps a
  // repeat from entering the order twice. A hit does not renew an entry: the one added first goes
  // first.
  while (cache_.size() >= kNameCacheLimit && !cache_order_.empty()) {
    cache_.erase(cache_order_.front());
    cache_order_.pop_front();
  }
  cache_.emplace(address, std::move(name));
  cache_order_.push_back(address);
}

void ConnectionNamer::reap_finished() {
  for (auto it = lookups_.begin(); it != lookups_.end();) {
    // `done` is set under mutex_ as the thread's last step, so once it is seen here the thread
    // needs the lock no more and the join cannot deadlock.
    it = it->done ? lookups_.erase(it) : std::next(it);  // a finished thread joins at once
  }
}

void ConnectionNamer::look_up(const std::string& address) {
  // Forward-confirmed: a name that anyone can register for their own address block only
  // counts when it leads back to the same address.
  std::string answer = address;
  // An exception that left the thread's function would end the program; caught here, it also lets
  // the address leave the pending set below.
  try {
    if (const std::optional<std::string> name = resolver_->name_of(address); name && !name->empty()) {
      for (const std::string& back : resolver_->addresses_of(*name)) {
        if (same_address(back, address)) {
          answer = *name + " (" + address + ")";
          break;
        }
      }
    }
  } catch (const std::exception&) {
    answer = address;
  }
  // The answer is cached and the address leaves the pending set under one lock, so a waiter never
  // sees it as neither pending nor answered.
  const std::lock_guard lock(mutex_);
  remember(address, std::move(answer));
  pending_.erase(address);
  answered_.notify_all();
}

std::vector<std::string> ConnectionNamer::resolve_all(const std::vector<std::string>& addresses) {
  std::unique_lock lock(mutex_);
  reap_finished();
  for (const std::string& address : addresses) {
    // This also covers an address listed twice in one call: the second finds the first one's cache
    // entry or pending mark.
    if (cache_.contains(address) || pending_.contains(address)) continue;
    if (is_local_address(address)) {
      remember(address, address);
      continue;
    }
    // With none running, ten new public addresses start eight look-ups; the other two are not
    // marked pending, so the wait below ignores them and a later call can try them.
    if (pending_.size() >= kLookupsInFlight) continue;  // shown bare this time
    pending_.insert(address);
    // A std::list keeps this reference valid while other entries come and go, which the thread
    // relies on when it sets `done`.
    Lookup& lookup = lookups_.emplace_back();
    try {
      // The address is captured by copy, because the thread may outlive this call and the caller's
      // list.
      lookup.thread = std::jthread([this, address, &lookup] {
        look_up(address);
        const std::lock_guard done_lock(mutex_);
        lookup.done = true;
      });
    } catch (const std::system_error&) {
      // No thread to be had (a process limit lowered under this program): shown bare this time,
      // and the connection is judged all the same.
      lookups_.pop_back();
      pending_.erase(address);
    }
  }
  // A negative budget counts as zero, which means no waiting; 0.25 gives 250000 microseconds.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<long long>(std::max(0.0, budget_seconds_) * 1e6));
  // The wait releases mutex_, without which no look-up could record its answer. It ends early once
  // none of this call's addresses is pending, whatever other callers still wait for.
  answered_.wait_until(lock, deadline, [&] {
    for (const std::string& address : addresses) {
      if (pending_.contains(address)) return false;
    }
    return true;
  });
  std::vector<std::string> names;
  names.reserve(addresses.size());
  for (const std::string& address : addresses) {
    const auto found = cache_.find(address);
    names.push_back(found != cache_.end() ? found->second : address);
  }
  return names;
}

std::string ConnectionNamer::resolve_ip(const std::string& address) {
  return resolve_all({address}).front();
}

}  // namespace oxlan::darize
