// `oxlan status`: the report for a fresh HOME, the lines each fact changes, and the program
// with and without a container engine behind the fake `docker`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "darize_cli/status_report.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

using oxlan::testing::exited;
using oxlan::testing::FakeWorld;
using oxlan::testing::TempDir;

// The whole report, byte for byte, for a home without settings, container engine or Python. Other
// tests compare against it or derive their expected text from it, so a change of wording in the
// report belongs here first.
const std::string kFreshHomeReport =
    "\n"
    "============================================================\n"
    "  OXLAN DARIZE \u2014 PROTECTION STATUS\n"
    "============================================================\n"
    "\n"
    "  Python version:      not found\n"
    "  Oxlan Darize:        v0.4.0\n"
    "\n"
    "------------------------------------------------------------\n"
    "  Protection Status\n"
    "------------------------------------------------------------\n"
    "  Threat Scanner:      active\n"
    "  Threat Database:     active\n"
    "  Policy Protection:   active\n"
    "  Container Isolation: not available\n"
    "                       Install Docker Desktop for full container isolation.\n"
    "  Browser Protection:  not available\n"
    "  Behavioral Monitor:  active\n"
    "  Threat Response:     active\n"
    "  Notifications:       Disabled\n"
    "  Community Darize:    active\n"
    "\n"
    "------------------------------------------------------------\n"
    "  Default policy:    code_execution v1 (auto-detected per command)\n"
    "\n"
    "  Tip: Install Docker Desktop for full container isolation.\n"
    "\n"
    "============================================================\n"
    "\n";

// Members are initialised in the order declared, and that order matters: the world needs the
// home's path, and the first alerts manager is built with the world's clock. Moving alerts above
// world would use a clock that does not exist yet.
struct StatusFixture : ::testing::Test {
  TempDir home;
  FakeWorld world{home.path()};
  common::Palette plain;
  std::unique_ptr<notifications::NotificationManager> alerts = manager({}, {});

  std::unique_ptr<notifications::NotificationManager> manager(notifications::NotificationConfig email,
                                                              notifications::TelegramConfig bot) {
    return std::make_unique<notifications::NotificationManager>(email, bot, notifications::AlertDelivery{},
                                                                world.clock);
  }
  // The report gets a callable rather than a manager. It looks up alerts when called, so a test
  // can replace the manager and see the new one in its next report; the fixture keeps ownership.
  std::string report(const common::Palette& colours) {
    std::ostringstream out;
    const common::Context context = world.context();
    print_status_report(out, colours, context, [this]() -> notifications::NotificationManager& { return *alerts; });
    return out.str();
  }
  std::string report() { return report(plain); }
  void write_config(const std::string& text) {
    std::filesystem::create_directories(home / ".oxlan");
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a report reads it. Opening it also empties an earlier config, which lets one test
    // write several in turn.
    std::ofstream(home / ".oxlan" / "config.json") << text;
  }
};

TEST_F(StatusFixture, FreshHomeWithoutDockerOrPython) {
  EXPECT_EQ(report(), kFreshHomeReport);
  EXPECT_TRUE(world.launcher.calls.empty());  // no python3 on PATH: no probe
}

TEST_F(StatusFixture, EngineAndPythonChangeTheirLinesOnly) {
  world.containers.make_ready();
  world.lookup.add("python3", "/opt/py/bin/python3");
  // Two answers for the same interpreter, used in order: the first gives the version, whose
  // trailing newline must not reach the report, and the second is the exit status of the import
  // check. Swapping them would leave the version line without its text.
  world.launcher.answer("/opt/py/bin/python3", exited(0, "3.12.4\n"));
  world.launcher.answer("/opt/py/bin/python3", exited(0));
  const std::string text = report();
  std::string expected = kFreshHomeReport;
  // Each pair is a piece of the fresh report and what takes its place. The container entry turns
  // two lines into one, as the install hint goes away. The tip is removed together with the
  // newline before it, so one blank line, not two, is left above the closing rule.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"  Python version:      not found\n", "  Python version:      3.12.4\n"},
           {"  Container Isolation: not available\n"
            "                       Install Docker Desktop for full container isolation.\n",
            "  Container Isolation: active \u2014 processes run in hardened containers\n"},
           {"  Browser Protection:  not available\n",
            "  Browser Protection:  available (text analysis only \u2014 full browser automation coming soon)\n"},
           {"\n  Tip: Install Docker Desktop for full container isolation.\n", ""}}) {
    // If a piece is no longer in the constant, find returns npos and replace throws, so a stale
    // pair fails the test instead of being skipped.
    expected.replace(expected.find(from), from.size(), to);
  }
  EXPECT_EQ(text, expected);
  // An ASSERT, because the checks below index the second call and must not run without it.
  ASSERT_EQ(world.launcher.calls.size(), 2u);
  // The -I option runs Python isolated: it ignores PYTHON variables and the user's site directory,
  // and keeps the current directory off the module path. A playwright module lying in the caller's
  // directory is therefore not picked up.
  EXPECT_EQ(world.launcher.calls[1].argv,
            (std::vector<std::string>{"/opt/py/bin/python3", "-I", "-c", "import playwright"}));
  // The probe runs from the root directory, not from wherever the command was started.
  EXPECT_EQ(world.launcher.calls[1].options.working_dir, std::filesystem::path("/"));
  // Five seconds bound the probe, so an interpreter that hangs cannot hold up the report for good.
  EXPECT_EQ(world.launcher.calls[1].options.timeout, std::chrono::milliseconds(5000));
  // The engine is asked once, although both the isolation line and the tip depend on the answer.
  EXPECT_EQ(world.containers.ready_calls, 1);
}

