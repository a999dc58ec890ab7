// The client thread: its event loop, the connection loop with its growing pause, and one
// session at a time over a relay channel (relay_channel.cpp): a receive loop, the one writer
// (queued frames, heartbeats, pings), the heartbeat and the pong deadline.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "common/name_resolver.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "hive_link/hive_link.hpp"
#include "hive_link/relay_channel.hpp"
#include "hive_link/relay_url.hpp"

namespace oxlan::hive_link {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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

class SessionFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the session's loops share. Everything here is touched on the client thread only.
struct Session {
  explicit Session(asio::io_context& ioc)
      : writer_wake(ioc), heartbeat_timer(ioc), ping_timer(ioc), pong_timer(ioc), done(ioc) {}

  std::unique_ptr<RelayChannel> channel;
  bool over = false;             // the receive loop has ended
  bool close_requested = false;  // stop: the writer closes the connection
  std::string failure;           // why the session cut the connection itself
  std::optional<std::string> heartbeat;
  bool ping_due = false;
  bool awaiting_pong = false;
  int aux_running = 0;
  asio::steady_timer writer_wake;
  asio::steady_timer heartbeat_timer;
  asio::steady_timer ping_timer;
  asio::steady_timer pong_timer;
  asio::steady_timer done;
};

void aux_done(Session& session) {
  if (--session.aux_running == 0) session.done.cancel();
}

}  // namespace

class RelayRunner {
 public:
  RelayRunner(HiveLink& link, std::stop_token stop)
      : link_(link), stop_(std::move(stop)), timing_(link.timing), pause_(ioc_), close_timer_(ioc_) {}

