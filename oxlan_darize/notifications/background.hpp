#pragma once
// The threads that carry alert sends. Each send gets a named thread of its own; the owner can
// wait for the ones still running (with a limit), and its destructor joins them all, so no send
// ever outlives what it uses.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxlan::notifications {

// Gives the calling thread its name as the system shows it (cut to the 15 characters it keeps).
void name_this_thread(const std::string& name);

class BackgroundSends {
 public:
  BackgroundSends() = default;
  BackgroundSends(const BackgroundSends&) = delete;
  BackgroundSends& operator=(const BackgroundSends&) = delete;
  ~BackgroundSends();

  // Runs `body` on a new thread named `name`; an exception from it is swallowed (the bodies
  // count and log their own failures). Fails only when no thread can be made.
  void start(const std::string& name, std::function<void()> body);
  // Waits until no send runs or `limit` has passed; true when none runs.
  bool wait_idle(std::chrono::milliseconds limit);
  std::size_t in_flight() const;

 private:
  struct Worker {
    std::shared_ptr<bool> done;  // guarded by mutex_
    std::thread thread;
  };
  void reap_finished();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::vector<Worker> workers_;
};

}  // namespace oxlan::notifications
