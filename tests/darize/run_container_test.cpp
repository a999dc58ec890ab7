/*
 * Checks how a run picks, starts and follows its container, with no real docker: a fake engine
 * hands out scripted answers and records each call with its time limit, and a manual clock makes
 * the time arithmetic exact. Image choice goes through resolve(), which calls resolve_docker_image
 * and keeps what it printed, the image and the engine's readiness. The time-limit tests put a
 * RunBoundEngine around the fake, so the fake's records show what was left of a limit after
 * capping. Answers have to be set before the call that uses them, and the records are cleared
 * wherever a test counts calls afresh.
 */
#include "darize_run/run_container.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "proc_control/system_world.hpp"
#include "run_fakes.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::TempDir;
using testing::exited;
using testing::FakeEngine;

// The user's home and the program's install folder are separate temporary folders, so a recipe
// found in one cannot be mistaken for one from the other.
class CellContainerTest : public ::testing::Test {
 protected:
  common::Context context() {
    return common::Context{
        launcher, lookup, engine, clock, oxlan::testing::no_environment(), common::UserPaths(home.path()), "/proc"};
  }

  // The program folder sits in "install/bin"; recipes go beside it, inside it or in ~/.oxlan.
  fs::path program_dir() const { return install.path() / "bin"; }
  // Creates the folder if needed, replaces a recipe already there and returns its path for
  // comparison. The stream is a temporary, so the text is written out and the file closed before
  // the return.
  fs::path write_recipe(const fs::path& folder, const std::string& text = "FROM python:3.12-slim\n") {
    fs::create_directories(folder);
    const fs::path recipe = folder / "Dockerfile.cell";
    std::ofstream(recipe) << text;
    return recipe;
  }

  // Returns the text printed while choosing. The image comes back through the pointer when one is
  // given, the readiness through the member of that name. Passing an engine puts it in place of
  // the fake, as the run-bound test does with a wrapper around that same fake.
  std::string resolve(std::optional<std::string>* image = nullptr, common::ContainerEngine* containers = nullptr) {
    std::ostringstream out;
    const common::Context world = with_container_engine(context(), containers != nullptr ? *containers : engine);
    // A default stop token has no stop state, so the choice cannot be interrupted here.
    const ImageChoice answer = resolve_docker_image(world, program_dir(), out, colours, std::stop_token{});
    if (image != nullptr) *image = answer.image;
    readiness = answer.engine;
    return out.str();
  }

  TempDir home;
  TempDir install;
  proc_control::SystemProcessLauncher launcher{"/proc"};
  proc_control::PathLookup lookup;
  FakeEngine engine;
  common::ManualClock clock;
  common::Palette colours;
  // Overwritten by each resolve(), so it tells about the latest one.
  common::EngineReadiness readiness = common::EngineReadiness::kAbsent;
};

