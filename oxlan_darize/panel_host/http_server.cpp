#include "panel_host/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/text.hpp"

namespace oxlan::panel_host {

namespace http = boost::beast::http;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kServerName = "OxlanDarize/0.4.0";

// The "Date" header's form (RFC 7231 IMF-fixdate).
std::string http_date(double epoch_seconds) {
  const std::time_t seconds = static_cast<std::time_t>(epoch_seconds);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  const std::size_t size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(text, size);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string first_header(const HeaderList& headers, std::string_view name) {
  const std::string wanted = common::text::ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (common::text::ascii_lower(key) == wanted) return value;
  }
  return {};
}

}  // namespace

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "Unknown";
  }
}

// ---- The request head ----

struct RequestHead::Parser {
  http::request_parser<http::empty_body> parser;
};

RequestHead::RequestHead(std::size_t header_limit) : parser_(std::make_unique<Parser>()), header_limit_(header_limit) {
  parser_->parser.eager(false);
  parser_->parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, UINT32_MAX)));
  parser_->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestHead::~RequestHead() = default;

std::string RequestHead::header(std::string_view name) const {
  return first_header(headers_, name);
}

std::size_t RequestHead::room() const {
  if (state_ != State::kMore) return 0;
  return header_limit_ + 2 > buffer_.size() ? header_limit_ + 2 - buffer_.size() : 0;
}

RequestHead::State RequestHead::feed(std::string_view bytes) {
  if (state_ != State::kMore) return state_;
  buffer_.append(bytes.substr(0, room()));
  auto& parser = parser_->parser;
  boost::beast::error_code error;
  while (!buffer_.empty()) {
    const std::size_t used = parser.put(boost::asio::buffer(buffer_.data(), buffer_.size()), error);
    buffer_.erase(0, used);
    if (parser.is_header_done() || (error && error != http::error::need_more) || used == 0) break;
  }
  if (parser.is_header_done()) {
    const http::request<http::empty_body>& request = parser.get();
    method_ = std::string(request.method_string());
    target_ = std::string(request.target());
    for (const auto& field : request)
      headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (const auto declared = parser.content_length()) content_length_ = *declared;
    chunked_ = parser.chunked();
    rest_ = std::move(buffer_);
    buffer_.clear();
    return state_ = State::kDone;
  }
  if (error == http::error::header_limit || buffer_.size() > header_limit_ + 1) return state_ = State::kTooLarge;
  if (error && error != http::error::need_more) return state_ = State::kBad;
  return state_;
}

// ---- One request ----

// One accepted connection: its socket, its body as the service gathered it, the time left, and
// the answer once a route has set it.
struct HttpExchange::Connection {
  enum class BodyEnd { kWhole, kEnded, kTimedOut };

  int fd = -1;
  const HttpLimits& limits;
  const common::Clock& clock;
  std::stop_token stop;
  Steady::time_point deadline;
  std::string pending;                 // bytes read past the header: the body, gathered by the loop
  std::uint64_t allowance = 0;         // the most body bytes the loop gathers for this request
  BodyEnd body_end = BodyEnd::kWhole;  // how gathering the body ended
  std::uint64_t body_received = 0;     // body bytes taken off the socket
  std::string output;                  // the answer's bytes
  bool late = false;                   // the route leaves its answer for later
  // Set by the worker that runs the route: hands a late answer's request back to the service.
  std::function<void(const HttpExchange&)> late_done;
};

HttpExchange::HttpExchange(Connection& connection, std::string method, std::string target, HeaderList headers,
                           std::optional<std::uint64_t> content_length)
    : connection_(connection),
      method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      content_length_(content_length) {}

std::string HttpExchange::header(std::string_view name) const {
  return first_header(headers_, name);
}

bool HttpExchange::body_consumed() const {
  return connection_.body_received >= content_length_.value_or(0);
}

std::stop_token HttpExchange::stop_token() const {
  return connection_.stop;
}

std::string HttpExchange::read_body(std::uint64_t max_size) {
  if (body_) return *body_;
  const std::uint64_t declared = content_length_.value_or(0);
  const std::uint64_t bound = std::min(max_size, connection_.allowance);
  if (declared > bound) {
    throw RequestFailure(RequestFailureKind::kValue, "Request too large (" + std::to_string(declared) + " bytes, max " +
                                                         std::to_string(bound) + ")");
  }
  const auto size = static_cast<std::size_t>(declared);
  if (connection_.pending.size() < size) {
    const std::string got = std::to_string(connection_.pending.size()) + " of " + std::to_string(size) + " bytes";
    throw RequestFailure(RequestFailureKind::kValue, connection_.body_end == Connection::BodyEnd::kTimedOut
                                                         ? "Request body not received in time (received " + got + ")"
                                                         : "Request body incomplete (received " + got + ")");
  }
  body_ = connection_.pending.substr(0, size);
  connection_.pending.clear();
  return *body_;
}

