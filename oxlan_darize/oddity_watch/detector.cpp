#include "oddity_watch/detector.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "common/crypto.hpp"
#include "oddity_watch/floor_divide.hpp"

namespace oxlan::oddity_watch {

namespace {

// Epoch seconds of 0001-01-01 and of 10000-01-01 (UTC). Times outside them are no moment the
// detector could have seen, and would overflow the minute arithmetic.
constexpr double kFirstMoment = -62135596800.0;
constexpr double kPastLastMoment = 253402300800.0;

bool is_moment(double time) {
  return std::isfinite(time) && time >= kFirstMoment && time < kPastLastMoment;
}

// The key itself when it is short enough, else its head (whole UTF-8 characters), "...", and
// the SHA-256 of the whole key. Either way in a buffer of its own size: a key cut from a
// megabyte target must not keep the target's whole allocation in the window.
std::string bounded_key(std::string key) {
  if (key.size() <= OddityWatch::MAX_KEY_BYTES) {
    if (key.capacity() > OddityWatch::MAX_KEY_BYTES) key = std::string(key.data(), key.size());
    return key;
  }
  const std::string digest = common::sha256_hex(key);
  std::size_t head = OddityWatch::MAX_KEY_BYTES - digest.size() - 3;
  while (head > 0 && (static_cast<unsigned char>(key[head]) & 0xC0) == 0x80) --head;
  std::string bounded;
  bounded.reserve(head + 3 + digest.size());
  bounded.append(key, 0, head);
  bounded += "...";
  bounded += digest;
  return bounded;
}

}  // namespace

OddityWatch::OddityWatch(const common::Clock& clock) : OddityWatch(AnomalyConfig{}, clock) {}

OddityWatch::OddityWatch(AnomalyConfig config, const common::Clock& clock)
    : config(std::move(config)), _current_minute_start(clock.now()), clock_(&clock), last_action_time_(clock.now()) {}

double OddityWatch::time_or_clock(std::optional<double> time) const {
  return time && is_moment(*time) ? *time : clock_->now();
}

std::vector<AnomalyAlert> OddityWatch::record_action(const AnomalyAction& action) {
  const double time = time_or_clock(action.timestamp);
  ++total_actions_;
  last_action_time_ = time;
  append_key(bounded_key(_normalise_target(action.type, action.target)));
  _tick_minute(time);
  ++current_minute_count_;
  if (action.type == "net_connect" && action.target.starts_with("https://")) request_timestamps_.push(time);

  std::vector<AnomalyAlert> raised;
  for (auto check : {&OddityWatch::check_loop, &OddityWatch::check_rate_spike, &OddityWatch::check_token_burn}) {
    if (auto alert = (this->*check)()) raised.push_back(std::move(*alert));
  }
  for (const AnomalyAlert& alert : raised) add_alert(alert);
  return raised;
}

void OddityWatch::append_key(std::string key) {
  if (action_window_.full()) --group_sizes_[action_window_[0].group];
  const std::size_t hash = std::hash<std::string>{}(key);
  // Newest first: a repeated action usually matches at once.
  std::optional<std::uint8_t> group;
  for (std::size_t i = action_window_.size(); i-- > (action_window_.full() ? 1 : 0);) {
    const WindowEntry& entry = action_window_[i];
    if (entry.hash == hash && entry.key == key) {
      group = entry.group;
      break;
    }
  }
  if (!group) {
    // At most ACTION_WINDOW - 1 keys stay, so a group is always free.
    const auto free = std::find(group_sizes_.begin(), group_sizes_.end(), 0);
    group = static_cast<std::uint8_t>(free - group_sizes_.begin());
  }
  ++group_sizes_[*group];
  WindowEntry& slot = action_window_.push_slot();
  slot.key = std::move(key);
  slot.hash = hash;
  slot.group = *group;
}

std::size_t OddityWatch::action_window_bytes() const {
  std::size_t held = 0;
  for (std::size_t i = 0; i < action_window_.size(); ++i) held += action_window_[i].key.capacity();
  return held;
}

std::vector<std::string> OddityWatch::action_window() const {
  std::vector<std::string> out;
  out.reserve(action_window_.size());
  for (std::size_t i = 0; i < action_window_.size(); ++i) out.push_back(action_window_[i].key);
  return out;
}

void OddityWatch::_tick_minute(double now) {
  now = time_or_clock(now);
  const double elapsed = now - _current_minute_start;
  if (!(elapsed >= 60.0)) return;  // also for a start that is no number
  // Beyond the first whole minute only the window's worth of empty minutes can show, so no more
  // are counted, and a jump of any size converts no huge number.
  const double whole_minutes = detail::floor_divide(elapsed, 60.0);
  double empty_minutes = whole_minutes - 1.0;
  if (!(empty_minutes <= static_cast<double>(MINUTE_BUCKETS))) empty_minutes = MINUTE_BUCKETS;  // also NaN
  minute_buckets_.push(current_minute_count_);
  for (int i = 0; i < static_cast<int>(empty_minutes); ++i) minute_buckets_.push(0);
  current_minute_count_ = 0;
  _current_minute_start = now;
}

void OddityWatch::reset() {
  action_window_.clear();
  group_sizes_.fill(0);
  minute_buckets_.clear();
  current_minute_count_ = 0;
  _current_minute_start = clock_->now();
  last_action_time_ = clock_->now();
  cpu_violation_start_.reset();
  request_timestamps_.clear();
  alerts_.clear();
  total_actions_ = 0;
  total_alerts_ = 0;
}

Json OddityWatch::get_stats() const {
  Json recent = Json::array();
  for (auto it = alerts_.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(alerts_.size(), 5));
       it != alerts_.end(); ++it) {
    recent.push_back(it->to_dict());
  }
  Json stats = Json::object();
  stats["active"] = true;
  stats["total_actions"] = total_actions_;
  stats["total_alerts"] = total_alerts_;
  stats["recent_alerts"] = std::move(recent);
  stats["config"] = config.to_dict();
  return stats;
}

void OddityWatch::add_alert(const AnomalyAlert& alert) {
  if (alerts_.size() == ALERT_HISTORY) alerts_.pop_front();
  alerts_.push_back(alert);
  ++total_alerts_;
}

AnomalyAlert OddityWatch::make_alert(std::string_view type, std::string_view severity, std::string message,
                                     double timestamp, Json details) {
  return AnomalyAlert{std::string(type), std::string(severity), std::move(message), timestamp, std::move(details)};
}

}  // namespace oxlan::oddity_watch
