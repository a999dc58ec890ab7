#include "notifications/background.hpp"

#include <pthread.h>

namespace oxlan::notifications {

void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

BackgroundSends::~BackgroundSends() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void BackgroundSends::reap_finished() {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Worker& worker : finished) worker.thread.join();
}

void BackgroundSends::start(const std::string& name, std::function<void()> body) {
  reap_finished();
  auto done = std::make_shared<bool>(false);
  std::lock_guard lock(mutex_);
  ++running_;
  try {
    std::thread thread([this, name, done, body = std::move(body)] {
      name_this_thread(name);
      try {
        body();
      } catch (...) {
        // The body reports its own failures; nothing may leave the thread.
      }
      std::lock_guard finished(mutex_);
      *done = true;
      if (--running_ == 0) idle_.notify_all();
    });
    workers_.push_back(Worker{done, std::move(thread)});
  } catch (...) {
    --running_;
    throw;
  }
}

bool BackgroundSends::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

std::size_t BackgroundSends::in_flight() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace oxlan::notifications
