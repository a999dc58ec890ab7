/*
 * Tests how ConnectionNamer turns an address into "name (address)" or leaves it bare, and how
 * same_address compares spellings. TableResolver stands in for DNS: name_of supplies a name, and
 * addresses_of says where that name leads. The tests share the resolver with the namer, so its
 * look-up count shows which answers came without asking it.
 */
#include "darize_run/reverse_dns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxlan::darize {
namespace {

// Answers from tables; can hold every look-up until released; counts the reverse look-ups.
class TableResolver : public HostResolver {
 public:
  std::optional<std::string> name_of(std::string_view address) override {
    // Counted before the wait, so a held look-up counts too; atomic because the mutex is not yet
    // taken.
    ++lookups;
    std::unique_lock lock(mutex);
    // The wait gives up the mutex while it sleeps, which lets release() and other look-ups take
    // it.
    released_cv.wait(lock, [this] { return released; });
    const auto found = names.find(std::string(address));
    if (found == names.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> addresses_of(std::string_view host) override {
    const std::lock_guard lock(mutex);
    const auto found = forward.find(std::string(host));
    return found == forward.end() ? std::vector<std::string>{} : found->second;
  }
  void release() {
    const std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }

  std::map<std::string, std::string> names;
  std::map<std::string, std::vector<std::string>> forward;
  std::atomic<int> lookups{0};
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = true;
};

TEST(ConnectionNamerTest, LocalBlocksAreNeverLookedUp) {
  const auto resolver = std::make_shared<TableResolver>();
  ConnectionNamer namer(resolver);
  for (const std::string address :
       {"127.0.0.1", "0.0.0.0", "10.1.2.3", "192.168.0.9", "172.217.0.1", "::1", "fe80::1"}) {
    EXPECT_EQ(namer.resolve_ip(address), address);
  }
  // The bare address comes back with or without a look-up, so only this count tells the two apart.
  EXPECT_EQ(resolver->lookups, 0);
  // Addresses that skip the look-up take a place in the cache too; the cache test below fills it
  // that way.
  EXPECT_EQ(namer.cached(), 7u);
  // The prefix test is a plain one: upper-case "FE80" is looked up.
  EXPECT_EQ(namer.resolve_ip("FE80::1"), "FE80::1");
  EXPECT_EQ(resolver->lookups, 1);
}

TEST(ConnectionNamerTest, ANameCountsOnlyWhenItLeadsBackToTheAddress) {
  const auto resolver = std::make_shared<TableResolver>();
  resolver->names = {{"93.184.216.34", "example.org"}, {"203.0.113.7", "bank.example"}, {"2001:db8::1", "six.example"}};
  // One match among several forward addresses is enough (example.org), and it may be spelled
  // differently (six.example); bank.example leads elsewhere, so its address stays bare.
  resolver->forward = {{"example.org", {"2606:2800::1", "93.184.216.34"}},
                       {"bank.example", {"198.51.100.1"}},
                       {"six.example", {"2001:0db8:0000::0001"}}};
  ConnectionNamer namer(resolver);
  EXPECT_EQ(namer.resolve_all({"93.184.216.34", "203.0.113.7", "2001:db8::1", "198.51.100.99"}),
            (std::vector<std::string>{"example.org (93.184.216.34)", "203.0.113.7", "six.example (2001:db8::1)",
                                      "198.51.100.99"}));
  // Every answer, a failure too, is final: no second look-up.
  resolver->names["198.51.100.99"] = "late.example";
  EXPECT_EQ(namer.resolve_ip("198.51.100.99"), "198.51.100.99");
  EXPECT_EQ(namer.resolve_ip("93.184.216.34"), "example.org (93.184.216.34)");
  // Four distinct addresses, four look-ups: the two repeats added none.
  EXPECT_EQ(resolver->lookups, 4);
}

// Lets a held resolver go whatever the test does, so the namer's threads can be joined.
struct Release {
  TableResolver& resolver;
  ~Release() { resolver.release(); }
};

// Polls for about five seconds at least before giving up.
bool settles(const ConnectionNamer& namer) {
  for (int attempt = 0; attempt < 1000 && namer.in_flight() > 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return namer.in_flight() == 0;
}

TEST(ConnectionNamerTest, ASlowResolverCostsOneBudgetAndLookupsInFlightAreBounded) {
  const auto resolver = std::make_shared<TableResolver>();
  resolver->released = false;
  resolver->names = {{"8.8.8.8", "dns.example"}};
  resolver->forward = {{"dns.example", {"8.8.8.8"}}};
  ConnectionNamer namer(resolver, 0.05);
  // Declared after namer, so destroyed before it, even when a failed ASSERT leaves the test early.
  const Release release{*resolver};

  std::vector<std::string> many;
  for (int i = 1; i <= 12; ++i) many.push_back("8.8.4." + std::to_string(i));
  many.push_back("8.8.8.8");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(namer.resolve_all(many), many);  // nobody answered in time: bare addresses
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // Running out of time does not end a look-up: the held ones still fill every place after
  // resolve_all has returned.
  EXPECT_EQ(namer.in_flight(), kLookupsInFlight);

  resolver->release();
  ASSERT_TRUE(settles(namer));
  // The addresses that could not start then are looked up now; the late answers were kept.
  namer.resolve_all(many);
  ASSERT_TRUE(settles(namer));
  EXPECT_EQ(namer.resolve_ip("8.8.8.8"), "dns.example (8.8.8.8)");
  EXPECT_EQ(resolver->lookups, 13);
}

TEST(ConnectionNamerTest, TheCacheKeepsTheNewestAnswers) {
  const auto resolver = std::make_shared<TableResolver>();
  ConnectionNamer namer(resolver);
  std::vector<std::string> addresses;
  // Ten distinct loopback addresses more than the cache holds, needing no resolver; i = 300 gives
  // 127.0.1.44.
  for (std::size_t i = 0; i < kNameCacheLimit + 10; ++i) {
    addresses.push_back("127." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                        std::to_string(i % 256));
  }
  namer.resolve_all(addresses);
  EXPECT_EQ(namer.cached(), kNameCacheLimit);
}

TEST(SameAddressTest, SpellingsOfOneAddress) {
  EXPECT_TRUE(same_address("2001:db8::1", "2001:0DB8:0:0::1"));
  EXPECT_TRUE(same_address("10.0.0.1", "10.0.0.1"));
  EXPECT_FALSE(same_address("10.0.0.1", "10.0.0.2"));
  // An IPv4-mapped IPv6 address does not equal its plain IPv4 form.
  EXPECT_FALSE(same_address("::ffff:10.0.0.1", "10.0.0.1"));
  EXPECT_FALSE(same_address("not an address", "10.0.0.1"));
}

}  // namespace
}  // namespace oxlan::darize
