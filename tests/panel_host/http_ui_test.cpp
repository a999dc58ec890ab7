// `oxlan ui` as a user starts it: the banner read through a pipe, the browser handed a private
// redirect page, requests served, Ctrl+C ending it; and the port search.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "http_fixture.hpp"
#include "panel_host/run_dashboard.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"
#include "support/loopback_servers.hpp"

namespace oxlan::testing {
namespace {

// A socket that holds 127.0.0.1:port, as another program would.
class TakenPort {
 public:
  explicit TakenPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    taken_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  bool taken() const { return taken_; }

 private:
  int fd_ = -1;
  bool taken_ = false;
};

// Below the range the system hands out for outgoing connections, and apart from the fixture's.
int ui_test_port() {
  return 10000 + static_cast<int>(::getpid() % 500) * 20;
}

TEST(HttpUiTest, BannerThroughAPipeThenServesUntilInterrupted) {
  TempDir home;
  TempDir seen;
  const std::filesystem::path browser = seen.write(
      "browser.sh",
      "#!/bin/sh\nstat -c %a \"$1\" > \"$SEEN/mode\"\nstat -c %a \"$(dirname \"$1\")\" > \"$SEEN/folder\"\n"
      "echo \"$@\" > \"$SEEN/argv\"\ncat \"$1\" > \"$SEEN/page.tmp\" && mv \"$SEEN/page.tmp\" \"$SEEN/page\"\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  const int port = ui_test_port();
  TakenPort occupied(port);
  ASSERT_TRUE(occupied.taken());

  common::ProcessOptions options;
  options.env_set = {{"HOME", home.path().string()},
                     {"BROWSER", browser.string()},
                     {"SEEN", seen.path().string()},
                     {"NO_COLOR", "1"},
                     {"OXLAN_COLONY", "off"}};
  options.timeout = std::chrono::seconds(120);
  common::Expected<common::Subprocess> started = proc_control::start_process(
      {built_program("oxlan").string(), "ui", "--port", std::to_string(port)}, options, proc_info::kSystemProcRoot);
  ASSERT_TRUE(started) << started.error();
  common::Subprocess& ui = *started;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (common::text::splitlines(ui.out()).size() < 13 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(ui.wait_for(std::chrono::milliseconds(20))) << ui.out() << ui.err();
  }
  const std::vector<std::string> lines = common::text::splitlines(ui.out());
  ASSERT_EQ(lines.size(), 13u) << ui.out();
  const std::string rule(56, '=');
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], rule);
  EXPECT_EQ(lines[2], "  OXLAN DARIZE \u2014 Dashboard");
  EXPECT_EQ(lines[6], "  (this URL carries a one-time session token \u2014 open it as-is)");
  EXPECT_EQ(lines[8], "  Open the URL above in your browser.");
  EXPECT_EQ(lines[9], "  Press Ctrl+C to stop the server.");
  EXPECT_EQ(lines[11], rule);
  // The port asked for is taken: the next one serves.
  std::smatch url;
  const std::regex form("  URL:    (http://127\\.0\\.0\\.1:" + std::to_string(port + 1) + "/#t=([A-Za-z0-9_-]{43}))");
  ASSERT_TRUE(std::regex_match(lines[5], url, form)) << lines[5];
  const std::string token = url[2];

  RawClient client(port + 1);
  client.write("GET /api/history HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Session-Token: " + token + "\r\n\r\n");
  EXPECT_EQ(client.read_answer().body, "{\"history\": []}");

  // The browser got a private page that forwards to the URL, never the token on its command line.
  ASSERT_TRUE(wait_for_file(seen / "page"));
  EXPECT_NE(slurp(seen / "page").find(url[1].str()), std::string::npos);
  EXPECT_EQ(slurp(seen / "mode"), "600\n");
  EXPECT_EQ(slurp(seen / "folder"), "700\n");
  EXPECT_EQ(slurp(seen / "argv").find(token), std::string::npos);

  ASSERT_EQ(::kill(ui.pid(), SIGINT), 0);
  const common::ProcessResult ended = ui.finish();
  EXPECT_EQ(ended.status, common::ProcessStatus::kExited);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_TRUE(ended.out.ends_with("\n\n  Shutting down dashboard...\n")) << ended.out;
}

TEST(HttpUiTest, PortsOutsideTheRangeAreUsageErrorsAndAFullRangeFails) {
  TempDir home;
  for (const char* port : {"0", "65536", "-5"}) {
    const ProgramRun run = run_program("oxlan", {"ui", "--port", port}, home.path());
    EXPECT_EQ(run.exit_code, 2) << port;
    EXPECT_TRUE(run.err.starts_with("usage: oxlan ui [-h] [--port PORT]\n")) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const int port = ui_test_port() + 10;
  TakenPort first(port);
  TakenPort second(port + 1);
  ASSERT_TRUE(first.taken() && second.taken());
  const common::Expected<panel_host::HttpServer> none = panel_host::HttpServer::listen(port, 2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No free port found in range " + std::to_string(port) + "-" + std::to_string(port + 1));
  const common::Expected<panel_host::HttpServer> next = panel_host::HttpServer::listen(port, 3);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->port(), port + 2);
}

}  // namespace
}  // namespace oxlan::testing
