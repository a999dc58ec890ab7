// The Telegram set-up wizard, in-process with a fake Bot API, a manual clock and string streams;
// through the program only for what needs the real standard input (a pipe, a terminal).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "darize_cli/setup_telegram.hpp"
#include "notifications/alert_fakes.hpp"
#include "proc_control/spawn.hpp"
#include "support/process_watch.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using notifications::HttpStatus;
using notifications::Json;
using notifications::testing::bot_error;
using notifications::testing::bot_ok;
using notifications::testing::FakeBotApi;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;

// Tests that prove the token stays hidden search the output for two of its pieces, "123456:" and
// "ABCdef", so a new value here needs new pieces there.
constexpr const char* kOnboardToken = "123456:ABCdefGHIjklMNOpqrSTUvwxYZ0123456789";
// Stands in for the random link code. It has the eight characters and the alphabet that the link
// code test demands, and the expected dialogue spells it out as a literal, so the two must change
// together.
constexpr const char* kOnboardCode = "K7Q2M9XA";
const std::string kOnboardRule(60, '=');

// A message update carrying `text` from chat `chat`.
Json onboard_update(std::int64_t id, const Json& chat, const std::string& text) {
  // The chat id comes in as Json, not as an integer, so that a test can send a text, a zero or a
  // number beyond the signed 64-bit range through the same builder.
  Json update = Json::object();
  update["update_id"] = id;
  update["message"] = {{"chat", {{"id", chat}, {"type", "private"}}}, {"text", text}};
  return update;
}

// One run of the wizard against the fake service, with what the user types.
struct OnboardWizard {
  TempDir home;
  // Declared before api because the fake is built with this clock's address; members are
  // initialised in the order they are declared. The wizard gets the same clock in run(), so both
  // sides agree on the time and waits need no real seconds.
  common::ManualClock clock;
  std::shared_ptr<FakeBotApi> api = std::make_shared<FakeBotApi>(&clock);
  // run() hands out a token of this source. A test that requests a stop on it plays the user
  // pressing Ctrl+C.
  std::stop_source interrupt;
  common::Palette colours;  // colour off unless a test sets it
  // Filled only after the wizard has returned, and replaced by the next run.
  std::string output;

  // The service as a good run meets it: the bot's name, an empty backlog, then the user's
  // message with the code.
  void answer_good_run(const Json& chat = 987654321) {
    // Answers to one method are used in the order they are queued here, so the empty backlog has
    // to come before the message. Nothing is queued for sendMessage: the good run still prints
    // "Sent!", so the fake's own reply to it counts as success.
    api->answer("getMe", bot_ok({{"id", 1}, {"username", "oxlan_alerts_bot"}}));
    api->answer("getUpdates", bot_ok(Json::array()));
    api->answer("getUpdates", bot_ok(Json::array({onboard_update(7, chat, kOnboardCode)})));
  }

  // `typed` is the whole of standard input. A line needs its own line break, and an empty string
  // means that input ends at the first prompt, which is a different case from an empty line.
  int run(const std::string& typed) {
    std::istringstream in(typed);
    StreamInput input(in);
    std::ostringstream out;
    // The last seam is the code generator. Fixing its result makes the dialogue predictable and
    // lets onboard_update carry the matching code.
    TelegramSetupSeams seams{
        input, out, api, clock, common::UserPaths(home.path()), colours, interrupt.get_token(), [] {
          return std::string(kOnboardCode);
        }};
    const int status = run_setup_telegram(seams);
    output = out.str();
    return status;
  }
  fs::path config() const { return home / ".oxlan" / "config.json"; }
};

