/*
 * Runs the built oxlan program through its setup dialogue and checks the text it prints, its exit
 * code, the settings file and the desktop launcher it leaves. Two answer tables are checked by
 * calling the parsing functions directly; the other tests go through a whole process. Each run
 * gets a temporary home and a PATH of one temporary folder, where a test may first put fake docker
 * or openclaw scripts. Expected screens are joined from the string constants in the order they are
 * printed, so a changed word can fail several tests. The Ctrl+C test spawns oxlan itself, as it
 * must signal a process still waiting at a prompt.
 */
#include "darize_cli/wizard.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boxes.hpp"
#include "common/text.hpp"
#include "darize_engine/config.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::built_program;
using oxlan::testing::run_program;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;

// Ends with the scan result for a PATH without openclaw, so it does not fit a run for which a fake
// openclaw was added.
const std::string kWelcome =
    "\n"
    "╔══════════════════════════════════════════╗\n"
    "║         Welcome to Oxlan Darize!          ║\n"
    "║                                          ║\n"
    "║    Run anything. Break nothing.          ║\n"
    "╚══════════════════════════════════════════╝\n"
    "\n"
    "Oxlan Darize protects your computer when running AI agents.\n"
    "It wraps your agent in a secure container and monitors\n"
    "its behavior. If the agent does something dangerous,\n"
    "Darize kills it before it can cause harm.\n"
    "\n"
    "Let's set you up. This takes 30 seconds.\n"
    "\n"
    "[Darize] Scanning for OpenClaw installation...\n"
    "  Not found. You can still use Oxlan Darize standalone.\n";

// Expected both when there is no docker command and when the command fails; a docker that hangs
// gets a different text.
const std::string kNoDocker =
    "\n"
    "⚠️  Docker not found — basic protection only\n"
    "   For full security, install Docker: https://docs.docker.com/get-docker/\n";

// Ends at the prompt without a line break. Input comes through a pipe and is not echoed, so the
// line break that begins the next expected text is what ends this line in the output.
const std::string kMenu =
    "\n"
    "Choose your darize mode:\n"
    "  [1] Relaxed   — Minimal monitoring, maximum compatibility\n"
    "  [2] Balanced  — Good security + good usability (recommended)\n"
    "  [3] Paranoid  — Maximum security, may restrict some tasks\n"
    "\n"
    "Your choice [2]: ";

// The space before the first line's break is part of the expected output.
const std::string kCommunityPrompt =
    "\n"
    "Join the community threat network? (Your agent's threat \n"
    "discoveries help protect other users, and vice versa) [Y/n]: ";

// The quick start names the command as it is typed, "oxlan darize", in the product name's place.
std::string completion_box(const std::string& mode_line, const std::string& community_line) {
  // Both value lines are passed whole, frame included and without a line break, because their
  // padding depends on the value: "relaxed" has one space more before it than "balanced", which
  // keeps the line at 45 characters.
  return "\n"
         "╔══════════════════════════════════════════╗\n"
         "║           Setup Complete! ✅             ║\n"
         "╠══════════════════════════════════════════╣\n"
         "║  Config saved to: ~/.oxlan/config.json    ║\n" +
         mode_line + "\n" + community_line +
         "\n"
         "╠══════════════════════════════════════════╣\n"
         "║                                          ║\n"
         "║  Quick start:                            ║\n"
         "║    oxlan darize --wrap openclaw            ║\n"
         "║    oxlan darize --browse https://...       ║\n"
         "║    oxlan darize --analyze file.pdf         ║\n"
         "║    oxlan darize --status                   ║\n"
         "║                                          ║\n"
         "╚══════════════════════════════════════════╝\n"
         "\n";
}

// This is also the entire output of `setup` when settings already exist.
const std::string kLauncherCreated =
    "\n"
    "Desktop shortcut created!\n"
    "  Double-click Oxlan Darize on your desktop to launch.\n"
    "  (You may need to right-click → Allow Launching on some Linux desktops)\n";

// The desktop entry that starts the dashboard through `program`.
std::string desktop_entry(const std::string& program) {
  // Compared with the whole launcher file, so an added, missing or reordered key fails the test.
  // The program's path goes into the Exec line unquoted, followed by the `ui` argument.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Oxlan Darize\n"
         "Comment=AI agent security runtime\n"
         "Exec=" +
         program +
         " ui\n"
         "Terminal=true\n"
         "Categories=Utility;Security;\n";
}

