// The engine in process: task types, limits, container arguments, the pre-scan, incident files,
// notices, colony status and the status report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "boxes.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "darize_engine/colony_link.hpp"
#include "darize_engine/engine.hpp"
#include "engine_fixture.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::exited;
using oxlan::testing::file_mode;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;
using oxlan::testing::timed_out;

// Leaves the other settings at their defaults, so a difference between two engines built this way
// comes from the mode alone.
DarizeConfig config_with(DarizeMode mode) {
  DarizeConfig config;
  config.mode = mode;
  return config;
}

// Engines made by make() in one test share the fixture's world_ (paths, environment, fake
// launcher, containers) and one output buffer. printed() hands over what was printed since its
// last call and empties the buffer, so the exact comparisons below depend on how many times and in
// what order it is called. A call dropped from a loop would leave one row's text in front of the
// next row's.
class EngineTest : public testing::EngineFixture {};

// A given file or URL outweighs the words of the command: fetch_api.py alone is api_interaction,
// with in.csv it is file_analysis, and with a URL it is browser_web_browsing. Empty strings count
// as not given. With no hint at all the type falls back to code_execution.
TEST(TaskTypeTest, DetectsFromInputsAndCommandWords) {
  struct Case {
    std::vector<std::string> command;
    std::optional<std::string> file, url;
    std::string expected;
  };
  // Each row is command, file, URL and expected type. Browse.sh shows that letter case does not
  // matter, and rapid that a hint is found inside a longer word, here the api in r-api-d.
  const std::vector<Case> cases = {
      {{"python3", "scrape.py"}, {}, {}, "browser_web_browsing"},
      {{"python3", "fetch_api.py"}, {}, {}, "api_interaction"},
      {{"python3", "fetch_api.py"}, "in.csv", {}, "file_analysis"},
      {{"python3", "fetch_api.py"}, {}, "https://x.test", "browser_web_browsing"},
      {{"python3", "fetch_api.py"}, "", "", "api_interaction"},
      {{"ls", "-la"}, {}, {}, "code_execution"},
      {{"./Browse.sh"}, {}, {}, "browser_web_browsing"},
      {{"rapid"}, {}, {}, "api_interaction"},
      {{"pip", "install", "requests"}, {}, {}, "api_interaction"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Darize::detect_task_type(c.command, c.file, c.url), c.expected) << common::text::join(c.command, " ");
  }
}

// The three numbers of a ProtectionParams are the CPU percentage, the memory in MB and whether the
// network is allowed.
TEST_F(EngineTest, ProtectionFollowsTaskTypeAndMode) {
  struct Row {
    std::string task;
    ProtectionParams balanced, paranoid, relaxed;
  };
  // Balanced is the base the other two follow. Paranoid caps the CPU at 50 and the memory at 256
  // and turns the network off, so {95, 512, true} becomes {50, 256, false}, while 40 and 128 are
  // already below the caps and stay. Relaxed adds 10 to the CPU up to 100 and doubles the memory:
  // {95, 512} becomes {100, 1024} and {70, 256} becomes {80, 512}. It leaves the network as
  // balanced has it, so file_analysis stays offline. A type without a row of its own, the empty
  // one included, gets 80, 256 and network.
  const std::vector<Row> rows = {
      {"browser_web_browsing", {95, 512, true}, {50, 256, false}, {100, 1024, true}},
      {"file_analysis", {70, 256, false}, {50, 256, false}, {80, 512, false}},
      {"code_execution", {90, 512, true}, {50, 256, false}, {100, 1024, true}},
      {"api_interaction", {40, 128, true}, {40, 128, false}, {50, 256, true}},
      {"web_scrape", {80, 256, true}, {50, 256, false}, {90, 512, true}},
      {"", {80, 256, true}, {50, 256, false}, {90, 512, true}},
  };
  // One engine per mode, because get_protection_params() takes only the task type and finds the
  // mode in the engine's own settings.
  Darize balanced = make(config_with(DarizeMode::BALANCED));
  Darize paranoid = make(config_with(DarizeMode::PARANOID));
  Darize relaxed = make(config_with(DarizeMode::RELAXED));
  for (const Row& row : rows) {
    EXPECT_EQ(balanced.get_protection_params(row.task), row.balanced) << row.task;
    EXPECT_EQ(paranoid.get_protection_params(row.task), row.paranoid) << row.task;
    EXPECT_EQ(relaxed.get_protection_params(row.task), row.relaxed) << row.task;
  }
}