TEST_F(CellContainerTest, TheHardenedCommandLine) {
  // The limits are memory in megabytes, then CPU in percent of one core: {512, 90.0} becomes 512m
  // and 0.90 CPUs. The whole list is compared, so a dropped or reordered hardening option fails
  // the test.
  const std::vector<std::string> argv = container_command({"python3", "bot.py"}, "oxlan-cell:latest",
                                                          "oxlan-cell-7-1700000000", {512, 90.0}, 300, "/home/u/work");
  EXPECT_EQ(argv, (std::vector<std::string>{"docker",
                                            "run",
                                            "--rm",
                                            "--name",
                                            "oxlan-cell-7-1700000000",
                                            "--read-only",
                                            "--tmpfs",
                                            "/tmp:size=64m,noexec",
                                            "-v",
                                            "/home/u/work:/workspace:ro",
                                            "-w",
                                            "/workspace",
                                            "--memory=512m",
                                            "--cpus=0.90",
                                            "--pids-limit=64",
                                            "--security-opt=no-new-privileges:true",
                                            "--cap-drop=ALL",
                                            "--user=oxlan",
                                            "--stop-timeout=30",
                                            "oxlan-cell:latest",
                                            "python3",
                                            "bot.py"}));
  // The fraction of the start time is cut off, not rounded: 1700000000.9 gives 1700000000.
  EXPECT_EQ(container_name_for(7, 1700000000.9), "oxlan-cell-7-1700000000");

  struct Case {
    double cpu;
    long long timeout;
    std::string image;
    std::string cpus, stop, user;
  };
  // CPU percent is divided by 100 with a floor of 0.10, so 5 gives 0.10 rather than 0.05, and 250
  // gives 2.50 as more than one core is allowed. The stop time-out is the run's own up to 30
  // seconds: 10 stays 10, 31 becomes 30. The oxlan user goes with the oxlan-cell image; the other
  // images here run as nobody.
  for (const Case& c : {Case{5, 10, "python:3.12-slim", "--cpus=0.10", "--stop-timeout=10", "--user=nobody"},
                        Case{80, 30, "oxlan-cell:latest", "--cpus=0.80", "--stop-timeout=30", "--user=oxlan"},
                        Case{250, 31, "other:1", "--cpus=2.50", "--stop-timeout=30", "--user=nobody"}}) {
    const std::vector<std::string> items = container_command({"a"}, c.image, "n", {256, c.cpu}, c.timeout, "/w");
    // Twenty items from "docker" to the image, then the agent's one word. Asserted first because
    // the positions below are read without a bounds check.
    ASSERT_EQ(items.size(), 21u);
    EXPECT_EQ(items[13], c.cpus);
    EXPECT_EQ(items[17], c.user);
    EXPECT_EQ(items[18], c.stop);
    EXPECT_EQ(items[19], c.image);
  }
}

TEST_F(CellContainerTest, RecipesAreLookedForBesideInsideThenInTheUserFolder) {
  // Recipes are added from the lowest rank to the highest while the earlier ones stay in place, so
  // each new find proves that its folder wins over those before it.
  EXPECT_FALSE(find_dockerfile_cell(program_dir(), context().paths));
  const fs::path user = write_recipe(home.path() / ".oxlan");
  EXPECT_EQ(find_dockerfile_cell(program_dir(), context().paths), user);
  // One that another user could have written builds nothing.
  for (const fs::path& spoiled : {user, user.parent_path()}) {
    const mode_t before = oxlan::testing::file_mode(spoiled);
    // The file is opened up first, then its folder: whoever may write to the folder can replace
    // the file, whatever the file's own mode is.
    ASSERT_EQ(::chmod(spoiled.c_str(), 0777), 0);
    EXPECT_FALSE(find_dockerfile_cell(program_dir(), context().paths)) << spoiled;
    ASSERT_EQ(::chmod(spoiled.c_str(), before), 0);
  }
  // With both modes restored the same recipe is found again, so it was the modes alone that ruled
  // it out.
  EXPECT_EQ(find_dockerfile_cell(program_dir(), context().paths), user);
  const fs::path inside = write_recipe(program_dir() / "configs");
  EXPECT_EQ(find_dockerfile_cell(program_dir(), context().paths), inside);
  const fs::path beside = write_recipe(install.path() / "configs");
  EXPECT_EQ(find_dockerfile_cell(program_dir(), context().paths), beside);
}

TEST_F(CellContainerTest, AnEngineThatIsNotReadyMeansTheHostAndSaysWhy) {
  engine.engine_ready = false;
  for (const bool hung : {false, true}) {
    engine.not_answering = hung;
    std::optional<std::string> image;
    EXPECT_EQ(resolve(&image), "");
    // No image is the answer that sends the run to the host. The reason travels in the readiness,
    // as nothing is printed and no docker command is tried.
    EXPECT_FALSE(image);
    EXPECT_EQ(readiness, hung ? common::EngineReadiness::kNotAnswering : common::EngineReadiness::kAbsent);
    EXPECT_TRUE(engine.calls.empty());
  }
}

