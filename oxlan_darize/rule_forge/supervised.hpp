#pragma once
// Supervised mode: the question put to a person before a non-allowed outcome takes effect,
// the answers, and the terminal prompt that asks it by default.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/console.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "rule_forge/model.hpp"

namespace oxlan::rule_forge {

enum class SupervisedDecision { BLOCK, ALLOW_ONCE, ALLOW_ALWAYS };

// "block", "allow_once", "allow_always".
std::string_view to_string(SupervisedDecision decision);

// One request for approval; owned by the evaluator's pending prompts, handed to the handler.
struct SupervisedPrompt {
  SyscallEvent event;
  Verdict verdict = Verdict::DENY;
  std::string rule_matched;
  std::optional<SupervisedDecision> decision;  // the handler's answer, once given
  double timestamp = 0.0;                      // wall clock at creation

  SupervisedPrompt() = default;
  SupervisedPrompt(SyscallEvent event, Verdict verdict, std::string rule_matched, double timestamp)
      : event(std::move(event)), verdict(verdict), rule_matched(std::move(rule_matched)), timestamp(timestamp) {}

  // "dangerous" for KILL and QUARANTINE, else "suspicious".
  std::string_view severity() const;
  // category, target, verdict, severity, rule, timestamp, decision (null until answered).
  common::Json to_dict() const;
};

// A prompt handler answers a prompt, gives no answer (which blocks), or fails, which fails the
// evaluation: no decision is recorded for that event.
using PromptHandler = std::function<common::Expected<std::optional<SupervisedDecision>>(const SupervisedPrompt&)>;

// Where the terminal prompt talks: standard input and output unless a test hands in pipes.
struct TerminalStreams {
  int input_fd = 0;
  int output_fd = 1;
  // The question's colours; none: the program's own, so it is plain exactly when every other
  // line is (NO_COLOR, output into a pipe or file).
  const common::Palette* colours = nullptr;
  // Given (a program whose signals stop it, Ctrl+C among them): the question ends, answered
  // BLOCK, once a stop is requested, and Ctrl+C is left to whoever requests it.
  std::stop_token stop{};
  // Set: a question left without an answer (the input ended, or it was stopped or interrupted)
  // ends its line, so that what is printed next starts on a line of its own.
  bool end_unanswered_line = false;
  // Given (the output goes out through a writer of its own, which its reader may hold back): waits
  // until what was written on `output_fd` has gone out, or until the stop given is requested.
  std::function<void(const std::stop_token&)> shown{};
};

// The default handler: shows the event (its target with control characters escaped), asks
// "Your choice [1/2/3]" until it gets 1, 2 or 3, and answers BLOCK on end of input, on a stop
// requested on the streams' token, or (without one) on Ctrl+C (consumed here; the previous
// SIGINT handling is restored afterwards). Reads the input
// descriptor directly, one byte at a time, so nothing after the answer line is consumed, and only
// once the question has gone out; on a terminal, what was typed before it showed is discarded.
// A descriptor that cannot be written or read is an error.
common::Expected<SupervisedDecision> cli_supervised_prompt(const SupervisedPrompt& prompt,
                                                           const TerminalStreams& streams = {});

}  // namespace oxlan::rule_forge
