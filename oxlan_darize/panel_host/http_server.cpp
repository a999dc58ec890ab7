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
#include <cstring>
#include <ctime>
#include <limits>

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

// One accepted connection: its socket, what was read past the header, and the time left.
struct HttpExchange::Connection {
  int fd = -1;
  const HttpLimits& limits;
  const common::Clock& clock;
  Steady::time_point deadline;
  std::string pending;  // bytes read past the header, not yet handed to anyone
  std::uint64_t body_read = 0;

  enum class ReadOutcome { kData, kEnd, kTimedOut };

  // Appends what the client sends next to `into`, waiting at most the read time-out and never
  // past the request's deadline.
  ReadOutcome read_more(std::string& into, std::size_t at_most) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      const auto wait = std::min(left, limits.read_timeout);
      if (wait.count() <= 0) return ReadOutcome::kTimedOut;
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return ReadOutcome::kEnd;
      if (ready == 0) return ReadOutcome::kTimedOut;
      char buffer[64 * 1024];
      const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, at_most), 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return ReadOutcome::kEnd;
      into.append(buffer, static_cast<std::size_t>(got));
      return ReadOutcome::kData;
    }
  }

  void write_all(std::string_view bytes) {
    const auto until = Steady::now() + limits.read_timeout;
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
        if (left.count() <= 0) return;
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
        continue;
      }
      return;  // the client went away: nothing more can be told
    }
  }
};

HttpExchange::HttpExchange(Connection& connection, std::string method, std::string target, HeaderList headers,
                           std::optional<std::uint64_t> content_length)
    : connection_(connection),
      method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      content_length_(content_length) {}

std::string HttpExchange::header(std::string_view name) const {
  const std::string wanted = common::text::ascii_lower(name);
  for (const auto& [key, value] : headers_) {
    if (common::text::ascii_lower(key) == wanted) return value;
  }
  return {};
}

bool HttpExchange::body_consumed() const {
  return connection_.body_read >= content_length_.value_or(0);
}

std::string HttpExchange::read_body(std::uint64_t max_size) {
  if (body_) return *body_;
  const std::uint64_t declared = content_length_.value_or(0);
  if (declared > max_size) {
    throw RequestFailure(RequestFailureKind::kValue, "Request too large (" + std::to_string(declared) + " bytes, max " +
                                                         std::to_string(max_size) + ")");
  }
  const auto size = static_cast<std::size_t>(declared);
  std::string body;
  body.reserve(size);
  const std::size_t from_pending = std::min(size, connection_.pending.size());
  body.append(connection_.pending, 0, from_pending);
  connection_.pending.erase(0, from_pending);
  while (body.size() < size) {
    const Connection::ReadOutcome outcome = connection_.read_more(body, size - body.size());
    if (outcome == Connection::ReadOutcome::kData) continue;
    connection_.body_read = body.size();
    const std::string got = std::to_string(body.size()) + " of " + std::to_string(size) + " bytes";
    throw RequestFailure(RequestFailureKind::kValue, outcome == Connection::ReadOutcome::kEnd
                                                         ? "Request body incomplete (received " + got + ")"
                                                         : "Request body not received in time (received " + got + ")");
  }
  connection_.body_read = body.size();
  body_ = std::move(body);
  return *body_;
}

void HttpExchange::send(int status, const HeaderList& headers, std::string_view body) {
  if (answered_) return;
  answered_ = true;
  std::string out;
  out.reserve(256 + body.size());
  out += "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  out += "Server: " + std::string(kServerName) + "\r\n";
  out += "Date: " + http_date(connection_.clock.now()) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  // The answer to HEAD is the header alone: its Content-Length still names the body it would carry.
  if (method_ != "HEAD") out += body;
  connection_.write_all(out);
}

struct HttpServer::State {
  int listen_fd = -1;
  int stop_read = -1;
  int stop_write = -1;
  int port = 0;
  HttpLimits limits;
  std::atomic<bool> stopping{false};

  ~State() {
    close_fd(listen_fd);
    close_fd(stop_read);
    close_fd(stop_write);
  }

  void serve_connection(int fd, const RequestHandler& handler, const common::Clock& clock);
};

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

