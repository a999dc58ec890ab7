#pragma once
// Shared by the relay client's test files: a console that records its lines, hashes and records
// that pass the signature cache's checks, and a small wait for events of another thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "hive_link/hive_link.hpp"

namespace oxlan::hive_link::relay_testing {

class RecordingLines : public LineWriter {
 public:
  void write_line(std::string_view line) override {
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(std::string_view prefix) const {
    int n = 0;
    for (const std::string& line : lines()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A SHA-256 digest in hexadecimal, different for each seed.
inline std::string digest(std::string_view seed) {
  return common::sha256_hex(seed);
}

// A threat record's dictionary form as another node would send it.
inline common::Json remote_record(std::string_view seed, std::string_view source = "oxlan-aaaaaaaaaaaa") {
  common::Json record = common::Json::object();
  record["message_id"] = "m-" + std::string(seed);
  record["source_node_id"] = source;
  record["timestamp"] = 1700000000.0;
  record["threat_hash"] = digest(seed);
  record["threat_label"] = "label " + std::string(seed);
  record["threat_type"] = "behavioral_violation";
  record["severity"] = 0.85;
  record["feature_vector"] = common::Json::array({0.5, 1.0});
  record["kill_reason"] = "reason";
  record["signature"] = "";
  record["hop_count"] = 0;
  record["max_hops"] = 5;
  record["ttl_hours"] = 72.0;
  return record;
}

// Polls `ready` until it holds or `within` passes (for state that another thread changes and no
// event announces to the test).
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds within = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits for state changes reported through the client's callback.
class StateLog {
 public:
  void add(ConnectionState state) {
    {
      const std::lock_guard lock(mutex_);
      states_.push_back(state);
    }
    changed_.notify_all();
  }
  std::vector<ConnectionState> states() const {
    const std::lock_guard lock(mutex_);
    return states_;
  }
  bool wait_for(ConnectionState state, int times = 1, std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return std::count(states_.begin(), states_.end(), state) >= times; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ConnectionState> states_;
};

}  // namespace oxlan::hive_link::relay_testing
