#pragma once
// A press whose work waits on a server outside (a test e-mail, a test message): the work runs on
// a thread of its own and answers its request when it ends, so that no request worker waits for
// the server, however long it takes. One at a time: a press while one is under way is refused
// at once.

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "panel_host/http_server.hpp"
#include "panel_host/reply.hpp"

namespace oxlan::panel_host {

class SoloSend {
 public:
  // The work of one press. Its stop is requested when the service stops or the SoloSend goes;
  // work it cuts short leaves its request unanswered (it learned nothing to tell).
  using Work = std::function<Reply(std::stop_token)>;

  SoloSend() = default;
  // Stops the work under way and waits for it.
  ~SoloSend() = default;
  SoloSend(const SoloSend&) = delete;
  SoloSend& operator=(const SoloSend&) = delete;

  // Answers `exchange` with `busy` when another press's work is still under way; else leaves the
  // answer to `work`, started on a thread of its own (on this one when no thread can be had).
  void press(HttpExchange& exchange, const Reply& busy, Work work);

 private:
  std::mutex lock_;
  bool running_ = false;
  // Last, so that it goes first: its work stops, and it is joined while the rest is still there.
  std::jthread thread_;
};

}  // namespace oxlan::panel_host
