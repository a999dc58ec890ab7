// The client thread: its event loop, the connection loop with its growing pause, and one
// session at a time over a relay channel (relay_channel.cpp): a reader, the handling of the
// frames it read, the one writer (queued frames, heartbeats, pings), the heartbeat, the pong
// deadline and the coalesced writes of received records.
//
// The reader runs ahead of the handling, up to a bounded backlog, so that the relay's pongs (and
// its pings, which the connection answers while it reads) are never queued behind a flood of
// frames still to be handled; the handling gives way to the reader after each frame.

#include "hive_link/relay_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "common/name_resolver.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "hive_link/frames.hpp"
#include "hive_link/relay_channel.hpp"
#include "hive_link/relay_url.hpp"

namespace oxlan::hive_link {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The backlog of frames read and not yet handled: the reader waits while it is full.
constexpr std::size_t kInboxFrames = 1024;
constexpr std::size_t kInboxBytes = 16u << 20;

std::chrono::steady_clock::duration seconds_of(double seconds) {
  if (!(seconds > 0.0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view close_code_name(int code) {
  switch (code) {
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1007:
      return "invalid frame payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1014:
      return "bad gateway";
    default:
      return {};
  }
}

// A close by the relay ends the session without error when it says the session is over (1000)
// or the relay is going away (1001), or gives no code; any other code is the session's failure,
// told with the code and the relay's reason.
std::optional<std::string> close_failure(const RelayChannel::CloseReason& close) {
  if (close.code == 0 || close.code == 1000 || close.code == 1001) return std::nullopt;
  std::string text = "the relay closed the session (code " + std::to_string(close.code);
  if (const std::string_view name = close_code_name(close.code); !name.empty()) {
    text += ", ";
    text += name;
  }
  text += ")";
  if (!close.reason.empty()) text += ": " + close.reason;
  return text;
}

class SessionFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the session's loops share. Everything here is touched on the client thread only.
struct Session {
  explicit Session(asio::io_context& ioc)
      : writer_wake(ioc),
        heartbeat_timer(ioc),
        ping_timer(ioc),
        pong_timer(ioc),
        reader_wake(ioc),
        handler_wake(ioc),
        store_timer(ioc),
        done(ioc) {}

  std::unique_ptr<RelayChannel> channel;
  bool over = false;             // the reader has ended: the connection is done with
  bool close_requested = false;  // stop: the writer closes the connection
  std::string failure;           // why the session cut the connection itself
  std::optional<std::string> heartbeat;
  bool ping_due = false;
  bool awaiting_pong = false;

  std::deque<std::string> inbox;  // frames read and not handled yet, in arrival order
  std::size_t inbox_bytes = 0;
  std::uint64_t messages_read = 0;
  bool reader_waiting = false;   // held back by a full inbox right now
  bool reader_held = false;      // held back since the last ping went out
  bool handler_waiting = false;  // waiting for a frame
  bool store_idle = false;       // the store writer waits for records to write
  bool told_too_deep = false;    // a frame nested beyond the reader's depth has been logged

  int aux_running = 0;
  asio::steady_timer writer_wake;
  asio::steady_timer heartbeat_timer;
  asio::steady_timer ping_timer;
  asio::steady_timer pong_timer;
  asio::steady_timer reader_wake;
  asio::steady_timer handler_wake;
  asio::steady_timer store_timer;
  asio::steady_timer done;

  bool inbox_full() const { return inbox.size() >= kInboxFrames || inbox_bytes >= kInboxBytes; }
};

void aux_done(Session& session) {
  if (--session.aux_running == 0) session.done.cancel();
}

}  // namespace

class RelayConnection::Loop {
 public:
  Loop(RelaySessionHost& host, const common::Context& context, const HiveLinkTiming& timing, std::stop_token stop)
      : host_(host), context_(context), stop_(std::move(stop)), timing_(timing), pause_(ioc_), close_timer_(ioc_) {}

  void run() {
    asio::co_spawn(ioc_, connection_loop(), [this](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        crash_ = e.what();
      } catch (...) {
        crash_ = "unknown error";
      }
    });
    ioc_.run();
    if (crash_) host_.logger().error("Event loop crashed: " + *crash_);
  }

  void request_stop() {
    asio::post(ioc_, [this] { on_stop(); });
  }
  void force_stop() { ioc_.stop(); }

 private:
  void on_stop() {
    pause_.cancel();
    if (current_ && !current_->over) {
      current_->close_requested = true;
      current_->writer_wake.cancel();
      current_->reader_wake.cancel();  // a reader held back by the backlog reads the close
      current_->handler_wake.cancel();
      close_timer_.expires_after(seconds_of(timing_.close_wait));
      close_timer_.async_wait([session = current_](const boost::system::error_code& ec) {
        if (!ec && session->channel) session->channel->shut();
      });
    } else {
      ioc_.stop();
    }
  }

  asio::awaitable<void> connection_loop() {
    double delay = timing_.reconnect_delay;
    while (!host_.stopping()) {
      host_.set_state(ConnectionState::CONNECTING);
      std::optional<std::string> failure;
      try {
        co_await run_session();
      } catch (const std::exception& error) {
        failure = error.what();
      }
      if (host_.stopping()) co_return;
      if (failure) {
        host_.session_failed(*failure);
      } else {
        // The relay ended the session: the node is not connected while it waits to come back.
        host_.set_state(ConnectionState::RECONNECTING);
      }
      host_.logger().info("Reconnecting in " + common::format_fixed(delay, 0) + "s...");
      pause_.expires_after(seconds_of(delay * timing_.pause_scale));
      co_await pause_.async_wait(kTuple);
      delay = std::min(delay * 1.5, timing_.max_reconnect_delay);
    }
  }

  // One session; throws with the reason when it ends badly.
  asio::awaitable<void> run_session() {
    common::Expected<RelayEndpoint> endpoint = parse_relay_url(host_.relay_url());
    if (!endpoint) throw SessionFailure(endpoint.error());
    static constexpr std::string_view kPlainRefused = "plain ws:// is refused except to loopback addresses; use wss://";
    if (!endpoint->tls && !common::resolve_without_lookup(endpoint->host))
      throw SessionFailure(std::string(kPlainRefused));
    static const common::LoopbackOnlyResolver loopback_only;
    const common::NameResolver& resolver = context_.resolver != nullptr ? *context_.resolver : loopback_only;
    const auto within = std::chrono::duration_cast<std::chrono::milliseconds>(seconds_of(timing_.connect_timeout));
    common::Expected<std::vector<std::string>> addresses = resolver.resolve(endpoint->host, stop_, within);
    if (!addresses) throw SessionFailure(addresses.error());
    for (const std::string& address : *addresses) {
      if (!endpoint->tls && !common::is_loopback_address(address)) throw SessionFailure(std::string(kPlainRefused));
    }
    if (host_.stopping()) co_return;

    auto session = std::make_shared<Session>(ioc_);
    ChannelSettings settings;
    settings.connect_timeout = seconds_of(timing_.connect_timeout);
    settings.handshake_timeout = seconds_of(timing_.handshake_timeout);
    settings.close_answer_wait = seconds_of(timing_.close_answer_wait);
    settings.max_message = kMaxFrameBytes;
    if (std::optional<std::string> file = context_.environment.get("SSL_CERT_FILE"); file && !file->empty()) {
      settings.ca_file = std::move(*file);
    }
    Session* raw = session.get();
    settings.on_pong = [raw] {
      raw->awaiting_pong = false;
      raw->pong_timer.cancel();
    };
    session->channel = co_await open_channel(ioc_, *endpoint, *addresses, std::move(settings));
    if (host_.stopping()) {
      session->channel->shut();
      co_return;
    }
    co_await run_open_session(session);
  }

  asio::awaitable<void> run_open_session(std::shared_ptr<Session> session) {
    current_ = session;
    host_.set_state(ConnectionState::CONNECTED);
    host_.session_opened();
    std::weak_ptr<Session> weak = session;
    host_.set_sender_wake([this, weak] {
      asio::post(ioc_, [weak] {
        if (auto alive = weak.lock()) alive->writer_wake.cancel();
      });
    });

    session->aux_running = 5;
    asio::co_spawn(ioc_, writer_loop(session), asio::detached);
    asio::co_spawn(ioc_, heartbeat_loop(session), asio::detached);
    asio::co_spawn(ioc_, ping_loop(session), asio::detached);
    asio::co_spawn(ioc_, handler_loop(session), asio::detached);
    asio::co_spawn(ioc_, store_loop(session), asio::detached);
    const std::optional<std::string> failure = co_await receive_loop(session);

    // The session ends with its reader; the other loops are told and awaited (the handling
    // first finishes what was read, unless the client is being stopped).
    session->over = true;
    host_.set_sender_wake(nullptr);
    session->writer_wake.cancel();
    session->heartbeat_timer.cancel();
    session->ping_timer.cancel();
    session->pong_timer.cancel();
    session->store_timer.cancel();
    if (session->handler_waiting) session->handler_wake.cancel();
    session->channel->shut();
    while (session->aux_running > 0) {
      session->done.expires_at(asio::steady_timer::time_point::max());
      co_await session->done.async_wait(kTuple);
    }
    host_.write_received_records();
    close_timer_.cancel();
    current_.reset();
    if (failure) throw SessionFailure(*failure);
  }

  // Reads the relay's messages into the inbox, in arrival order, while it has room; answers
  // why the session failed, or nothing for an orderly end.
  asio::awaitable<std::optional<std::string>> receive_loop(std::shared_ptr<Session> session) {
    std::string text;
    for (;;) {
      while (session->inbox_full() && !host_.stopping()) {
        session->reader_waiting = true;
        session->reader_held = true;
        session->reader_wake.expires_at(asio::steady_timer::time_point::max());
        co_await session->reader_wake.async_wait(kTuple);
        session->reader_waiting = false;
      }
      if (host_.stopping()) co_return std::nullopt;
      bool binary = false;
      const boost::system::error_code ec = co_await session->channel->read(text, binary);
      if (ec) {
        if (session->close_requested) co_return std::nullopt;
        if (session->channel->closed_normally(ec)) co_return close_failure(session->channel->close_reason());
        if (!session->failure.empty()) co_return session->failure;
        if (session->channel->broke_protocol(ec)) co_return "the relay broke the WebSocket protocol: " + ec.message();
        co_return ec.message();
      }
      if (host_.stopping()) co_return std::nullopt;
      if (binary) {
        host_.count_received(text.size());
        co_return std::string("the relay sent a binary frame");
      }
      host_.count_received(code_points(text));
      session->inbox_bytes += text.size();
      session->inbox.push_back(std::move(text));
      ++session->messages_read;
      text.clear();
      if (session->handler_waiting) session->handler_wake.cancel();
    }
  }

  // Hands the frames read to the client, one at a time and in order, giving way to the reader
  // and the writer after each.
  asio::awaitable<void> handler_loop(std::shared_ptr<Session> session) {
    while (!host_.stopping()) {
      if (session->inbox.empty()) {
        if (session->over) break;
        session->handler_waiting = true;
        session->handler_wake.expires_at(asio::steady_timer::time_point::max());
        co_await session->handler_wake.async_wait(kTuple);
        session->handler_waiting = false;
        continue;
      }
      const std::string text = std::move(session->inbox.front());
      session->inbox.pop_front();
      session->inbox_bytes -= text.size();
      if (session->reader_waiting) session->reader_wake.cancel();
      if (common::Expected<common::Json> frame = parse_message(text)) {
        host_.handle_message(*frame);
      } else if (frame.error_code() == common::JsonError::kNestedTooDeeply && !session->told_too_deep) {
        // Text that is no frame is dropped without a word. One nested deeper than the reader goes
        // may be a frame the relay meant: the first of a connection is told, no more however
        // many follow.
        session->told_too_deep = true;
        host_.logger().warning("Refused a frame from the relay: nested more than " +
                               std::to_string(common::kMaxJsonDepth) +
                               " levels deep (any more on this connection are dropped without a line)");
      }
      if (session->store_idle && host_.records_unwritten()) session->store_timer.cancel();
      // Let the reader take what has arrived meanwhile (the relay's pongs with it) before the
      // next frame: it reads one message per turn, so the handling waits while it still gets one.
      for (;;) {
        const std::uint64_t before = session->messages_read;
        co_await asio::post(ioc_, asio::use_awaitable);
        if (session->messages_read == before || session->inbox_full() || host_.stopping()) break;
      }
    }
    aux_done(*session);
  }

  // Writes received records to the signature store at most once per store_write_interval, then
  // tells of them.
  asio::awaitable<void> store_loop(std::shared_ptr<Session> session) {
    while (!session->over) {
      if (!host_.records_unwritten()) {
        session->store_idle = true;
        session->store_timer.expires_at(asio::steady_timer::time_point::max());
        co_await session->store_timer.async_wait(kTuple);
        session->store_idle = false;
        continue;
      }
      const auto due = last_store_write_ + seconds_of(timing_.store_write_interval);
      if (std::chrono::steady_clock::now() < due) {
        session->store_timer.expires_at(due);
        co_await session->store_timer.async_wait(kTuple);
        continue;
      }
      host_.store_received_records();
      last_store_write_ = std::chrono::steady_clock::now();
      // What the write took is told of one record at a time, the reader (and its pongs) taking
      // turns with the host's work on each.
      while (!session->over && host_.tell_next_stored()) co_await asio::post(ioc_, asio::use_awaitable);
    }
    aux_done(*session);
  }

  // The one writer of the session: pings, heartbeats and queued frames, one write at a time.
  asio::awaitable<void> writer_loop(std::shared_ptr<Session> session) {
    RelayChannel& channel = *session->channel;
    while (!session->over) {
      if (session->close_requested) {
        co_await channel.close();
        break;
      }
      if (session->ping_due) {
        session->ping_due = false;
        if (co_await channel.ping()) break;
        continue;
      }
      if (session->heartbeat) {
        const std::string text = std::move(*session->heartbeat);
        session->heartbeat.reset();
        if (co_await channel.write(text)) break;  // that beat is lost; the reader sees the break
        continue;
      }
      if (std::optional<std::string> frame = host_.take_frame()) {
        if (const boost::system::error_code ec = co_await channel.write(*frame)) {
          if (!session->over && !session->close_requested) host_.logger().error("Send failed: " + ec.message());
          host_.put_back(std::move(*frame));
          channel.shut();
          break;
        }
        host_.count_sent(frame->size());
        continue;
      }
      session->writer_wake.expires_after(std::chrono::milliseconds(100));
      co_await session->writer_wake.async_wait(kTuple);
    }
    aux_done(*session);
  }

  asio::awaitable<void> heartbeat_loop(std::shared_ptr<Session> session) {
    while (!session->over && !host_.stopping()) {
      session->heartbeat_timer.expires_after(seconds_of(timing_.heartbeat_interval));
      co_await session->heartbeat_timer.async_wait(kTuple);
      if (session->over || session->close_requested) break;
      session->heartbeat = host_.heartbeat_frame();
      session->writer_wake.cancel();
    }
    aux_done(*session);
  }

  asio::awaitable<void> ping_loop(std::shared_ptr<Session> session) {
    while (!session->over) {
      session->ping_timer.expires_after(seconds_of(timing_.ping_interval));
      co_await session->ping_timer.async_wait(kTuple);
      if (session->over || session->close_requested) break;
      session->awaiting_pong = true;
      session->ping_due = true;
      session->reader_held = session->reader_waiting;
      session->writer_wake.cancel();
      bool failed = false;
      for (;;) {
        session->pong_timer.expires_after(seconds_of(timing_.pong_timeout));
        co_await session->pong_timer.async_wait(kTuple);
        if (session->over || session->close_requested || !session->awaiting_pong) break;
        // The pong may wait behind frames this node has not let its reader take yet: the time
        // spent on its own backlog is not the relay's.
        if (session->reader_held) {
          session->reader_held = session->reader_waiting;
          continue;
        }
        session->failure = "no pong from the relay within " + common::float_repr(timing_.pong_timeout) + " s";
        session->channel->shut();
        failed = true;
        break;
      }
      if (failed || session->over || session->close_requested) break;
    }
    aux_done(*session);
  }

  // Declared first: destroyed last, after everything that uses it.
  asio::io_context ioc_{1};
  RelaySessionHost& host_;
  const common::Context& context_;
  std::stop_token stop_;
  const HiveLinkTiming timing_;
  asio::steady_timer pause_;
  asio::steady_timer close_timer_;
  std::shared_ptr<Session> current_;
  std::chrono::steady_clock::time_point last_store_write_ = std::chrono::steady_clock::time_point::min();
  std::optional<std::string> crash_;
};

RelayConnection::RelayConnection(RelaySessionHost& host, const common::Context& context, const HiveLinkTiming& timing,
                                 std::stop_token stop)
    : loop_(std::make_unique<Loop>(host, context, timing, std::move(stop))) {}

RelayConnection::~RelayConnection() = default;

void RelayConnection::run() {
  loop_->run();
}

void RelayConnection::request_stop() {
  loop_->request_stop();
}

void RelayConnection::force_stop() {
  loop_->force_stop();
}

}  // namespace oxlan::hive_link
