// The request frame over real sockets: the Host and token checks and their order, the exact
// answers of the HTTP layer, body limits and framing, time-outs, and the page's headers.
#include <gtest/gtest.h>

#include "http_fixture.hpp"
#include "panel_host/page.hpp"
#include "panel_host/request_frame.hpp"

namespace oxlan::testing {
namespace {

using common::Json;

// Each row goes out on its own connection and is compared by status and, for a refusal, by error
// text. The text matters because both checks answer 403: only "Invalid Host header" or "Invalid
// session token" tells which one spoke first.
TEST(HttpFrameTest, HostAndTokenChecksComeFirstInTheirOrder) {
  DashboardFixture dashboard;
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // These two flags let request_bytes add the fixture's own token and Host. A row that lists
    // either header itself keeps its own value, since the default is added only when that name is
    // absent.
    bool token;
    bool host;
    int status;
    std::string error;
  };
  // One character changed (a random token may itself begin with "x").
  const std::string wrong_token = (dashboard.token()[0] == 'x' ? "y" : "x") + dashboard.token().substr(1);
  std::string upper_token = dashboard.token();
  // The same letters in another case must not pass as the token. The cast to unsigned char is
  // needed because toupper is undefined for negative char values.
  for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      // A foreign Host is refused before anything else, page included, right token or not.
      {"GET", "/api/status", {{"Host", "127.0.0.2:8080"}}, true, true, 403, "Invalid Host header"},
      {"GET", "/", {{"Host", "evil.example"}}, false, true, 403, "Invalid Host header"},
      {"POST", "/api/scan/url", {{"Host", "attacker.test"}}, true, true, 403, "Invalid Host header"},
      {"DELETE", "/api/policy/x", {{"Host", "[::1]"}}, true, true, 403, "Invalid Host header"},
      // Loopback names pass in any case, with a port; no Host at all passes.
      {"GET", "/api/history", {{"Host", "LocalHost:8081"}}, true, true, 200, ""},
      {"GET", "/api/history", {{"Host", "[::1]:8080"}}, true, true, 200, ""},
      {"GET", "/api/history", {}, true, false, 200, ""},
      // The token check comes before the 404 of an unknown path.
      {"GET", "/no/such/path", {}, false, true, 403, "Invalid session token"},
      {"POST", "/no/such/path", {}, false, true, 403, "Invalid session token"},
      {"DELETE", "/api/policies", {}, false, true, 403, "Invalid session token"},
      {"GET", "/api/status", {{"X-Session-Token", wrong_token}}, true, true, 403, "Invalid session token"},
      {"GET", "/api/status", {{"X-Session-Token", upper_token}}, true, true, 403, "Invalid session token"},
      {"GET",
       "/api/status",
       {{"X-Session-Token", "Bearer " + dashboard.token()}},
       true,
       true,
       403,
       "Invalid session token"},
      {"GET",
       "/api/status",
       {{"X-Session-Token", dashboard.token() + "\xc3\xa9"}},
       true,
       true,
       403,
       "Invalid session token"},
      // Paths match exactly: no trailing slash, no other case; query and fragment do not count.
      {"GET", "/INDEX.HTML", {}, true, true, 404, "Not found"},
      {"GET", "/api/status/", {}, true, true, 404, "Not found"},
      {"GET", "/api/history?x=1", {}, true, true, 200, ""},
      {"GET", "/api/history;p", {}, true, true, 200, ""},
      {"GET", "http://127.0.0.1/api/history", {}, true, true, 200, ""},
      {"POST", "/", {}, true, true, 404, "Not found"},
      {"POST", "/api/Scan/url", {}, true, true, 404, "Not found"},
      {"DELETE", "/api/policies", {}, true, true, 404, "Not found"},
      {"GET", "/api/policy/abc", {}, true, true, 404, "Not found"},
  };
  for (const Case& c : cases) {
    const RawAnswer answer = dashboard.send({c.method, c.target, c.headers, std::nullopt}, c.token, c.host);
    EXPECT_EQ(answer.status(), c.status) << c.method << " " << c.target << "\n" << answer.raw;
    // Rows that expect 200 leave the error empty and skip this check: error_of wraps an answer
    // without an error text in angle brackets, so it could not equal an empty string.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(answer), c.error) << c.method << " " << c.target;
    }
  }
}