// Docker reads its options up to the image name and passes everything after it to the container as
// the command. A limit placed behind oxlan-cell:latest would therefore reach the task as a plain
// argument and restrict nothing, which is why the whole list is compared in order.
TEST(DockerArgumentsTest, HardenedListWithNameAfterRm) {
  // Here 90 becomes --cpus=0.9, 512 becomes --memory=512m and 300 becomes --stop-timeout=300. An
  // allowed network adds no argument.
  const std::vector<std::string> expected = {"docker",
                                             "run",
                                             "--rm",
                                             "--name",
                                             "oxlan-engine-1-2",
                                             "--read-only",
                                             "--tmpfs",
                                             "/tmp:size=64m,noexec",
                                             "--memory=512m",
                                             "--cpus=0.9",
                                             "--pids-limit=64",
                                             "--security-opt=no-new-privileges:true",
                                             "--cap-drop=ALL",
                                             "--user=worker",
                                             "--stop-timeout=300",
                                             "oxlan-cell:latest",
                                             "python3",
                                             "agent.py"};
  EXPECT_EQ(Darize::docker_arguments({"python3", "agent.py"}, {90, 512, true}, 300, "oxlan-engine-1-2"), expected);

  // With the network refused, one extra argument appears between the user and the stop time-out.
  // It comes after the memory and CPU items, so their positions stay the same as in the full list
  // above.
  const auto offline = Darize::docker_arguments({"x"}, {70, 256, false}, 300, "n");
  const auto user = std::find(offline.begin(), offline.end(), "--user=worker");
  // Must stop the test on failure, since the next lines read past this iterator.
  ASSERT_NE(user, offline.end());
  EXPECT_EQ(*(user + 1), "--network=none");
  EXPECT_EQ(*(user + 2), "--stop-timeout=300");
  // Counting from docker as 0, the tmpfs value is item 7, so memory is 8 and CPU is 9. A new
  // argument placed before them shifts these fixed positions, here and in the loop below.
  EXPECT_EQ(offline[8], "--memory=256m");
  EXPECT_EQ(offline[9], "--cpus=0.7");

  // The share is written with exactly one decimal: 95 gives 0.9 and not 1.0, and 100 keeps its
  // decimal as 1.0 instead of a bare 1.
  const std::vector<std::pair<int, std::string>> cpus = {
      {95, "--cpus=0.9"}, {80, "--cpus=0.8"}, {50, "--cpus=0.5"}, {40, "--cpus=0.4"}, {100, "--cpus=1.0"}};
  for (const auto& [cpu, item] : cpus) EXPECT_EQ(Darize::docker_arguments({}, {cpu, 1, true}, 1, "n")[9], item);
  // An empty command leaves the image's own default command.
  EXPECT_EQ(Darize::docker_arguments({}, {80, 256, true}, 5, "n").back(), "oxlan-cell:latest");
}

// The folders exist as soon as the engine does, so later steps can write incident files without
// making them first. The logs folder is open to its owner alone.
TEST_F(EngineTest, ConstructionMakesPrivateFoldersAndFreshCounters) {
  Darize engine = make();
  EXPECT_TRUE(fs::is_directory(paths().oxlan_home()));
  EXPECT_TRUE(fs::is_directory(paths().quarantine()));
  EXPECT_EQ(file_mode(paths().logs()), 0700u);
  // Comparing the dumped text instead of single values also fixes the names and the order of the
  // keys.
  EXPECT_EQ(common::dumps(engine.session_stats().to_dict()),
            R"({"tasks_run": 0, "tasks_safe": 0, "tasks_blocked": 0, "threats_caught": 0})");
  EXPECT_EQ(printed(), "");  // OXLAN_COLONY=off: no colony line
  // Folders that already exist are no error.
  Darize again = make();
  // A second engine on the same folders must not loosen the mode the first one set.
  EXPECT_EQ(file_mode(paths().logs()), 0700u);
}

