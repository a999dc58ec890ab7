#pragma once
// The dashboard's HTTP/1.0 service on 127.0.0.1: one connection at a time, one request per
// connection. Beast reads the request line and the header; the route that wants a body reads it
// with its own limit; answers are written here byte for byte: the status line, "Server" and
// "Date", then the route's own headers in the route's order, then the body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"

namespace oxlan::panel_host {

// How long the service waits for a client.
struct HttpLimits {
  std::chrono::milliseconds read_timeout{5000};       // for each read of the request
  std::chrono::milliseconds request_deadline{10000};  // for reading the whole request
  std::chrono::milliseconds drain_time{2000};         // reading what is left after an early answer
  std::size_t header_limit = 16 * 1024;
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
  // The body, exactly as long as its declared Content-Length (none: empty). Throws a
  // RequestFailure of kind kValue when the declared length is above `max_size` (before a byte
  // is read), or when the client ends or stalls before the whole body has come.
  std::string read_body(std::uint64_t max_size);
  // Writes the one answer of the request; later calls write nothing.
  void send(int status, const HeaderList& headers, std::string_view body);
  bool answered() const { return answered_; }
  // True when every byte the client declared has been read.
  bool body_consumed() const;

 private:
  Connection& connection_;
  std::string method_;
  std::string target_;
  HeaderList headers_;
  std::optional<std::uint64_t> content_length_;
  std::optional<std::string> body_;
  bool answered_ = false;
};

using RequestHandler = std::function<void(HttpExchange&)>;

// The standard reason phrase of a status ("OK", "Not Found" ...).
std::string_view reason_phrase(int status);

// The listening socket and its serving loop.
class HttpServer {
 public:
  // Binds and listens on 127.0.0.1 at the first port from `start` to `start + max_tries - 1`
  // that binds; "No free port found in range A-B" when none does.
  static common::Expected<HttpServer> listen(int start, int max_tries, HttpLimits limits = {});

  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  ~HttpServer();

  int port() const;
  // Accepts and answers one connection after the other until stop(); the request in hand is
  // finished first. `clock` gives the "Date" header.
  void serve(const RequestHandler& handler, const common::Clock& clock);
  // From any thread (and more than once).
  void stop();

 private:
  struct State;
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace oxlan::panel_host