LateAnswer HttpExchange::answer_later() {
  if (connection_.late) throw std::logic_error("the answer of this request is left for later already");
  connection_.late = true;
  LateAnswer later(std::make_unique<HttpExchange>(std::move(*this)));
  // What the route still sets here would race with the late answer: nothing is.
  answered_ = true;
  return later;
}

LateAnswer::~LateAnswer() {
  if (!exchange_) return;
  HttpExchange::Connection& connection = exchange_->connection_;
  if (connection.late_done) connection.late_done(*exchange_);
}

void HttpExchange::send(int status, const HeaderList& headers, std::string_view body) {
  if (answered_) return;
  answered_ = true;
  std::string& out = connection_.output;
  out.reserve(256 + body.size());
  out += "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  out += "Server: " + std::string(kServerName) + "\r\n";
  out += "Date: " + http_date(connection_.clock.now()) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  // The answer to HEAD is the header alone: its Content-Length still names the body it would carry.
  if (method_ != "HEAD") out += body;
}

namespace {

// A small JSON error answer of the HTTP layer itself (no route ran).
void layer_answer(HttpExchange& exchange, int status, std::string_view message) {
  std::string body = "{\"error\": \"" + std::string(message) + "\"}";
  exchange.send(status,
                {{"Content-Type", "application/json"},
                 {"Content-Length", std::to_string(body.size())},
                 {"Cache-Control", "no-cache, no-store"}},
                body);
}

int milliseconds_until(Steady::time_point when, Steady::time_point now) {
  if (when <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads and drops what the client has sent, a megabyte at most at a time (a client that never
// stops sending keeps no thread to itself); false once it has ended its side (or failed).
bool discard_input(int fd) {
  char buffer[64 * 1024];
  for (int reads = 0; reads < 16;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    ++reads;
  }
  return true;
}

}  // namespace

// ---- The service ----

struct HttpServer::State {
  // One open connection, from its acceptance to its closing.
  struct Entry {
    enum class Phase {
      kHeader,    // the loop reads its header
      kBody,      // the loop gathers its body
      kHandling,  // queued for a worker, or in one
      kWriting,   // the loop writes its answer
      kDraining,  // answered; the loop reads and drops what the client still sends
    };
    Entry(int fd, const HttpLimits& limits, const common::Clock& clock, std::stop_token stop, Steady::time_point now)
        : connection{fd,
                     limits,
                     clock,
                     std::move(stop),
                     now + limits.request_deadline,
                     {},
                     0,
                     HttpExchange::Connection::BodyEnd::kWhole,
                     0,
                     {},
                     false,
                     {}},
          head(limits.header_limit),
          until(std::min(connection.deadline, now + limits.read_timeout)) {}
    HttpExchange::Connection connection;
    RequestHead head;
    Phase phase = Phase::kHeader;
    Steady::time_point until;  // when the current phase has run out of time
    std::size_t written = 0;
    bool unread_input = false;  // the client may still be sending what nobody will read
    // A late answer's request goes back to the loop once both its worker and its answer are done
    // with it (under work_lock).
    bool worker_left = false;
    bool late_ended = false;
  };

  int listen_fd = -1;
  int stop_read = -1;
  int stop_write = -1;
  int wake_read = -1;
  int wake_write = -1;
  int port = 0;
  HttpLimits limits;
  std::atomic<bool> stopping{false};
  std::stop_source stop_source;

  // The loop's connections, oldest first.
  std::map<std::uint64_t, std::unique_ptr<Entry>> open;
  std::uint64_t next_serial = 0;

  // Between the loop and the workers.
  std::mutex work_lock;
  std::condition_variable work_ready;
  std::deque<Entry*> queued;
  std::vector<Entry*> finished;
  std::size_t in_routes = 0;  // requests whose route runs now, or whose late answer is to come
  std::condition_variable late_ended;
  bool workers_end = false;
  // Joined when the service ends, or here when the stop left a route running.
  std::vector<std::jthread> workers;

  explicit State(HttpLimits wanted) : limits(wanted) {
    limits.max_connections = std::max<std::size_t>(limits.max_connections, 1);
    limits.workers = std::max<std::size_t>(limits.workers, 1);
  }

  ~State() {
    {
      const std::lock_guard hold(work_lock);
      workers_end = true;
    }
    work_ready.notify_all();
    // A route the stop left to itself still uses its connection and the wake-up pipe.
    for (std::jthread& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    {
      // What is left in hand now are late answers still to come: they use the requests' entries.
      std::unique_lock hold(work_lock);
      late_ended.wait(hold, [this] { return in_routes == 0; });
    }
    for (auto& [serial, entry] : open) close_fd(entry->connection.fd);
    close_fd(listen_fd);
    close_fd(stop_read);
    close_fd(stop_write);
    close_fd(wake_read);
    close_fd(wake_write);
  }

  // The pipes that wake the loop: for a stop, and when a worker is done.
  common::Expected<void> open_pipes();
  void work(HttpRoutes& routes);
  // False when the route left its answer for later.
  bool handle(Entry& entry, HttpRoutes& routes);
  void end_late(Entry& entry, const HttpExchange& exchange);
  // Under work_lock: the request goes back to the loop for its answer to be written.
  void give_back(Entry& entry);
  void accept_new(const common::Clock& clock, Steady::time_point now, Steady::time_point& accept_pause);
  bool make_room();
  void read_header(Entry& entry, const HttpRoutes& routes, Steady::time_point now);
  void read_body(Entry& entry, Steady::time_point now);
  void hand_over(Entry& entry);
  // False once the connection is done with.
  bool write_answer(Entry& entry, short events, Steady::time_point now);
  void start_writing(Entry& entry, Steady::time_point now);
  void take_finished(Steady::time_point now);
  void close_entry(std::uint64_t serial);
};

common::Expected<void> HttpServer::State::open_pipes() {
  for (const auto& [read_end, write_end] : {std::pair{&stop_read, &stop_write}, std::pair{&wake_read, &wake_write}}) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      return common::Error{std::string("Could not make a pipe: ") + std::strerror(errno)};
    }
    *read_end = pipe_ends[0];
    *write_end = pipe_ends[1];
  }
  return {};
}

void HttpServer::State::work(HttpRoutes& routes) {
  for (;;) {
    Entry* entry = nullptr;
    {
      std::unique_lock hold(work_lock);
      work_ready.wait(hold, [this] { return workers_end || !queued.empty(); });
      if (queued.empty()) return;
      entry = queued.front();
      queued.pop_front();
      ++in_routes;
    }
    const bool done = handle(*entry, routes);
    const std::lock_guard hold(work_lock);
    // A late answer may have come already; if not, it gives the request back itself.
    if (done || entry->late_ended) {
      give_back(*entry);
    } else {
      entry->worker_left = true;
    }
  }
}

void HttpServer::State::give_back(Entry& entry) {
  --in_routes;
  finished.push_back(&entry);
  const char wake = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_write, &wake, 1);
  late_ended.notify_all();
}

void HttpServer::State::end_late(Entry& entry, const HttpExchange& exchange) {
  entry.unread_input = !exchange.body_consumed();
  // All under the lock: once it is let go, the service may end.
  const std::lock_guard hold(work_lock);
  entry.late_ended = true;
  if (entry.worker_left) give_back(entry);
}

bool HttpServer::State::handle(Entry& entry, HttpRoutes& routes) {
  RequestHead& head = entry.head;
  entry.connection.late_done = [this, &entry](const HttpExchange& late) { end_late(entry, late); };
  HttpExchange exchange(entry.connection, head.method(), head.target(), head.headers(), head.content_length());
  const std::string_view method = exchange.method();
  if (head.chunked()) {
    layer_answer(exchange, 400, "Chunked request bodies are not supported");
  } else if (method != "GET" && method != "POST" && method != "DELETE") {
    layer_answer(exchange, 501, "Unsupported method");
  } else {
    try {
      routes.handle(exchange);
    } catch (...) {
      // A route that fails without answering ends its connection without an answer; the
      // service goes on with the others.
    }
  }
  // The late answer has the entry now.
  if (entry.connection.late) return false;
  entry.unread_input = !exchange.body_consumed() || head.chunked();
  return true;
}

bool HttpServer::State::make_room() {
  // The connection that has waited longest for its request (or to be let go) gives way: a
  // client that trickles its bytes cannot keep the newest one out.
  for (auto& [serial, entry] : open) {
    if (entry->phase == Entry::Phase::kHeader || entry->phase == Entry::Phase::kBody ||
        entry->phase == Entry::Phase::kDraining) {
      close_entry(serial);
      return true;
    }
  }
  return false;
}

void HttpServer::State::accept_new(const common::Clock& clock, Steady::time_point now,
                                   Steady::time_point& accept_pause) {
  // A few at a time: a client that keeps connecting cannot keep the loop from the others.
  for (int accepted = 0; accepted < 64; ++accepted) {
    if (open.size() >= limits.max_connections && !make_room()) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the connection stays queued; try again shortly rather
        // than spin on a socket that keeps saying it is ready.
        accept_pause = now + std::chrono::milliseconds(100);
      }
      return;
    }
    open.emplace(next_serial++, std::make_unique<Entry>(fd, limits, clock, stop_source.get_token(), now));
  }
}

