/*
 * Passes jobs from callers to threads: start queues a job and wakes the dispatcher, which takes
 * jobs in order, joins the threads that have ended and launches the next. One mutex guards the
 * queue, the pending count, the worker list and the done flags. A job counts as pending from start
 * until its body has ended, so wait_idle sees no gap between queue and thread.
 */
#include "notifications/background.hpp"

#include <pthread.h>

#include <system_error>

namespace oxlan::notifications {

void name_this_thread(const std::string& name) {
  // Linux refuses a name longer than 15 bytes outright instead of cutting it.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

BackgroundSends::BackgroundSends()
    : dispatcher_([this](std::stop_token stop) {
        name_this_thread("oxlan-alerts");
        dispatch(stop);
      }) {}

BackgroundSends::~BackgroundSends() {
  // The dispatcher ends first, so no worker can be added after the swap below.
  dispatcher_.request_stop();
  if (dispatcher_.joinable()) dispatcher_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the lock, which each worker still needs to mark itself done.
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void BackgroundSends::start(std::string name, std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(name), std::move(body));
    ++pending_;
  }
  queued_.notify_one();
}

void BackgroundSends::dispatch(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    // After a stop request this returns at once, so the loop drains the queue before it ends.
    queued_.wait(lock, stop, [this] { return !queue_.empty(); });
    if (queue_.empty()) return;  // stopped with nothing left to start
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // reap_finished and launch take the mutex themselves.
    lock.unlock();
    reap_finished();
    launch(std::move(job));
    lock.lock();
  }
}

void BackgroundSends::launch(Job job) {
  auto done = std::make_shared<bool>(false);
  // Shared, so the body is still here to run if the thread cannot be made.
  auto body = std::make_shared<std::function<void()>>(std::move(job.second));
  const auto run = [body] {
    try {
      (*body)();
    } catch (...) {
      // The body reports its own failures; nothing may leave the thread.
    }
  };
  std::thread thread;
  try {
    thread = std::thread([this, name = std::move(job.first), done, run] {
      name_this_thread(name);
      run();
      std::lock_guard lock(mutex_);
      *done = true;
      if (--pending_ == 0) idle_.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the send runs here, late rather than never.
    run();
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) idle_.notify_all();
    return;
  }
  // The thread may have finished already; its shared flag still tells reap_finished so.
  std::lock_guard lock(mutex_);
  workers_.push_back(Worker{done, std::move(thread)});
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

bool BackgroundSends::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return pending_ == 0; });
}

std::size_t BackgroundSends::in_flight() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

}  // namespace oxlan::notifications