// A home with a desktop folder, and a PATH that holds neither docker, openclaw, python3 nor
// oxlan, so the detector finishes at once and the launcher names the running program.
struct WizardHome {
  TempDir home;
  // The only folder on the run's PATH. Fake scripts therefore have to name other programs by
  // absolute path, as the one that calls /bin/sleep does.
  TempDir bin;
  WizardHome() { fs::create_directory(home / "Desktop"); }
  fs::path config() const { return home / ".oxlan" / "config.json"; }
  fs::path launcher() const { return home / "Desktop" / "Oxlan Darize.desktop"; }
  // Call this before `run`, whose process looks for the commands while it scans. The execute
  // permission is needed for the script to be started as a command.
  void add_program(const std::string& name, const std::string& script) const {
    const fs::path file = bin.write(name, script);
    fs::permissions(file, fs::perms::owner_all);
  }
  // `input` is all that standard input holds: once it is used up, the next prompt meets the end of
  // input, not a wait.
  oxlan::testing::ProgramRun run(const std::vector<std::string>& args, const std::string& input) const {
    return run_program("oxlan", args, home.path(), {{"PATH", bin.path().string()}}, input);
  }
};

TEST(WizardAnswersTest, ModeAndCommunityFollowTheirTables) {
  // White space around the answer is dropped, then just "1" and "3" change the mode. Near misses
  // such as "01" or "1." are not read as numbers and fall back to balanced, as does an empty
  // answer.
  const std::vector<std::pair<std::string, DarizeMode>> modes = {
      {"", DarizeMode::BALANCED},        {"1", DarizeMode::RELAXED},         {" 1 ", DarizeMode::RELAXED},
      {"2", DarizeMode::BALANCED},       {"3", DarizeMode::PARANOID},        {"\t3\r", DarizeMode::PARANOID},
      {"4", DarizeMode::BALANCED},       {"01", DarizeMode::BALANCED},       {"1.", DarizeMode::BALANCED},
      {"relaxed", DarizeMode::BALANCED}, {"paranoid", DarizeMode::BALANCED},
  };
  for (const auto& [answer, mode] : modes) EXPECT_EQ(mode_from_answer(answer), mode) << "[" << answer << "]";

  // Joining is the default, and a lone "n" of either case declines. A longer word is not shortened
  // to its first letter, so "no" joins.
  const std::vector<std::pair<std::string, bool>> communities = {
      {"", true},   {"y", true},  {"yes", true},    {"no", true},   {"nn", true},
      {"n", false}, {"N", false}, {"  n  ", false}, {"n\r", false},
  };
  for (const auto& [answer, joins] : communities) EXPECT_EQ(joins_community(answer), joins) << "[" << answer << "]";
}