void HttpServer::State::read_header(Entry& entry, const HttpRoutes& routes, Steady::time_point now) {
  char buffer[16 * 1024];
  for (;;) {
    const std::size_t room = std::min(sizeof buffer, entry.head.room());
    const ssize_t got = ::recv(entry.connection.fd, buffer, room, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      // A client that ends before its header is complete gets no answer.
      entry.until = now;
      return;
    }
    entry.until = std::min(entry.connection.deadline, now + limits.read_timeout);
    switch (entry.head.feed(std::string_view(buffer, static_cast<std::size_t>(got)))) {
      case RequestHead::State::kMore:
        continue;
      case RequestHead::State::kDone: {
        HttpExchange::Connection& connection = entry.connection;
        connection.pending = std::move(entry.head.rest());
        const std::uint64_t declared = entry.head.content_length().value_or(0);
        connection.allowance = entry.head.chunked() ? 0 : routes.body_allowance(entry.head);
        connection.body_received = std::min<std::uint64_t>(connection.pending.size(), declared);
        if (declared > connection.body_received && declared <= connection.allowance) {
          // The body comes here too, within the same deadline: a worker never waits on a client.
          entry.phase = Entry::Phase::kBody;
          read_body(entry, now);
        } else {
          hand_over(entry);
        }
        return;
      }
      case RequestHead::State::kTooLarge:
      case RequestHead::State::kBad: {
        HttpExchange refused(entry.connection, {}, {}, {}, std::nullopt);
        if (entry.head.state() == RequestHead::State::kTooLarge) {
          layer_answer(refused, 431, "Request header too large");
        } else {
          layer_answer(refused, 400, "Bad request");
        }
        entry.unread_input = true;
        start_writing(entry, now);
        return;
      }
    }
  }
}