// After the answer: no more writing, and what the client still sends is read and dropped for a
// moment, so that closing does not reset the connection before the client has read the answer.
void finish_connection(int fd, bool unread_input, const HttpLimits& limits) {
  ::shutdown(fd, SHUT_WR);
  if (!unread_input) return;
  const auto until = Steady::now() + limits.drain_time;
  char buffer[64 * 1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
    if (left.count() <= 0) return;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

}  // namespace

void HttpServer::State::serve_connection(int fd, const RequestHandler& handler, const common::Clock& clock) {
  HttpExchange::Connection connection{fd, limits, clock, Steady::now() + limits.request_deadline, {}, 0};
  http::request_parser<http::empty_body> parser;
  parser.eager(false);
  parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());

  std::string buffer;
  boost::beast::error_code error;
  for (;;) {
    if (!buffer.empty()) {
      const std::size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), error);
      buffer.erase(0, used);
      if (parser.is_header_done()) break;
      if (error && error != http::error::need_more) break;
      error = {};
    }
    if (buffer.size() > limits.header_limit + 1) {
      error = http::error::header_limit;
      break;
    }
    const auto outcome = connection.read_more(buffer, limits.header_limit + 2 - buffer.size());
    if (outcome != HttpExchange::Connection::ReadOutcome::kData) {
      // A client that never finishes its header gets no answer.
      finish_connection(fd, false, limits);
      return;
    }
  }

  if (!parser.is_header_done()) {
    HttpExchange refused(connection, {}, {}, {}, std::nullopt);
    if (error == http::error::header_limit) {
      layer_answer(refused, 431, "Request header too large");
    } else {
      layer_answer(refused, 400, "Bad request");
    }
    finish_connection(fd, true, limits);
    return;
  }
  connection.pending = std::move(buffer);

  const http::request<http::empty_body>& request = parser.get();
  HeaderList headers;
  for (const auto& field : request) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  std::optional<std::uint64_t> length;
  if (const auto declared = parser.content_length()) length = *declared;
  HttpExchange exchange(connection, std::string(request.method_string()), std::string(request.target()),
                        std::move(headers), length);

  const std::string_view method = exchange.method();
  if (parser.chunked()) {
    layer_answer(exchange, 400, "Chunked request bodies are not supported");
  } else if (method != "GET" && method != "POST" && method != "DELETE") {
    layer_answer(exchange, 501, "Unsupported method");
  } else {
    try {
      handler(exchange);
    } catch (...) {
      // A route that fails without answering ends its connection without an answer; the
      // service goes on with the next one.
    }
  }
  finish_connection(fd, !exchange.body_consumed() || parser.chunked(), limits);
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

common::Expected<HttpServer> HttpServer::listen(int start, int max_tries, HttpLimits limits) {
  auto state = std::make_unique<State>();
  state->limits = limits;
  const int last = start + max_tries - 1;
  for (int port = start; port <= last; ++port) {
    if (port < 1 || port > 65535) continue;
    // The port is taken by binding it for good: no probe that another program could beat.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::Error{std::string("Could not open a socket: ") + std::strerror(errno)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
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
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return common::Error{std::string("Could not make the stop pipe: ") + std::strerror(errno)};
  }
  state->stop_read = pipe_ends[0];
  state->stop_write = pipe_ends[1];
  return HttpServer(std::move(state));
}

int HttpServer::port() const {
  return state_->port;
}

void HttpServer::stop() {
  state_->stopping = true;
  const char wake = 1;
  [[maybe_unused]] const ssize_t written = ::write(state_->stop_write, &wake, 1);
}

void HttpServer::serve(const RequestHandler& handler, const common::Clock& clock) {
  while (!state_->stopping) {
    pollfd entries[2] = {{state_->listen_fd, POLLIN, 0}, {state_->stop_read, POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0 || state_->stopping) return;
    if ((entries[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(state_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the connection stays queued; try again shortly rather
        // than spin on a socket that keeps saying it is ready.
        pollfd stop_entry{state_->stop_read, POLLIN, 0};
        ::poll(&stop_entry, 1, 100);
      }
      continue;
    }
    state_->serve_connection(fd, handler, clock);
    ::close(fd);
  }
}

}  // namespace oxlan::panel_host
