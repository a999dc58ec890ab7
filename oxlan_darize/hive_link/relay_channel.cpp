// The relay's WebSocket through Boost.Beast: TCP, TLS with certificate and host checks, the
// opening handshake with the relay's Host, a frame limit, pongs reported to the session, and a
// closing that waits only a short while for the relay's answer.

#include "hive_link/relay_channel.hpp"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/name_resolver.hpp"

namespace oxlan::hive_link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Above this, the read buffer is given back after a message, so an idle link holds little.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

// The TCP stream under the relay's WebSocket. It is there for its closing: once the WebSocket
// has sent its closing frame (stopping, answering the relay's close, or failing the connection
// for a frame that breaks the protocol), Beast waits for the relay to end its side of the
// connection for as long as the relay keeps it open; this stream waits answer_wait, then cuts it.
class RelayStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using lowest_layer_type = beast::tcp_stream::socket_type;  // what the TLS stream asks for

  explicit RelayStream(asio::io_context& ioc) : tcp_(ioc) {}

  executor_type get_executor() { return tcp_.get_executor(); }
  beast::tcp_stream& next_layer() { return tcp_; }
  lowest_layer_type& lowest_layer() { return tcp_.socket(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return tcp_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return tcp_.async_write_some(buffers, std::forward<Token>(token));
  }

  void set_answer_wait(std::chrono::steady_clock::duration wait) { answer_wait_ = wait; }
  std::chrono::steady_clock::duration answer_wait() const { return answer_wait_; }

 private:
  beast::tcp_stream tcp_;
  std::chrono::steady_clock::duration answer_wait_ = std::chrono::seconds(1);
};

// The end of a plain connection: no more is sent, and what the relay still sends is read and
// dropped until it closes its side or answer_wait has passed; the socket is closed either way.
// It always succeeds: the reason the WebSocket closed (a frame that broke the protocol, say) is
// the connection's outcome, not how its last bytes went.
class PlainTeardown {
 public:
  explicit PlainTeardown(RelayStream& stream) : stream_(stream), scratch_(std::make_unique<Scratch>()) {}

  template <class Self>
  void operator()(Self& self, beast::error_code ec = {}, std::size_t = 0) {
    beast::tcp_stream& link = stream_.next_layer();
    if (!started_) {
      started_ = true;
      beast::error_code ignored;
      link.socket().shutdown(tcp::socket::shutdown_send, ignored);
      link.expires_after(stream_.answer_wait());
    } else if (ec) {
      link.close();
      self.complete(beast::error_code{});
      return;
    }
    link.async_read_some(asio::buffer(*scratch_), std::move(self));
  }

 private:
  using Scratch = std::array<char, 4096>;
  RelayStream& stream_;
  std::unique_ptr<Scratch> scratch_;
  bool started_ = false;
};

// The end of a TLS connection: Beast's (the TLS closing, then the plain teardown above), the
// TLS closing bounded by answer_wait as well, and it too always succeeds.
class TlsTeardown {
 public:
  TlsTeardown(beast::role_type role, ssl::stream<RelayStream>& stream) : role_(role), stream_(stream) {}

  template <class Self>
  void operator()(Self& self, beast::error_code = {}) {
    beast::tcp_stream& link = stream_.next_layer().next_layer();
    if (!started_) {
      started_ = true;
      link.expires_after(stream_.next_layer().answer_wait());
      beast::async_teardown(role_, stream_, std::move(self));
      return;
    }
    link.close();
    self.complete(beast::error_code{});
  }

 private:
  beast::role_type role_;
  ssl::stream<RelayStream>& stream_;
  bool started_ = false;
};

// Found by Beast (by argument-dependent look-up) in place of its own teardowns for these streams.
template <class Handler>
auto async_teardown(beast::role_type, RelayStream& stream, Handler&& handler) {
  return asio::async_compose<Handler, void(beast::error_code)>(PlainTeardown(stream), handler, stream);
}

template <class Handler>
auto async_teardown(beast::role_type role, ssl::stream<RelayStream>& stream, Handler&& handler) {
  return asio::async_compose<Handler, void(beast::error_code)>(TlsTeardown(role, stream), handler, stream);
}