// The history is the probe here because it repeats text the test chose: the scan puts the URL in,
// and the GET shows how the JSON layer writes it out.
TEST(HttpFrameTest, JsonAnswersAreByteExactWithEscapedText) {
  DashboardFixture dashboard;
  dashboard.post("/api/scan/url", Json{{"url", "http://caf\xc3\xa9.example/\xf0\x9f\x98\x80"}});
  const RawAnswer answer = dashboard.get("/api/history");
  EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK");
  // An ASSERT rather than an EXPECT, since the lines below index up to headers[4] and would read
  // past the end of a shorter list.
  ASSERT_EQ(answer.headers.size(), 5u) << answer.raw;
  EXPECT_EQ(answer.headers[0].first, "Server");
  EXPECT_EQ(answer.headers[1].first, "Date");
  // The time itself changes from run to run, so only the ending of the date is fixed.
  EXPECT_TRUE(answer.headers[1].second.ends_with(" GMT"));
  EXPECT_EQ(answer.headers[2], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(answer.headers[3].first, "Content-Length");
  EXPECT_EQ(answer.headers[3].second, std::to_string(answer.body.size()));
  EXPECT_EQ(answer.headers[4], (std::pair<std::string, std::string>{"Cache-Control", "no-cache, no-store"}));
  EXPECT_NE(answer.body.find("caf\\u00e9.example/\\ud83d\\ude00\", \"threat_level\": "), std::string::npos)
      << answer.body;
  EXPECT_TRUE(common::text::is_ascii(answer.raw));

  // Cuts one answer at the offset found in a second one, which relies on both heads having the
  // same length. The comparison covers the blank line and the whole body.
  EXPECT_EQ(dashboard.get("/nothing").raw.substr(dashboard.get("/nothing").raw.find("\r\n\r\n")),
            "\r\n\r\n{\"error\": \"Not found\"}");
}

TEST(HttpFrameTest, PageNeedsNoTokenAndCarriesItsEightHeaders) {
  DashboardFixture dashboard;
  for (const char* target : {"/", "/index.html", "/?wizard=1"}) {
    // The false leaves the token out, so a 200 here shows that the page is served without it, with
    // a query string as well.
    const RawAnswer answer = dashboard.send({"GET", target, {}, std::nullopt}, false);
    EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK") << target;
    std::vector<std::string> names;
    for (const auto& header : answer.headers) names.push_back(header.first);
    // Comparing whole vectors fixes the order and also fails on an extra or repeated header. The
    // list has ten names: Server and Date, then the eight that the page's answer adds.
    EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                               "Pragma", "Expires", "X-Frame-Options", "X-Content-Type-Options",
                                               "Content-Security-Policy"}));
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(answer.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(answer.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src "
              "'self' data:; connect-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(answer.body, panel_host::dashboard_page());
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
  }
  // Other spellings of the page are API paths, behind the token.
  EXPECT_EQ(dashboard.send({"GET", "/index.htm", {}, std::nullopt}, false).status(), 403);
}

