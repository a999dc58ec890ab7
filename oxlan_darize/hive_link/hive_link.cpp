/*
 * Runs one node's side of the relay session. A client thread hosts the connection loop, which
 * takes outgoing frames from a bounded queue and hands received ones to a dispatcher. Received
 * records enter the signature cache in memory first; the counters, log lines and host callback
 * that tell of them wait until the cache's file has been written. Host calls on other threads meet
 * the client thread at the send queue, the atomic counters and the runner lock. Shutdown joins the
 * thread before it saves, because records still waiting then change what is saved.
 */
#include "hive_link/hive_link.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <utility>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/lifetime.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"

namespace oxlan::hive_link {

namespace {

using common::Json;

// How much of a relay's value a log line or an event entry shows.
constexpr std::size_t kShownLength = 256;
// Bounds the hashes one pull request lists, so the frame does not grow with the cache.
constexpr std::size_t kMaxKnownHashes = 500;

// A received value as a log line shows it: texts unchanged, whole numbers in decimal, others as
// JSON; control characters escaped and the whole cut to kShownLength.
std::string shown(const Json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get_ref<const std::string&>();
  } else if (const std::optional<std::string> digits = common::integer_text(value)) {
    text = *digits;
  } else if (value.is_number_float()) {
    text = common::float_repr(value.get<double>());
  } else {
    text = common::dumps(value);
  }
  // The cut comes before the escaping, so an escape sequence is never split, and the escaped line
  // can be longer than the limit. A text of 300 bytes becomes its first 256 and three dots.
  if (text.size() > kShownLength) text = text.substr(0, kShownLength) + "...";
  return common::text::escape_control(text);
}

// Passes on one byte more than shown keeps, so that a longer text is still recognised as cut: of
// 300 bytes 257 go in, and shown keeps 256 and adds the dots. The rest is not copied.
std::string shown_text(std::string_view text) {
  return shown(Json(std::string(text.substr(0, kShownLength + 1))));
}

// A received value as an event entry keeps it: numbers and short texts as they are, anything
// else by its shown form.
Json bounded(const Json& value) {
  if (value.is_number() || value.is_boolean() || value.is_null()) return value;
  // A text of exactly 256 bytes is kept as it is; a longer one, a list or an object falls through
  // and is stored as its shown text.
  if (value.is_string() && value.get_ref<const std::string&>().size() <= kShownLength) return value;
  return shown(value);
}

// Python's truth of a JSON value: null, false, 0, "", [] and {} are false.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The member `name` of `msg`, else `fallback` itself: the answer refers to one of the two, so
// neither may be a temporary that ends before the answer is used.
const Json& member_or(const Json& msg OXLAN_LIFETIMEBOUND, std::string_view name,
                      const Json& fallback OXLAN_LIFETIMEBOUND) {
  const auto found = msg.find(std::string(name));
  return found == msg.end() ? fallback : *found;
}

// Thrown by the handlers below for input they cannot use. handle_message catches it, logs it and
// goes on, so one bad message does not end the session; what the handler had done before the throw
// stays done.
class HandlerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The line and its newline are joined before the lock is taken and go out in one write, so lines
// from different threads do not mix and the lock is held only for the output.
class StandardOutputLines : public LineWriter {
 public:
  void write_line(std::string_view line) override {
    std::string whole(line);
    whole += '\n';
    const std::lock_guard lock(mutex_);
    std::cout.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    std::cout.flush();
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::string_view to_string(ConnectionState state) {
  // There is no default label, so a compiler can warn when a new state has no text here. The
  // return after the switch serves only a value outside the enum.
  switch (state) {
    case ConnectionState::DISCONNECTED:
      return "disconnected";
    case ConnectionState::CONNECTING:
      return "connecting";
    case ConnectionState::CONNECTED:
      return "connected";
    case ConnectionState::RECONNECTING:
      return "reconnecting";
  }
  return "disconnected";
}

LineWriter& standard_output_lines() {
  // Built at the first call and shared by every caller, which is what makes its one lock cover all
  // of them.
  static StandardOutputLines lines;
  return lines;
}

Json HiveLinkStats::to_dict() const {
  Json out = Json::object();
  out["connected_since"] = connected_since ? Json(*connected_since) : Json(nullptr);
  out["threats_broadcast"] = threats_broadcast;
  out["threats_received"] = threats_received;
  out["signatures_pulled"] = signatures_pulled;
  out["reconnect_count"] = reconnect_count;
  out["bytes_sent"] = bytes_sent;
  out["bytes_received"] = bytes_received;
  return out;
}

// The first store that fails to open ends the creation with its error, before a client exists. An
// identity given in the options is used as it stands, and the stored one is then not loaded.
common::Expected<std::unique_ptr<HiveLink>> HiveLink::create(const common::Context& context, LineWriter& console,
                                                             HiveLinkOptions options) {
  const ColonyPaths paths(context.paths);
  RelaySettings settings = RelaySettings::load(context.environment, paths);
  std::string relay_url = options.relay_url.value_or(settings.default_relay_url);
  NodeIdentity identity;
  if (options.identity) {
    identity = *options.identity;
  } else {
    common::Expected<NodeIdentity> loaded = NodeIdentity::load_or_create(paths, context.clock, context.host_name);
    if (!loaded) return loaded.take_error();
    identity = std::move(*loaded);
  }
  common::Expected<std::unique_ptr<SignatureCache>> cache = SignatureCache::open(paths, context.clock);
  if (!cache) return cache.take_error();
  common::Expected<ColonyEventLog> event_log = ColonyEventLog::open(paths, context.clock);
  if (!event_log) return event_log.take_error();
  // The constructor is private and out of reach for std::make_unique, so the object is made with
  // new and owned at once.
  return std::unique_ptr<HiveLink>(new HiveLink(context, console, std::move(settings), std::move(relay_url),
                                                std::move(identity), std::move(*cache), std::move(*event_log),
                                                std::move(options)));
}

common::Expected<std::unique_ptr<HiveLink>> HiveLink::from_darize_config(const common::Context& context,
                                                                         LineWriter& console,
                                                                         const std::filesystem::path& config_path) {
  HiveLinkOptions options;
  common::Expected<std::string> text = common::read_file(config_path, 16 * 1024 * 1024);
  if (text) {
    common::Expected<Json> parsed = common::parse_json(*text);
    // Text that does not parse leaves the options untouched and so leads to the default endpoint,
    // while valid JSON of the wrong shape is refused: a truncated file is tolerated, a top-level
    // list is an error.
    if (parsed) {
      if (!parsed->is_object()) return common::Error{"config.json: the top level is not an object"};
      const auto url = parsed->find("colony_url");
      if (url != parsed->end()) {
        if (!url->is_string()) return common::Error{"colony_url must be a text"};
        options.relay_url = url->get<std::string>();
      }
    }
  } else if (text.error_code() != std::errc::no_such_file_or_directory) {
    return text.take_error();
  }
  // Without a colony_url the settings' default endpoint applies (create fills it in).
  return create(context, console, std::move(options));
}

HiveLink::HiveLink(const common::Context& context, LineWriter& console, RelaySettings settings, std::string relay_url,
                   NodeIdentity identity, std::unique_ptr<SignatureCache> cache, ColonyEventLog event_log,
                   HiveLinkOptions options)
    : context_(context),
      console_(console),
      settings_(std::move(settings)),
      relay_url_(std::move(relay_url)),
      identity_(std::move(identity)),
      auto_pull_on_connect_(options.auto_pull_on_connect),
      on_threat_received_(std::move(options.on_threat_received)),
      on_state_change_(std::move(options.on_state_change)),
      paths_(context.paths),
      logger_(common::Logger::get("oxlan.colony")),
      peers_(std::make_unique<PeerTracker>(context.clock)),
      sig_cache_(std::move(cache)),
      event_log_(std::move(event_log)) {}

// A running client goes through stop, which also saves. Otherwise the thread either never started
// or has finished its loop by itself; it is joined if need be, and the waiting records are written
// while the members they use still exist.
HiveLink::~HiveLink() {
  bool running = false;
  {
    const std::lock_guard lock(runner_mutex_);
    running = thread_running_;
  }
  if (running) {
    const common::Expected<void> stopped = stop();
    if (!stopped) logger_.error("Saving the node identity failed: " + stopped.error());
  } else {
    if (thread_.joinable()) thread_.join();
    write_received_records();
  }
}

void HiveLink::set_state(ConnectionState state) {
  const std::lock_guard lock(state_mutex_);
  // The exchange and the callback share one lock, so callbacks arrive in the order of the changes.
  // The callback runs with that lock held and must not lead back into set_state. Readers use the
  // atomic and do not wait for it.
  const ConnectionState old = state_.exchange(state);
  if (old == state) return;
  OXLAN_LOG(logger_, kDebug, "State: " + std::string(to_string(old)) + " \u2192 " + std::string(to_string(state)));
  if (on_state_change_) {
    try {
      on_state_change_(state);
    } catch (...) {
      // The host's handler must not stop the client.
    }
  }
}

HiveLinkStats HiveLink::stats() const {
  HiveLinkStats out;
  // Zero stands for no connection yet and becomes an empty optional. The counters are read one
  // after another, so together they need not show a single moment.
  const double since = connected_since_.load();
  if (since != 0.0) out.connected_since = since;
  out.threats_broadcast = threats_broadcast_.load();
  out.threats_received = threats_received_.load();
  out.signatures_pulled = signatures_pulled_.load();
  out.reconnect_count = reconnect_count_.load();
  out.bytes_sent = bytes_sent_.load();
  out.bytes_received = bytes_received_.load();
  return out;
}

common::Expected<Json> HiveLink::get_status() const {
  // Resolved first, so a trust level without a name gives an error and not a partly filled status.
  common::Expected<std::string> trust = trust_level_name(identity_.trust_level);
  if (!trust) return trust.take_error();
  Json out = Json::object();
  out["state"] = to_string(state());
  out["node_id"] = identity_.node_id;
  out["relay_url"] = relay_url_;
  out["peer_count"] = peers_->count();
  out["signatures_cached"] = sig_cache_->count();
  out["trust_level"] = *trust;
  out["stats"] = stats().to_dict();
  return out;
}

// --- Frames of the session ---

std::string HiveLink::registration_proof() const {
  return common::hmac_sha256_hex(settings_.colony_secret, identity_.node_id);
}

std::string HiveLink::register_frame() const {
  Json fields = Json::object();
  fields["display_name"] = identity_.display_name;
  fields["trust_level"] = identity_.trust_level;
  fields["capabilities"] = Json::array({"darize", "threat_sharing", "pull"});
  fields["signatures_count"] = sig_cache_->count();
  fields["auth_signature"] = registration_proof();
  return build_message(MessageType::kRegister, identity_.node_id, fields, context_.clock.now());
}

std::string HiveLink::heartbeat_frame() const {
  const double now = context_.clock.now();
  const double since = connected_since_.load();
  Json fields = Json::object();
  fields["signatures_count"] = sig_cache_->count();
  // Counts from the latest connection's opening: opened at 1000 and read at 1060, it is 60. Before
  // the first connection the clock is taken off itself, which gives about zero.
  fields["uptime"] = now - (since != 0.0 ? since : context_.clock.now());
  fields["threats_broadcast"] = threats_broadcast_.load();
  return build_message(MessageType::kHeartbeat, identity_.node_id, fields, now);
}

// --- What the connection loop asks of the client ---

void HiveLink::session_opened() {
  connected_since_ = context_.clock.now();
  logger_.info("Connected to colony relay: " + common::text::escape_control(relay_url_));
  // The registration is queued before the pull, and the queue keeps that order, so the relay is
  // sent the node's registration ahead of its request.
  enqueue(register_frame());
  if (auto_pull_on_connect_) pull_latest_signatures();
}

void HiveLink::session_failed(const std::string& reason) {
  const std::string shown_reason = common::text::escape_control(reason);
  logger_.warning("Connection lost: " + shown_reason);
  // Shown once in the client's life: at its first failure.
  if (reconnect_count_.load() == 0) console_.write_line("  [COLONY] Connection failed: " + shown_reason);
  set_state(ConnectionState::RECONNECTING);
  // Raised only after the check for the console line, because a count of zero is what marks the
  // first failure. Raised earlier, that line would never appear.
  ++reconnect_count_;
}

void HiveLink::set_sender_wake(std::function<void()> wake) {
  // The wake is called under the queue's lock (enqueue): cleared under the same lock before the
  // session's loop goes away, it never reaches a loop that has ended.
  const std::lock_guard lock(queue_mutex_);
  sender_wake_ = std::move(wake);
}

// Writes once, then tells of records until none is ready. If the write fails, only what an earlier
// write had made ready is told. The host's callback runs on the calling thread, which in stop and
// the destructor is not the client's own.
void HiveLink::write_received_records() {
  store_received_records();
  while (tell_next_stored()) {
  }
}

void HiveLink::store_received_records() {
  // A failed write is logged by the cache; the records, and what is told of them, wait for the
  // next write.
  if (!sig_cache_->write_unwritten()) return;
  // Only a successful write gets here. The waiting entries go behind those already in stored_, so
  // arrival order holds across several writes.
  const std::lock_guard lock(announcements_mutex_);
  std::move(announcements_.begin(), announcements_.end(), std::back_inserter(stored_));
  announcements_.clear();
}

// Takes one entry under the lock and tells of it after the lock is released. The telling runs the
// host's callback, which may ask for waiting_announcements, and that takes the same lock.
bool HiveLink::tell_next_stored() {
  Announcement next;
  {
    const std::lock_guard lock(announcements_mutex_);
    if (stored_.empty()) return false;
    next = std::move(stored_.front());
    stored_.pop_front();
  }
  // Evicted before its write (a list larger than the store may hold came with it): never held.
  if (!next.threat_hash || sig_cache_->holds(*next.threat_hash)) next.tell();
  return true;
}

std::size_t HiveLink::waiting_announcements() const {
  const std::lock_guard lock(announcements_mutex_);
  return announcements_.size() + stored_.size();
}

void HiveLink::announce_when_written(std::optional<std::string> threat_hash, std::function<void()> tell) {
  // The trim goes well below the limit so that it does not run again at the next call: with a
  // limit of 2000, entries are dropped until 1499 remain, and the new one makes 1500. Lists carry
  // no hash, so the first pass keeps them and only the second, by age, can drop them.
  const std::lock_guard lock(announcements_mutex_);
  if (announcements_.size() >= kMaxWaitingAnnouncements) {
    // Only while the store cannot be written: what the cache no longer holds is never told of,
    // and past that the oldest go, so the wait stays bounded.
    std::erase_if(announcements_, [&](const Announcement& waiting) {
      return waiting.threat_hash && !sig_cache_->holds(*waiting.threat_hash);
    });
    while (announcements_.size() >= kMaxWaitingAnnouncements * 3 / 4) announcements_.pop_front();
  }
  announcements_.push_back(Announcement{std::move(threat_hash), std::move(tell)});
}

// --- The send queue ---

void HiveLink::enqueue(std::string frame) {
  const std::lock_guard lock(queue_mutex_);
  // A full queue gives up its oldest frame, so a long time offline costs the earliest messages and
  // not the latest. The wake below runs under this lock and must not call back into the queue.
  if (send_queue_.size() >= kMaxQueuedFrames) send_queue_.pop_front();
  send_queue_.push_back(std::move(frame));
  if (sender_wake_) sender_wake_();
}

std::optional<std::string> HiveLink::take_frame() {
  const std::lock_guard lock(queue_mutex_);
  if (send_queue_.empty()) return std::nullopt;
  std::string frame = std::move(send_queue_.front());
  send_queue_.pop_front();
  return frame;
}

// Restores the order after a failed send, as the frame had been the oldest. When the queue is full
// the newest goes, because dropping from the front would lose the very place being restored. No
// wake is given here.
void HiveLink::put_back(std::string frame) {
  const std::lock_guard lock(queue_mutex_);
  if (send_queue_.size() >= kMaxQueuedFrames) send_queue_.pop_back();
  send_queue_.push_front(std::move(frame));
}

std::size_t HiveLink::queued_frames() const {
  const std::lock_guard lock(queue_mutex_);
  return send_queue_.size();
}

// --- Dispatch and the relay's notices ---

void HiveLink::handle_message(const Json& msg) {
  // Static because member_or returns a reference to it when the member is absent. The other
  // fallbacks in the handlers are static for the same reason.
  static const Json kNoType = "";
  const Json& type = member_or(msg, "type", kNoType);
  using Handler = void (HiveLink::*)(const Json&);
  Handler handler = nullptr;
  if (type.is_string()) {
    const std::string& name = type.get_ref<const std::string&>();
    if (name == "welcome") handler = &HiveLink::handle_welcome;
    if (name == "vaccination") handler = &HiveLink::handle_threat_broadcast;
    if (name == "peer_update") handler = &HiveLink::handle_peer_update;
    if (name == "sig_bundle") handler = &HiveLink::handle_sig_bundle;
    if (name == "error") handler = &HiveLink::handle_error;
    if (name == "pong") return;  // accepted; it changes nothing
  }
  // Reached without a handler by a type that is no text or has no entry above. "pong" has returned
  // by now, so it is not logged as unknown.
  if (handler == nullptr) {
    OXLAN_LOG(logger_, kDebug, "Unknown message type: " + shown(type));
    return;
  }
  try {
    (this->*handler)(msg);
  } catch (const std::exception& error) {
    logger_.error("Handler error for " + shown(type) + ": " + shown_text(std::string_view(error.what())));
  }
}

void HiveLink::handle_welcome(const Json& msg) {
  static const Json kZero = 0;
  static const Json kNone = nullptr;
  const Json& peer_count = member_or(msg, "peer_count", kZero);
  // The relay has taken the registration: only now is the node registered.
  console_.write_line("  [COLONY] Connected \u2014 registered as node " + identity_.node_id);
  logger_.info("Registered with colony \u2014 " + shown(peer_count) + " peers online");
  // Recorded before the bundle is looked at, so a bundle that turns out unusable still leaves the
  // connection in the event log.
  event_log_.log("connected", Json{{"peer_count", bounded(peer_count)}});
  const Json& entries = member_or(msg, "latest_signatures", kNone);
  if (!truthy(entries)) return;
  common::Expected<SignatureCache::BulkAdded> added = sig_cache_->add_bulk(entries, SignatureCache::Write::kLater);
  if (!added) throw HandlerError(added.error());
  // The message may be gone when this runs, so the lambda holds copies of the result and the total
  // and no reference to the entries. The pulled counter rises here and not at the add, so it
  // counts only entries whose write has landed.
  announce_when_written(std::nullopt, [this, added = *added, total = entries.size()] {
    const std::size_t stored = added.stored;
    signatures_pulled_ += static_cast<std::int64_t>(stored);
    logger_.info("Welcome bundle: " + std::to_string(stored) + " new signatures from " + std::to_string(total) +
                 " total");
    report_refused(added);
  });
}

// Both lists are checked for their kind before either is applied, so a wrong second list changes
// nothing. The ids are checked one by one as they are applied, and a bad one leaves those before
// it in effect.
void HiveLink::handle_peer_update(const Json& msg) {
  static const Json kZero = 0;
  static const Json kNone = nullptr;
  const Json& peer_count = member_or(msg, "peer_count", kZero);
  // The explicit return type keeps this a reference into the message or to the static null;
  // without it the lambda would return a copy of the list.
  const auto id_list = [&](std::string_view name) -> const Json& {
    const Json& list = member_or(msg, name, kNone);
    if (!list.is_null() && !list.is_array()) throw HandlerError(std::string(name) + " is not a list");
    return list;
  };
  const Json& joined = id_list("new_peers");
  const Json& departed = id_list("lost_peers");
  const auto each_id = [](const Json& list, const auto& apply) {
    if (list.is_null()) return;
    for (const Json& id : list) {
      if (!id.is_string()) throw HandlerError("a peer id is not a text: " + shown(id));
      apply(id.get_ref<const std::string&>());
    }
  };
  // Arrivals go first, so for an id in both lists the removal has the last word.
  each_id(joined, [&](const std::string& id) { peers_->update_peer(id); });
  each_id(departed, [&](const std::string& id) { peers_->remove_peer(id); });
  OXLAN_LOG(logger_, kDebug,
            "Peer update: " + shown(peer_count) + " online (+" + std::to_string(joined.is_null() ? 0 : joined.size()) +
                " -" + std::to_string(departed.is_null() ? 0 : departed.size()) + ")");
}

// Only records what the relay reported; neither the connection state nor the queue is touched.
void HiveLink::handle_error(const Json& msg) {
  static const Json kUnknown = "Unknown error";
  const Json& error = member_or(msg, "error", kUnknown);
  logger_.error("Colony relay error: " + shown(error));
  event_log_.log("relay_error", Json{{"error", bounded(error)}});
}

// --- Receiving threat records ---

void HiveLink::handle_threat_broadcast(const Json& msg) {
  const auto record_member = msg.find("vaccination");
  // Takes a record nested under "vaccination" as well as one whose members stand directly in the
  // message.
  const Json& data = record_member == msg.end() ? msg : *record_member;
  if (!data.is_object()) throw HandlerError("the vaccination is not an object");
  static const Json kUnknown = "unknown";
  const auto from = msg.find("from_node");
  // The envelope's sender goes before the record's source, since a record passed on by a peer can
  // name another node as its origin.
  const Json& sender = from != msg.end() ? *from : member_or(data, "source_node_id", kUnknown);
  // A record sent under this node's own id has come back to it. It is dropped before the cache and
  // the counters, so it is not reported as received.
  if (sender.is_string() && sender.get_ref<const std::string&>() == identity_.node_id) return;

  common::Expected<ThreatBroadcast> record = threat_from_dict(data, context_.clock);
  if (!record) throw HandlerError(record.error());
  // Checked before the add, so a record over the limit is neither cached nor told of.
  if (over_hop_limit(*record)) {
    OXLAN_LOG(logger_, kDebug, "Dropping threat broadcast " + shown_text(record->message_id) + ": max hops exceeded");
    return;
  }
  common::Expected<SignatureCache::Added> added = sig_cache_->add(*record, SignatureCache::Write::kLater);
  if (!added) throw HandlerError(added.error());
  // A known record ends here without an announcement, so repeats reaching the node from several
  // peers raise no counter and do not call the host again.
  if (*added == SignatureCache::Added::kKnown) return;

  // A severity sent as a whole number is shown as one; any other (or none) as the record's.
  const auto sent_severity = data.find("severity");
  std::string severity_text = sent_severity != data.end() && common::integer_text(*sent_severity)
                                  ? shown(*sent_severity)
                                  : common::float_repr(record->severity);
  std::optional<std::string> peer;
  if (sender.is_string()) peer = sender.get_ref<const std::string&>();
  // Copied out first, because the call below moves the record into its lambda and the order in
  // which arguments are evaluated is not fixed.
  std::string hash = record->threat_hash;
  announce_when_written(
      std::move(hash), [this, logged_sender = bounded(sender), shown_sender = shown(sender), peer = std::move(peer),
                        severity_text = std::move(severity_text), record = std::move(*record)] {
        // From here on the record's write has landed. The lambda owns copies of the sender's
        // texts, as the message they came from may no longer exist. The host's callback comes
        // last, so the counters and the event log already include the record when it runs.
        ++threats_received_;
        ++identity_.total_threats_received;
        event_log_.log("threat_received_event", Json{{"from_node", logged_sender},
                                                     {"threat_hash", record.threat_hash},
                                                     {"threat_label", bounded(Json(record.threat_label))},
                                                     {"severity", record.severity}});
        logger_.info("New threat from " + shown_sender + ": " + shown_text(record.threat_label) +
                     " (severity: " + severity_text + ")");
        // Empty when the sender was not a text; the record is then still counted and logged, but
        // no peer entry is touched.
        if (peer) {
          PeerFields fields;
          fields.threats_broadcast = 1;
          peers_->update_peer(*peer, fields);
        }
        if (on_threat_received_) {
          try {
            on_threat_received_(record);
          } catch (...) {
            // The host's handler must not stop the client.
          }
        }
      });
}

// Follows the same path as the welcome bundle, and also leaves an event entry. A missing, null or
// empty list ends here without an announcement.
void HiveLink::handle_sig_bundle(const Json& msg) {
  static const Json kNone = nullptr;
  const Json& entries = member_or(msg, "signatures", kNone);
  if (!truthy(entries)) return;
  common::Expected<SignatureCache::BulkAdded> added = sig_cache_->add_bulk(entries, SignatureCache::Write::kLater);
  if (!added) throw HandlerError(added.error());
  announce_when_written(std::nullopt, [this, added = *added, total = entries.size()] {
    const std::size_t stored = added.stored;
    signatures_pulled_ += static_cast<std::int64_t>(stored);
    logger_.info("Signature bundle: " + std::to_string(stored) + " new from " + std::to_string(total) + " total");
    report_refused(added);
    event_log_.log("sig_bundle_received", Json{{"total", total}, {"new", stored}});
  });
}

void HiveLink::report_refused(const SignatureCache::BulkAdded& added) {
  // One line for the whole list, however many of its entries were refused.
  if (added.refused == 0) return;
  // The reason can quote what the relay sent, so it is cut and escaped before it reaches the log.
  const std::string reason = shown_text(std::string_view(added.refusal));
  if (added.refused == 1) {
    logger_.warning("Refused 1 signature entry from the relay: " + reason);
  } else {
    logger_.warning("Refused " + std::to_string(added.refused) +
                    " signature entries from the relay (the first: " + reason + ")");
  }
}

// --- Sharing threat records ---

common::Expected<void> HiveLink::broadcast_threat(ThreatBroadcast& threat_msg) {
  // Fills in only what the caller left empty, and does so in the caller's own object, which
  // therefore keeps the id, time and signature even when the record is refused.
  if (threat_msg.source_node_id.empty()) threat_msg.source_node_id = identity_.node_id;
  if (threat_msg.message_id.empty()) {
    std::string hex;
    // Drops the dashes and keeps 16 of the 32 hex digits: 12345678-9abc-4def-8123-456789abcdef
    // gives sig-123456789abc4def.
    for (const char c : common::uuid4()) {
      if (c != '-') hex += c;
    }
    threat_msg.message_id = "sig-" + hex.substr(0, 16);
  }
  if (threat_msg.timestamp == 0.0) threat_msg.timestamp = context_.clock.now();
  common::JsonTextOptions sorted;
  // Sorted keys make the signed text independent of the order in which members were added. Signing
  // follows the completion above, so it works on the record with its final source, id and time.
  sorted.sort_keys = true;
  threat_msg.signature = identity_.sign_message(common::dumps(threat_msg.to_dict(), sorted));
  // Entered before the frame is queued, so a refused record never reaches the queue. Unlike
  // received records this one is added without kLater, as its telling does not wait for a later
  // write.
  const common::Expected<SignatureCache::Added> added = sig_cache_->add(threat_msg);
  if (!added) {
    if (added.error_code() == SignatureCache::AddError::kRefused) {
      const std::string why = "Threat record not broadcast: " + added.error();
      logger_.warning(why);
      return common::Error{why};
    }
    // Held in memory after a failed write, the record is the cache's all the same.
    OXLAN_LOG(logger_, kDebug, "Own threat record not written yet: " + added.error());
  }
  enqueue(build_message(MessageType::kVaccinate, identity_.node_id, Json{{"threat_msg", threat_msg.to_dict()}},
                        context_.clock.now()));
  ++threats_broadcast_;
  ++identity_.total_threats_broadcast;
  event_log_.log("threat_broadcast_event", Json{{"threat_hash", threat_msg.threat_hash},
                                                {"threat_label", threat_msg.threat_label},
                                                {"severity", threat_msg.severity}});
  logger_.info("Broadcasting threat: " + shown_text(threat_msg.threat_label) +
               " (hash: " + shown_text(threat_msg.threat_hash.substr(0, 16)) + "...)");
  return {};
}

void HiveLink::pull_latest_signatures(double since_hours) {
  const double now = context_.clock.now();
  Json known = Json::array();
  for (const std::string& hash : sig_cache_->get_all_hashes()) {
    // With 600 hashes in the cache only the first 500, in the order the cache gives them, are
    // named. The relay cannot tell that the node holds the others.
    if (known.size() >= kMaxKnownHashes) break;
    known.push_back(hash);
  }
  Json fields = Json::object();
  // The default of 72 hours is 259200 seconds, so at a clock of 1000000 the request starts at
  // 740800.
  fields["since_timestamp"] = now - since_hours * 3600.0;
  fields["known_hashes"] = std::move(known);
  enqueue(build_message(MessageType::kPullSignatures, identity_.node_id, fields, now));
  logger_.info("Pulling signatures from colony (since " + common::float_repr(since_hours) + "h ago)");
}

// --- Thread and shutdown ---

void HiveLink::start() {
  // Held for the whole start, so a stop from another thread waits until the thread exists. Where
  // both are needed, thread_mutex_ is taken before runner_mutex_, here and in stop.
  const std::lock_guard thread_lock(thread_mutex_);
  {
    const std::lock_guard lock(runner_mutex_);
    if (thread_running_) {
      logger_.warning("Hive link already running");
      return;
    }
    // Set before the thread exists and cleared by the thread itself, so a second start cannot slip
    // in between.
    thread_running_ = true;
  }
  // A loop that ended by itself leaves a finished thread still to be joined before thread_ can be
  // reused; the join returns quickly, since thread_running_ was already false.
  if (thread_.joinable()) thread_.join();
  // Cleared before the launch, or the new loop would see the earlier stop and return at once.
  stop_requested_ = false;
  if (!event_log_.is_open()) event_log_.reopen();
  // Connecting from the moment start returns, so a host that reads the state at once sees it.
  set_state(ConnectionState::CONNECTING);
  thread_ = std::jthread([this](std::stop_token stop) {
    // Linux takes at most 15 characters for a thread name; this one has 12.
    pthread_setname_np(pthread_self(), "oxlan-colony");
    run_event_loop(stop);
    {
      // Cleared under the lock that stop waits with, so the change cannot fall between its test
      // and its sleep and leave the notification unheard.
      const std::lock_guard lock(runner_mutex_);
      thread_running_ = false;
    }
    runner_cv_.notify_all();
  });
  logger_.info("Hive link started \u2014 node: " + identity_.node_id);
}

void HiveLink::run_event_loop(std::stop_token stop) {
  RelayConnection connection(*this, context_, timing, std::move(stop));
  {
    const std::lock_guard lock(runner_mutex_);
    // stop sets the flag before it takes this lock. Either the flag is seen here and the loop
    // never runs, or runner_ is already set when stop looks and it gets the request directly.
    // Testing the flag outside the lock would leave a gap between the two.
    if (stop_requested_) return;
    runner_ = &connection;
  }
  try {
    connection.run();
  } catch (const std::exception& error) {
    // An exception that left the thread's function would end the process. Caught here, it lets the
    // cleanup below run and the thread finish as usual.
    logger_.error(std::string("Event loop crashed: ") + error.what());
  }
  set_sender_wake(nullptr);
  // runner_ points to a local object, so it is cleared under the lock before that object goes
  // away. The guard is declared after the connection and is released before the connection is
  // destroyed.
  const std::lock_guard lock(runner_mutex_);
  runner_ = nullptr;
}

// Joins the client thread, so it must be called from another one and not from a host callback
// running there. Without a thread it skips to the saving, which is why a client that never started
// can be stopped too.
common::Expected<void> HiveLink::stop() {
  const std::lock_guard thread_lock(thread_mutex_);
  stop_requested_ = true;
  if (thread_.joinable()) {
    thread_.request_stop();
    std::unique_lock lock(runner_mutex_);
    if (runner_ != nullptr) runner_->request_stop();
    // The session gets its closing time and half a second more: a close_wait of 2 gives 2.5
    // seconds, and a negative one counts as zero and gives 0.5.
    const auto grace = std::chrono::duration<double>(std::max(0.0, timing.close_wait) + 0.5);
    // The wait gives up the lock, which the loop needs to clear runner_ and thread_running_. After
    // a timeout runner_ can already be null while the thread is finishing; then there is nothing
    // to force and the join is enough.
    if (!runner_cv_.wait_for(lock, grace, [this] { return !thread_running_; }) && runner_ != nullptr) {
      runner_->force_stop();
    }
    // Released before the join, because the ending thread still takes this lock; holding it here
    // would block both.
    lock.unlock();
    thread_.join();
  }
  // Set after the join, so no late change from the loop can replace it.
  set_state(ConnectionState::DISCONNECTED);
  // Comes before the event log is closed and the identity saved, because telling of the waiting
  // records adds event entries and raises the identity's received total.
  write_received_records();
  (void)peers_->save(paths_);
  event_log_.close();
  const common::Expected<void> saved = identity_.save(paths_);
  // By now the thread has ended and the event log is closed, so a failed save leaves the client
  // stopped all the same; only the final log line is left out.
  if (!saved) return saved;
  logger_.info("Hive link stopped");
  return {};
}

}  // namespace oxlan::hive_link