template <class Ws>
class Channel : public RelayChannel {
 public:
  template <class... Args>
  explicit Channel(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }

  asio::awaitable<boost::system::error_code> read(std::string& text, bool& binary) override {
    auto [ec, size] = co_await ws_.async_read(buffer_, kTuple);
    binary = !ws_.got_text();
    text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> write(const std::string& text) override {
    auto [ec, size] = co_await ws_.async_write(asio::buffer(text), kTuple);
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> ping() override {
    auto [ec] = co_await ws_.async_ping({}, kTuple);
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> close() override {
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kTuple);
    co_return ec;
  }
  void shut() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }
  bool closed_normally(const boost::system::error_code& ec) const override { return ec == websocket::error::closed; }
  bool broke_protocol(const boost::system::error_code& ec) const override {
    return ec == websocket::condition::protocol_violation;
  }
  CloseReason close_reason() const override {
    const websocket::close_reason& reason = ws_.reason();
    return CloseReason{static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  Ws ws_;
  beast::flat_buffer buffer_;
};

using PlainWs = websocket::stream<RelayStream>;
using TlsWs = websocket::stream<ssl::stream<RelayStream>>;

template <class Ws>
asio::awaitable<void> open(Channel<Ws>& channel, const RelayEndpoint& endpoint,
                           const std::vector<tcp::endpoint>& endpoints, const ChannelSettings& settings) {
  Ws& ws = channel.ws();
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    ws.next_layer().next_layer().set_answer_wait(settings.close_answer_wait);
  } else {
    ws.next_layer().set_answer_wait(settings.close_answer_wait);
  }
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(settings.connect_timeout);
  {
    auto [ec, connected] = co_await lowest.async_connect(endpoints, kTuple);
    if (ec) throw std::runtime_error(ec.message());
  }
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& stream = ws.next_layer();
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
    if (!common::resolve_without_lookup(endpoint.host)) {
      // Server Name Indication, for relays behind a shared address; never for an address.
      SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str());
    }
    lowest.expires_after(settings.connect_timeout);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    if (ec) throw std::runtime_error("TLS handshake failed: " + ec.message());
  }
  lowest.expires_never();
  ws.set_option(websocket::stream_base::timeout{settings.handshake_timeout, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(beast::http::field::user_agent, "oxlan-hive-link"); }));
  ws.read_message_max(settings.max_message);
  ws.text(true);
  ws.control_callback([on_pong = settings.on_pong](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong && on_pong) on_pong();
  });
  const std::string host = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  auto [ec] = co_await ws.async_handshake(host + ":" + endpoint.port, endpoint.target, kTuple);
  if (ec) throw std::runtime_error("WebSocket handshake failed: " + ec.message());
}

}  // namespace

asio::awaitable<std::unique_ptr<RelayChannel>> open_channel(asio::io_context& ioc, const RelayEndpoint& endpoint,
                                                            const std::vector<std::string>& addresses,
                                                            ChannelSettings settings) {
  std::vector<tcp::endpoint> endpoints;
  unsigned long port = 0;
  try {
    port = std::stoul(endpoint.port);
  } catch (const std::exception&) {
    throw std::runtime_error("the relay's port is not valid: " + endpoint.port);
  }
  for (const std::string& address : addresses) {
    beast::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address, ec);
    if (!ec) endpoints.emplace_back(ip, static_cast<unsigned short>(port));
  }
  if (endpoints.empty()) throw std::runtime_error("no address to connect to for " + endpoint.host);

  if (!endpoint.tls) {
    auto channel = std::make_unique<Channel<PlainWs>>(nullptr, ioc);
    co_await open(*channel, endpoint, endpoints, settings);
    co_return channel;
  }
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  if (settings.ca_file) {
    tls->load_verify_file(*settings.ca_file, ec);
  } else {
    tls->set_default_verify_paths(ec);
  }
  if (ec) throw std::runtime_error("cannot load the trusted certificates: " + ec.message());
  tls->set_verify_mode(ssl::verify_peer);
  auto channel = std::make_unique<Channel<TlsWs>>(tls, ioc, *tls);
  co_await open(*channel, endpoint, endpoints, settings);
  co_return channel;
}

}  // namespace oxlan::hive_link
