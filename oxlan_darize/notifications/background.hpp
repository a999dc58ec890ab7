#pragma once
// The threads that carry alert sends. A caller only queues a send (a thread start can take
// milliseconds on a loaded machine, more than an alert may cost the live loop); a dispatcher
// thread made with the object gives each send a named thread of its own. The owner can wait
// for the sends still queued or running (with a limit), and the destructor starts what is
// queued and joins every send, so no send outlives what it uses.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace oxlan::notifications {

// Gives the calling thread its name as the system shows it (cut to the 15 characters it keeps).
void name_this_thread(const std::string& name);

class BackgroundSends {
 public:
  BackgroundSends();
  BackgroundSends(const BackgroundSends&) = delete;
  BackgroundSends& operator=(const BackgroundSends&) = delete;
  ~BackgroundSends();

  // Queues `body` to run on a new thread named `name`; returns at once. An exception from the
  // body is swallowed (the bodies count and log their own failures).
  void start(std::string name, std::function<void()> body);
  // Waits until no send is queued or running, or `limit` has passed; true when none is left.
  bool wait_idle(std::chrono::milliseconds limit);
  std::size_t in_flight() const;

 private:
  struct Worker {
    std::shared_ptr<bool> done;  // guarded by mutex_
    std::thread thread;
  };
  using Job = std::pair<std::string, std::function<void()>>;

  void dispatch(std::stop_token stop);
  void launch(Job job);
  void reap_finished();

  mutable std::mutex mutex_;
  std::condition_variable_any queued_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  std::size_t pending_ = 0;  // queued and running
  std::vector<Worker> workers_;
  std::jthread dispatcher_;  // last: made after, and stopped before, everything it uses
};

}  // namespace oxlan::notifications