void HttpServer::State::read_body(Entry& entry, Steady::time_point now) {
  HttpExchange::Connection& connection = entry.connection;
  const std::uint64_t declared = entry.head.content_length().value_or(0);
  char buffer[64 * 1024];
  // A megabyte at most at a time: a fast upload keeps the loop from no other connection.
  for (int reads = 0; connection.body_received < declared; ++reads) {
    if (reads == 16) return;
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, declared - connection.body_received));
    const ssize_t got = ::recv(connection.fd, buffer, room, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      // The route says how much came.
      connection.body_end = HttpExchange::Connection::BodyEnd::kEnded;
      break;
    }
    connection.pending.append(buffer, static_cast<std::size_t>(got));
    connection.body_received += static_cast<std::uint64_t>(got);
    entry.until = std::min(connection.deadline, now + limits.read_timeout);
  }
  hand_over(entry);
}

void HttpServer::State::hand_over(Entry& entry) {
  entry.phase = Entry::Phase::kHandling;
  {
    const std::lock_guard hold(work_lock);
    queued.push_back(&entry);
  }
  work_ready.notify_one();
}

void HttpServer::State::start_writing(Entry& entry, Steady::time_point now) {
  entry.phase = Entry::Phase::kWriting;
  entry.written = 0;
  entry.until = now + limits.read_timeout;
}

