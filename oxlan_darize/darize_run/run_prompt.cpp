#include "darize_run/run_prompt.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "common/signal_mask.hpp"

namespace oxlan::darize {

namespace {

using rule_forge::SupervisedDecision;
using Answer = common::Expected<SupervisedDecision>;
using Reply = common::Expected<std::optional<SupervisedDecision>>;

Reply decided(SupervisedDecision decision) {
  return Reply::success(decision);
}

constexpr std::string_view kTimedOut = "\n    No answer before the run's time-out: blocked.\n";
// How often a held freeze is looked at while its question waits.
constexpr std::chrono::milliseconds kHoldPeriod{100};
// How often a paused container's state is asked of the engine instead: each look starts a docker
// client, which costs tens of milliseconds of processor time.
constexpr std::chrono::milliseconds kContainerHoldPeriod{500};
// How often a question asked in the background of its terminal looks whether it is back.
constexpr std::chrono::milliseconds kBackgroundRetry{100};

// How long an agent that no freeze could stop is given for its end to be noticed (by a thread of
// its own, which a loaded machine may run late) before it is taken for one that runs on.
constexpr double kEndNoticedSeconds = 0.5;

// Whether an agent that no freeze could stop has ended (then there is nothing to hold).
bool ended_meanwhile(AgentProcess& agent) {
  return agent.poll().has_value() || agent.wait_for(kEndNoticedSeconds).has_value();
}

// Whether `fd` is a terminal whose foreground is another process group than this program's.
bool in_background(int fd) {
  if (::isatty(fd) != 1) return false;
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground > 0 && foreground != ::getpgrp();
}

// The run's questions: what the run prints after one left without an answer starts on a line
// of its own.
rule_forge::TerminalStreams ending_unanswered_lines(rule_forge::TerminalStreams streams) {
  streams.end_unanswered_line = true;
  return streams;
}

}  // namespace

QuestionDesk::QuestionDesk(rule_forge::TerminalStreams streams) : streams_(std::move(streams)) {
  try {
    thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
  } catch (const std::system_error& error) {
    failure_ = std::string("cannot start the thread that asks: ") + error.what();
  }
}

QuestionDesk::~QuestionDesk() {
  if (!thread_.joinable()) return;
  end();
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
}

void QuestionDesk::serve(const std::stop_token& stop) {
  // Ctrl+C and the other signals are for the threads that wait for them.
  sigset_t signals;
  sigfillset(&signals);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&signals, fault);
  common::change_signal_mask(SIG_BLOCK, signals, nullptr);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return (prompt_ && !answer_) || stop.stop_requested(); });
    if (stop.stop_requested()) return;
    rule_forge::TerminalStreams streams = streams_;
    streams.stop = question_stop_.get_token();
    const rule_forge::SupervisedPrompt prompt = *prompt_;
    lock.unlock();
    Answer answer = Answer::failure("the question could not be asked");
    for (;;) {
      // In the background of its terminal the program cannot read the answer (this thread
      // leaves the terminal's stop signals to the signal watch, so a read fails instead of
      // stopping it): it stops as a read there would have stopped it, and asks once it is back.
      if (in_background(streams.input_fd) && !streams.stop.stop_requested()) {
        ::kill(::getpid(), SIGTTIN);
        std::this_thread::sleep_for(kBackgroundRetry);
        continue;
      }
      try {
        answer = rule_forge::cli_supervised_prompt(prompt, streams);
      } catch (const std::exception& error) {
        answer = Answer::failure(error.what());
      }
      if (answer || !in_background(streams.input_fd) || streams.stop.stop_requested()) break;
    }
    lock.lock();
    answer_ = std::move(answer);
    changed_.notify_all();
  }
}

void QuestionDesk::put(const rule_forge::SupervisedPrompt& prompt) {
  std::stop_source fresh;
  const std::lock_guard lock(mutex_);
  question_stop_ = std::move(fresh);
  answer_.reset();
  prompt_ = prompt;
  changed_.notify_all();
}

std::optional<Answer> QuestionDesk::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, wait, [this] { return answer_.has_value(); })) return std::nullopt;
  std::optional<Answer> answer = std::move(answer_);
  answer_.reset();
  prompt_.reset();
  return answer;
}

void QuestionDesk::end() {
  const std::lock_guard lock(mutex_);
  question_stop_.request_stop();
}

HeldQuestions::HeldQuestions(rule_forge::TerminalStreams streams, RunControl& control, HeldAgent agent,
                             std::function<double()> seconds_left, double look_interval)
    : desk_(ending_unanswered_lines(streams)),
      run_stop_(streams.stop),
      output_fd_(streams.output_fd),
      control_(control),
      agent_(std::move(agent)),
      seconds_left_(std::move(seconds_left)),
      look_interval_(static_cast<long long>(std::max(look_interval, 0.0) * 1000.0)) {
  watch_.let_go = [this](bool resume) { let_go(resume); };
}