// Compares the dialogue line by line as a whole, so an added, lost or moved blank line fails too.
TEST(OnboardTelegramTest, GoodRunPrintsTheDialogueSavesAndTests) {
  OnboardWizard wizard;
  // The earlier file has one setting that must survive, mode, and a telegram block whose two
  // values must both be replaced.
  wizard.home.write(".oxlan/config.json", R"({"mode": "paranoid", "telegram": {"bot_token": "old", "chat_id": "1"}})");
  wizard.answer_good_run();
  EXPECT_EQ(wizard.run(std::string("  ") + kOnboardToken + "  \n"), 0);

  const std::vector<std::string> expected = {"",
                                             kOnboardRule,
                                             "  OXLAN DARIZE — TELEGRAM SETUP",
                                             kOnboardRule,
                                             "",
                                             "  Step 1: Create a Telegram bot",
                                             "",
                                             "  1. Open Telegram and search for @BotFather",
                                             "  2. Send /newbot and follow the prompts",
                                             "  3. Copy the bot token BotFather gives you",
                                             "",
                                             "  Paste your bot token here: ",
                                             "",
                                             "  Validating token... OK! Connected to @oxlan_alerts_bot",
                                             "",
                                             "  Step 2: Link your Telegram account",
                                             "",
                                             "  1. Open Telegram and search for @oxlan_alerts_bot",
                                             "  2. Start a chat and send this one-time code: K7Q2M9XA",
                                             "",
                                             "  Waiting for your message... Found! Chat ID: 987654321",
                                             "",
                                             "  Config saved to ~/.oxlan/config.json",
                                             "",
                                             "  Sending test message... Sent!",
                                             "",
                                             "  Setup complete!",
                                             "  You'll get Telegram alerts when Oxlan freezes or kills a bot.",
                                             "",
                                             kOnboardRule,
                                             ""};
  // The text ends with the rule and two line breaks. Splitting that gives the rule and two empty
  // strings: one closes the list above, the other is added here.
  EXPECT_EQ(common::text::split(wizard.output, "\n"), [&] {
    auto lines = expected;
    lines.push_back("");  // the text ends with a line break
    return lines;
  }());

  // The token is stored without its blanks, the other settings stay, and the token never shows.
  const auto saved = common::parse_json(slurp(wizard.config()));
  // An assertion, not an expectation, because the lines below dereference the parsed value.
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["mode"], "paranoid");
  // Comparing the whole telegram object also rules out leftover keys. The update carried the
  // number 987654321, yet it is stored as text.
  EXPECT_EQ((*saved)["telegram"], Json({{"bot_token", kOnboardToken}, {"chat_id", "987654321"}}));
  EXPECT_EQ(wizard.output.find("123456:"), std::string::npos);
  // The replaced token must not show either. Its value is a plain substring here, so a new
  // dialogue line with a word such as "folder" would fail this check.
  EXPECT_EQ(wizard.output.find("old"), std::string::npos);

  // The code is what discovery waited for, and the test message went to the found chat.
  const auto sends = wizard.api->calls_of("sendMessage");
  // The count is asserted first because the next line reads element 0.
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].payload["chat_id"], "987654321");
  EXPECT_EQ(wizard.api->calls_of("getMe").at(0).token, kOnboardToken);
}

TEST(OnboardTelegramTest, ColourFramesOnlyTheNamedPieces) {
  OnboardWizard wizard;
  // Readable tags in place of escape sequences, so that the expected lines show where each colour
  // starts and ends. The fields are set by position: the fifth is the one that frames the first
  // rule and the seventh is the reset.
  wizard.colours = {"<G>", "<Y>", "<R>", "<C>", "<B>", "<D>", "<0>"};
  wizard.answer_good_run();
  wizard.run(std::string(kOnboardToken) + "\n");
  const auto lines = common::text::split(wizard.output, "\n");
  EXPECT_EQ(lines.at(1), "<B>" + kOnboardRule + "<0>");
  EXPECT_EQ(lines.at(3), kOnboardRule);
  EXPECT_EQ(lines.at(7), "  1. Open Telegram and search for <C>@BotFather<0>");
  // Two styles are opened and a single reset ends both.
  EXPECT_TRUE(oxlan::testing::has_line(wizard.output, "  <G><B>Setup complete!<0>")) << wizard.output;
}

