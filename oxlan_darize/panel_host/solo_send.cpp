#include "panel_host/solo_send.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "panel_host/request_frame.hpp"

namespace oxlan::panel_host {

namespace {

// Runs `work` and answers `exchange` with its reply, unless `stop` cut it short.
void answer_with(HttpExchange& exchange, const SoloSend::Work& work, const std::stop_token& stop) {
  Reply reply;
  try {
    reply = work(stop);
  } catch (const std::exception& error) {
    reply = error_reply(500, error.what());
  }
  if (!stop.stop_requested()) send_reply(exchange, reply);
}

}  // namespace

void SoloSend::press(HttpExchange& exchange, const Reply& busy, Work work) {
  std::unique_lock hold(lock_);
  if (running_) {
    send_reply(exchange, busy);
    return;
  }
  // The last press's work has ended: its thread has no more than its return left.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  auto answer = std::make_shared<LateAnswer>(exchange.answer_later());
  try {
    thread_ = std::jthread([this, answer, work](const std::stop_token& owner_gone) mutable {
      {
        std::stop_source stop;
        const std::stop_callback on_service_stop(answer->exchange().stop_token(), [&stop] { stop.request_stop(); });
        const std::stop_callback on_owner_gone(owner_gone, [&stop] { stop.request_stop(); });
        answer_with(answer->exchange(), work, stop.get_token());
      }
      {
        // Free for the next press before this one's answer goes out: its reader may press again
        // at once.
        const std::lock_guard done(lock_);
        running_ = false;
      }
      answer.reset();
    });
    return;
  } catch (const std::system_error&) {
  }
  // No thread to be had: this worker does the work.
  hold.unlock();
  answer_with(answer->exchange(), work, answer->exchange().stop_token());
  hold.lock();
  running_ = false;
}

}  // namespace oxlan::panel_host
