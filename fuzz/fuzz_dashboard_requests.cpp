// Requests to the dashboard from anything that can reach it, over its real service loop and
// workers on a Unix socket: the header read as its bytes come, the body gathered within the
// allowance the dashboard's routes give, the one-time code's exchange on POST /api/session. The
// first input byte picks the size of the pieces the bytes are sent in (each piece taken by the
// service before the next is sent); the rest is one or more requests, each on a connection of
// its own, split at kNextRequest. A request that carries the session token reaches a stand-in
// route that takes its body as the dashboard's routes do; any other goes to the dashboard itself.
//   - Every answer is a whole HTTP/1.0 answer whose body is as long as its Content-Length says.
//   - The body a route gets is exactly the bytes the client sent after the header, as many as it
//     declared; a body declared beyond the route's bound or the allowance is refused as too
//     large; one the client ended early is refused saying how much came.
//   - The token goes out only to the first exchange of the code, which always gets it.
//   - No request makes the dashboard start a process.
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/json_text.hpp"
#include "fuzz_support.hpp"
#include "fuzz_world.hpp"
#include "gate_probe/scanner.hpp"
#include "notifications/manager.hpp"
#include "panel_host/dashboard.hpp"
#include "panel_host/http_server.hpp"
#include "panel_host/request_frame.hpp"

namespace {

namespace common = oxlan::common;
namespace panel_host = oxlan::panel_host;
using panel_host::HttpExchange;
using panel_host::RequestHead;

constexpr std::string_view kToken = "fuzz-session-token";
constexpr std::string_view kCode = "fuzz-opener-code";
constexpr std::string_view kNextRequest = "\r\n--next--\r\n";
constexpr std::size_t kMostRequests = 4;
constexpr std::size_t kHeaderLimit = 1024;
// The sizes of the pieces a request is sent in, by the first input byte.
constexpr std::size_t kPieces[16] = {SIZE_MAX, 1, 2, 3, 5, 7, 11, 16, 64, 100, 300, 512, 1000, 4096, 16384, 65536};

// The request being sent, as the client reads its own bytes: what the route must find.
struct Sending {
  std::mutex lock;
  const RequestHead* head = nullptr;  // set when the client's header is complete
  std::string after_head;             // every byte sent after the header
};

// A request that passed the token check takes its body as the dashboard's routes do: the upload
// route's bound or the JSON one's, the JSON reader on top.
void take_body(HttpExchange& exchange, const panel_host::Dashboard& dashboard, Sending& sending) {
  const bool upload = panel_host::route_path(exchange.target()) == "/api/scan/file";
  const std::uint64_t bound = upload ? panel_host::kMaxUploadBytes : panel_host::kMaxJsonBytes;
  std::optional<std::string> body;
  std::string refusal;
  try {
    body = exchange.read_body(bound);
  } catch (const panel_host::RequestFailure& failure) {
    refusal = failure.what();
  }

  {
    const std::lock_guard hold(sending.lock);
    if (sending.head != nullptr) {
      const RequestHead& head = *sending.head;
      if (head.method() != exchange.method() || head.target() != exchange.target()) std::abort();
      const std::uint64_t declared = head.content_length().value_or(0);
      const std::uint64_t limit = std::min(bound, dashboard.body_allowance(head));
      const std::string& sent = sending.after_head;
      if (declared > limit) {
        if (body || refusal != "Request too large (" + std::to_string(declared) + " bytes, max " +
                                   std::to_string(limit) + ")") {
          std::abort();
        }
      } else if (sent.size() < declared) {
        if (body || refusal != "Request body incomplete (received " + std::to_string(sent.size()) + " of " +
                                   std::to_string(declared) + " bytes)") {
          std::abort();
        }
      } else if (!body || *body != std::string_view(sent).substr(0, static_cast<std::size_t>(declared))) {
        std::abort();
      }
    }
  }
  if (body && !upload) {
    try {
      (void)panel_host::read_json(exchange);
    } catch (const panel_host::RequestFailure& failure) {
      refusal = failure.what();
      body.reset();
    } catch (...) {
      std::abort();  // the service would swallow it and leave the client without an answer
    }
  }
  if (body) {
    common::Json answer = common::Json::object();
    answer["received"] = body->size();
    panel_host::send_json(exchange, answer);
  } else {
    panel_host::send_error(exchange, 400, refusal);
  }
}

// The dashboard's own handling, but for requests that carry the token: those get the stand-in.
class Routes final : public panel_host::HttpRoutes {
 public:
  Routes(panel_host::Dashboard& dashboard, Sending& sending) : dashboard_(dashboard), sending_(sending) {}
  std::uint64_t body_allowance(const RequestHead& head) const override { return dashboard_.body_allowance(head); }
  void handle(HttpExchange& exchange) override {
    const bool exchange_of_code =
        exchange.method() == "POST" && panel_host::route_path(exchange.target()) == panel_host::kSessionPath;
    if (!panel_host::host_ok(exchange.header("Host")) ||
        !panel_host::token_ok(exchange.header("X-Session-Token"), kToken) || exchange_of_code) {
      dashboard_.handle(exchange);
    } else {
      take_body(exchange, dashboard_, sending_);
    }
  }