// Each way the run ends short of the save leaves config.json as it was, with status 0.
TEST(OnboardTelegramTest, RefusedMissingAndOddAnswersSaveNothing) {
  // `service` queues the replies before the run, and each text in `lines` must be found in the
  // output directly before a line break. It may be the tail of a longer line.
  struct Case {
    std::string name;
    std::function<void(FakeBotApi&)> service;
    std::string typed;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"blank token", [](FakeBotApi&) {}, "   \n", {"", "  No token entered. Setup cancelled.", ""}},
      {"refused token",
       [](FakeBotApi& api) { api.answer("getMe", bot_error(HttpStatus{401}, "HTTP Error 401: Unauthorized")); },
       std::string(kOnboardToken) + "\n",
       {"  Validating token... FAILED", "", "  Invalid token. Check it and try again.",
        "  Error: HTTP Error 401: Unauthorized", ""}},
      {"network down",
       [](FakeBotApi& api) {
         // A failure without any HTTP status takes the same path as a 401: the same advice is
         // printed and only the "Error:" line differs.
         api.answer("getMe", bot_error(notifications::kBotApiNetworkError, "<urlopen error timed out>"));
       },
       std::string(kOnboardToken) + "\n",
       {"  Validating token... FAILED", "", "  Invalid token. Check it and try again.",
        "  Error: <urlopen error timed out>", ""}},
      {"result not an object",
       [](FakeBotApi& api) { api.answer("getMe", bot_ok("yes")); },
       std::string(kOnboardToken) + "\n",
       {"  Validating token... FAILED", "", "  Invalid token. Check it and try again.",
        "  Error: the reply's result is not a JSON object", ""}},
      {"nobody writes",
       [](FakeBotApi& api) {
         // A bot without a username is still accepted. The text "your bot" takes the place of the
         // name, after the same @ sign.
         api.answer("getMe", bot_ok(Json::object()));
         api.answer("getUpdates", bot_ok(Json::array()));
       },
       std::string(kOnboardToken) + "\n",
       {"  Validating token... OK! Connected to @your bot", "  1. Open Telegram and search for @your bot",
        "  Waiting for your message... TIMEOUT", "", "  No message received within 60 seconds.",
        "  Make sure you messaged @your bot on Telegram.", ""}},
  };
  // Impossible ids never link a chat: a chat id that is no whole number or out of range, an
  // update id that cannot be stepped past (2^63 - 1). Discovery waits on, and finds nothing.
  const std::pair<Json, std::int64_t> impossible[] = {
      {Json("@channel\x1b[2J"), 3},
      {Json(std::numeric_limits<std::uint64_t>::max()), 3},
      {Json("99999999999999999999"), 3},
      {Json(0), 3},
      {Json(12345), std::numeric_limits<std::int64_t>::max()},
  };
  // Each of these updates carries the right code, so only the id can be the reason it is passed
  // over. The largest signed 64-bit value is 9223372036854775807: the unsigned maximum and the
  // text of twenty nines both lie above it. Zero fits the range but is refused as well. In the
  // last pair the chat, 12345, is fine, but the update id plus one would overflow.
  for (const auto& [chat, update_id] : impossible) {
    cases.push_back({"impossible ids " + chat.dump() + " / " + std::to_string(update_id),
                     [chat = chat, update_id = update_id](FakeBotApi& api) {
                       api.answer("getMe", bot_ok({{"username", "b"}}));
                       api.answer("getUpdates", bot_ok(Json::array()));
                       api.answer("getUpdates", bot_ok(Json::array({onboard_update(update_id, chat, kOnboardCode)})));
                     },
                     std::string(kOnboardToken) + "\n",
                     {"  Waiting for your message... TIMEOUT"}});
  }
  for (const Case& c : cases) {
    // A new wizard for each case, so queued replies, clock time and saved files cannot carry over
    // to the next.
    OnboardWizard wizard;
    const std::string settings = R"({"mode": "relaxed"})";
    wizard.home.write(".oxlan/config.json", settings);
    c.service(*wizard.api);
    EXPECT_EQ(wizard.run(c.typed), 0) << c.name;
    for (const std::string& line : c.lines) {
      // The line break in the search makes sure that nothing follows the expected text on its
      // line.
      EXPECT_NE(wizard.output.find(line + "\n"), std::string::npos) << c.name << ": " << line << "\n" << wizard.output;
    }
    // Compares the bytes, so even rewriting the same settings in another layout would fail.
    EXPECT_EQ(slurp(wizard.config()), settings) << c.name;
    EXPECT_EQ(wizard.output.find("Setup complete!"), std::string::npos) << c.name;
    // The test message belongs after the save, so a run that stops earlier must not have sent one.
    EXPECT_TRUE(wizard.api->calls_of("sendMessage").empty()) << c.name;
  }
}