// create() returns the error as a value, and its text is what a caller has to show, so the wording
// is checked too.
TEST_F(EngineTest, ConstructionFailuresAreAnsweredNotThrown) {
  // Settings that cannot be used, and a per-user folder that cannot be made.
  fs::create_directories(paths().oxlan_home());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // create() reads it. The capital P is deliberate: the name is not matched regardless of case,
  // even though the mode PARANOID exists.
  std::ofstream(paths().config()) << R"({"mode": "Paranoid"})";
  // Passing no settings is what makes create() read the file just written.
  common::Expected<Darize> bad_settings = Darize::create(world_.context(), std::nullopt, &out_);
  ASSERT_FALSE(bad_settings);
  EXPECT_NE(bad_settings.error().find("'Paranoid' is not a valid DarizeMode"), std::string::npos);

  // The folder has to go first, because a plain file of the same name cannot be opened for writing
  // while a directory stands there.
  fs::remove_all(paths().oxlan_home());
  std::ofstream(paths().oxlan_home()) << "a file where the folder belongs";
  // Settings are handed over this time, so the folder is the only thing left that can fail.
  common::Expected<Darize> no_folder = Darize::create(world_.context(), DarizeConfig{}, &out_);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), paths().oxlan_home().string() + " is not a folder");
  // Neither failure prints anything; the returned error is the only report.
  EXPECT_EQ(printed(), "");
}

// Either the environment switch or the setting can keep the engine out of the colony. The switch
// knows off, false, 0 and no in either letter case, but its value is not trimmed: " off" with a
// leading space joins, as do an unknown word and an empty value.
TEST_F(EngineTest, ColonyGatesAndStatusText) {
  struct Case {
    std::optional<std::string> switch_value;
    bool join;
    std::string line, status;
  };
  // The relay client starts connecting at once; the fake world resolves no name, so it never
  // reaches the built-in relay.
  const std::string joining = "  [COLONY] Connecting to relay.oxlan.example...\n";
  const std::string connecting = "connecting to relay.oxlan.example";
  // nullopt stands for an unset variable, which differs from an empty one in the environment
  // though both leave the decision to the setting.
  const std::vector<Case> cases = {
      {"OFF", true, "", "standalone mode (disabled)"},
      {"False", true, "", "standalone mode (disabled)"},
      {"0", true, "", "standalone mode (disabled)"},
      {"no", true, "", "standalone mode (disabled)"},
      {" off", true, joining, connecting},
      {"disabled", true, joining, connecting},
      {"", true, joining, connecting},
      {std::nullopt, true, joining, connecting},
      {std::nullopt, false, "", "standalone mode (disabled)"},
  };
  for (const Case& c : cases) {
    // The variable must be right before make(), as the connecting line is already printed when it
    // returns. That is also why each row builds a new engine.
    if (c.switch_value) {
      world_.environment.set("OXLAN_COLONY", *c.switch_value);
    } else {
      // Needed because the fixture's world starts with OXLAN_COLONY=off; without it the last two
      // rows would test the switch again.
      world_.environment.unset("OXLAN_COLONY");
    }
    DarizeConfig config;
    config.join_community_colony = c.join;
    Darize engine = make(config);
    EXPECT_EQ(printed(), c.line) << c.switch_value.value_or("<unset>");
    EXPECT_EQ(engine.colony_status_text(), c.status) << c.switch_value.value_or("<unset>");
    EXPECT_EQ(engine.status().colony_status, c.status);
  }
}

TEST(RelayHostTextTest, StripsSchemesAndPath) {
  EXPECT_EQ(relay_host_text("wss://relay.example:8443/colony"), "relay.example:8443");
  EXPECT_EQ(relay_host_text("ws://host/x/y"), "host");
  EXPECT_EQ(relay_host_text("https://host/colony"), "https:");
  EXPECT_EQ(relay_host_text(""), "");
  EXPECT_EQ(relay_host_text("plainhost"), "plainhost");
}

// --- pre-scan -----------------------------------------------------------------------------

void write_store(const common::UserPaths& paths, const std::string& json) {
  // Makes the folder itself so that a test may call it before or after building an engine. Each
  // call replaces the former store.
  fs::create_directories(paths.oxlan_home());
  std::ofstream(paths.threat_db()) << json;
}

