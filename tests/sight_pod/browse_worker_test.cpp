/*
 * Checks how a browse request is judged against a domain allowlist and what the worker records
 * about it; no page is fetched. A request either fails the allowlist and comes back "blocked" with
 * the host that was read from the URL, or passes and comes back "unavailable". Each result is also
 * kept by the worker, and only requests that pass are logged. The table of URLs pins down how
 * hosts and allowlist entries are read before they are compared.
 */
#include "sight_pod/browse_worker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.hpp"
#include "sight_pod/helpers.hpp"

namespace oxlan::sight_pod {
namespace {

using Domains = std::vector<std::string>;

const std::string kNotFetched = "Browser automation not implemented; no page was fetched";

BrowserPolicyConfig allowing(Domains domains) {
  return BrowserPolicyTemplates::web_browsing(std::move(domains));
}

TEST(BrowseWorker, WithoutAPolicyEveryRequestIsUnavailableAndLogged) {
  common::ManualClock clock;
  VisualCellWorker worker(clock);
  EXPECT_EQ(worker.policy().name, "browser_web_browsing");
  const testing::CapturedLogs logs;
  // Without an allowlist the URL need not parse: malformed and empty text gets the same answer as
  // a proper address and is returned unchanged.
  for (const char* url : {"https://example.com/a", "not a url [", ""}) {
    const BrowseResult result = worker.browse(url);
    EXPECT_EQ(result.url, url);
    EXPECT_EQ(result.status, "unavailable");
    EXPECT_EQ(result.error, kNotFetched);
  }
  // Control characters in a URL reach the log escaped.
  worker.browse("https://example.com/\x1b[2J\n");
  const auto records = logs.capture().records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, common::LogLevel::kInfo);
  EXPECT_EQ(records[0].logger, "oxlan.vision.worker");
  EXPECT_EQ(records[0].message, "Browser automation not available; no page fetched for: https://example.com/a");
  EXPECT_EQ(records[3].message,
            "Browser automation not available; no page fetched for: https://example.com/\\x1b[2J\\n");
}

TEST(BrowseWorker, AllowlistAdmitsTheDomainAndHostsBelowIt) {
  struct Case {
    Domains domains;
    const char* url;
    // An empty string means blocked with no host to name, so the error text ends right after its
    // colon and space.
    const char* blocked_host;  // nullptr: admitted
  };
  const Case cases[] = {
      {{"example.com"}, "https://example.com/", nullptr},
      {{"example.com"}, "https://api.EXAMPLE.com:8443/x", nullptr},
      {{"Example.COM"}, "https://www.example.com", nullptr},  // entries are compared in lower case
      {{"other.org", "example.com"}, "http://user:pw@example.com@cdn.example.com/", nullptr},
      {{"example.com"}, "https://example.com.evil.tk/", "example.com.evil.tk"},
      {{"example.com"}, "https://notexample.com/", "notexample.com"},
      {{"example.com"}, "https://evil.tk/?next=https://example.com", "evil.tk"},
      {{"example.com"}, "https://example.com@evil.tk/", "evil.tk"},
      {{"example.com"}, "https://EVIL.TK:443/", "evil.tk"},
      // A backslash ends the host, as in a browser.
      {{"example.com"}, "https://evil.tk\\@example.com/", "evil.tk"},
      {{"example.com"}, "https://example.com\\@evil.tk/", nullptr},
      // The host the browser reaches: any IPv4 form is that address, names go through IDNA.
      {{"127.0.0.1"}, "http://2130706433/", nullptr},
      {{"example.com"}, "http://0x7f.1/", "127.0.0.1"},
      {{"example.com"}, "https://%65xample.com/", nullptr},
      {{"example.com"}, "https://www.\357\275\205xample.com/", nullptr},  // a full-width letter
      {{"example.com"}, "https://ex\303\244mple.com/", "xn--exmple-cua.com"},
      {{"example.com"}, "https://1.2.3.256/", ""},
      // An address is admitted only by the same address, never as the end of a name.
      {{"0.0.1"}, "http://127.0.0.1/", "127.0.0.1"},
      {{"0.1"}, "http://10.0.0.1/", "10.0.0.1"},
      {{"0.0.1"}, "http://0.0.0.1/", nullptr},
      {{"0x7f.1"}, "http://127.0.0.1:8080/", nullptr},
      {{"::1"}, "http://[0::1]/", nullptr},
      {{"[::1]"}, "http://[::1]/", nullptr},
      {{"::1"}, "http://[::2]/", "::2"},
      // No host, or an address that does not parse: nothing to admit.
      {{"example.com"}, "example.com/page", ""},
      {{"example.com"}, "https://[example.com/", ""},
      // Empty entries stand for nothing; a list of only empty entries admits no host.
      {{"", "example.com"}, "https://other.org/", "other.org"},
      {{""}, "https://example.com/", "example.com"},
      {{""}, "relative/path", ""},
  };
  common::ManualClock clock;
  for (const Case& c : cases) {
    // The policy is given at construction, so each row needs its own worker.
    VisualCellWorker worker(clock, allowing(c.domains));
    const BrowseResult result = worker.browse(c.url);
    if (c.blocked_host == nullptr) {
      // "unavailable" is the sign of admission here, since the allowlist has been passed by then.
      EXPECT_EQ(result.status, "unavailable") << c.url;
      EXPECT_EQ(result.error, kNotFetched) << c.url;
    } else {
      EXPECT_EQ(result.status, "blocked") << c.url;
      EXPECT_EQ(result.error, std::string("Domain not in allowlist: ") + c.blocked_host) << c.url;
    }
  }
}

TEST(BrowseWorker, ResultsAreKeptInCallOrderAndBlockingLogsNothing) {
  common::ManualClock clock;
  VisualCellWorker worker(clock, allowing({"example.com"}));
  const testing::CapturedLogs logs;
  worker.browse("https://evil.tk/");
  worker.browse("https://example.com/");
  worker.browse("https://example.com/");
  // Three requests give two records; the blocked one shows up only in the kept results.
  EXPECT_EQ(logs.capture().records().size(), 2u) << logs.capture().text();  // one per admitted request
  std::vector<std::string> statuses;
  for (const BrowseResult& result : worker.results()) {
    statuses.push_back(result.status);
    // Only the URL, status and error are ever set.
    common::Json dict = result.to_dict();
    // With the three varying fields removed, the rest must equal the defaults. The comparison is
    // on dumped text, so the order of the keys is checked too.
    dict.erase("url");
    dict.erase("status");
    dict.erase("error");
    EXPECT_EQ(dict.dump(),
              R"({"title":"","text_content":"","screenshot_path":"","threat_analysis":{},"load_time_ms":0.0})");
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"blocked", "unavailable", "unavailable"}));
}