  // Runs the connection loop until it returns or the loop is stopped.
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
    if (crash_) link_.logger_.error("Event loop crashed: " + *crash_);
  }

  // From any thread: end the session gracefully (or the loop at once when no session is open).
  void request_stop() {
    asio::post(ioc_, [this] { on_stop(); });
  }
  // From any thread: end the loop now.
  void force_stop() { ioc_.stop(); }

 private:
  void on_stop() {
    pause_.cancel();
    if (current_ && !current_->over) {
      current_->close_requested = true;
      current_->writer_wake.cancel();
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
    while (!link_.stopping()) {
      link_.set_state(ConnectionState::CONNECTING);
      std::optional<std::string> failure;
      try {
        co_await run_session();
      } catch (const std::exception& error) {
        failure = error.what();
      }
      if (failure && !link_.stopping()) {
        link_.logger_.warning("Connection lost: " + *failure);
        if (link_.reconnect_count_.load() == 0) {
          link_.console_.write_line("  [COLONY] Connection failed: " + common::text::escape_control(*failure));
        }
        link_.set_state(ConnectionState::RECONNECTING);
        ++link_.reconnect_count_;
      }
      if (link_.stopping()) co_return;
      link_.logger_.info("Reconnecting in " + common::format_fixed(delay, 0) + "s...");
      pause_.expires_after(seconds_of(delay * timing_.pause_scale));
      co_await pause_.async_wait(kTuple);
      delay = std::min(delay * 1.5, timing_.max_reconnect_delay);
    }
  }

  // One session; throws with the reason when it ends badly.
  asio::awaitable<void> run_session() {
    common::Expected<RelayEndpoint> endpoint = parse_relay_url(link_.relay_url_);
    if (!endpoint) throw SessionFailure(endpoint.error());
    static constexpr std::string_view kPlainRefused = "plain ws:// is refused except to loopback addresses; use wss://";
    if (!endpoint->tls && !common::resolve_without_lookup(endpoint->host))
      throw SessionFailure(std::string(kPlainRefused));
    static const common::LoopbackOnlyResolver loopback_only;
    const common::NameResolver& resolver =
        link_.context_.resolver != nullptr ? *link_.context_.resolver : loopback_only;
    const auto within = std::chrono::duration_cast<std::chrono::milliseconds>(seconds_of(timing_.connect_timeout));
    common::Expected<std::vector<std::string>> addresses = resolver.resolve(endpoint->host, stop_, within);
    if (!addresses) throw SessionFailure(addresses.error());
    for (const std::string& address : *addresses) {
      if (!endpoint->tls && !common::is_loopback_address(address)) throw SessionFailure(std::string(kPlainRefused));
    }
    if (link_.stopping()) co_return;

    auto session = std::make_shared<Session>(ioc_);
    ChannelSettings settings;
    settings.connect_timeout = seconds_of(timing_.connect_timeout);
    settings.handshake_timeout = seconds_of(timing_.handshake_timeout);
    settings.max_message = kMaxFrameBytes;
    if (std::optional<std::string> file = link_.context_.environment.get("SSL_CERT_FILE"); file && !file->empty()) {
      settings.ca_file = std::move(*file);
    }
    Session* raw = session.get();
    settings.on_pong = [raw] {
      raw->awaiting_pong = false;
      raw->pong_timer.cancel();
    };
    session->channel = co_await open_channel(ioc_, *endpoint, *addresses, std::move(settings));
    if (link_.stopping()) {
      session->channel->shut();
      co_return;
    }
    co_await run_open_session(session);
  }

  asio::awaitable<void> run_open_session(std::shared_ptr<Session> session) {
    current_ = session;
    link_.set_state(ConnectionState::CONNECTED);
    link_.note_session_start();
    link_.logger_.info("Connected to colony relay: " + common::text::escape_control(link_.relay_url_));
    link_.enqueue(link_.register_frame());
    if (link_.auto_pull_on_connect_) link_.pull_latest_signatures();
    {
      const std::lock_guard lock(link_.queue_mutex_);
      std::weak_ptr<Session> weak = session;
      link_.sender_wake_ = [this, weak] {
        asio::post(ioc_, [weak] {
          if (auto alive = weak.lock()) alive->writer_wake.cancel();
        });
      };
    }

    session->aux_running = 3;
    asio::co_spawn(ioc_, writer_loop(session), asio::detached);
    asio::co_spawn(ioc_, heartbeat_loop(session), asio::detached);
    asio::co_spawn(ioc_, ping_loop(session), asio::detached);
    const std::optional<std::string> failure = co_await receive_loop(session);

    // The session ends with its receive loop; the other loops are told and awaited.
    session->over = true;
    {
      const std::lock_guard lock(link_.queue_mutex_);
      link_.sender_wake_ = nullptr;
    }
    session->writer_wake.cancel();
    session->heartbeat_timer.cancel();
    session->ping_timer.cancel();
    session->pong_timer.cancel();
    session->channel->shut();
    while (session->aux_running > 0) {
      session->done.expires_at(asio::steady_timer::time_point::max());
      co_await session->done.async_wait(kTuple);
    }
    close_timer_.cancel();
    current_.reset();
    if (failure) throw SessionFailure(*failure);
  }

  asio::awaitable<std::optional<std::string>> receive_loop(std::shared_ptr<Session> session) {
    std::string text;
    for (;;) {
      bool binary = false;
      const boost::system::error_code ec = co_await session->channel->read(text, binary);
      if (ec) {
        if (session->channel->closed_normally(ec) || session->close_requested) co_return std::nullopt;
        co_return session->failure.empty() ? ec.message() : session->failure;
      }
      if (link_.stopping()) co_return std::nullopt;
      if (binary) {
        link_.count_received(text.size());
        co_return std::string("the relay sent a binary frame");
      }
      link_.count_received(code_points(text));
      if (std::optional<common::Json> frame = parse_message(text)) link_.handle_message(*frame);
    }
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
        if (co_await channel.write(text)) break;  // that beat is lost; the receive loop sees the break
        continue;
      }
      if (std::optional<std::string> frame = link_.take_frame()) {
        if (const boost::system::error_code ec = co_await channel.write(*frame)) {
          if (!session->over && !session->close_requested) link_.logger_.error("Send failed: " + ec.message());
          link_.put_back(std::move(*frame));
          channel.shut();
          break;
        }
        link_.count_sent(frame->size());
        continue;
      }
      session->writer_wake.expires_after(std::chrono::milliseconds(100));
      co_await session->writer_wake.async_wait(kTuple);
    }
    aux_done(*session);
  }

  asio::awaitable<void> heartbeat_loop(std::shared_ptr<Session> session) {
    while (!session->over && !link_.stopping()) {
      session->heartbeat_timer.expires_after(seconds_of(timing_.heartbeat_interval));
      co_await session->heartbeat_timer.async_wait(kTuple);
      if (session->over || session->close_requested) break;
      session->heartbeat = link_.heartbeat_frame();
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
      session->writer_wake.cancel();
      session->pong_timer.expires_after(seconds_of(timing_.pong_timeout));
      co_await session->pong_timer.async_wait(kTuple);
      if (session->over || session->close_requested) break;
      if (session->awaiting_pong) {
        session->failure = "no pong from the relay within " + common::float_repr(timing_.pong_timeout) + " s";
        session->channel->shut();
        break;
      }
    }
    aux_done(*session);
  }

  // Declared first: destroyed last, after everything that uses it.
  asio::io_context ioc_{1};
  HiveLink& link_;
  std::stop_token stop_;
  const HiveLinkTiming timing_;
  asio::steady_timer pause_;
  asio::steady_timer close_timer_;
  std::shared_ptr<Session> current_;
  std::optional<std::string> crash_;
};

void HiveLink::run_event_loop(std::stop_token stop) {
  RelayRunner runner(*this, std::move(stop));
  {
    const std::lock_guard lock(runner_mutex_);
    if (stop_requested_) return;
    runner_ = &runner;
  }
  try {
    runner.run();
  } catch (const std::exception& error) {
    logger_.error(std::string("Event loop crashed: ") + error.what());
  }
  {
    const std::lock_guard lock(queue_mutex_);
    sender_wake_ = nullptr;
  }
  const std::lock_guard lock(runner_mutex_);
  runner_ = nullptr;
}

common::Expected<void> HiveLink::stop() {
  const std::lock_guard thread_lock(thread_mutex_);
  stop_requested_ = true;
  if (thread_.joinable()) {
    thread_.request_stop();
    std::unique_lock lock(runner_mutex_);
    if (runner_ != nullptr) runner_->request_stop();
    const auto grace = seconds_of(timing.close_wait + 0.5);
    if (!runner_cv_.wait_for(lock, grace, [this] { return !thread_running_; }) && runner_ != nullptr) {
      runner_->force_stop();
    }
    lock.unlock();
    thread_.join();
  }
  set_state(ConnectionState::DISCONNECTED);
  (void)peers_->save(paths_);
  event_log_.close();
  const common::Expected<void> saved = identity_.save(paths_);
  if (!saved) return saved;
  logger_.info("Hive link stopped");
  return {};
}

}  // namespace oxlan::hive_link