 private:
  panel_host::Dashboard& dashboard_;
  Sending& sending_;
};

// The dashboard served on a Unix socket of the scratch folder, for the life of the program.
struct World {
  oxlan::fuzz::NoLauncher launcher;
  oxlan::fuzz::ScratchOutside outside{launcher};
  common::ManualClock& clock = outside.clock;
  common::Context& context = outside.context;
  oxlan::gate_probe::InputScanner scanner = oxlan::gate_probe::InputScanner::without_memory(clock);
  oxlan::notifications::NotificationManager alerts{
      oxlan::notifications::NotificationConfig{}, oxlan::notifications::TelegramConfig{}, {}, clock};
  panel_host::Dashboard dashboard{
      panel_host::PanelServices{context, scanner, alerts},
      panel_host::DashboardParts{nullptr, []() -> oxlan::sensor::PlatformMonitor& { std::abort(); }}};
  Sending sending;
  Routes routes{dashboard, sending};
  std::filesystem::path socket_path = oxlan::fuzz::scratch_dir() / "dashboard.sock";
  std::optional<panel_host::HttpServer> server;
  std::jthread serving;

  World() {
    dashboard.set_session_token(std::string(kToken));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un address = unix_address();
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
      std::abort();
    }
    // Time-outs far beyond any input's run: a request that waits on one is a hang to report.
    panel_host::HttpLimits limits;
    limits.read_timeout = std::chrono::seconds(60);
    limits.request_deadline = std::chrono::seconds(60);
    limits.header_limit = kHeaderLimit;
    limits.workers = 2;
    server.emplace(panel_host::HttpServer::on_listener(listener, limits).value());
    serving = std::jthread([this] { server->serve(routes, clock); });
  }
  ~World() {
    server->stop();
    serving.join();
  }

  sockaddr_un unix_address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    if (path.size() >= sizeof address.sun_path) std::abort();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
  }
};

// Sends `request` in pieces of `piece` bytes, each taken by the service before the next goes (no
// more once an answer has begun), ends the sending side and reads the whole answer.
std::string exchange(const World& world, std::string_view request, std::size_t piece) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = world.unix_address();
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  bool answering = false;
  while (!request.empty() && !answering) {
    const std::string_view next = request.substr(0, std::min(piece, request.size()));
    request.remove_prefix(next.size());
    for (std::string_view left = next; !left.empty();) {
      const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        answering = true;  // the service closed its side
        break;
      }
      left.remove_prefix(static_cast<std::size_t>(sent));
    }
    for (;;) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 0) > 0) {
        answering = true;
        break;
      }
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0) std::abort();
      if (queued == 0) break;
      sched_yield();
    }
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

std::optional<int> status_of(std::string_view answer) {
  if (answer.size() < 13 || !answer.starts_with("HTTP/1.0 ")) return std::nullopt;
  const std::string_view digits = answer.substr(9, 3);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos || answer[12] != ' ') return std::nullopt;
  return std::stoi(std::string(digits));
}

// The first header of that name (as written), "" when there is none.
std::string answer_header(std::string_view head, std::string_view name) {
  const std::string wanted = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(wanted);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + wanted.size();
  return std::string(head.substr(from, head.find("\r\n", from) - from));
}

// Checks the answer to one request; `granted` says whether the code was already exchanged.
void check_answer(std::string_view answer, const RequestHead& head, bool& granted) {
  const bool complete = head.state() == RequestHead::State::kDone;
  const bool offers_code = complete && !head.chunked() && head.method() == "POST" &&
                           panel_host::route_path(head.target()) == panel_host::kSessionPath &&
                           panel_host::host_ok(head.header("Host")) &&
                           panel_host::token_ok(head.header("X-Session-Code"), kCode);
  if (answer.empty()) {
    if (offers_code) std::abort();
    return;
  }
  const std::optional<int> status = status_of(answer);
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (!status || head_end == std::string_view::npos) std::abort();
  const std::string_view answer_head = answer.substr(0, head_end + 2);
  const std::string_view body = answer.substr(head_end + 4);
  const std::string length = answer_header(answer_head, "Content-Length");
  const bool head_request = complete && head.method() == "HEAD";
  if (length.empty() || (head_request ? !body.empty() : length != std::to_string(body.size()))) std::abort();

  // The first exchange of the code gets the token, and only that; a header the service found too
  // long near its limit is the one other answer.
  if (offers_code && *status != 431) {
    const std::string token_answer = "{\"token\": \"" + std::string(kToken) + "\"}";
    const bool right = granted ? *status == 403 : *status == 200 && body == token_answer;
    if (!right) std::abort();
    granted = true;
  } else if (answer.find(kToken) != std::string_view::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  static World world;
  if (size == 0) return 0;
  const std::size_t piece = kPieces[data[0] & 0x0f];
  std::string_view requests = oxlan::fuzz::as_text(data + 1, size - 1);
  world.dashboard.set_opener_code(std::string(kCode), world.clock.monotonic() + 60.0);
  bool granted = false;
  for (std::size_t sent = 0; sent < kMostRequests && !requests.empty(); ++sent) {
    const std::size_t end = requests.find(kNextRequest);
    const std::string_view request = requests.substr(0, end);
    requests = end == std::string_view::npos ? std::string_view() : requests.substr(end + kNextRequest.size());

    // The request as the service reads it: never more at a time than the header has room for.
    RequestHead head(kHeaderLimit);
    std::string_view left = request;
    while (!left.empty() && head.state() == RequestHead::State::kMore) {
      const std::size_t take = std::min(left.size(), std::max<std::size_t>(head.room(), 1));
      head.feed(left.substr(0, take));
      left.remove_prefix(take);
    }
    {
      const std::lock_guard hold(world.sending.lock);
      const bool complete = head.state() == RequestHead::State::kDone;
      world.sending.head = complete ? &head : nullptr;
      world.sending.after_head = complete ? head.rest() + std::string(left) : std::string();
    }
    const std::string answer = exchange(world, request, piece);
    {
      const std::lock_guard hold(world.sending.lock);
      world.sending.head = nullptr;
    }
    check_answer(answer, head, granted);
  }
  return 0;
}