// The check looks at the file's first bytes and ignores its name. The same URL goes with every
// row, so the rows also show whether the scan went on to the URL.
TEST_F(EngineTest, PrescanBlocksExecutableHeadersOnly) {
  TempDir dir;
  struct Case {
    std::string bytes;
    bool blocked;
  };
  // Four bytes must match: MZ, 0x90 and a zero. Three of them are not enough, and MZP differs at
  // the third. The explicit lengths are needed because a string built from a bare literal would
  // end at the zero byte. The ELF literal is split after 7f because E is a hex digit and would
  // otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {std::string("\x7f"
                   "ELF\x02\x01",
                   6),
       true},
      {std::string("MZ\x90\x00rest", 8), true},
      {std::string("MZ\x90", 3), false},
      {std::string("MZP\x00", 4), false},
      {"", false},
      {"#!/bin/sh\n", false},
  };
  Darize engine = make();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path file = dir.write("f" + std::to_string(i), cases[i].bytes);
    const PrescanResult result = engine.prescan(file.string(), "https://x.test/payload.exe");
    EXPECT_EQ(result.blocked, cases[i].blocked) << i;
    if (cases[i].blocked) {
      EXPECT_EQ(result.reason, "Executable file detected \u2014 blocked for safety");
      // The URL is not looked at once the file is blocked.
      EXPECT_TRUE(result.warnings.empty());
      EXPECT_EQ(printed(), "  BLOCKED: Executable file detected \u2014 blocked for safety\n");
    } else {
      EXPECT_EQ(printed(), "  Warning: Suspicious URL pattern: .exe\n  Warning: Suspicious URL pattern: payload\n");
    }
  }
}

// The store is compared with the SHA-256 of the whole file content, written in hex.
TEST_F(EngineTest, PrescanMatchesColonyDigestsWhateverTheirCaseAndLabel) {
  TempDir dir;
  const fs::path file = dir.write("data.bin", "some payload bytes");
  const std::string digest = common::sha256_hex("some payload bytes");
  const std::string upper = common::text::upper(digest);
  struct Case {
    std::string store;
    std::optional<std::string> reason;
  };
  // A store that does not parse or is not an object counts as holding no threats, and an entry
  // that is not an object, like the 5, is passed over. Among several matches the first in the
  // store wins. A missing, empty or null label is replaced by "Known threat", which is why the
  // prefix and the label then read the same.
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {"not json", std::nullopt},
      {"[1, 2]", std::nullopt},
      // Records of the signature memory carry no exact hash and never match here.
      {R"({"a": {"threat_hash": ")" + digest + R"(", "threat_label": "x"}})", std::nullopt},
      {R"({"a": {"exact_hash": ")" + digest + R"(", "threat_label": "Stealer"}})", "Known threat: Stealer"},
      {R"({"a": {"exact_hash": ")" + upper + R"(", "threat_label": "Upper"}})", "Known threat: Upper"},
      {R"({"a": {"exact_hash": ")" + digest + R"("}})", "Known threat: Known threat"},
      {R"({"a": {"exact_hash": ")" + digest + R"(", "threat_label": ""}})", "Known threat: Known threat"},
      {R"({"a": {"exact_hash": ")" + digest + R"(", "threat_label": null}})", "Known threat: Known threat"},
      {R"({"a": 5, "b": {"exact_hash": ")" + digest + R"(", "threat_label": "First"},
          "c": {"exact_hash": ")" +
           digest + R"(", "threat_label": "Second"}})",
       "Known threat: First"},
  };
  Darize engine = make();
  for (const Case& c : cases) {
    // The engine was built before the loop, so this works only because prescan() reads the store
    // anew at each call. Caching it in the engine would make the later rows fail.
    write_store(paths(), c.store);
    const PrescanResult result = engine.prescan(file.string(), std::nullopt);
    EXPECT_EQ(result.reason, c.reason) << c.store;
    EXPECT_EQ(result.blocked, c.reason.has_value()) << c.store;
    EXPECT_EQ(printed(), c.reason ? "  BLOCKED: " + *c.reason + "\n" : "") << c.store;
  }
}