TEST(BrowseWorker, NewResultDictionaryAndMonitorFromThePolicy) {
  // "pending" is the state of a result that no request has filled in; the requests above end as
  // "blocked" or "unavailable".
  EXPECT_EQ(BrowseResult{}.to_dict().dump(),
            R"({"url":"","title":"","text_content":"","screenshot_path":"","threat_analysis":{},)"
            R"("status":"pending","error":"","load_time_ms":0.0})");
  common::ManualClock clock;
  BrowserPolicyConfig policy = BrowserPolicyTemplates::screenshot_only();
  // Changed after the template is built, so finding 7.5 in the monitor shows that the value came
  // from this policy object.
  policy.cpu_grace_period_seconds = 7.5;
  const VisualCellWorker worker(clock, policy);
  EXPECT_EQ(worker.cpu_monitor().grace_period(), 7.5);
  EXPECT_EQ(worker.cpu_monitor().sustained_threshold(), 95.0);
  EXPECT_EQ(worker.cpu_monitor().window_size(), 10u);
  // Exact equality holds because the manual clock stands still unless a test moves it.
  EXPECT_EQ(worker.cpu_monitor().start_time(), clock.now());
  EXPECT_EQ(worker.policy(), policy);
}

}  // namespace
}  // namespace oxlan::sight_pod
