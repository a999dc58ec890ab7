// The dashboard run's output reader against grep over the same text: a child prints 1,000,000
// lines of 100 bytes, each with an address, under a policy of 20 domains (one line in a thousand
// names a host outside it, each a host of its own). Meanwhile the status snapshot is taken over
// and over; afterwards the snapshot of the ended run (100 lines, 1000 violation records) is timed
// on its own.
//
// The dashboard's service under load: a request (GET /api/history, then GET /api/status) over
// a fresh loopback connection, timed from connect to the answer's end, while 200 clients hold
// connections open with half a header each, 16 more hold requests whose bodies never come whole,
// a chat discovery and a test message wait on a Bot API that never answers and a test e-mail on a
// mail server that never answers. The goals: 100 ms for the request, 50 ms for the status report,
// 100 ms for refusing a second discovery press, test e-mail or test message.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "gate_probe/scanner.hpp"
#include "notifications/alert_text.hpp"
#include "notifications/bot_api.hpp"
#include "notifications/manager.hpp"
#include "notifications/settings.hpp"
#include "notifications/smtp.hpp"
#include "panel_host/dashboard.hpp"
#include "panel_host/http_server.hpp"
#include "panel_host/run_session.hpp"
#include "panel_host/saved_policies.hpp"
#include "proc_control/spawn.hpp"
#include "proc_control/system_world.hpp"
#include "sensor/platform_monitor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace oxlan;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 1'000'000;
constexpr int kDomains = 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

struct BenchWorld {
  BenchWorld() : folder(fs::temp_directory_path() / ("oxlan-bench-panel-" + std::to_string(::getpid()))) {
    fs::create_directories(folder);
  }
  ~BenchWorld() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path folder;
  // This machine's outside world with the per-user folder in `folder`, and the services a
  // dashboard run needs, alerts sent nowhere.
  proc_control::SystemProcessLauncher launcher{"/proc"};
  proc_control::PathLookup lookup;
  proc_control::DockerEngine engine{launcher, lookup};
  proc_control::SystemEnvironment environment;
  common::Clock& clock = common::system_clock();
  const common::Context context{launcher, lookup, engine, clock, environment, common::UserPaths(folder), "/proc"};
  notifications::NotificationManager alerts{notifications::NotificationConfig{}, notifications::TelegramConfig{},
                                            notifications::AlertDelivery{}, clock};
  gate_probe::InputScanner scanner = gate_probe::InputScanner::without_memory(clock);
};