TEST(OnboardTelegramTest, BotNameIsShownEscaped) {
  OnboardWizard wizard;
  // The name holds an escape sequence that sets a terminal's title, ended by a bell character.
  // Each control byte must come out as four visible characters, such as \x1b, while the angle
  // brackets stay as they are because the output is plain text.
  wizard.api->answer("getMe", bot_ok({{"username", "evil\x1b]0;owned\x07<b>bot</b>"}}));
  wizard.run(std::string(kOnboardToken) + "\n");
  EXPECT_NE(wizard.output.find("Connected to @evil\\x1b]0;owned\\x07<b>bot</b>\n"), std::string::npos) << wizard.output;
  EXPECT_EQ(wizard.output.find('\x1b'), std::string::npos);
}

// Chat 111 writes first but without the code, so it is skipped and the wait goes on. Chat 222
// sends "code K7Q2M9XA" and is linked, which shows that the code may stand inside a longer
// message.
TEST(OnboardTelegramTest, OnlyTheMessageWithTheCodeLinksAChat) {
  OnboardWizard wizard;
  wizard.api->answer("getMe", bot_ok({{"username", "b"}}));
  wizard.api->answer("getUpdates", bot_ok(Json::array()));
  wizard.api->answer("getUpdates", bot_ok(Json::array({onboard_update(5, 111, "hello")})));
  wizard.api->answer("getUpdates", bot_ok(Json::array({onboard_update(6, 222, std::string("code ") + kOnboardCode)})));
  wizard.run(std::string(kOnboardToken) + "\n");
  EXPECT_TRUE(oxlan::testing::has_line(wizard.output, "  Waiting for your message... Found! Chat ID: 222"))
      << wizard.output;
}

TEST(OnboardTelegramTest, FailedSaveIsReportedAndNotCalledComplete) {
  OnboardWizard wizard;
  // A file where the per-user folder should be: nothing can be saved.
  wizard.home.write(".oxlan", "not a folder");
  wizard.answer_good_run();
  // A failed save still ends with status 0, so the text is the only sign of it that this test
  // relies on.
  EXPECT_EQ(wizard.run(std::string(kOnboardToken) + "\n"), 0);
  EXPECT_EQ(wizard.output.find("Config saved"), std::string::npos) << wizard.output;
  // The search stops before the reason, which comes from the failed file operation and is not
  // pinned here.
  EXPECT_NE(wizard.output.find("\n  Config not saved: "), std::string::npos) << wizard.output;
  EXPECT_EQ(wizard.output.find("Setup complete!"), std::string::npos);
  EXPECT_EQ(wizard.output.find("You'll get Telegram alerts"), std::string::npos);
  EXPECT_EQ(slurp(wizard.home / ".oxlan"), "not a folder");
  // The closing rule is printed after a failure too, so the dialogue ends in the same frame as a
  // good run.
  EXPECT_TRUE(wizard.output.ends_with("\n" + kOnboardRule + "\n\n"));
}