TEST_F(CellContainerTest, APresentImageIsUsedAndAMissingRecipeFallsBackSilently) {
  engine.answer("images", exited(0, "3f2a1b\n"));
  std::optional<std::string> image;
  EXPECT_EQ(resolve(&image), "");
  EXPECT_EQ(image, "oxlan-cell:latest");
  EXPECT_EQ(readiness, common::EngineReadiness::kReady);
  EXPECT_EQ(engine.calls, (std::vector<std::vector<std::string>>{{"images", "-q", "oxlan-cell:latest"}}));

  engine.calls.clear();
  // `docker images -q` ends with 0 even when nothing matches, so the output decides, and one of
  // blanks and line breaks alone counts as no image.
  engine.set_answer("images", exited(0, " \n\n"));
  EXPECT_EQ(resolve(&image), "");
  EXPECT_EQ(image, "python:3.12-slim");
  EXPECT_EQ(engine.calls.size(), 1u);  // no build without a recipe
}

TEST_F(CellContainerTest, TheBuildSeesOnlyAPrivateCopyOfTheRecipe) {
  write_recipe(home.path() / ".oxlan", "FROM python:3.12-slim\nRUN useradd oxlan\n");
  // A settings file with a password beside the recipe: with ~/.oxlan itself as the build context,
  // it would be handed to the engine.
  std::ofstream(home.path() / ".oxlan" / "config.json") << R"({"notifications": {"smtp_pass": "secret"}})";
  std::vector<std::string> context_listing;
  std::string recipe_copy;
  // The folder has to be looked at during the build call, since it is removed before resolve()
  // returns. The last argument is the context folder, and item 5 is the recipe's path after "-f".
  engine.on_call = [&](const std::vector<std::string>& args) {
    if (args.front() != "build") return;
    for (const auto& entry : fs::directory_iterator(args.back())) {
      context_listing.push_back(entry.path().filename().string());
    }
    recipe_copy = oxlan::testing::slurp(args[5]);
  };

  struct Case {
    common::ProcessResult build;
    std::string line;
    std::string image;
  };
  // Carries both an exit code and a timed-out status; the line expected below shows that the
  // status is what counts.
  common::ProcessResult timed_out = exited(-9);
  timed_out.status = common::ProcessStatus::kTimedOut;
  // The docker program itself is not found: the fallback image is taken with no line after the
  // building notice.
  common::ProcessResult missing;
  missing.status = common::ProcessStatus::kNotFound;
  const std::string building = "  [DOCKER] Building oxlan-cell image (first run, ~30s)...\n";
  for (const Case& c :
       {Case{exited(0), "  [DOCKER] Image built successfully\n", "oxlan-cell:latest"},
        Case{exited(1), "  [DOCKER] Image build failed \u2014 using python:3.12-slim fallback\n", "python:3.12-slim"},
        Case{timed_out, "  [DOCKER] Image build timed out \u2014 using python:3.12-slim fallback\n",
             "python:3.12-slim"},
        Case{missing, "", "python:3.12-slim"}}) {
    SCOPED_TRACE(c.line);
    // No answer is set for "images", and the fake's reply then counts as no image, so each case
    // goes on to a build: call 0 is the check, call 1 the build.
    engine.calls.clear();
    context_listing.clear();
    engine.set_answer("build", c.build);
    std::optional<std::string> image;
    EXPECT_EQ(resolve(&image), building + c.line);
    EXPECT_EQ(image, c.image);
    ASSERT_EQ(engine.calls.size(), 2u);
    const std::vector<std::string>& build = engine.calls[1];
    ASSERT_EQ(build.size(), 7u);
    // A failed step's container is removed with the build, never left stopped in the engine.
    EXPECT_EQ(std::vector<std::string>(build.begin(), build.begin() + 5),
              (std::vector<std::string>{"build", "--force-rm", "-t", "oxlan-cell:latest", "-f"}));
    EXPECT_EQ(fs::path(build[5]).parent_path(), fs::path(build[6]));
    EXPECT_NE(fs::path(build[6]), home.path() / ".oxlan");
    EXPECT_EQ(context_listing, std::vector<std::string>{"Dockerfile.cell"});
    EXPECT_EQ(recipe_copy, "FROM python:3.12-slim\nRUN useradd oxlan\n");
    EXPECT_FALSE(fs::exists(build[6]));  // the private folder is gone afterwards
    // Outside a run's time bound the build gets its full 180 seconds.
    EXPECT_EQ(engine.timeouts[1], std::chrono::milliseconds(180000));
  }
}