Reply HeldQuestions::ask(const rule_forge::SupervisedPrompt& prompt) {
  if (desk_.failure()) return common::Error{*desk_.failure()};
  // The loop keeps what it finds while a question waits for after the answer: a second
  // question now would take the first one's answer for its own.
  if (held_ != nullptr) return common::Error{"a question was put while another waits"};
  if (!((seconds_left_ ? seconds_left_() : 0.0) > 0)) return time_is_up(false);

  Hold hold;
  if (kept_) {
    // Held on since the last answer, for the acts it did before that freeze took hold.
    hold = std::move(*kept_);
    kept_.reset();
  } else {
    hold.agent = agent_.process ? agent_.process() : nullptr;
  }
  if (hold.agent != nullptr && hold.frozen.empty()) {
    hold.container = agent_.container_name ? agent_.container_name() : std::string();
    // Empty when the agent could not be frozen: there is nothing to hold once it has ended, but
    // one that runs on (its container could not be paused, say) would act unwatched.
    hold.frozen = control_.freeze(*hold.agent, hold.container);
    if (hold.frozen.empty() && !ended_meanwhile(*hold.agent)) {
      stop_agent(hold, std::string(kFreezeFailed) + "the agent could not be frozen");
      return decided(SupervisedDecision::BLOCK);
    }
    if (!hold.frozen.empty()) {
      if (common::Expected<void> held = control_.hold(*hold.agent, hold.container, hold.frozen); !held) {
        // A hold gives up at the run's time-out: the run then ends as at any time-out.
        if (!((seconds_left_ ? seconds_left_() : 0.0) > 0)) return time_is_up(false);
        stop_agent(hold, std::string(kFreezeFailed) + held.error());
        return decided(SupervisedDecision::BLOCK);
      }
      if (watch_.held) watch_.held(true);
    }
  }
  held_ = &hold;
  desk_.put(prompt);
  const Answer answer = wait(hold);
  held_ = nullptr;
  if (hold.stopped) return decided(SupervisedDecision::BLOCK);
  if (hold.timed_out) return time_is_up(true);
  // A question that could not be asked leaves the agent held: the run stops it.
  if (!answer) return answer.take_error();
  if (*answer != SupervisedDecision::BLOCK && hold.agent != nullptr && !hold.frozen.empty()) {
    // Acts it did before this freeze are still to be judged (and maybe asked about): it goes on
    // only once they are.
    if (watch_.acts_waiting && watch_.acts_waiting()) {
      kept_ = std::move(hold);
    } else {
      if (watch_.held) watch_.held(false);
      static_cast<void>(control_.resume(*hold.agent, hold.container, hold.frozen));
    }
  }
  return decided(*answer);
}

void HeldQuestions::let_go(bool resume) {
  if (!kept_) return;
  Hold hold = std::move(*kept_);
  kept_.reset();
  if (!resume) return;
  if (watch_.held) watch_.held(false);
  static_cast<void>(control_.resume(*hold.agent, hold.container, hold.frozen));
}

Reply HeldQuestions::time_is_up(bool asked) {
  // The question ended its own line when it was cut short.
  if (asked) common::write_all(output_fd_, kTimedOut.substr(1));
  if (watch_.time_out) {
    // Nobody refused anything: the run ends for its time, the act asked about left unjudged.
    watch_.time_out();
  } else if (!asked) {
    common::write_all(output_fd_, kTimedOut);
  }
  return decided(SupervisedDecision::BLOCK);
}

Answer HeldQuestions::wait(Hold& hold) {
  auto next_look = std::chrono::steady_clock::now();
  const std::chrono::milliseconds hold_period = hold.container.empty() ? kHoldPeriod : kContainerHoldPeriod;
  auto next_hold_look = next_look;
  bool ended = false;
  for (;;) {
    if (std::optional<Answer> answer = desk_.take(kHoldPeriod)) return std::move(*answer);
    if (ended) continue;
    if (run_stop_.stop_requested() || hold.stopped) {
      ended = true;
    } else if (!((seconds_left_ ? seconds_left_() : 0.0) > 0)) {
      ended = hold.timed_out = true;
    } else if (hold.agent != nullptr && !hold.frozen.empty() && std::chrono::steady_clock::now() >= next_hold_look) {
      const std::optional<std::string> why = control_.hold_broken(*hold.agent, hold.container, hold.frozen);
      next_hold_look = std::chrono::steady_clock::now() + hold_period;
      if (run_stop_.stop_requested() || !((seconds_left_ ? seconds_left_() : 0.0) > 0)) {
        // The run's end came during the look (and may have cut the engine's answer short): the
        // question ends as at the end, not for the look.
        ended = true;
        hold.timed_out = !run_stop_.stop_requested();
      } else if (why) {
        stop_agent(hold, std::string(kFreezeBroken) + *why);
        ended = true;
      }
    }
    if (const auto now = std::chrono::steady_clock::now(); !ended && watch_.look && now >= next_look) {
      // Looks keep their pace whatever one costs: the next is due a period after this one began.
      next_look = now + look_interval_;
      // What the agent did before the freeze took hold is seen now, not once it runs again.
      if (!watch_.look()) {
        hold.stopped = true;
        ended = true;
      }
    }
    if (ended) desk_.end();
  }
}

void HeldQuestions::stop_agent(Hold& hold, const std::string& reason) {
  hold.stopped = true;
  if (watch_.stop) {
    watch_.stop(reason);
  } else if (hold.agent != nullptr) {
    static_cast<void>(control_.stop(*hold.agent, hold.container));
  }
}

}  // namespace oxlan::darize
