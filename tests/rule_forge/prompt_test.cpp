/*
 * Drives cli_supervised_prompt through real file descriptors and compares both its decision and
 * the exact text it prints. Most tests go through converse, which puts the whole input on a pipe,
 * runs the prompt and reads back the output file. The tests on reading ahead, on SIGINT and on bad
 * descriptors set up their own descriptors because they need control over the pipe or the signal.
 * End of input and an interrupt must both give BLOCK, while an unusable descriptor must give an
 * error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "helpers.hpp"
#include "rule_forge/supervised.hpp"
#include "support/test_support.hpp"

namespace oxlan::rule_forge {
namespace {

using testing::make_event;

// Holds the colour codes of kColours for the tag and the risk word for Verdict::KILL, so it fits
// only a prompt with that palette, verdict, rule and target.
constexpr char kHeader[] =
    "\n"
    "  \x1b[33m[SUPERVISED]\x1b[0m Action requires approval:\n"
    "    Category:  net_connect\n"
    "    Target:    https://evil.example/x\n"
    "    Risk:      DANGEROUS\n"
    "    Rule:      Kill on connection to non-whitelisted domain\n"
    "    Options:   1 = Block  |  2 = Allow once  |  3 = Allow always\n";
constexpr char kAsk[] = "    Your choice [1/2/3]: ";
constexpr char kInvalid[] = "    Invalid choice. Enter 1, 2, or 3.\n";

SupervisedPrompt kill_prompt(std::string target = "https://evil.example/x") {
  return SupervisedPrompt(make_event(SyscallCategory::NET_CONNECT, std::move(target)), Verdict::KILL,
                          "Kill on connection to non-whitelisted domain", 1700000000.0);
}

struct Dialogue {
  common::Expected<SupervisedDecision> answer;
  std::string output;
};

const common::Palette kColours{"\x1b[32m", "\x1b[33m", "\x1b[31m", "\x1b[36m", "\x1b[1m", "\x1b[2m", "\x1b[0m"};

// Runs the prompt with `input` on a pipe (closed after it: end of input) and the output in a file.
Dialogue converse(const SupervisedPrompt& prompt, const std::string& input, const common::Palette& colours = kColours) {
  int in[2];
  EXPECT_EQ(pipe(in), 0);
  // The input is written before anyone reads it, which works in one thread because these short
  // texts fit in the pipe's buffer.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The prompt sees end of input only once the write end is closed, so this has to come before the
  // call.
  close(in[1]);
  oxlan::testing::TempDir dir;
  const auto out_path = dir / "out.txt";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto answer = cli_supervised_prompt(prompt, {in[0], out, &colours});
  close(in[0]);
  close(out);
  // The output is read while the temporary folder still exists; it goes away when the function
  // returns.
  return {std::move(answer), oxlan::testing::slurp(out_path)};
}

TEST(TerminalPrompt, ValidChoices) {
  struct Case {
    std::string input;
    SupervisedDecision expected;
  };
  // Blanks and a carriage return around the digit are ignored, and a last line without a newline
  // still counts as an answer.
  const Case cases[] = {
      {"1\n", SupervisedDecision::BLOCK},          {" 2 \n", SupervisedDecision::ALLOW_ONCE},
      {"3\t\n", SupervisedDecision::ALLOW_ALWAYS}, {"3", SupervisedDecision::ALLOW_ALWAYS},
      {"2\r\n", SupervisedDecision::ALLOW_ONCE},
  };
  for (const auto& c : cases) {
    const auto dialogue = converse(kill_prompt(), c.input);
    ASSERT_TRUE(dialogue.answer) << dialogue.answer.error();
    EXPECT_EQ(*dialogue.answer, c.expected) << c.input;
    EXPECT_EQ(dialogue.output, std::string(kHeader) + kAsk) << c.input;
  }
}

TEST(TerminalPrompt, TheTagIsPlainWithoutColour) {
  const auto dialogue = converse(kill_prompt(), "1\n", common::Palette{});
  std::string plain = kHeader;
  // The two codes are 5 and 4 bytes long, counting the escape character as one.
  plain.replace(plain.find("\x1b[33m"), 5, "");
  plain.replace(plain.find("\x1b[0m"), 4, "");
  EXPECT_EQ(dialogue.output, plain + kAsk);
  EXPECT_EQ(dialogue.output.find('\x1b'), std::string::npos);
}

TEST(TerminalPrompt, InvalidAnswersAskAgain) {
  // The empty line, "02", "2." and "block" are refused, which makes the four rounds below. "1"
  // then ends the dialogue, so "3" has no effect. The header is printed once, and just the
  // question is repeated.
  const auto dialogue = converse(kill_prompt(), "\n02\n2.\nblock\n1\n3\n");
  ASSERT_TRUE(dialogue.answer);
  EXPECT_EQ(*dialogue.answer, SupervisedDecision::BLOCK);
  std::string expected = std::string(kHeader) + kAsk;
  for (int i = 0; i < 4; ++i) expected += std::string(kInvalid) + kAsk;
  EXPECT_EQ(dialogue.output, expected);
}

TEST(TerminalPrompt, EndOfInputBlocks) {
  // No input at all differs from an empty line: it blocks at once, without the invalid-choice
  // message.
  const auto at_once = converse(kill_prompt(), "");
  ASSERT_TRUE(at_once.answer);
  EXPECT_EQ(*at_once.answer, SupervisedDecision::BLOCK);
  EXPECT_EQ(at_once.output, std::string(kHeader) + kAsk);

  const auto after_two = converse(kill_prompt(), "x\ny\n");
  ASSERT_TRUE(after_two.answer);
  EXPECT_EQ(*after_two.answer, SupervisedDecision::BLOCK);
  EXPECT_EQ(after_two.output, std::string(kHeader) + kAsk + kInvalid + kAsk + kInvalid + kAsk);
}

TEST(TerminalPrompt, ReadsOnlyItsOwnLine) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(write(in[1], "2\nrest", 6), 6);
  close(in[1]);
  const int out = open("/dev/null", O_WRONLY);
  const auto answer = cli_supervised_prompt(kill_prompt(), {in[0], out});
  // Of the 6 bytes sent the prompt may take "2\n", leaving 4. A prompt that read ahead into a
  // buffer would swallow part of "rest".
  char left[8] = {};
  EXPECT_EQ(read(in[0], left, sizeof left), 4);
  EXPECT_EQ(std::string(left, 4), "rest");
  EXPECT_EQ(*answer, SupervisedDecision::ALLOW_ONCE);
  close(in[0]);
  close(out);
}

TEST(TerminalPrompt, SeverityAndEscapedTarget) {
  SupervisedPrompt prompt = kill_prompt("/tmp/\x1b[2Jevil\nname");
  prompt.verdict = Verdict::DENY;
  const auto dialogue = converse(prompt, "1\n");
  EXPECT_NE(dialogue.output.find("    Risk:      SUSPICIOUS\n"), std::string::npos);
  // The palette's own codes do not contain this sequence, so a hit could come only from the
  // target.
  EXPECT_EQ(dialogue.output.find("\x1b[2J"), std::string::npos) << "the target cannot redraw the screen";
  EXPECT_EQ(dialogue.output.find("evil\nname"), std::string::npos);
  prompt.verdict = Verdict::QUARANTINE;
  EXPECT_NE(converse(prompt, "1\n").output.find("    Risk:      DANGEROUS\n"), std::string::npos);
}

// Does nothing; its address is what the test looks for after the prompt has returned.
extern "C" void placeholder_handler(int) {}

TEST(TerminalPrompt, InterruptBlocksAndRestoresTheHandler) {
  struct sigaction mine {};
  mine.sa_handler = placeholder_handler;
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGINT, &mine, &before), 0);

  int in[2];
  ASSERT_EQ(pipe(in), 0);  // nothing is ever written: only the interrupt can end the wait
  const int out = open("/dev/null", O_WRONLY);
  // Taken here because inside the lambda pthread_self would name the interrupting thread.
  const pthread_t waiting_thread = pthread_self();
  std::thread interrupter([waiting_thread] {
    // The pause gives the prompt time to reach its wait before the signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(waiting_thread, SIGINT);
  });
  const auto answer = cli_supervised_prompt(kill_prompt(), {in[0], out});
  // Joined before the assertion, since leaving the test with a joinable thread would terminate the
  // program.
  interrupter.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, SupervisedDecision::BLOCK);

  struct sigaction after {};
  // One call both puts back the handler from before the test and reports the one the prompt left
  // in place.
  ASSERT_EQ(sigaction(SIGINT, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, placeholder_handler);
  sigset_t mask;
  // With a null new set the mask is only read; SIGINT must not be left blocked.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGINT));
  close(in[0]);
  close(in[1]);
  close(out);
}

TEST(TerminalPrompt, UnusableDescriptorsAreErrors) {
  // The result must hold no decision at all; a BLOCK would fail this check.
  EXPECT_FALSE(cli_supervised_prompt(kill_prompt(), {0, -1}));
  const int out = open("/dev/null", O_WRONLY);
  EXPECT_FALSE(cli_supervised_prompt(kill_prompt(), {-1, out}));
  close(out);
}

}  // namespace
}  // namespace oxlan::rule_forge
