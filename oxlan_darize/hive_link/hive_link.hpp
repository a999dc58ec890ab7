#pragma once
// HiveLink: the colony relay client of one node. It holds the node's stores (identity, peer
// table, signature cache, event log), talks to the relay over one WebSocket on a thread of its
// own, and offers the host a few calls: start, stop, share a threat record, ask for signatures,
// read the status.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "hive_link/colony_paths.hpp"
#include "hive_link/connection_state.hpp"
#include "hive_link/event_log.hpp"
#include "hive_link/frames.hpp"
#include "hive_link/node_identity.hpp"
#include "hive_link/peer_tracker.hpp"
#include "hive_link/relay_connection.hpp"
#include "hive_link/relay_settings.hpp"
#include "hive_link/signature_cache.hpp"
#include "hive_link/threat_types.hpp"

namespace oxlan::hive_link {

// Where the client's console lines go. Each line is written whole, whatever thread writes it.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write_line(std::string_view line) = 0;
};

// Standard output, one write and flush per line under a lock.
LineWriter& standard_output_lines();

// The traffic counters; they cover the client's whole life.
struct HiveLinkStats {
  std::optional<double> connected_since;  // the latest connection's opening, none before the first
  std::int64_t threats_broadcast = 0;
  std::int64_t threats_received = 0;
  std::int64_t signatures_pulled = 0;
  std::int64_t reconnect_count = 0;
  std::int64_t bytes_sent = 0;
  std::int64_t bytes_received = 0;

  // The seven keys in order; connected_since null before the first connection.
  common::Json to_dict() const;
};

struct HiveLinkOptions {
  // None: the settings' default endpoint (COLONY_RELAY_URL, OXLAN_COLONY_URL, the built-in one).
  std::optional<std::string> relay_url;
  // None: loaded from colony/state.json, or made and saved there.
  std::optional<NodeIdentity> identity;
  bool auto_pull_on_connect = true;
  // Called on the client's thread for each record new to the cache; errors are ignored.
  std::function<void(const ThreatBroadcast&)> on_threat_received;
  // Called on the thread that changed the state, for real changes only; errors are ignored.
  std::function<void(ConnectionState)> on_state_change;
};

// The connection itself runs in relay_connection.cpp, which sees the client only through the
// RelaySessionHost interface.
class HiveLink : private RelaySessionHost {
 public:
  // Builds the client and its stores: loads or makes the identity, loads the signature cache,
  // opens the event log. Opens no connection and starts no thread.
  static common::Expected<std::unique_ptr<HiveLink>> create(const common::Context& context, LineWriter& console,
                                                            HiveLinkOptions options = {});
  // A client for the "colony_url" of config.json (`config_path`), else the default endpoint. A
  // missing file or one that is not JSON gives the default; an unreadable file, a top level that
  // is no object or a colony_url that is no text is an error.
  static common::Expected<std::unique_ptr<HiveLink>> from_darize_config(const common::Context& context,
                                                                        LineWriter& console,
                                                                        const std::filesystem::path& config_path);

  // Stops and joins the client thread (saving as stop() does) when it still runs, and writes the
  // received records that wait for the signature store.
  ~HiveLink() override;
  HiveLink(const HiveLink&) = delete;
  HiveLink& operator=(const HiveLink&) = delete;

  // Launches the client thread, unless one still runs ("Hive link already running"). A client
  // started again after stop() reopens its event log.
  void start();
  // Ends the session (closing it within timing.close_wait), ends and joins the thread, sets
  // DISCONNECTED, writes the received records that wait, saves peers.json, closes the event log
  // and saves state.json. Safe before start() and more than once. Only the identity's save can
  // fail.
  common::Expected<void> stop();

  // Completes the record (source, message id, time), signs it, enters it in the cache and
  // queues a "vaccinate" frame. Any thread, connected or not. A record the cache refuses (no
  // threat hash, larger than an entry may be) is no record peers would keep either: it is not
  // sent, and the answer says why. A write of the cache that fails does not hold the record back.
  common::Expected<void> broadcast_threat(ThreatBroadcast& threat_msg);
  // Queues a "pull_signatures" frame for the last `since_hours` hours. Any thread.
  void pull_latest_signatures(double since_hours = 72.0);

  // state, node_id, relay_url, peer_count, signatures_cached, trust_level, stats. An error only
  // for a stored trust level outside the scale.
  common::Expected<common::Json> get_status() const;

  ConnectionState state() const { return state_.load(); }
  HiveLinkStats stats() const;
  const std::string& relay_url() const override { return relay_url_; }
  const NodeIdentity& identity() const { return identity_; }
  const PeerTracker& peers() const { return *peers_; }
  const SignatureCache& sig_cache() const { return *sig_cache_; }
  bool auto_pull_on_connect() const { return auto_pull_on_connect_; }
  const std::string& colony_secret() const { return settings_.colony_secret; }
  const common::Clock& clock() const { return context_.clock; }

  // Set before start(); the running client keeps the values it started with.
  HiveLinkTiming timing;

  // The registration proof: HMAC-SHA256 of the node id under the registration key, in hex.
  std::string registration_proof() const;
  // The frames the session builds.
  std::string register_frame() const;
  std::string heartbeat_frame() const override;