bool HttpServer::State::write_answer(Entry& entry, short events, Steady::time_point now) {
  const int fd = entry.connection.fd;
  // What the client still sends is dropped meanwhile, so neither side waits on the other.
  if (entry.unread_input && (events & (POLLIN | POLLHUP | POLLERR)) != 0) entry.unread_input = discard_input(fd);
  const std::string& output = entry.connection.output;
  while (entry.written < output.size()) {
    const ssize_t sent =
        ::send(fd, output.data() + entry.written, output.size() - entry.written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      entry.written += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // the client went away: nothing more can be told
  }
  // After the answer: no more writing, and what the client still sends is read and dropped for
  // a moment, so that closing does not reset the connection before the client has read it.
  ::shutdown(fd, SHUT_WR);
  if (!entry.unread_input || stopping) return false;
  entry.phase = Entry::Phase::kDraining;
  entry.until = now + limits.drain_time;
  return true;
}

void HttpServer::State::take_finished(Steady::time_point now) {
  std::vector<Entry*> done;
  {
    const std::lock_guard hold(work_lock);
    done.swap(finished);
  }
  for (Entry* entry : done) start_writing(*entry, now);
}

void HttpServer::State::close_entry(std::uint64_t serial) {
  const auto found = open.find(serial);
  if (found == open.end()) return;
  close_fd(found->second->connection.fd);
  open.erase(found);
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

common::Expected<HttpServer> HttpServer::listen(int start, int max_tries, HttpLimits limits) {
  auto state = std::make_unique<State>(limits);
  const int last = start + max_tries - 1;
  for (int port = start; port <= last; ++port) {
    if (port < 1 || port > 65535) continue;
    // The port is taken by binding it for good: no probe that another program could beat.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return common::Error{std::string("Could not open a socket: ") + std::strerror(errno)};
    // A port whose only use is what closed connections left in TIME-WAIT is free: a dashboard
    // started again at once gets its port back. One that another socket listens on stays taken.
    const int reuse = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
      close_fd(fd);
      return common::Error{std::string("Could not set up a socket: ") + std::strerror(errno)};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
      close_fd(fd);
      continue;
    }
    state->listen_fd = fd;
    state->port = port;
    break;
  }
  if (state->listen_fd < 0) {
    return common::Error{"No free port found in range " + std::to_string(start) + "-" + std::to_string(last)};
  }
  if (common::Expected<void> opened = state->open_pipes(); !opened) return opened.take_error();
  return HttpServer(std::move(state));
}

common::Expected<HttpServer> HttpServer::on_listener(int listening_fd, HttpLimits limits) {
  auto state = std::make_unique<State>(limits);
  state->listen_fd = listening_fd;
  if (common::Expected<void> opened = state->open_pipes(); !opened) return opened.take_error();
  return HttpServer(std::move(state));
}

int HttpServer::port() const {
  return state_->port;
}

void HttpServer::stop() {
  state_->stopping = true;
  state_->stop_source.request_stop();
  const char wake = 1;
  [[maybe_unused]] const ssize_t woken = ::write(state_->stop_write, &wake, 1);
}

bool HttpServer::routes_running() const {
  const std::lock_guard hold(state_->work_lock);
  return state_->in_routes > 0;
}

void HttpServer::serve(HttpRoutes& routes, const common::Clock& clock) {
  State& state = *state_;
  using Entry = State::Entry;
  try {
    for (std::size_t i = 0; i < state.limits.workers; ++i) {
      state.workers.emplace_back([&state, &routes] { state.work(routes); });
    }
  } catch (const std::system_error&) {
    if (state.workers.empty()) return;  // no thread at all: nothing can be served
  }

  bool stop_taken = false;
  Steady::time_point stop_until{};
  Steady::time_point accept_pause{};
  std::vector<pollfd> watched;
  std::vector<std::uint64_t> serials;
  for (;;) {
    Steady::time_point now = Steady::now();
    if (state.stopping && !stop_taken) {
      // Nothing new is taken: requests still arriving and requests not yet begun are dropped;
      // those in hand are finished and answered, for a while.
      stop_taken = true;
      stop_until = now + state.limits.stop_grace;
      {
        const std::lock_guard hold(state.work_lock);
        for (Entry* entry : state.queued) entry->phase = Entry::Phase::kHeader;
        state.queued.clear();
      }
      std::vector<std::uint64_t> dropped;
      for (const auto& [serial, entry] : state.open) {
        if (entry->phase == Entry::Phase::kHeader || entry->phase == Entry::Phase::kBody ||
            entry->phase == Entry::Phase::kDraining) {
          dropped.push_back(serial);
        }
      }
      for (const std::uint64_t serial : dropped) state.close_entry(serial);
    }
    if (stop_taken && state.open.empty()) break;
    if (stop_taken && now >= stop_until) {
      // What is left waits on something outside (a mail server that trickles its reply, say) or
      // on a client that does not take its answer: the stop waits no longer. A route still
      // running keeps its connection (closed when the server goes), told already that nothing
      // more will pass.
      std::vector<std::uint64_t> dropped;
      for (const auto& [serial, entry] : state.open) {
        if (entry->phase == Entry::Phase::kHandling) {
          ::shutdown(entry->connection.fd, SHUT_RDWR);
        } else {
          dropped.push_back(serial);
        }
      }
      for (const std::uint64_t serial : dropped) state.close_entry(serial);
      break;
    }

    watched.clear();
    serials.clear();
    watched.push_back({state.stop_read, POLLIN, 0});
    watched.push_back({state.wake_read, POLLIN, 0});
    const bool accepting = !stop_taken && now >= accept_pause;
    watched.push_back({accepting ? state.listen_fd : -1, POLLIN, 0});
    Steady::time_point soonest = accepting ? Steady::time_point::max() : accept_pause;
    if (stop_taken) soonest = std::min(soonest, stop_until);
    for (const auto& [serial, entry] : state.open) {
      short events = 0;
      switch (entry->phase) {
        case Entry::Phase::kHandling:
          continue;
        case Entry::Phase::kHeader:
        case Entry::Phase::kBody:
        case Entry::Phase::kDraining:
          events = POLLIN;
          break;
        case Entry::Phase::kWriting:
          events = static_cast<short>(POLLOUT | (entry->unread_input ? POLLIN : 0));
          break;
      }
      watched.push_back({entry->connection.fd, events, 0});
      serials.push_back(serial);
      soonest = std::min(soonest, entry->until);
    }
    const int timeout = soonest == Steady::time_point::max() ? -1 : milliseconds_until(soonest, now);
    const int ready = ::poll(watched.data(), watched.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    now = Steady::now();
    if (ready > 0 && watched[0].revents != 0) {
      char drained[64];
      while (::read(state.stop_read, drained, sizeof drained) > 0) {
      }
    }
    if (ready > 0 && watched[1].revents != 0) {
      char drained[256];
      while (::read(state.wake_read, drained, sizeof drained) > 0) {
      }
    }
    state.take_finished(now);
    if (ready > 0) {
      for (std::size_t i = 0; i < serials.size(); ++i) {
        const short events = watched[i + 3].revents;
        if (events == 0) continue;
        const auto found = state.open.find(serials[i]);
        if (found == state.open.end()) continue;
        Entry& entry = *found->second;
        bool keep = true;
        switch (entry.phase) {
          case Entry::Phase::kHeader:
            state.read_header(entry, routes, now);
            break;
          case Entry::Phase::kBody:
            state.read_body(entry, now);
            break;
          case Entry::Phase::kWriting:
            keep = state.write_answer(entry, events, now);
            break;
          case Entry::Phase::kDraining:
            keep = discard_input(entry.connection.fd);
            break;
          case Entry::Phase::kHandling:
            break;
        }
        if (!keep) state.close_entry(serials[i]);
      }
      if (accepting && watched[2].revents != 0) state.accept_new(clock, now, accept_pause);
    }
    // Connections whose time is up: a header that did not come in time, an answer the client
    // does not take, a drain that has lasted long enough. A body that did not come in time goes
    // to its route, which says how much came.
    std::vector<std::uint64_t> expired;
    for (const auto& [serial, entry] : state.open) {
      if (entry->phase == Entry::Phase::kHandling || entry->until > now) continue;
      if (entry->phase == Entry::Phase::kBody) {
        entry->connection.body_end = HttpExchange::Connection::BodyEnd::kTimedOut;
        state.hand_over(*entry);
      } else {
        expired.push_back(serial);
      }
    }
    for (const std::uint64_t serial : expired) state.close_entry(serial);
  }

  bool left_running = false;
  {
    const std::lock_guard hold(state.work_lock);
    state.workers_end = true;
    left_running = state.in_routes > 0;
  }
  state.work_ready.notify_all();
  // A route the stop left running keeps its worker; the server's end waits for it.
  if (left_running) return;
  for (std::jthread& worker : state.workers) worker.join();
  // What the workers finished after the loop ended (only when poll itself failed) is closed.
  const std::lock_guard hold(state.work_lock);
  for (Entry* entry : state.finished) close_fd(entry->connection.fd);
  state.finished.clear();
}

}  // namespace oxlan::panel_host