TEST(OnboardTelegramTest, RefusedTestMessageIsAWarningAfterTheSave) {
  OnboardWizard wizard;
  wizard.answer_good_run();
  // Token check and discovery succeed, so this refusal comes after config.json has been written.
  // The run keeps the save, turns the 400 into advice about the chat id and still calls the set-up
  // complete.
  wizard.api->answer("sendMessage", bot_error(HttpStatus{400}, "HTTP Error 400: Bad Request"));
  EXPECT_EQ(wizard.run(std::string(kOnboardToken) + "\n"), 0);
  EXPECT_TRUE(oxlan::testing::has_line(
      wizard.output,
      "  Sending test message... Warning: Invalid chat ID — run 'oxlan setup telegram' to get your chat ID"))
      << wizard.output;
  EXPECT_TRUE(oxlan::testing::has_line(wizard.output, "  Setup complete!"));
  EXPECT_NE(slurp(wizard.config()).find("987654321"), std::string::npos);
}

// A Bot API whose getUpdates stands for the user pressing Ctrl+C while the wizard waits.
class OnboardInterruptingApi : public notifications::BotApi {
 public:
  // Keeps only a reference, so the stop source must outlive this object.
  explicit OnboardInterruptingApi(std::stop_source& interrupt) : interrupt_(interrupt) {}
  common::Expected<std::optional<Json>> call(std::string_view, std::string_view method, const Json&,
                                             std::chrono::seconds, std::stop_token stop) override {
    // The stop is requested first and then looked for in the token this call was given. The error
    // comes back only if the wizard passes its own interrupt on to the request; otherwise the
    // ordinary reply below is returned.
    if (method == "getUpdates") {
      interrupt_.request_stop();
      // The request under way sees the stop at once.
      if (stop.stop_requested()) return common::Error{"stopped", notifications::kBotApiNetworkError};
    }
    ++calls;
    // One reply serves the other methods. Its username is enough for getMe to succeed and bring
    // the wizard to the point where it waits for a message.
    return std::optional<Json>(Json{{"ok", true}, {"result", {{"username", "b"}}}});
  }
  int calls = 0;

 private:
  std::stop_source& interrupt_;
};

TEST(OnboardTelegramTest, EndOfInputOrInterruptCancelsWithNothingSaved) {
  {
    OnboardWizard wizard;
    // Input that ends at the prompt gives status 1, unlike a blank line, which gives 0. No request
    // has been made by then.
    EXPECT_EQ(wizard.run(""), 1);
    EXPECT_TRUE(wizard.output.ends_with("  Paste your bot token here: \n\nSetup cancelled.\n")) << wizard.output;
    EXPECT_TRUE(wizard.api->calls().empty());
  }
  {
    OnboardWizard wizard;
    // The fake and the seams below share the wizard's stop source: the fake requests the stop and
    // the wizard sees it through its token. The wizard is declared first and so outlives the fake.
    auto api = std::make_shared<OnboardInterruptingApi>(wizard.interrupt);
    // run() takes only a FakeBotApi, so this block builds the seams by hand and leaves the
    // wizard's own fake out.
    wizard.api = nullptr;
    std::istringstream in(std::string(kOnboardToken) + "\n");
    StreamInput input(in);
    std::ostringstream out;
    TelegramSetupSeams seams{input,
                             out,
                             api,
                             wizard.clock,
                             common::UserPaths(wizard.home.path()),
                             wizard.colours,
                             wizard.interrupt.get_token(),
                             [] { return std::string(kOnboardCode); }};
    const double before = wizard.clock.monotonic();
    EXPECT_EQ(run_setup_telegram(seams), 1);
    // The waiting line is still open when the stop arrives, so a line break has to come before the
    // cancel message.
    EXPECT_TRUE(out.str().ends_with("  Waiting for your message... \nSetup cancelled.\n")) << out.str();
    EXPECT_LT(wizard.clock.monotonic() - before, 1.0);  // no retry pause after the stop
    EXPECT_FALSE(fs::exists(wizard.config()));
  }
}