  // The dispatcher: hands one received frame to its handler. A handler's failure is logged and
  // contained; a type without a handler (also one that is no text) is logged at debug level.
  // Received records are kept in the signature cache at once and reach its file with the next
  // write_received_records(), which a session makes at most once per timing.store_write_interval
  // and at its end. What the node tells of them (the counters, the log lines, the event log, the
  // peer's refresh and the host's callback) waits for that write, so that a node killed at any
  // moment has stored every record it told of.
  void handle_message(const common::Json& msg) override;
  // Writes the received records that wait for the signature store, then tells of them, in the
  // order they came; a record evicted before its write is not told of. A failed write is logged
  // by the cache, and the records and what is told of them wait on.
  void write_received_records() override;
  // The two halves of that: the write (after which what it took is ready to be told of), and
  // the telling of the next record (or list) ready, answering false when none was.
  void store_received_records() override;
  bool tell_next_stored() override;
  // How many received records (and lists) wait to be told of, once their write has landed.
  std::size_t waiting_announcements() const;

  // The send queue: at most kMaxQueuedFrames, the oldest dropped when full. Any thread.
  static constexpr std::size_t kMaxQueuedFrames = 1000;
  void enqueue(std::string frame);
  std::optional<std::string> take_frame() override;
  // A frame that could not be sent goes back to the front (dropping the newest when full).
  void put_back(std::string frame) override;
  std::size_t queued_frames() const;

  // The only place the state changes after construction.
  void set_state(ConnectionState state) override;

 private:
  HiveLink(const common::Context& context, LineWriter& console, RelaySettings settings, std::string relay_url,
           NodeIdentity identity, std::unique_ptr<SignatureCache> cache, ColonyEventLog event_log,
           HiveLinkOptions options);

  void handle_welcome(const common::Json& msg);
  void handle_peer_update(const common::Json& msg);
  void handle_error(const common::Json& msg);
  void handle_threat_broadcast(const common::Json& msg);
  void handle_sig_bundle(const common::Json& msg);
  void report_refused(const SignatureCache::BulkAdded& added);
  // Holds `tell` until the store holds what it tells of (a record under `threat_hash`, or, with
  // none, a list's entries).
  void announce_when_written(std::optional<std::string> threat_hash, std::function<void()> tell);

  // The client thread's body.
  void run_event_loop(std::stop_token stop);

  // What the connection loop asks of the client (RelaySessionHost).
  bool stopping() const override { return stop_requested_.load(); }
  common::Logger& logger() const override { return logger_; }
  void session_opened() override;
  void session_failed(const std::string& reason) override;
  void set_sender_wake(std::function<void()> wake) override;
  void count_sent(std::size_t bytes) override { bytes_sent_ += static_cast<std::int64_t>(bytes); }
  void count_received(std::size_t amount) override { bytes_received_ += static_cast<std::int64_t>(amount); }
  bool records_unwritten() const override { return sig_cache_->has_unwritten() || waiting_announcements() > 0; }

  common::Context context_;
  LineWriter& console_;
  const RelaySettings settings_;
  const std::string relay_url_;
  NodeIdentity identity_;
  const bool auto_pull_on_connect_;
  std::function<void(const ThreatBroadcast&)> on_threat_received_;
  std::function<void(ConnectionState)> on_state_change_;
  const ColonyPaths paths_;
  common::Logger& logger_;
  std::atomic<ConnectionState> state_{ConnectionState::DISCONNECTED};
  std::mutex state_mutex_;  // one change (and its callback) at a time
  std::unique_ptr<PeerTracker> peers_;
  std::unique_ptr<SignatureCache> sig_cache_;
  ColonyEventLog event_log_;

  std::atomic<double> connected_since_{0.0};
  std::atomic<std::int64_t> threats_broadcast_{0};
  std::atomic<std::int64_t> threats_received_{0};
  std::atomic<std::int64_t> signatures_pulled_{0};
  std::atomic<std::int64_t> reconnect_count_{0};
  std::atomic<std::int64_t> bytes_sent_{0};
  std::atomic<std::int64_t> bytes_received_{0};

  // What is told of received records once their write has landed, in arrival order.
  struct Announcement {
    std::optional<std::string> threat_hash;  // a record's, told only if the store still holds it
    std::function<void()> tell;
  };
  // Past this many (while the store cannot be written), those of records evicted meanwhile go,
  // then the oldest.
  static constexpr std::size_t kMaxWaitingAnnouncements = 2 * SignatureCache::kDefaultMaxSize;
  mutable std::mutex announcements_mutex_;
  std::deque<Announcement> announcements_;  // waiting for their write
  std::deque<Announcement> stored_;         // written, to be told of

  mutable std::mutex queue_mutex_;
  std::deque<std::string> send_queue_;
  std::function<void()> sender_wake_;  // set while a session runs; wakes its writer

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> failure_reported_{false};  // the console line of the first failure was written
  std::mutex thread_mutex_;                    // start and stop, one at a time
  std::mutex runner_mutex_;
  std::condition_variable runner_cv_;
  RelayConnection* runner_ = nullptr;  // the running loop, for stop's requests
  bool thread_running_ = false;
  std::jthread thread_;
};

}  // namespace oxlan::hive_link