// Only an engine that answers makes containers active: docker without one reads exactly as no
// docker at all, install hint and tip included, and the report keeps its number of lines.
TEST_F(StatusFixture, ADockerWithoutAnAnsweringEngineIsNotAvailable) {
  // In order: no docker command, a command whose engine was never made ready, and a command whose
  // engine does not answer.
  const struct {
    bool command_present;
    bool not_answering;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    // Both flags are set on every pass because the world is shared by the cases and would keep the
    // earlier values.
    world.containers.command_present = c.command_present;
    world.containers.not_answering = c.not_answering;
    EXPECT_EQ(report(), kFreshHomeReport) << c.command_present << c.not_answering;
  }
}

TEST_F(StatusFixture, NotificationsAndColonyByColour) {
  const common::Palette marked{"<g>", "<y>", "<r>", "<c>", "<b>", "<d>", "</>"};
  // Returns the text from the label up to, but without, the newline. A missing label makes substr
  // throw, so it cannot pass as an empty line.
  const auto line_of = [](const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    return text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(line_of(report(marked), "  Notifications:"), "  Notifications:       <d>Disabled</>");
  alerts = manager({true, "al\x1b[31m@x.org", "h", 1, "u", "p"}, {"1:a", "-5"});
  // The address keeps two letters and its domain; the escape sequence sits in the part replaced by
  // asterisks. The chat is shown, the bot's token is not.
  EXPECT_EQ(line_of(report(marked), "  Notifications:"),
            "  Notifications:       <g>Email (al***@x.org) + Telegram (chat -5)</>");
  // A recipient cannot steer the terminal.
  alerts = manager({true, "\x1b[2J@x.org", "h", 1, "u", "p"}, {});
  // Here the escape is the very first character, within the two that masking keeps, so masking
  // alone would not remove it.
  EXPECT_EQ(line_of(report(marked), "  Notifications:").find('\x1b'), std::string::npos);

  // A switch of "OFF" wins over a file that says true, and its case does not matter, but " off"
  // with a leading blank does not switch the colony off. From the file, false and an empty string
  // mean standalone, while the string "false" is not empty and so reads as active. A file that is
  // no JSON object leaves the default, active.
  const struct {
    std::optional<std::string> colony_switch;
    std::string config;
    std::string shown;
  } cases[] = {
      {"OFF", R"({"join_community_colony": true})", "<d>standalone</>"},
      {" off", "", "<g>active</>"},
      {std::nullopt, R"({"join_community_colony": false})", "<d>standalone</>"},
      {std::nullopt, R"({"join_community_colony": ""})", "<d>standalone</>"},
      {std::nullopt, R"({"join_community_colony": "false"})", "<g>active</>"},
      {std::nullopt, "[1]", "<g>active</>"},
      {std::nullopt, "not json", "<g>active</>"},
  };
  for (const auto& c : cases) {
    if (c.colony_switch) {
      world.environment.set("OXLAN_COLONY", *c.colony_switch);
    } else {
      // The variable must be removed, as a value left from an earlier case would decide the line
      // instead of the file.
      world.environment.unset("OXLAN_COLONY");
    }
    write_config(c.config);
    EXPECT_EQ(line_of(report(marked), "  Community Darize:"), "  Community Darize:    " + c.shown) << c.config;
  }
}

TEST_F(StatusFixture, AlertLayerThatFailsReadsNotConfigured) {
  std::ostringstream out;
  const common::Context context = world.context();
  // The exception must stay inside the report: it costs only the notifications line, which then
  // differs from the "Disabled" of a manager without settings.
  print_status_report(out, plain, context,
                      []() -> notifications::NotificationManager& { throw std::runtime_error("no alerts"); });
  EXPECT_NE(out.str().find("  Notifications:       Not configured\n"), std::string::npos);
}

// Runs the real program three times on one home: with an engine, with a docker whose engine fails,
// and with no docker to be found. The fakes' directory comes first on PATH so that an installed
// docker is not used.
TEST(StatusProgramTest, WithAndWithoutTheFakeDockersEngine) {
  TempDir home;
  // Alert settings from the environment of whoever runs the tests must not count.
  std::vector<std::pair<std::string, std::string>> env = {{"PATH", std::string(OXLAN_FAKES_DIR) + ":/usr/bin:/bin"}};
  for (const char* name :
       {"OXLAN_NOTIFY_EMAIL", "OXLAN_SMTP_USER", "OXLAN_SMTP_PASS", "OXLAN_TELEGRAM_TOKEN", "OXLAN_TELEGRAM_CHAT"}) {
    env.emplace_back(name, "");
  }
  const oxlan::testing::ProgramRun ready = oxlan::testing::run_program("oxlan", {"status"}, home.path(), env);
  EXPECT_EQ(ready.exit_code, 0) << ready.err;
  EXPECT_TRUE(
      oxlan::testing::has_line(ready.out, "  Container Isolation: active \u2014 processes run in hardened containers"))
      << ready.out;
  EXPECT_EQ(ready.out.find("Tip:"), std::string::npos);
  // A copy, so that the later run without docker does not inherit the failing engine.
  auto silent = env;
  silent.emplace_back("FAKE_DOCKER_EXIT_info", "1");
  const oxlan::testing::ProgramRun stopped = oxlan::testing::run_program("oxlan", {"status"}, home.path(), silent);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_TRUE(oxlan::testing::has_line(stopped.out, "  Container Isolation: not available")) << stopped.out;
  EXPECT_TRUE(oxlan::testing::has_line(stopped.out,
                                       "                       Install Docker Desktop for full container isolation."));
  EXPECT_TRUE(oxlan::testing::has_line(stopped.out, "  Tip: Install Docker Desktop for full container isolation."));
  // The alert variables are present but empty here, and that counts as not configured.
  EXPECT_TRUE(oxlan::testing::has_line(stopped.out, "  Notifications:       Disabled"));

  // No docker at all on the search path.
  const TempDir bare;
  auto without = env;
  // Relies on PATH being the first entry of env. The whole value is replaced, so a docker in
  // /usr/bin is out of reach too.
  without.front().second = bare.path().string();
  const oxlan::testing::ProgramRun absent = oxlan::testing::run_program("oxlan", {"status"}, home.path(), without);
  EXPECT_TRUE(oxlan::testing::has_line(absent.out, "  Container Isolation: not available")) << absent.out;
  EXPECT_TRUE(oxlan::testing::has_line(absent.out, "  Tip: Install Docker Desktop for full container isolation."));
}

// The report reads config.json only for the colony line: a damaged file reads "active" and the
// command ends with status 0, leaving the file as it was. The engine's status, which loads the
// settings, still refuses it.
TEST(StatusProgramTest, DamagedSettingsReadAsJoinedAndEndWithStatusZero) {
  // The colony switched on, so that the file decides the colony line.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", std::string(OXLAN_FAKES_DIR) + ":/usr/bin:/bin"},
      {"FAKE_DOCKER_EXIT_info", "1"},
      {"OXLAN_COLONY", "on"}};
  // Three kinds of damage: text that does not parse, valid JSON that is not an object, and an
  // object whose mode is a number.
  for (const char* damaged : {"{not json", "[1, 2]", R"({"first_run_complete": true, "mode": 5})"}) {
    SCOPED_TRACE(damaged);
    TempDir home;
    std::filesystem::create_directories(home / ".oxlan");
    home.write(".oxlan/config.json", damaged);
    const oxlan::testing::ProgramRun status = oxlan::testing::run_program("oxlan", {"status"}, home.path(), env);
    EXPECT_EQ(status.exit_code, 0) << status.err;
    // The damage is not reported on the error stream either.
    EXPECT_EQ(status.err, "");
    EXPECT_TRUE(oxlan::testing::has_line(status.out, "  Community Darize:    active")) << status.out;
    // The closing rule shows that the report ran to its end and did not break off at the colony
    // line.
    EXPECT_TRUE(status.out.ends_with("\n============================================================\n\n"))
        << status.out;
    const oxlan::testing::ProgramRun engine =
        oxlan::testing::run_program("oxlan", {"darize", "--status"}, home.path(), env);
    EXPECT_EQ(engine.exit_code, 1) << engine.out;
    // Read after both commands, so it covers the one that succeeds and the one that refuses the
    // settings.
    EXPECT_EQ(oxlan::testing::slurp(home / ".oxlan" / "config.json"), damaged) << "kept as it was";
  }
}

}  // namespace
}  // namespace oxlan::darize