// Label text comes from the store and may hold anything, so it is escaped at the point of printing
// and nowhere else.
TEST_F(EngineTest, PrescanPrintsStoreLabelsWithControlCharactersEscaped) {
  TempDir dir;
  const fs::path file = dir.write("data.bin", "x");
  write_store(paths(),
              R"({"a": {"exact_hash": ")" + common::sha256_hex("x") + R"(", "threat_label": "evil\u001b[2J\nline"}})");
  Darize engine = make();
  const PrescanResult result = engine.prescan(file.string(), std::nullopt);
  // The JSON escapes in the store have been decoded, so the reason holds a real escape character
  // and a real line feed. Code that prints a reason must escape it itself.
  EXPECT_EQ(result.reason, "Known threat: evil\x1b[2J\nline");
  // The line feed is escaped here too, which keeps the message on one line.
  EXPECT_EQ(printed(), "  BLOCKED: Known threat: evil\\x1b[2J\\nline\n");
}

TEST_F(EngineTest, PrescanWarnsAndSkipsWithoutBlocking) {
  TempDir dir;
  Darize engine = make();

  // Nothing given: nothing printed.
  PrescanResult result = engine.prescan(std::nullopt, std::nullopt);
  EXPECT_FALSE(result.blocked);
  EXPECT_FALSE(result.reason);
  EXPECT_TRUE(result.warnings.empty());
  // Empty strings behave like absent arguments, not like a file that is missing.
  result = engine.prescan("", "");
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_EQ(printed(), "");

  // A missing file is skipped silently; the URL is still checked, in the list's order.
  result = engine.prescan((dir / "missing").string(), "https://exe.test/Payload/file.EXE");
  EXPECT_FALSE(result.blocked);
  // Payload stands before .EXE in the URL but is reported second, and both match in spite of their
  // capitals. The host exe.test adds nothing, as the pattern includes the dot in front.
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"Suspicious URL pattern: .exe", "Suspicious URL pattern: payload"}));

  // A sparse file one byte over 100 MiB warns with its size rounded; exactly 100 MiB does not.
  printed();
  const fs::path big = dir / "big.dat";
  std::ofstream(big).put('a');
  // 100 MiB is 100 * 1024 * 1024 = 104857600 bytes, so this is the smallest size that warns.
  // Growing the file this way leaves a hole instead of writing the data.
  fs::resize_file(big, 104857601);
  result = engine.prescan(big.string(), std::nullopt);
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"Large file: 100MB"}));
  EXPECT_EQ(printed(), "  Warning: Large file: 100MB\n");
  fs::resize_file(big, 104857600);
  EXPECT_TRUE(engine.prescan(big.string(), std::nullopt).warnings.empty());
}

// A directory exists, so it is not skipped like a missing path. Something present that cannot be
// read as a file is blocked, since passing it on would mean running on unexamined input.
TEST_F(EngineTest, PrescanBlocksInputItCannotExamine) {
  TempDir dir;
  Darize engine = make();
  const PrescanResult result = engine.prescan(dir.path().string(), std::nullopt);
  EXPECT_TRUE(result.blocked);
  EXPECT_EQ(result.reason, "Input file cannot be scanned: not a regular file");
}

// --- runs, incidents and notices -----------------------------------------------------------

TEST_F(EngineTest, BlockedRunCountsAndAnswersTheShortForm) {
  TempDir dir;
  const fs::path elf = dir.write("tool", std::string("\x7f"
                                                     "ELF",
                                                     4));
  Darize engine = make();
  // With "auto" the type is detected, and the file argument makes it file_analysis. The file
  // argument is also what hands the path to the pre-scan.
  const DarizeRunResult result = engine.run({"cat", elf.string()}, "auto", elf.string());
  EXPECT_EQ(common::dumps(result.to_dict()),
            "{\"status\": \"blocked\", \"reason\": \"Executable file detected \\u2014 blocked for safety\", "
            "\"output\": null, \"safe\": false}");
  // One blocked run raises two counters, tasks_blocked and threats_caught.
  EXPECT_EQ(common::dumps(engine.session_stats().to_dict()),
            R"({"tasks_run": 1, "tasks_safe": 0, "tasks_blocked": 1, "threats_caught": 1})");
  // The banner ends at the pre-scan's verdict: the protection and running lines belong to a run
  // that goes on.
  EXPECT_EQ(printed(),
            "\n" + std::string(50, '=') + "\n  Oxlan Darize | Mode: balanced\n" + std::string(50, '=') +
                "\n  Task type: file_analysis\n  BLOCKED: Executable file detected \u2014 blocked for safety\n");
}

