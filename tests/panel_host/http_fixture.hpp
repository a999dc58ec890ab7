#pragma once
// A dashboard served on a loopback port of its own over a world of fakes, and a raw-socket client
// that sends exactly the bytes a test writes and reads the whole answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "gate_probe/scanner.hpp"
#include "notifications/alert_fakes.hpp"
#include "notifications/manager.hpp"
#include "panel_host/dashboard.hpp"
#include "panel_host/http_server.hpp"
#include "sensor/platform_monitor.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::testing {

// One answer as it came over the wire.
struct RawAnswer {
  bool answered = false;  // false: the connection closed without a byte
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;

  int status() const { return status_line.size() >= 12 ? std::stoi(status_line.substr(9, 3)) : 0; }
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return {};
  }
  common::Json json() const { return common::parse_json(body).value(); }
};

inline RawAnswer parse_raw_answer(std::string raw) {
  RawAnswer answer;
  answer.raw = raw;
  answer.answered = !raw.empty();
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  const std::vector<std::string> lines = common::text::split(raw.substr(0, end), "\r\n");
  answer.status_line = lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(": ");
    answer.headers.emplace_back(lines[i].substr(0, colon), lines[i].substr(colon + 2));
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

// A connected socket to 127.0.0.1:port; reads wait at most 20 seconds.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the server no longer takes bytes.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  void end_writing() { ::shutdown(fd_, SHUT_WR); }
  // Everything up to the server's end of the connection.
  RawAnswer read_answer() {
    std::string raw;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      raw.append(buffer, static_cast<std::size_t>(got));
    }
    return parse_raw_answer(std::move(raw));
  }

 private:
  int fd_ = -1;
};

// A request in HTTP/1.0 form with the given headers (Host and token added unless given).
struct RawRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sets Content-Length to its size
};

class DashboardFixture {
 public:
  // `long_polls_take_time`: each getUpdates of the Bot API stand-in moves the clock by its wait.
  // `bot_api`: another Bot API for the chat discovery, which may take `discover_budget`.
  explicit DashboardFixture(panel_host::HttpLimits limits = {}, bool long_polls_take_time = true,
                            std::shared_ptr<notifications::BotApi> bot_api = nullptr,
                            std::chrono::seconds discover_budget = std::chrono::seconds(panel_host::kDiscoverSeconds))
      : world_(home_.path()) {
    world_.environment.set("TMPDIR", temp_.path().string());
    context_.emplace(world_.context());
    scanner_ = std::make_unique<gate_probe::InputScanner>(gate_probe::InputScanner::without_memory(world_.clock));
    mail_ = std::make_shared<notifications::testing::FakeMailSender>();
    bot_api_ = std::make_shared<notifications::testing::FakeBotApi>(long_polls_take_time ? &world_.clock : nullptr);
    alerts_ = std::make_unique<notifications::NotificationManager>(
        notifications::NotificationConfig{}, notifications::TelegramConfig{},
        notifications::AlertDelivery{mail_, bot_api_}, world_.clock);
    monitor_ = std::make_unique<sensor::PlatformMonitor>(*context_);
    dashboard_ = std::make_unique<panel_host::Dashboard>(
        panel_host::PanelServices{*context_, *scanner_, *alerts_},
        panel_host::DashboardParts{bot_api ? std::move(bot_api) : bot_api_,
                                   [this]() -> sensor::PlatformMonitor& { return *monitor_; }, discover_budget});
    token_ = panel_host::make_session_token();
    dashboard_->set_session_token(token_);
    // A port range of this process's own, so suites running side by side do not meet.
    const int start = 20000 + static_cast<int>(::getpid() % 1000) * 10;
    server_.emplace(panel_host::HttpServer::listen(start, 2000, limits).value());
    serving_ = std::jthread([this] { server_->serve(*dashboard_, world_.clock); });
  }
  ~DashboardFixture() { stop(); }
  DashboardFixture(const DashboardFixture&) = delete;
  DashboardFixture& operator=(const DashboardFixture&) = delete;

  // Stops the service and waits until it has ended (once; later calls do nothing).
  void stop() {
    server_->stop();
    if (serving_.joinable()) serving_.join();
  }

  int port() const { return server_->port(); }
  const std::string& token() const { return token_; }

  // Sends `request` whole and reads the answer.
  RawAnswer send(const RawRequest& request, bool with_token = true, bool with_host = true) {
    RawClient client(port());
    client.write(request_bytes(request, with_token, with_host));
    return client.read_answer();
  }
  RawAnswer get(const std::string& target) { return send({"GET", target, {}, std::nullopt}); }
  RawAnswer post(const std::string& target, const common::Json& body) {
    return send({"POST", target, {}, common::dumps(body)});
  }
  RawAnswer post_text(const std::string& target, std::string body) { return send({"POST", target, {}, body}); }

  std::string request_bytes(const RawRequest& request, bool with_token = true, bool with_host = true) const {
    std::string bytes = request.method + " " + request.target + " HTTP/1.0\r\n";
    bool has_host = false;
    bool has_token = false;
    for (const auto& [name, value] : request.headers) {
      has_host = has_host || name == "Host";
      has_token = has_token || name == "X-Session-Token";
      bytes += name + ": " + value + "\r\n";
    }
    if (with_host && !has_host) bytes += "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    if (with_token && !has_token) bytes += "X-Session-Token: " + token_ + "\r\n";
    if (request.body) bytes += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
    bytes += "\r\n";
    if (request.body) bytes += *request.body;
    return bytes;
  }

  TempDir home_;
  TempDir temp_;
  FakeWorld world_;
  std::optional<common::Context> context_;
  std::unique_ptr<gate_probe::InputScanner> scanner_;
  std::shared_ptr<notifications::testing::FakeMailSender> mail_;
  std::shared_ptr<notifications::testing::FakeBotApi> bot_api_;
  std::unique_ptr<notifications::NotificationManager> alerts_;
  std::unique_ptr<sensor::PlatformMonitor> monitor_;
  std::unique_ptr<panel_host::Dashboard> dashboard_;
  std::string token_;
  std::optional<panel_host::HttpServer> server_;
  std::jthread serving_;
};

// The error text of a JSON error answer.
inline std::string error_of(const RawAnswer& answer) {
  const common::Json body = common::parse_json(answer.body).value_or(common::Json::object());
  return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                 : "<" + answer.body + ">";
}

}  // namespace oxlan::testing
