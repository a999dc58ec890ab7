#pragma once
// The client thread's work: the connection loop with its growing pause, and one session at a
// time with the relay (a reader, the handling of what it read, the one writer, the heartbeat,
// the ping and its pong deadline, and the coalesced writes of received records). It serves a
// RelaySessionHost, which the relay client (HiveLink) implements: the loop needs the client's
// queue, frames, counters and handlers, not the whole client.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/context.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "hive_link/connection_state.hpp"

namespace oxlan::hive_link {

// Timings of the connection; tests shorten them before start().
struct HiveLinkTiming {
  double heartbeat_interval = 30.0;
  double reconnect_delay = 5.0;  // the first pause before a new attempt
  double max_reconnect_delay = 300.0;
  // Real seconds waited per second of pause: the pauses are logged as the sequence they are
  // (5, 8, 11 ... 300) while a test waits a thousandth of them.
  double pause_scale = 1.0;
  double ping_interval = 20.0;
  double pong_timeout = 10.0;
  double connect_timeout = 10.0;   // name look-up, TCP connect and TLS, each
  double handshake_timeout = 5.0;  // the WebSocket opening and closing handshakes
  double close_wait = 2.0;         // how long stop() lets a session close before it ends the loop
  // Once the node has sent its closing frame (for a frame of the relay's that breaks the
  // WebSocket protocol, say): how long the relay has to end the connection before it is cut.
  double close_answer_wait = 0.5;
  // Received records reach the signature store at most once per this many seconds (and when
  // the session ends), however fast they come.
  double store_write_interval = 1.0;
};

// What the connection loop needs of the client it serves. Called on the client thread only,
// except where a call says otherwise.
class RelaySessionHost {
 public:
  virtual ~RelaySessionHost() = default;

  virtual const std::string& relay_url() const = 0;
  // Whether the client is being stopped (any thread sets it).
  virtual bool stopping() const = 0;
  virtual void set_state(ConnectionState state) = 0;
  virtual common::Logger& logger() const = 0;

  // A session's connection has opened: the client notes it and queues its registration (and its
  // pull of signatures).
  virtual void session_opened() = 0;
  // An attempt or a session ended with `reason` while the client was not being stopped.
  virtual void session_failed(const std::string& reason) = 0;

  // The send queue: the next frame, a frame that could not be sent, and the wake that the queue
  // calls (from any thread) when a frame is added while a session runs (none between sessions).
  virtual std::optional<std::string> take_frame() = 0;
  virtual void put_back(std::string frame) = 0;
  virtual void set_sender_wake(std::function<void()> wake) = 0;
  virtual std::string heartbeat_frame() const = 0;

  virtual void count_sent(std::size_t bytes) = 0;
  virtual void count_received(std::size_t amount) = 0;
  // One frame from the relay, to the client's dispatcher (which contains its handlers' failures).
  virtual void handle_message(const common::Json& frame) = 0;

  // Received records held in memory since the last write of the signature store (or waiting to
  // be told of once written), and that write: store_received_records() writes them, and each
  // tell_next_stored() then tells of one that the write took (false when none is left), so that
  // the reader gets its turns between them; write_received_records() does both at once.
  virtual bool records_unwritten() const = 0;
  virtual void store_received_records() = 0;
  virtual bool tell_next_stored() = 0;
  virtual void write_received_records() = 0;
};

// The connection loop of one run of the client thread.
class RelayConnection {
 public:
  RelayConnection(RelaySessionHost& host, const common::Context& context, const HiveLinkTiming& timing,
                  std::stop_token stop);
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // Runs the connection loop until it returns or the loop is stopped; an error that ends it is
  // logged as "Event loop crashed: ...".
  void run();
  // From any thread: end the session gracefully (or the loop at once when no session is open).
  void request_stop();
  // From any thread: end the loop now.
  void force_stop();

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace oxlan::hive_link