TEST_F(CellContainerTest, ARecipeThatIsNotARegularFileIsNotBuilt) {
  fs::create_directories(home.path() / ".oxlan");
  // Opening a named pipe for reading blocks until someone writes to it, so a plain read of this
  // recipe could hang the run.
  ASSERT_EQ(::mkfifo((home.path() / ".oxlan" / "Dockerfile.cell").c_str(), 0600), 0);
  std::optional<std::string> image;
  // The notice comes before the recipe is turned down, so it is printed although the one engine
  // call is the image check.
  EXPECT_EQ(resolve(&image), "  [DOCKER] Building oxlan-cell image (first run, ~30s)...\n");
  EXPECT_EQ(image, "python:3.12-slim");
  EXPECT_EQ(engine.calls.size(), 1u);
}

// Every docker call of a run ends by the run's end; a stop request gets a short allowance past
// it; a call with no time left is never started.
TEST_F(CellContainerTest, TheRunsEngineFitsEveryCallIntoTheTimeLeft) {
  using std::chrono::milliseconds;
  RunBoundEngine run_engine(engine, clock);
  common::ProcessOptions capped;
  capped.timeout = std::chrono::seconds(5);
  (void)run_engine.run({"inspect", "box"}, capped);
  EXPECT_EQ(engine.timeouts.back(), milliseconds(5000));  // before the run's time starts: as asked

  struct Case {
    double passed;  // seconds since the start
    std::string subcommand;
    std::optional<milliseconds> asked;
    std::optional<milliseconds> given;  // none: not started
  };
  // The run lasts 3 seconds, and a call gets the smaller of what it asks and what is left; "pause"
  // asks for no limit and gets all that is left. For "kill" and "rm" the end lies 3 seconds later:
  // at 2.5 a kill may take 6.0 - 2.5 = 3.5 seconds, at 4.0 an rm gets 2, and at 6.0 nothing is
  // left.
  for (const Case& c :
       {Case{0.0, "inspect", milliseconds(5000), milliseconds(3000)},
        Case{0.0, "images", milliseconds(1000), milliseconds(1000)},
        Case{1.0, "build", milliseconds(180000), milliseconds(2000)},
        Case{1.0, "pause", std::nullopt, milliseconds(2000)},
        Case{2.5, "kill", milliseconds(15000), milliseconds(3500)},
        Case{3.0, "inspect", milliseconds(5000), std::nullopt},
        Case{3.0, "kill", milliseconds(5000), milliseconds(3000)},
        Case{4.0, "rm", milliseconds(5000), milliseconds(2000)}, Case{6.0, "kill", milliseconds(5000), std::nullopt}}) {
    SCOPED_TRACE(c.subcommand + " at " + std::to_string(c.passed));
    // The clock is shared and keeps its time from case to case, so each case starts an engine of
    // its own and counts from that moment.
    RunBoundEngine bounded(engine, clock);
    bounded.start(3.0);
    clock.advance(c.passed);
    engine.calls.clear();
    engine.timeouts.clear();
    common::ProcessOptions options;
    options.timeout = c.asked;
    const common::ProcessResult result = bounded.run({c.subcommand, "box"}, options);
    if (c.given) {
      ASSERT_EQ(engine.timeouts.size(), 1u);
      EXPECT_EQ(engine.timeouts[0], c.given);
    } else {
      EXPECT_TRUE(engine.calls.empty());
      // A call that was not started reports a time-out, so callers need no separate case for it.
      EXPECT_EQ(result.status, common::ProcessStatus::kTimedOut);
    }
  }

  // The readiness probe waits no longer than the run has left.
  RunBoundEngine probing(engine, clock);
  probing.start(2.0);
  clock.advance(0.5);
  EXPECT_EQ(probing.ready(), common::EngineReadiness::kReady);
  EXPECT_EQ(engine.ready_within.back(), milliseconds(1500));
  clock.advance(5.0);
  (void)probing.ready();
  // Now 5.5 seconds into a 2 second run: the probe is still made, with a wait of zero rather than
  // a negative one.
  EXPECT_EQ(engine.ready_within.back(), milliseconds(0));
}