void BM_RunReaderVersusGrep(benchmark::State& state) {
  BenchWorld place;
  const fs::path text = place.folder / "output.txt";
  {
    std::ofstream out(text, std::ios::binary);
    std::string line;
    for (int i = 0; i < kLines; ++i) {
      line = "line " + std::to_string(i) + " fetch https://";
      line += i % 1000 == 0 ? "cdn" + std::to_string(i / 1000) + ".evil.net"
                            : "api.d" + std::to_string(i % kDomains) + ".example.com";
      line += "/some/path?q=" + std::to_string(i) + " ";
      line.resize(99, 'x');
      line += '\n';
      out << line;
    }
  }

  common::Clock& clock = place.clock;
  const common::Context& context = place.context;
  notifications::NotificationManager& alerts = place.alerts;
  gate_probe::InputScanner& scanner = place.scanner;
  common::Json rules = common::Json::array();
  for (int d = 0; d < kDomains; ++d) {
    rules.push_back({{"action", "ALLOW"}, {"pattern", "d" + std::to_string(d) + ".example.com"}});
  }
  (void)panel_host::save_policy_yaml(context.paths, "bench", rules, "", clock.now());

  for (auto _ : state) {
    auto grep_start = Clock::now();
    // Its matches are read through a pipe and dropped (grep stops at the first match when its
    // output is /dev/null).
    common::ProcessOptions grep_options;
    grep_options.output_cap = 0;
    const auto grep =
        proc_control::run_process({"grep", "-oE", "https?://[^/ ]+", text.string()}, grep_options, "/proc");
    const double grep_seconds = seconds_since(grep_start);

    panel_host::RunSession run(panel_host::PanelServices{context, scanner, alerts}, "cat " + text.string(),
                               std::string("bench"), "autonomous");
    std::vector<double> snapshot_ms;
    std::vector<double> lock_wait_ms;
    std::atomic<bool> done{false};
    std::thread poller([&] {
      while (!done.load()) {
        auto begin = Clock::now();
        (void)run.status();
        lock_wait_ms.push_back(seconds_since(begin) * 1e3);
        begin = Clock::now();
        benchmark::DoNotOptimize(run.to_dict());
        snapshot_ms.push_back(seconds_since(begin) * 1e3);
        // The page polls once a second; this asks two hundred times as often.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto reader_start = Clock::now();
    run.start();
    (void)run.wait_until_ended(std::chrono::minutes(10));
    const double reader_seconds = seconds_since(reader_start);
    done = true;
    poller.join();

    // Wall time, and this thread's own CPU time (what the snapshot costs on a machine that is not
    // shared with other work).
    std::vector<double> idle_ms;
    std::vector<double> idle_cpu_ms;
    for (int i = 0; i < 1000; ++i) {
      const double cpu_begin = thread_cpu_ms();
      const auto begin = Clock::now();
      benchmark::DoNotOptimize(run.to_dict());
      idle_ms.push_back(seconds_since(begin) * 1e3);
      idle_cpu_ms.push_back(thread_cpu_ms() - cpu_begin);
    }
    const common::Json ended = run.to_dict();

    state.counters["grep_s"] = grep_seconds;
    state.counters["grep_ok"] = grep.succeeded() ? 1 : 0;
    state.counters["reader_s"] = reader_seconds;
    state.counters["reader_over_grep"] = reader_seconds / grep_seconds;
    state.counters["lines_kept"] = static_cast<double>(ended["output"].size());
    state.counters["violations"] = static_cast<double>(ended["total_violations"].get<std::uint64_t>());
    state.counters["violation_records"] = static_cast<double>(ended["violations"].size());
    state.counters["status_p99_ms_running"] = percentile(snapshot_ms, 0.99);
    state.counters["lock_wait_max_ms_running"] = percentile(lock_wait_ms, 1.0);
    state.counters["status_p99_ms_ended"] = percentile(idle_ms, 0.99);
    state.counters["status_median_ms_ended"] = percentile(idle_ms, 0.5);
    state.counters["status_p99_cpu_ms_ended"] = percentile(idle_cpu_ms, 0.99);
  }
}
BENCHMARK(BM_RunReaderVersusGrep)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A loopback connection to the dashboard.
int connect_local(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends one request on a fresh connection and reads the answer to its end; its size, 0 on failure.
std::size_t exchange(int port, const std::string& request) {
  const int fd = connect_local(port);
  if (fd < 0) return 0;
  std::size_t size = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return size;
}

// A Bot API that never answers until its caller stops.
class SilentBotApi : public notifications::BotApi {
 public:
  common::Expected<std::optional<common::Json>> call(std::string_view, std::string_view, const common::Json&,
                                                     std::chrono::seconds, std::stop_token stop) override {
    ++calls;
    std::mutex lock;
    std::unique_lock hold(lock);
    std::condition_variable_any never;
    never.wait(hold, stop, [] { return false; });
    return common::Error{"no answer", notifications::kBotApiNetworkError};
  }
  std::atomic<int> calls{0};
};

// A mail server that never answers, until its caller stops.
class SilentMailSender : public notifications::MailSender {
 public:
  common::Expected<void> send(const notifications::NotificationConfig&, const notifications::MailMessage&,
                              std::stop_token stop) override {
    ++sends;
    std::mutex lock;
    std::unique_lock hold(lock);
    std::condition_variable_any never;
    never.wait(hold, stop, [] { return false; });
    return common::Error{"the send was stopped", notifications::kSmtpOtherFailure};
  }
  std::atomic<int> sends{0};
};

void BM_DashboardRequestsBesideSlowClients(benchmark::State& state) {
  BenchWorld place;
  common::Clock& clock = place.clock;
  const common::Context& context = place.context;
  const std::shared_ptr<SilentMailSender> mail_server = std::make_shared<SilentMailSender>();
  const std::shared_ptr<SilentBotApi> bot_api = std::make_shared<SilentBotApi>();
  notifications::NotificationManager alerts{
      notifications::NotificationConfig{true, "me@example.com", "127.0.0.1", 587, "bot@example.com", "secret"},
      notifications::TelegramConfig{"123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw", "4242"},
      notifications::AlertDelivery{mail_server, bot_api}, clock};
  gate_probe::InputScanner& scanner = place.scanner;
  sensor::PlatformMonitor monitor(context);
  panel_host::Dashboard dashboard(
      panel_host::PanelServices{context, scanner, alerts},
      panel_host::DashboardParts{std::make_shared<SilentBotApi>(),
                                 [&monitor]() -> sensor::PlatformMonitor& { return monitor; },
                                 std::chrono::seconds(600)});
  const std::string token = panel_host::make_session_token();
  dashboard.set_session_token(token);
  dashboard.prepare_status();
  panel_host::HttpLimits limits;
  limits.read_timeout = std::chrono::minutes(5);
  limits.request_deadline = std::chrono::minutes(10);
  auto server = panel_host::HttpServer::listen(30000 + static_cast<int>(::getpid() % 1000) * 10, 2000, limits);
  if (!server) {
    state.SkipWithError("no port");
    return;
  }
  const int port = server->port();
  std::thread serving([&] { server->serve(dashboard, clock); });
  const std::string headers = " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Session-Token: " + token + "\r\n";
  const std::string history = "GET /api/history" + headers + "\r\n";
  const std::string status = "GET /api/status" + headers + "\r\n";
  const std::string discover_body = R"({"bot_token": "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw"})";
  const std::string discover = "POST /api/telegram/discover" + headers +
                               "Content-Length: " + std::to_string(discover_body.size()) + "\r\n\r\n" + discover_body;
  const std::string test_email = "POST /api/notifications/test" + headers + "\r\n";
  const std::string test_message = "POST /api/telegram/test" + headers + "\r\n";

  // The first status report is made once; a discovery press waits for good.
  (void)exchange(port, status);
  std::thread waiting([&] { (void)exchange(port, discover); });
  std::thread sending([&] { (void)exchange(port, test_email); });
  std::thread messaging([&] { (void)exchange(port, test_message); });
  // The presses below are refused only once these sends have begun.
  while (mail_server->sends == 0 || bot_api->calls == 0) std::this_thread::yield();
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_local(port);
    const std::string half = "GET /api/history HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Sess";
    if (fd >= 0 && ::send(fd, half.data(), half.size(), MSG_NOSIGNAL) > 0) slow.push_back(fd);
  }
  // Sixteen requests whose bodies never come whole.
  std::size_t slow_bodies = 0;
  for (int i = 0; i < 16; ++i) {
    const int fd = connect_local(port);
    const std::string part = "POST /api/scan/url" + headers + "Content-Length: 100\r\n\r\n{\"url\": ";
    if (fd >= 0 && ::send(fd, part.data(), part.size(), MSG_NOSIGNAL) > 0) {
      slow.push_back(fd);
      ++slow_bodies;
    }
  }
  // Presses of chat discovery while the first one waits: each is refused.
  std::vector<double> second_press_ms;
  for (int i = 0; i < 8; ++i) {
    const auto begin = Clock::now();
    (void)exchange(port, discover);
    second_press_ms.push_back(seconds_since(begin) * 1e3);
  }
  // Presses of "send test e-mail" while the first one waits: each is refused.
  std::vector<double> second_test_ms;
  for (int i = 0; i < 10; ++i) {
    const auto begin = Clock::now();
    (void)exchange(port, test_email);
    second_test_ms.push_back(seconds_since(begin) * 1e3);
  }
  // Presses of "send test message" while the first one waits: each is refused.
  std::vector<double> second_message_ms;
  for (int i = 0; i < 16; ++i) {
    const auto begin = Clock::now();
    (void)exchange(port, test_message);
    second_message_ms.push_back(seconds_since(begin) * 1e3);
  }

  std::vector<double> history_ms;
  std::vector<double> status_ms;
  std::size_t failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      auto begin = Clock::now();
      failed += exchange(port, history) == 0 ? 1 : 0;
      history_ms.push_back(seconds_since(begin) * 1e3);
      begin = Clock::now();
      failed += exchange(port, status) == 0 ? 1 : 0;
      status_ms.push_back(seconds_since(begin) * 1e3);
    }
  }
  state.counters["slow_clients"] = static_cast<double>(slow.size() - slow_bodies);
  state.counters["slow_bodies"] = static_cast<double>(slow_bodies);
  state.counters["second_press_max_ms"] = percentile(second_press_ms, 1.0);
  state.counters["second_test_email_max_ms"] = percentile(second_test_ms, 1.0);
  state.counters["second_test_message_max_ms"] = percentile(second_message_ms, 1.0);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["history_median_ms"] = percentile(history_ms, 0.5);
  state.counters["history_p99_ms"] = percentile(history_ms, 0.99);
  state.counters["history_max_ms"] = percentile(history_ms, 1.0);
  state.counters["status_median_ms"] = percentile(status_ms, 0.5);
  state.counters["status_p99_ms"] = percentile(status_ms, 0.99);
  state.counters["status_max_ms"] = percentile(status_ms, 1.0);

  for (const int fd : slow) ::close(fd);
  const auto stopping = Clock::now();
  server->stop();
  serving.join();
  state.counters["stop_ms"] = seconds_since(stopping) * 1e3;
  waiting.join();
  sending.join();
  messaging.join();
}
BENCHMARK(BM_DashboardRequestsBesideSlowClients)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return oxlan::bench::run_registered(argc, argv) ? 0 : 1;
}
