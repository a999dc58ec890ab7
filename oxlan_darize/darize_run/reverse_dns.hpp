#pragma once
// Names for the remote ends of an agent's connections: "host (address)" when a reverse look-up
// finds a name that resolves forward to the same address again, else the bare address. Local
// blocks are never looked up; every answer is cached (at most kNameCacheLimit of them, the
// oldest go first). Look-ups run on threads of their own, at most kLookupsInFlight at a time,
// and a caller waits for them at most one budget per call, so a slow resolver delays the live
// loop by that budget and never blinds it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace oxlan::darize {

inline constexpr std::size_t kNameCacheLimit = 4096;
inline constexpr std::size_t kLookupsInFlight = 8;
inline constexpr double kLookupBudgetSeconds = 1.0;

// The resolver behind the names; each call may block. Tests hand in their own.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The primary host name registered for a textual IPv4 or IPv6 address, or nothing.
  virtual std::optional<std::string> name_of(std::string_view address) = 0;
  // The textual addresses that a host name resolves to (empty when none).
  virtual std::vector<std::string> addresses_of(std::string_view host) = 0;
};

// The system's resolver (getnameinfo / getaddrinfo).
class SystemResolver final : public HostResolver {
 public:
  std::optional<std::string> name_of(std::string_view address) override;
  std::vector<std::string> addresses_of(std::string_view host) override;
};

// True for the addresses that are never looked up: those beginning "127.", "0.", "10.",
// "192.168.", "172.", "::1" or "fe80" (a plain, case-sensitive prefix test).
bool is_local_address(std::string_view address);

// Two textual addresses name the same address (IPv6 spellings are compared as addresses).
bool same_address(std::string_view a, std::string_view b);

class ConnectionNamer {
 public:
  explicit ConnectionNamer(std::shared_ptr<HostResolver> resolver, double budget_seconds = kLookupBudgetSeconds);
  ~ConnectionNamer();  // waits for the look-ups still running
  ConnectionNamer(const ConnectionNamer&) = delete;
  ConnectionNamer& operator=(const ConnectionNamer&) = delete;

  // The display name of each address, in order. Look-ups for the addresses not yet known run
  // together; the call waits for them at most the budget in all, and an address whose look-up
  // has not answered by then (or could not start because kLookupsInFlight are running) is
  // shown bare this time. A late answer is still cached for the next call.
  std::vector<std::string> resolve_all(const std::vector<std::string>& addresses);
  std::string resolve_ip(const std::string& address);

  std::size_t cached() const;
  std::size_t in_flight() const;

 private:
  void look_up(const std::string& address);
  void remember(const std::string& address, std::string name);  // with mutex_ held
  void reap_finished();                                         // with mutex_ held

  std::shared_ptr<HostResolver> resolver_;
  double budget_seconds_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::unordered_map<std::string, std::string> cache_;
  std::deque<std::string> cache_order_;
  std::unordered_set<std::string> pending_;
  struct Lookup {
    std::jthread thread;
    bool done = false;
  };
  std::list<Lookup> lookups_;
};

}  // namespace oxlan::darize