TEST_F(EngineTest, CompletedRunPrintsTheBannerAndIsSafe) {
  // The fake launcher finds its answer by the program name, so no shell is started and the outputs
  // are these fixed texts.
  world_.launcher.answer("sh", exited(0, "out\n", "err\n"));
  Darize engine = make();
  const DarizeRunResult result = engine.run({"sh", "-c", "echo out; echo err >&2"}, "web_scrape");
  const std::string rule(50, '=');
  // web_scrape under balanced gives the 80% and 256MB, and 300s is the default time-out. The
  // closing notice appears because this world has no container engine ready.
  EXPECT_EQ(printed(),
            "\n" + rule + "\n  Oxlan Darize | Mode: balanced\n" + rule +
                "\n  Task type: web_scrape\n  Protection: CPU 80% | MEM 256MB | Timeout 300s\n"
                "  Running: sh -c echo out; echo err >&2\n" +
                rule +
                "\n\n"
                "  No container engine: the CPU, memory and network limits are not applied, only the time-out\n");
  ASSERT_EQ(world_.launcher.calls.size(), 1u);
  // Without a container engine the command is launched as given, not wrapped in the docker
  // argument list.
  EXPECT_EQ(world_.launcher.calls[0].argv, (std::vector<std::string>{"sh", "-c", "echo out; echo err >&2"}));
  EXPECT_EQ(world_.launcher.calls[0].options.timeout, std::chrono::milliseconds(300000));
  EXPECT_EQ(result.status, "completed");
  EXPECT_TRUE(result.safe);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "out\n");
  EXPECT_EQ(result.error, "err\n");
  EXPECT_FALSE(result.reason);
  const common::Json dict = result.to_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  // The reason key is present even though it has no value, so readers of the long form find the
  // same seven keys in the same order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "reason", "output", "error", "exit_code", "safe", "execution_time"}));
  EXPECT_EQ(engine.session_stats().tasks_safe, 1);
}

// A task that ends on its own with an error is neither blocked nor a threat. The exit code is
// carried into the result, with a signal shown as its negative number: signal 15 gives -15.
TEST_F(EngineTest, NonZeroExitIsAFailedRunNeverASafeOne) {
  struct Case {
    common::ProcessResult answer;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {exited(3, "partial\n", "boom\n"), "The task exited with an error (exit code 3)"},
      {exited(1), "The task exited with an error (exit code 1)"},
      {oxlan::testing::signaled(15), "The task was ended by signal 15 (exit code -15)"},
  };
  Darize engine = make();
  for (const Case& c : cases) {
    world_.launcher.answer("agent", c.answer);
    const DarizeRunResult result = engine.run({"agent"}, "code_execution");
    EXPECT_EQ(result.status, "failed") << c.reason;
    EXPECT_FALSE(result.safe);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.exit_code, c.answer.exit_code);
  }
  // Three runs raise tasks_run alone, so the other counters need not add up to it.
  EXPECT_EQ(common::dumps(engine.session_stats().to_dict()),
            R"({"tasks_run": 3, "tasks_safe": 0, "tasks_blocked": 0, "threats_caught": 0})");
  EXPECT_EQ(engine.status().incidents_logged, 0);
}

// Line feeds and tabs as they stand (a program text of several lines reads as written); what
// could steer the terminal escaped.
TEST_F(EngineTest, RunningLineShowsTheCommandWithTerminalControlsEscaped) {
  world_.launcher.answer("printf", exited(0));
  Darize engine = make();
  engine.run({"printf", "\x1b]0;PWN\x07", "two\nlines\tand\rmore"}, "code_execution");
  // The escape and bell characters would let an argument set the terminal's title, and the
  // carriage return would let later text overwrite the start of the line. All three are shown as
  // visible escapes.
  EXPECT_NE(printed().find("  Running: printf \\x1b]0;PWN\\x07 two\nlines\tand\\rmore\n"), std::string::npos);
}