TEST(HttpFrameTest, OtherMethodsAndMalformedRequestsAreTheLayersOwn) {
  DashboardFixture dashboard;
  // Every other method is refused with a body that says so; the answer to HEAD has the header
  // alone, whose length names the body it leaves out, and the connection ends after it.
  const std::string refusal = "{\"error\": \"Unsupported method\"}";
  // BREW stands for names outside the usual HTTP methods; it must be refused in the same way as a
  // known method the dashboard does not serve.
  for (const char* method : {"PUT", "HEAD", "PATCH", "OPTIONS", "CONNECT", "TRACE", "BREW"}) {
    // One path needs no token and the other does; the refusal has to be the same for both.
    for (const char* target : {"/", "/api/status"}) {
      const RawAnswer answer = dashboard.send({method, target, {}, std::nullopt});
      EXPECT_EQ(answer.status_line, "HTTP/1.0 501 Not Implemented") << method << " " << target;
      // The length is 31 for HEAD too, although no body follows it there.
      EXPECT_EQ(answer.header("Content-Length"), std::to_string(refusal.size())) << method;
      EXPECT_EQ(answer.body, std::string(method) == "HEAD" ? "" : refusal) << method << " " << target;
    }
  }
  // These requests are spelled out byte by byte because request_bytes writes a well-formed
  // HTTP/1.0 request line and could not produce them.
  struct Case {
    std::string bytes;
    int status;
  };
  // A loopback Host and the right token, so that the rows using them get past those two checks and
  // reach the framing.
  const std::string host = "Host: 127.0.0.1\r\nX-Session-Token: " + dashboard.token() + "\r\n";
  // The lengths tried are a negative one, one with a plus sign, one of 23 digits (a 64-bit number
  // has at most 20) and two that disagree. The last row's header line of over 20000 bytes is
  // answered with a status of its own, 431.
  const std::vector<Case> cases = {
      {"POST /api/scan/url HTTP/1.0\r\n" + host + "Content-Length: -5\r\n\r\n", 400},
      {"POST /api/scan/url HTTP/1.0\r\n" + host + "Content-Length: +5\r\n\r\n{}   ", 400},
      {"POST /api/scan/url HTTP/1.0\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST /api/scan/url HTTP/1.0\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"POST /api/scan/url HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    RawClient client(dashboard.port());
    // The result of write is ignored on purpose of the check: the server may refuse and close
    // before it has taken all the bytes, and only its answer counts.
    client.write(c.bytes);
    const RawAnswer answer = client.read_answer();
    EXPECT_EQ(answer.status(), c.status) << c.bytes.substr(0, 120) << "\n" << answer.raw;
  }
  // A target whose authority never closes its bracket is not answered; the next request is.
  EXPECT_FALSE(dashboard.get("http://[127.0.0.1/api/status").answered);
  EXPECT_EQ(dashboard.get("/api/history").status(), 200);
}

TEST(HttpFrameTest, JsonBodiesAreBoundedAndReadStrictly) {
  DashboardFixture dashboard;
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The empty string still sends "Content-Length: 0", unlike the request without a body further
  // down. The byte ff cannot occur in UTF-8, and that case has its own message, apart from the one
  // for broken JSON. A url of blanks counts as missing, while one of the wrong type is named as
  // such.
  const std::vector<Case> cases = {
      {"", 400, "Invalid JSON"},
      {"{\"url\": ", 400, "Invalid JSON"},
      {"\xef\xbb\xbf{\"url\": \"x\"}", 400, "Invalid JSON"},
      {"{\"url\": \"\xff\"}", 400, "Request body is not valid UTF-8"},
      {"[1, 2]", 400, "Request body must be a JSON object, not array"},
      {"null", 400, "Request body must be a JSON object"},
      {"{\"url\": 5}", 400, "'url' must be a string, not number"},
      {"  {\"url\": \"   \"}  ", 400, "Missing url"},
      {"{}", 400, "Missing url"},
  };
  for (const Case& c : cases) {
    const RawAnswer answer = dashboard.post_text("/api/scan/url", c.body);
    EXPECT_EQ(answer.status(), c.status) << c.body;
    EXPECT_EQ(error_of(answer), c.error) << c.body;
  }
  // No Content-Length: no body.
  EXPECT_EQ(error_of(dashboard.send({"POST", "/api/scan/cmd", {}, std::nullopt})), "Invalid JSON");

  // Exactly the bound is read (and found to be no JSON); one more byte is refused unread.
  EXPECT_EQ(error_of(dashboard.post_text("/api/feedback", std::string(1048576, ' '))), "Invalid JSON");
  RawClient client(dashboard.port());
  // Written by hand because the body is only announced: 1048577 is 2^20 + 1, and none of those
  // bytes follow. The answer must therefore come from the header alone. There is no Host line,
  // which is allowed.
  client.write("POST /api/run/start HTTP/1.0\r\nX-Session-Token: " + dashboard.token() +
               "\r\nContent-Length: 1048577\r\n\r\n");
  const RawAnswer refused = client.read_answer();
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(error_of(refused), "Request too large (1048577 bytes, max 1048576)");
}

TEST(HttpFrameTest, TruncatedAndStalledBodiesAreRefusedAndTheServiceGoesOn) {
  panel_host::HttpLimits quick;
  // Short limits make the stalled requests below end well within the 20 seconds a RawClient waits
  // for a read.
  quick.read_timeout = std::chrono::milliseconds(300);
  quick.request_deadline = std::chrono::milliseconds(2000);
  DashboardFixture dashboard(quick);
  // Announces 100 bytes but carries only the 8 of {"url": with its trailing space, hence the "8 of
  // 100" in both messages below.
  const std::string head = "POST /api/scan/url HTTP/1.0\r\nX-Session-Token: " + dashboard.token() +
                           "\r\nContent-Length: 100\r\n\r\n{\"url\": ";
  {
    RawClient client(dashboard.port());
    client.write(head);
    // Shuts down the sending side only. The server sees the end of the body at once, while the
    // client can still read the answer.
    client.end_writing();
    const RawAnswer answer = client.read_answer();
    EXPECT_EQ(answer.status(), 400);
    EXPECT_EQ(error_of(answer), "Request body incomplete (received 8 of 100 bytes)");
  }
  {
    RawClient client(dashboard.port());
    client.write(head);
    const RawAnswer answer = client.read_answer();  // the client keeps the connection open
    EXPECT_EQ(error_of(answer), "Request body not received in time (received 8 of 100 bytes)");
  }
  {
    // Half a header and silence: the connection is dropped, and the next client is served.
    RawClient client(dashboard.port());
    client.write("GET /api/history HTTP/1.0\r\nHost: 127.0.0.1");
    // read_answer returns no bytes here, which parse_raw_answer reports as not answered: an
    // unfinished header earns no error text, unlike an unfinished body.
    EXPECT_FALSE(client.read_answer().answered);
  }
  EXPECT_EQ(dashboard.get("/api/history").status(), 200);
}

// If a server closes a socket with input still unread, TCP may send a reset that discards an
// answer the client has not read yet. The client here is still sending when the refusal is due, so
// the status arrives only if the server prevents that.
TEST(HttpFrameTest, AnEarlyAnswerReachesAClientStillSendingItsBody) {
  DashboardFixture dashboard;
  // 4 << 20 is 4194304 bytes, four times the body bound and meant to be more than the socket
  // buffers take in at one go.
  const std::string body(4 << 20, 'x');
  // Both refusals can be decided without the body: no token gives 403 on a known path, and the
  // right token gives 404 on an unknown one.
  for (const bool with_token : {false, true}) {
    RawClient client(dashboard.port());
    const std::string bytes =
        dashboard.request_bytes({"POST", with_token ? "/api/nothing" : "/api/scan/url", {}, body}, with_token);
    // Sending needs a thread of its own, or a write blocked on full buffers would keep the test
    // from reading. The thread borrows client and bytes, so both are declared before it and
    // outlive it.
    std::jthread writer([&client, &bytes] { client.write(bytes); });
    const RawAnswer answer = client.read_answer();
    writer.join();
    EXPECT_EQ(answer.status(), with_token ? 404 : 403) << answer.raw.substr(0, 200);
  }
}

// The browser that `oxlan ui` opens is handed a one-time code, never the token: a POST of the code
// answers the token once, within the code's time, to a loopback Host, whatever else it carries.
TEST(HttpFrameTest, TheOpenerCodeIsExchangedForTheTokenOnce) {
  DashboardFixture dashboard;
  const std::string code = panel_host::make_session_token();
  const std::string token_answer = "{\"token\": \"" + dashboard.token() + "\"}";
  int seen = 0;
  dashboard.dashboard_->on_token_accepted([&seen] { ++seen; });
  // Presents a code with no session token. The headers are taken by value so that a case can add
  // its own, such as a foreign Host, before the code is appended.
  const auto claim = [&](const std::string& presented, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("X-Session-Code", presented);
    return dashboard.send({"POST", "/api/session", headers, std::nullopt}, false);
  };
  // The text is checked besides the status because a foreign Host is also answered with 403.
  const auto refused = [](const RawAnswer& answer) {
    return answer.status() == 403 && error_of(answer) == "Invalid session code";
  };

  // No code set: nothing is exchanged.
  EXPECT_TRUE(refused(claim(code)));
  // The expiry is a moment on the fixture's fake clock, the same clock the server is started with,
  // so the test decides when the time is up.
  dashboard.dashboard_->set_opener_code(code, dashboard.world_.clock.monotonic() + 30);
  const std::string wrong = (code[0] == 'x' ? "y" : "x") + code.substr(1);
  // In turn: an empty code, one with its first character changed, one a character short, one with
  // non-ASCII bytes added, and the session token, which must not serve as a code.
  for (const std::string& presented : {std::string(), wrong, code.substr(1), code + "\xc3\xa9", dashboard.token()}) {
    EXPECT_TRUE(refused(claim(presented))) << presented;
  }
  // The code is right here and only the Host is wrong. The grant further down shows that this try
  // did not spend the code either.
  EXPECT_EQ(claim(code, {{"Host", "evil.example"}}).status(), 403);
  EXPECT_EQ(seen, 0);
  // Wrong tries leave it good; the first right one spends it.
  const RawAnswer granted = claim(code);
  EXPECT_EQ(granted.status(), 200);
  EXPECT_EQ(granted.body, token_answer);
  EXPECT_EQ(granted.header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(refused(claim(code)));

  // A code not exchanged in its time goes with it.
  const std::string late = panel_host::make_session_token();
  dashboard.dashboard_->set_opener_code(late, dashboard.world_.clock.monotonic() + 30);
  // One second past the 30 the code was given, without any real waiting.
  dashboard.world_.clock.advance(31);
  EXPECT_TRUE(refused(claim(late)));
  EXPECT_EQ(seen, 1);
}

TEST(HttpFrameTest, HelpersReadHostsTokensPathsAndNames) {
  // An empty name stands for a request without a Host header.
  EXPECT_TRUE(panel_host::host_ok(""));
  EXPECT_TRUE(panel_host::host_ok("localhost"));
  // The bare bracketed address is refused, although the first test shows it accepted with a port,
  // as in [::1]:8080.
  EXPECT_FALSE(panel_host::host_ok("[::1]"));
  EXPECT_FALSE(panel_host::host_ok("localhost.evil:80"));
  // Two empty strings are equal, yet they must not match, or an unset token would let a request
  // without one through.
  EXPECT_FALSE(panel_host::token_ok("", ""));
  EXPECT_FALSE(panel_host::token_ok("abc", ""));
  EXPECT_TRUE(panel_host::token_ok("abc", "abc"));
  EXPECT_EQ(panel_host::percent_decode("my%20bot"), "my bot");
  EXPECT_EQ(panel_host::percent_decode("caf%C3%A9"), "caf\xc3\xa9");
  // A lone ff is not valid UTF-8, so it turns into the replacement character U+FFFD, whose bytes
  // are ef bf bd.
  EXPECT_EQ(panel_host::percent_decode("%FF"), "\xef\xbf\xbd");
  // A plus stays a plus rather than becoming a space, and an escape cut short is kept as it
  // stands.
  EXPECT_EQ(panel_host::percent_decode("a+b%2"), "a+b%2");
  EXPECT_EQ(panel_host::route_path("/api/status?x#y"), "/api/status");
  EXPECT_EQ(panel_host::route_path("//host/api/status"), "/api/status");
  // No path can be read when the bracket is left open; over the wire, such a target gets no answer
  // at all.
  EXPECT_EQ(panel_host::route_path("http://[::1/x"), std::nullopt);
  const std::string token = panel_host::make_session_token();
  // The alphabet below has 64 characters, 6 bits each, so 43 of them have room for 258 bits. All
  // of them can stand in a header or a URL without escaping.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(token, panel_host::make_session_token());
}

}  // namespace
}  // namespace oxlan::testing