TEST_F(CellContainerTest, AnImageBuildNeverOutlastsTheRun) {
  write_recipe(home.path() / ".oxlan");
  engine.answer("images", exited(0, ""));
  RunBoundEngine run_engine(engine, clock);
  run_engine.start(20.0);
  // 15 of the 20 seconds are left: the image check keeps its own 5, while the build is cut from
  // 180 to 15.
  clock.advance(5.0);
  std::optional<std::string> image;
  resolve(&image, &run_engine);
  EXPECT_EQ(image, "oxlan-cell:latest");
  ASSERT_EQ(engine.timeouts.size(), 2u);
  EXPECT_EQ(engine.timeouts[0], std::chrono::milliseconds(5000));
  EXPECT_EQ(engine.timeouts[1], std::chrono::milliseconds(15000));
}

TEST_F(CellContainerTest, TheContainersMainProcessIsAskedUntilItAnswers) {
  // Three answers in turn: a failed look-up, then process id 0, which docker gives for a container
  // that is not running, then the real id. The first two mean asking again.
  engine.answer("inspect", exited(1));
  engine.answer("inspect", exited(0, "0\n"));
  engine.answer("inspect", exited(0, "31337\n"));
  EXPECT_EQ(container_main_pid(context(), "box", 5.0, {}), 31337);
  EXPECT_EQ(engine.calls.back(), (std::vector<std::string>{"inspect", "--format", "{{.State.Pid}}", "box"}));
  EXPECT_EQ(engine.calls.size(), 3u);

  engine.set_answer("inspect", exited(0, "not a pid"));
  const double before = clock.monotonic();
  EXPECT_FALSE(container_main_pid(context(), "box", 5.0, {}));
  // Text that is no number is asked about again until the wait is used up, measured on the manual
  // clock.
  EXPECT_GE(clock.monotonic() - before, 5.0);
  int asked = 0;
  // The callback lets the caller give up early: the search ends as soon as it answers true, here
  // at its second call. An empty one, as above, is allowed.
  EXPECT_FALSE(container_main_pid(context(), "box", 5.0, [&] { return ++asked == 2; }));
  EXPECT_EQ(asked, 2);
}

// The container is gone (run with --rm) by the time its client ends: whether the engine killed
// it for memory is read from the engine's events of the run, for that container alone.
TEST_F(CellContainerTest, AMemoryKillIsReadFromTheEnginesEvents) {
  struct Case {
    common::ProcessResult answer;
    bool killed;
  };
  common::ProcessResult hung;
  hung.status = common::ProcessStatus::kTimedOut;
  // A kill is reported only for a call that ended with 0 and printed the line "oom" exactly. A
  // longer word, a failed call or one that timed out counts as no kill.
  for (const Case& c : {Case{exited(0, "oom\n"), true}, Case{exited(0, "\n"), false}, Case{exited(0, "oomx\n"), false},
                        Case{exited(1, "oom\n"), false}, Case{hung, false}}) {
    SCOPED_TRACE(c.answer.out);
    engine.calls.clear();
    engine.set_answer("events", c.answer);
    EXPECT_EQ(container_ran_out_of_memory(context(), "oxlan-cell-7-1700000000", 1700000000.25, 1700000042.5), c.killed);
    ASSERT_EQ(engine.calls.size(), 1u);
    // Both times are written with three decimals, 1700000000.25 as 1700000000.250. The "--until"
    // bound makes docker end the listing instead of waiting for new events.
    EXPECT_EQ(engine.calls[0],
              (std::vector<std::string>{"events", "--since", "1700000000.250", "--until", "1700000042.500", "--filter",
                                        "container=oxlan-cell-7-1700000000", "--filter", "event=oom", "--format",
                                        "{{.Action}}"}));
  }
}

}  // namespace
}  // namespace oxlan::darize