// The time-out is a prepared answer, so the test does not wait. It checks what follows from one:
// the killed status, the notice, the counter and the incident file.
TEST_F(EngineTest, TimedOutRunIsKilledLoggedAndNoticed) {
  world_.launcher.answer("sleep", timed_out());
  Darize engine = make();
  const DarizeRunResult result = engine.run({"sleep", "30"}, "auto", std::nullopt, std::nullopt, 1);
  EXPECT_EQ(world_.launcher.calls.at(0).options.timeout, std::chrono::milliseconds(1000));
  EXPECT_EQ(result.status, "killed");
  EXPECT_EQ(result.reason, "Timeout exceeded (1s)");
  EXPECT_FALSE(result.safe);
  // Output and exit code are absent, not empty or zero, so a killed run cannot be mistaken for one
  // that ended quietly with code 0.
  EXPECT_FALSE(result.output);
  EXPECT_FALSE(result.exit_code);
  EXPECT_EQ(result.execution_time, 1.0);
  EXPECT_TRUE(
      common::text::ends_with(printed(), "\n\u26A0\uFE0F  Oxlan Darize killed a task: Timeout exceeded (1s)\n"));
  // A kill counts as a threat but not as a blocked task, because the task did start.
  EXPECT_EQ(common::dumps(engine.session_stats().to_dict()),
            R"({"tasks_run": 1, "tasks_safe": 0, "tasks_blocked": 0, "threats_caught": 1})");
  EXPECT_EQ(engine.status().incidents_logged, 1);
}

TEST_F(EngineTest, ZeroOrNegativeTimeoutTakesTheSettingsValue) {
  world_.launcher.answer("true", exited(0));
  DarizeConfig config;
  config.max_timeout_seconds = 42;
  Darize engine = make(config);
  engine.run({"true"}, "auto", std::nullopt, std::nullopt, 0);
  EXPECT_NE(printed().find("Timeout 42s"), std::string::npos);
  engine.run({"true"}, "auto", std::nullopt, std::nullopt, -5);
  // The earlier printed() emptied the buffer, so this match can only come from the second run.
  EXPECT_NE(printed().find("Timeout 42s"), std::string::npos);
}

TEST_F(EngineTest, IncidentFilesArePrivateUniqueAndLaidOut) {
  Darize engine = make();
  ExecutionOutcome outcome;
  outcome.killed = true;
  // Neither a reason nor an exit code is set yet, and both must appear in the file as null instead
  // of being left out.
  const auto first = engine.log_incident({"bot", "caf\u00e9"}, outcome);
  outcome.kill_reason = "Timeout exceeded (3s)";
  outcome.exit_code = 137;
  const auto second = engine.log_incident({}, outcome);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // two kills in the same second keep both records
  EXPECT_EQ(file_mode(*first), 0600u);
  EXPECT_EQ(first->parent_path(), paths().logs());
  EXPECT_TRUE(common::text::starts_with(first->filename().string(), "incident_"));

  const std::string text = slurp(*first);
  // The timestamp changes from run to run, so the comparison begins at the first comma that ends a
  // line, right after it.
  const std::size_t end = text.find(",\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(common::text::starts_with(text, "{\n  \"timestamp\": "));
  EXPECT_EQ(text.substr(end),
            ",\n  \"command\": [\n    \"bot\",\n    \"caf\\u00e9\"\n  ],\n"
            "  \"kill_reason\": null,\n  \"exit_code\": null\n}");
  const std::string later = slurp(*second);
  // An empty command is written as [] on one line, and the file ends at the closing brace without
  // a line feed.
  EXPECT_EQ(later.substr(later.find(",\n")),
            ",\n  \"command\": [],\n  \"kill_reason\": \"Timeout exceeded (3s)\",\n  \"exit_code\": 137\n}");
  EXPECT_EQ(engine.status().incidents_logged, 2);
}