TEST(WizardTest, EnterTwiceSavesTheDefaultsAndWritesTheLauncher) {
  const WizardHome home;
  // No argument and no saved settings start the wizard; each empty line accepts the default of one
  // prompt.
  const auto run = home.run({}, "\n\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string expected = kWelcome + kNoDocker + kMenu + "\nDarize mode: balanced\n" + kCommunityPrompt +
                               completion_box("║  Mode:                          balanced  ║",
                                              "║  Community:                         Active  ║") +
                               kLauncherCreated;
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");

  // An exact comparison: it holds the order of the keys, the indentation, the null for an openclaw
  // that was not found, and the missing line break after the last brace.
  EXPECT_EQ(slurp(home.config()),
            "{\n"
            "  \"mode\": \"balanced\",\n"
            "  \"openclaw_path\": null,\n"
            "  \"auto_update_threats\": true,\n"
            "  \"join_community_colony\": true,\n"
            "  \"max_memory_mb\": 512,\n"
            "  \"max_timeout_seconds\": 300,\n"
            "  \"allowed_domains\": [],\n"
            "  \"show_notifications\": true,\n"
            "  \"first_run_complete\": true,\n"
            "  \"version\": \"0.4.0\"\n"
            "}");

  // Without oxlan on PATH the launcher names the running program.
  const std::string program = fs::canonical(built_program("oxlan")).string();
  EXPECT_EQ(slurp(home.launcher()), desktop_entry(program));
}

TEST(WizardTest, ParanoidAndStandaloneShowRightAlignedInTheBox) {
  const WizardHome home;
  const auto run = home.run({}, "3\nn\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string mode_line = "║  Mode:                          paranoid  ║";
  const std::string community_line = "║  Community:                     Standalone  ║";
  EXPECT_NE(run.out.find("\nDarize mode: paranoid\n"), std::string::npos);
  EXPECT_NE(run.out.find(completion_box(mode_line, community_line)), std::string::npos) << run.out;
  const DarizeConfig saved = DarizeConfig::load_from(home.config()).value();
  EXPECT_EQ(saved.mode, DarizeMode::PARANOID);
  EXPECT_FALSE(saved.join_community_colony);
}

// Each line of both boxes has its own length, the frames 44 characters and the content lines
// 43 to 47; the quick start names the command as it is typed, at the same lengths.
TEST(WizardTest, EachBoxLineHasItsOwnLength) {
  const WizardHome home;
  const auto run = home.run({}, "1\nn\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::size_t> welcome = {44, 45, 44, 44, 44};
  // Lengths count characters, not bytes or screen columns. The title line has 43 because its check
  // mark is one character, though terminals usually draw it two columns wide.
  const std::vector<std::size_t> completion = {44, 43, 44, 45, 45, 47, 44, 44, 44, 46, 46, 46, 46, 44, 44};
  std::vector<std::size_t> expected = welcome;
  expected.insert(expected.end(), completion.begin(), completion.end());
  EXPECT_EQ(testing::framed_line_lengths(run.out), expected) << run.out;
  EXPECT_NE(run.out.find("║  Mode:                           relaxed  ║\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Oxlan Darize --"), std::string::npos);
}

TEST(WizardTest, AnswersDecideModeAndCommunity) {
  struct Case {
    std::string input;
    std::string mode;
    bool joins;
  };
  // The long answer is "3", 5,000 spaces and "x". The kept 4,096 bytes are "3" and 4,095 spaces,
  // which trim to "3". The other 905 spaces and the "x" must be discarded with that line; left
  // unread, they would answer the community prompt and "n" would never count.
  const std::vector<Case> cases = {
      {" 1 \n N \n", "relaxed", false},
      {"relaxed\nno\n", "balanced", true},
      {"4\nyes", "balanced", true},  // a last line without a line break still counts
      // Only the first 4,096 bytes of an answer are kept: the "x" past them is dropped.
      {"3" + std::string(5000, ' ') + "x\nn\n", "paranoid", false},
  };
  for (const Case& c : cases) {
    // A fresh home for each case: with settings already saved, `setup` asks nothing and just
    // recreates the launcher.
    const WizardHome home;
    const auto run = home.run({"setup"}, c.input);
    ASSERT_EQ(run.exit_code, 0) << c.input << run.err;
    EXPECT_NE(run.out.find("\nDarize mode: " + c.mode + "\n"), std::string::npos) << c.input;
    const DarizeConfig saved = DarizeConfig::load_from(home.config()).value();
    EXPECT_EQ(to_string(saved.mode), c.mode) << c.input;
    EXPECT_EQ(saved.join_community_colony, c.joins) << c.input;
    EXPECT_TRUE(saved.first_run_complete);
    EXPECT_FALSE(saved.openclaw_path);
  }
}

TEST(WizardTest, ReportsDockerAndSavesTheOpenClawCommandFound) {
  const WizardHome home;
  home.add_program("docker", "#!/bin/sh\nexit 0\n");
  home.add_program("openclaw", "#!/bin/sh\necho 1.2.3\n");
  const auto run = home.run({}, "\n\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The saved value is the bare command name, not the path of the script in the temporary folder.
  EXPECT_EQ(DarizeConfig::load_from(home.config())->openclaw_path, "openclaw");
  EXPECT_NE(run.out.find("\n\n✅ Docker detected — full protection available\n\nChoose your darize mode:\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Docker not found"), std::string::npos);
}

// The wizard asks the same readiness question as the engine: a docker command whose engine
// does not answer gives no container protection.
TEST(WizardTest, DockerCommandWithoutAnEngineIsReportedNotFound) {
  const WizardHome home;
  home.add_program("docker", "#!/bin/sh\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
  const auto run = home.run({}, "\n\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kNoDocker + kMenu), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Docker detected"), std::string::npos);
}

// One whose engine gives no answer at all is named as such: installing Docker would not help.
TEST(WizardTest, DockerThatDoesNotAnswerIsNamedNotCalledMissing) {
  const WizardHome home;
  // `exec` puts sleep in the shell's own process, so stopping that process leaves no sleep behind.
  // A wizard that waited the full minute would see exit code 0, just like the working docker
  // above, and print the wrong report.
  home.add_program("docker", "#!/bin/sh\nexec /bin/sleep 60\n");
  const auto run = home.run({}, "\n\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\n⚠️  Docker is not answering — basic protection only\n"
                         "   Check that the Docker engine is running, then run the setup again\n" +
                         kMenu),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Docker not found"), std::string::npos);
}

TEST(WizardTest, EndOfInputAtAPromptCancelsAndSavesNothing) {
  // Empty input ends at the mode prompt; "1\n" answers that one and ends at the community prompt.
  for (const std::string input : {"", "1\n"}) {
    const WizardHome home;
    const auto run = home.run({}, input);
    EXPECT_EQ(run.exit_code, 1) << input;
    const std::string prompt = input.empty() ? "Your choice [2]: " : "[Y/n]: ";
    EXPECT_TRUE(common::text::ends_with(run.out, prompt + "\nSetup cancelled.\n")) << run.out;
    // Not even the settings folder may exist, so nothing is written before both prompts are
    // answered.
    EXPECT_FALSE(fs::exists(home.home / ".oxlan")) << input;
    EXPECT_FALSE(fs::exists(home.launcher())) << input;
  }
}

TEST(WizardTest, SaveFailureStopsBeforeTheBoxAndTheLauncher) {
  const WizardHome home;
  // A plain file where the settings folder belongs makes the save fail whatever the user's rights,
  // which removing write permission would not do for root.
  home.home.write(".oxlan", "not a folder");
  const auto run = home.run({}, "\n\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("oxlan: error: "), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Setup Complete!"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.launcher()));
}

// Starts oxlan with a standard input that stays open, waits for the first prompt and presses
// Ctrl+C there.
TEST(WizardTest, CtrlCAtAPromptCancelsAndSavesNothing) {
  const WizardHome home;
  int input[2], output[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(output), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  // The child drops its copies of the test's pipe ends, keeping its input and output independent
  // of them.
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  const std::string program = built_program("oxlan").string();
  std::vector<std::string> env_text = {"HOME=" + home.home.path().string(), "NO_COLOR=1", "OXLAN_COLONY=off",
                                       "PATH=" + home.bin.path().string()};
  std::vector<char*> env;
  // The pointers refer into the strings of `env_text`, which must stay unchanged until the spawn
  // has been made.
  for (std::string& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  // Without this close the test would itself hold a write end of the output pipe, and the last
  // read loop would never see the end of output.
  close(output[1]);

  std::string out;
  char buffer[4096];
  // Text is collected across reads because the prompt may arrive split. Waiting for it ensures
  // that the signal meets oxlan at the prompt rather than during start-up.
  while (out.find("Your choice [2]: ") == std::string::npos) {
    const ssize_t count = read(output[0], buffer, sizeof buffer);
    if (count <= 0) break;
    out.append(buffer, static_cast<std::size_t>(count));
  }
  ASSERT_NE(out.find("Your choice [2]: "), std::string::npos) << out;
  kill(pid, SIGINT);
  // Reads until oxlan has closed its output, before waiting for it, so it cannot block on a full
  // pipe.
  for (;;) {
    const ssize_t count = read(output[0], buffer, sizeof buffer);
    if (count <= 0) break;
    out.append(buffer, static_cast<std::size_t>(count));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Kept open until oxlan has ended, so the cancellation comes from the signal and not from an end
  // of input.
  close(input[1]);
  close(output[0]);
  // oxlan has to handle the signal and exit with code 1, not be killed by it.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << out;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(common::text::ends_with(out, "Your choice [2]: \nSetup cancelled.\n")) << out;
  EXPECT_FALSE(fs::exists(home.config()));
  EXPECT_FALSE(fs::exists(home.launcher()));
}

TEST(SetupCommandTest, ExistingSettingsOnlyRecreateTheLauncher) {
  const WizardHome home;
  // Holds a key the wizard does not write and lacks most of those it does, so any rewrite of the
  // file would show in the byte comparison.
  const std::string settings = "{\n  \"mode\": \"paranoid\",\n  \"telegram\": {}\n}";
  home.home.write(".oxlan/config.json", settings);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"setup"}, {"setup", "other"}}) {
    // With empty input a prompt would cancel with exit code 1; code 0 shows that nothing was
    // asked. The extra word "other" changes nothing.
    const auto run = home.run(args, "");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, kLauncherCreated);
    EXPECT_EQ(slurp(home.config()), settings);
    EXPECT_TRUE(fs::exists(home.launcher()));
  }
  // A second run replaced the file rather than adding to it.
  EXPECT_EQ(slurp(home.launcher()), desktop_entry(fs::canonical(built_program("oxlan")).string()));
  // One entry in the folder also rules out a numbered copy or a leftover temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.home / "Desktop"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace oxlan::darize
