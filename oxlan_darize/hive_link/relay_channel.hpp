#pragma once
// One open WebSocket to the relay, behind a small interface so that the session's loops are
// compiled once for plain and TLS connections and Beast stays in relay_channel.cpp.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hive_link/relay_url.hpp"

namespace oxlan::hive_link {

class RelayChannel {
 public:
  // What the relay's closing frame said: its code (0 when it gave none) and its reason.
  struct CloseReason {
    int code = 0;
    std::string reason;
  };

  virtual ~RelayChannel() = default;
  // The next message into `text`; `binary` tells what kind it was. An orderly close by the relay
  // is reported as closed_normally(ec).
  virtual boost::asio::awaitable<boost::system::error_code> read(std::string& text, bool& binary) = 0;
  // One text message (one write of the connection at a time: the session has one writer).
  virtual boost::asio::awaitable<boost::system::error_code> write(const std::string& text) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> ping() = 0;
  // The closing handshake, bounded by the handshake time-out.
  virtual boost::asio::awaitable<boost::system::error_code> close() = 0;
  // Closes the socket at once: every pending operation ends.
  virtual void shut() = 0;
  virtual bool closed_normally(const boost::system::error_code& ec) const = 0;
  // Whether a read ended because the relay sent what breaks the WebSocket protocol.
  virtual bool broke_protocol(const boost::system::error_code& ec) const = 0;
  // After closed_normally: the relay's closing frame.
  virtual CloseReason close_reason() const = 0;
};

struct ChannelSettings {
  std::chrono::steady_clock::duration connect_timeout;    // TCP connect and TLS, each
  std::chrono::steady_clock::duration handshake_timeout;  // WebSocket opening and closing
  // Once this end has sent its closing frame: how long the relay has to end the connection.
  std::chrono::steady_clock::duration close_answer_wait = std::chrono::seconds(1);
  std::size_t max_message = 0;
  std::optional<std::string> ca_file;  // trusted certificates; none: the system's
  std::function<void()> on_pong;       // called on the client thread for each pong
};

// Connects to the first of `addresses` that answers, runs TLS (certificate chain and host name
// checked, SNI for names) for wss, and the WebSocket opening. Throws std::runtime_error with
// the reason on any failure.
boost::asio::awaitable<std::unique_ptr<RelayChannel>> open_channel(boost::asio::io_context& ioc,
                                                                   const RelayEndpoint& endpoint,
                                                                   const std::vector<std::string>& addresses,
                                                                   ChannelSettings settings);

}  // namespace oxlan::hive_link