TEST_F(EngineTest, NoticesCarryTheirLevelIcon) {
  Darize engine = make();
  // An unknown level loses its icon but keeps the space, and the notice still appears. The info
  // and warning icons are followed by two spaces, the other two by one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"info", "\n\u2139\uFE0F  m\n"},
      {"warning", "\n\u26A0\uFE0F  m\n"},
      {"danger", "\n\U0001F6A8 m\n"},
      {"success", "\n\u2705 m\n"},
      {"other", "\n m\n"},
  };
  for (const auto& [level, expected] : cases) {
    engine.notify_user("m", level);
    EXPECT_EQ(printed(), expected) << level;
  }
  engine.notify_user("m");
  EXPECT_EQ(printed(), "\n\u2139\uFE0F  m\n");

  DarizeConfig quiet;
  // The setting silences every level tried here, a warning included; the message is dropped, not
  // kept for later.
  quiet.show_notifications = false;
  Darize silent = make(quiet);
  silent.notify_user("m", "warning");
  EXPECT_EQ(printed(), "");
}

// --- status --------------------------------------------------------------------------------

TEST_F(EngineTest, StatusCountsStoreEntriesAndIncidentFiles) {
  DarizeConfig config;
  // The configured path is enough for openclaw_detected to be true below; nothing in this test
  // creates it.
  config.openclaw_path = "/nowhere/openclaw";
  Darize engine = make(config);
  EXPECT_EQ(engine.status().threat_signatures, 0);
  write_store(paths(), "");
  EXPECT_EQ(engine.status().threat_signatures, 0);
  write_store(paths(), "{broken");
  EXPECT_EQ(engine.status().threat_signatures, 0);
  common::Json store = common::Json::object();
  // The entries are empty objects, so the count is of keys in the store, not of records the
  // pre-scan could match.
  for (int i = 0; i < 232; ++i) store["sig" + std::to_string(i)] = common::Json::object();
  write_store(paths(), common::dumps(store));
  EXPECT_EQ(engine.status().threat_signatures, 232);

  // A name must both begin with incident_ and end in .json, so the .bak file and other.json are
  // not counted and the total is 2.
  for (const char* name : {"incident_1.json", "incident_2.json", "incident_3.json.bak", "other.json"}) {
    std::ofstream(paths().logs() / name) << "{}";
  }
  const DarizeStatus status = engine.status();
  EXPECT_EQ(status.incidents_logged, 2);
  EXPECT_TRUE(status.openclaw_detected);
  EXPECT_FALSE(status.docker_available);
  // One piece of the expected text uses the delimiter j because it contains a closing parenthesis
  // followed by a quote, which would end an ordinary raw string too early.
  EXPECT_EQ(common::dumps(status.to_dict()),
            R"({"version": "0.4.0", "mode": "balanced", "docker_available": false, "openclaw_detected": true, )"
            R"("threat_signatures": 232, "incidents_logged": 2, "community_colony": true, )"
            R"j("colony_status": "standalone mode (disabled)", "anomaly_detection": true, )j"
            R"("session_stats": {"tasks_run": 0, "tasks_safe": 0, "tasks_blocked": 0, "threats_caught": 0}})");
}

TEST_F(EngineTest, StatusBoxLayout) {
  // The expected box is a fixed text, so the world has to match it: a ready container engine here
  // and three incident files below.
  world_.containers.make_ready();
  Darize engine = make();
  for (const char* name : {"incident_1.json", "incident_2.json", "incident_3.json"}) {
    std::ofstream(paths().logs() / name) << "{}";
  }
  engine.print_status();
  EXPECT_EQ(printed(), testing::kStatusBoxExample);
}

// A docker command whose engine gave no answer is named as such, not as a missing Docker.
TEST_F(EngineTest, StatusBoxNamesAnEngineThatDoesNotAnswer) {
  world_.containers.command_present = true;
  world_.containers.not_answering = true;
  Darize engine = make();
  // The status value has only this flag and cannot tell an engine that does not answer from a
  // missing one; the printed box can.
  EXPECT_FALSE(engine.status().docker_available);
  engine.print_status();
  // Both borders and the line breaks are part of the search, so the padding that keeps the box
  // straight is checked along with the words.
  EXPECT_NE(printed().find("\n║  Runtime:           Docker not answering  ║\n"), std::string::npos) << printed();
}

}  // namespace
}  // namespace oxlan::darize
