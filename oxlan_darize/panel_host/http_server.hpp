#pragma once
// The dashboard's HTTP/1.0 service on 127.0.0.1: one request per connection, many connections at
// once. One thread waits on every connection: it reads requests (header, then as much of the
// body as the routes allow) as their bytes come, writes the answers out and drains what clients
// still send, each connection within deadlines of its own, so a slow or silent client holds
// nobody else up. Only a request that is whole goes to one of a few worker threads, where its
// route runs; a route that waits long on something outside gives its answer later, from a thread
// of its own, and leaves its worker to the others. Beast reads the request line and the header;
// answers are written here byte for byte: the status line, "Server" and "Date", then the route's
// own headers in the route's order, then the body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"

namespace oxlan::panel_host {

// How long the service waits for a client, and how many it serves at once.
struct HttpLimits {
  std::chrono::milliseconds read_timeout{5000};       // for each read of the request; for writing the answer
  std::chrono::milliseconds request_deadline{10000};  // for reading the whole request, body included
  std::chrono::milliseconds drain_time{2000};         // reading what is left after an early answer
  // How long a stop waits for the requests in hand; a route still running then is left to
  // itself and its client gets no answer.
  std::chrono::milliseconds stop_grace{1000};
  std::size_t header_limit = 16 * 1024;
  // Connections open at once; a new one beyond them takes the place of the one that has waited
  // longest for its header to come.
  std::size_t max_connections = 512;
  // Requests whose routes run at once.
  std::size_t workers = 8;
};

// The three ways a request's body can be refused; the POST routes answer each in its own way.
enum class RequestFailureKind {
  kJson,   // the body is no JSON text
  kValue,  // a value of the request is unacceptable (length, encoding, a truncated body)
  kOther,  // anything else (a JSON body that is not an object, a field of the wrong type)
};

class RequestFailure : public std::runtime_error {
 public:
  RequestFailure(RequestFailureKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  RequestFailureKind kind() const { return kind_; }

 private:
  RequestFailureKind kind_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The request line and header of one request, read as their bytes come.
class RequestHead {
 public:
  enum class State {
    kMore,      // the header is not complete yet
    kDone,      // the header is read; what came after it is in rest()
    kBad,       // not an HTTP request
    kTooLarge,  // the header is longer than its limit
  };
  explicit RequestHead(std::size_t header_limit);
  ~RequestHead();
  RequestHead(const RequestHead&) = delete;
  RequestHead& operator=(const RequestHead&) = delete;

  // Takes the next bytes of the connection (at most room() of them are looked at).
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // How many more bytes the header may take before it is too large.
  std::size_t room() const;

  // Once kDone:
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const HeaderList& headers() const { return headers_; }
  // The first header of that name, in any case; "" when there is none.
  std::string header(std::string_view name) const;
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  bool chunked() const { return chunked_; }
  std::string& rest() { return rest_; }

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::size_t header_limit_;
  State state_ = State::kMore;
  std::string buffer_;
  std::string method_;
  std::string target_;
  HeaderList headers_;
  std::optional<std::uint64_t> content_length_;
  bool chunked_ = false;
  std::string rest_;
};

class LateAnswer;

// One request on its connection, as a route sees it.
class HttpExchange {
 public:
  struct Connection;
  HttpExchange(Connection& connection, std::string method, std::string target, HeaderList headers,
               std::optional<std::uint64_t> content_length);

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  // The first header of that name, in any case; "" when there is none.
  std::string header(std::string_view name) const;
  // The body, exactly as long as its declared Content-Length (none: empty), as the service
  // gathered it before the route ran. Throws a RequestFailure of kind kValue when the declared
  // length is above `max_size` or above what the routes let the service gather for the request
  // (no byte of it was read then), or when the client ended or stalled before the whole body had
  // come.
  std::string read_body(std::uint64_t max_size);
  // Sets the one answer of the request (written out once the route is done); later calls set
  // nothing. The answer to HEAD is its header alone.
  void send(int status, const HeaderList& headers, std::string_view body);
  bool answered() const { return answered_; }
  // True when every byte the client declared has been read.
  bool body_consumed() const;
  // Requested when the service stops: a route that waits on something outside ends its wait.
  std::stop_token stop_token() const;
  // Lets the route end before its answer is known: its worker goes back to the other requests at
  // once, and the answer is set through the handle, from any thread (this exchange sets nothing
  // more). Until the handle goes, the request stays in hand: a stop waits for it as for a route
  // still running. A handle that goes without an answer ends the connection unanswered. Once
  // per request (std::logic_error otherwise).
  LateAnswer answer_later();

 private:
  friend class LateAnswer;
  Connection& connection_;
  std::string method_;
  std::string target_;
  HeaderList headers_;
  std::optional<std::uint64_t> content_length_;
  std::optional<std::string> body_;
  bool answered_ = false;
};

// The answer of a request whose route ended before it was known (HttpExchange::answer_later).
class LateAnswer {
 public:
  LateAnswer(LateAnswer&&) noexcept = default;
  LateAnswer& operator=(LateAnswer&&) = delete;
  // Hands the request back to the service: its answer is written out, or its connection ends.
  ~LateAnswer();

  HttpExchange& exchange() { return *exchange_; }

 private:
  friend class HttpExchange;
  explicit LateAnswer(std::unique_ptr<HttpExchange> exchange) : exchange_(std::move(exchange)) {}
  std::unique_ptr<HttpExchange> exchange_;
};

// What the service serves: its routes, and how much of a request's body they may read.
class HttpRoutes {
 public:
  virtual ~HttpRoutes() = default;
  // The most body bytes the service gathers for a request before its route runs, from its
  // head alone (called on the service's own thread). A request declaring more reaches its route
  // at once, unread, for the route to refuse; one whose route reads no body should get 0.
  virtual std::uint64_t body_allowance(const RequestHead& head) const = 0;
  // Answers one request, or leaves its answer for later (called on a worker thread, several at
  // once).
  virtual void handle(HttpExchange& exchange) = 0;
};

// The standard reason phrase of a status ("OK", "Not Found" ...).
std::string_view reason_phrase(int status);

// The listening socket and its service.
class HttpServer {
 public:
  // Binds and listens on 127.0.0.1 at the first port from `start` to `start + max_tries - 1`
  // that binds; "No free port found in range A-B" when none does.
  static common::Expected<HttpServer> listen(int start, int max_tries, HttpLimits limits = {});
  // Serves on a socket that already listens, of any family (a Unix socket for a client that is
  // no network peer), closed with the server; its port() is 0.
  static common::Expected<HttpServer> on_listener(int listening_fd, HttpLimits limits = {});

  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  ~HttpServer();

  int port() const;
  // Serves connections until stop(), calling `routes` on the worker threads, several requests
  // at once. After stop() the requests in hand are finished and answered first, for at most the
  // stop grace; connections whose request has not come whole are closed. `clock` gives the
  // "Date" header. `routes` outlives the server: a route still running when serve() returns
  // keeps its worker until it ends, and the server's destruction waits for it.
  void serve(HttpRoutes& routes, const common::Clock& clock);
  // From any thread (and more than once).
  void stop();
  // True while a route still runs on a worker (after serve() returned: one the stop left to
  // itself).
  bool routes_running() const;

 private:
  struct State;
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace oxlan::panel_host
