// What raising an alert costs the caller (the live loop of a run) while the mail server
// accepts the connection and then never answers: the alert must return at once, its send
// going on in the background. Also the cost of an alert that the 10-second window drops.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "bench_support.hpp"
#include "common/clock.hpp"
#include "notifications/manager.hpp"

namespace {

using namespace oxlan::notifications;

// A loopback port whose connections wait in the backlog, never accepted nor answered.
class BlackholePort {
 public:
  BlackholePort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  // Closing resets the waiting connections, so the hanging sends end.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~BlackholePort() { close(); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

NotificationConfig mail_to(int port) {
  return NotificationConfig{true, "me@example.com", "127.0.0.1", port, "bot@example.com", "pw"};
}

// A clock whose every monotonic reading lies one alert window after the last, so every alert
// is accepted without pausing the timer.
class WindowPerReadClock : public oxlan::common::ManualClock {
 public:
  double monotonic() const override { return readings_.fetch_add(1) * kAlertWindowSeconds; }

 private:
  mutable std::atomic<long> readings_{1};
};

// Every alert accepted: one send thread each.
void BM_AcceptedAlertWithHangingServer(benchmark::State& state) {
  BlackholePort blackhole;
  WindowPerReadClock clock;
  auto manager = std::make_unique<NotificationManager>(
      mail_to(blackhole.port()), TelegramConfig{},
      AlertDelivery{std::make_shared<SmtpMailSender>(), std::make_shared<CurlBotApi>()}, clock);
  Alert alert;
  alert.action = "KILLED";
  alert.reason = "Kill on connection to non-whitelisted domain";
  alert.command = "python3 bot.py";
  for (auto _ : state) manager->send_alert(alert);
  blackhole.close();
  manager.reset();
}
BENCHMARK(BM_AcceptedAlertWithHangingServer)->Iterations(200)->Unit(benchmark::kMicrosecond);

// Alerts inside the window: dropped before any thread starts.
void BM_AlertDroppedByTheWindow(benchmark::State& state) {
  BlackholePort blackhole;
  oxlan::common::ManualClock clock;
  NotificationManager manager(mail_to(blackhole.port()), TelegramConfig{},
                              AlertDelivery{std::make_shared<SmtpMailSender>(), std::make_shared<CurlBotApi>()}, clock);
  Alert alert;
  alert.action = "FROZEN";
  alert.reason = "r";
  manager.send_alert(alert);
  for (auto _ : state) manager.send_alert(alert);
  blackhole.close();
}
BENCHMARK(BM_AlertDroppedByTheWindow)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return oxlan::bench::run_registered(argc, argv) ? 0 : 1;
}