TEST(OnboardTelegramTest, LinkCodesAreFreshAndReadable) {
  const std::string first = new_link_code();
  EXPECT_EQ(first.size(), 8u);
  // The alphabet leaves out I, O, 0 and 1, which are easily mixed up when a code is typed from the
  // screen.
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos);
  // With 32 characters in 8 places there are 2^40 codes, about 1.1 million million, so two even
  // draws practically never agree by chance.
  EXPECT_NE(first, new_link_code());
}

// Through the program: standard input is a pipe holding an empty line.
TEST(OnboardTelegramProgramTest, EmptyTokenThroughAPipe) {
  TempDir home;
  const auto run = oxlan::testing::run_program("oxlan", {"setup", "telegram"}, home.path(), {}, "\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.out.ends_with("  Paste your bot token here: \n\n  No token entered. Setup cancelled.\n\n"))
      << run.out;
  // Not even the folder may be created, which is stricter than having no config.json. It also
  // leaves the home unused for the second run below.
  EXPECT_FALSE(fs::exists(home / ".oxlan"));

  // No input at all, not even a line break: the program ends with status 1 where the empty line
  // above gave 0.
  const auto ended = oxlan::testing::run_program("oxlan", {"setup", "telegram"}, home.path(), {}, "");
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_TRUE(ended.out.ends_with("\nSetup cancelled.\n")) << ended.out;
  EXPECT_FALSE(fs::exists(home / ".oxlan"));
}

// On a terminal (a pseudo-terminal made by `script`) the typed token is not echoed. The token
// goes in only once the prompt shows, so the terminal has had its echo turned off by then; the
// Bot API address is a closed loopback port, so nothing leaves the machine.
TEST(OnboardTelegramProgramTest, TokenIsNotEchoedOnATerminal) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script (bsdutils) is not installed";
  TempDir home;
  int pipe_fds[2];
  // Close-on-exec keeps the child from inheriting the write end. If it held a copy, it could never
  // see the end of its input.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::string shown;
  common::ProcessOptions options;
  options.input_fd = pipe_fds[0];
  options.merge_stderr = true;
  // `shown` is captured by reference and is declared before the options and the child, so it is
  // still there whenever output arrives.
  options.on_output = [&shown](std::string_view chunk) { shown.append(chunk); };
  // Longer than the 30 seconds allowed for the prompt below, so a missing prompt ends the loop
  // before the child's own time runs out.
  options.timeout = std::chrono::seconds(60);
  options.env_set = {{"HOME", home.path().string()},
                     {"NO_COLOR", "1"},
                     {"PATH", "/usr/bin:/bin"},
                     {"OXLAN_TEST_BOT_API_URL", "https://127.0.0.1:9"}};
  // `script` hands the command to a shell; the quotes keep a path with blanks together as one
  // word.
  const std::string command = "'" + oxlan::testing::built_program("oxlan").string() + "' setup telegram";
  auto child = proc_control::start_process({"/usr/bin/script", "-qec", command, "/dev/null"}, options,
                                           proc_info::kSystemProcRoot);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(child) << child.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // All the work is in the condition. The loop ends when the prompt has been seen, the deadline
  // has passed or the child has ended; the pause of up to 20 ms comes last, so a prompt that is
  // already there costs no wait.
  while (shown.find("Paste your bot token here: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && !child->wait_for(std::chrono::milliseconds(20))) {
  }
  // The prompt shows once the echo is off.
  const std::string typed = std::string(kOnboardToken) + "\n";
  // The write end stays open until the child has finished, so `script` does not meet the end of
  // its input while the wizard is still checking the token.
  ASSERT_EQ(::write(pipe_fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const common::ProcessResult result = child->finish();
  ::close(pipe_fds[1]);
  // Shows that the token was really read and tried. Without this, its absence from the output
  // would prove nothing.
  EXPECT_NE(shown.find("Validating token... FAILED"), std::string::npos) << shown;
  // Searches for a piece from inside the token, so a partial echo is caught as well.
  EXPECT_EQ(shown.find("ABCdef"), std::string::npos) << shown;
  EXPECT_FALSE(fs::exists(home / ".oxlan" / "config.json"));
}

}  // namespace
}  // namespace oxlan::darize
