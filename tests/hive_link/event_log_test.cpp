/*
 * Runs ColonyEventLog against real files in a temporary home: the exact text of appended lines,
 * closing and reopening, paths it will not write to, rotation by size, and writes from several
 * threads. The fixture supplies the home, the paths derived from it and a manual clock, so the
 * timestamps in the expected text are fixed numbers. Tests open the log through open_log, write
 * entries, and mostly read the file back through lines to compare.
 */
#include "hive_link/event_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_link {
namespace {

namespace fs = std::filesystem;

class EventLog : public ::testing::Test {
 protected:
  // The rotation test passes 400 bytes here so that a handful of entries fills the file; the other
  // tests keep the default limit.
  ColonyEventLog open_log(std::uint64_t rotate_bytes = ColonyEventLog::kRotateBytes) {
    auto log = ColonyEventLog::open(paths, clock, rotate_bytes);
    EXPECT_TRUE(log.ok());
    return std::move(*log);
  }

  // The text after the final newline is an empty piece and is dropped, so "a\nb\n" counts as two
  // lines, not three.
  std::vector<std::string> lines(const fs::path& path) const {
    std::vector<std::string> out = common::text::split(testing::slurp(path), "\n");
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

  // Must stay above paths: members are initialized in the order of declaration, and the
  // initializer of paths reads home.path().
  testing::TempDir home;
  ColonyPaths paths{common::UserPaths(home.path())};
  common::ManualClock clock{1700000000.0};
};

TEST_F(EventLog, AppendsOneCompactAsciiLinePerEvent) {
  fs::create_directories(paths.colony_dir);
  testing::TempDir scratch;
  // The earlier line is in place before the log opens, so finding it first in the result shows
  // that opening appends and does not truncate. A rename works only within one file system, so
  // both temporary folders have to share one.
  fs::rename(scratch.write("events.jsonl", "{\"earlier\": 1}\n"), paths.colony_log);
  ColonyEventLog log = open_log();
  log.log("connected", Json{{"peer_count", 0}});
  // A quarter second is exact in binary, so the stamp prints as 1700000000.25 with no rounding
  // tail.
  clock.advance(0.25);
  // The accented letter and the newline must both come out escaped; a raw newline would split one
  // event over two lines.
  log.log(
      "threat_received_event",
      Json{{"from_node", "oxlan-1"}, {"threat_hash", "ab"}, {"threat_label", "Caf\u00e9\nline"}, {"severity", 1.0}});
  // Fields called event and ts replace the log's own values in their usual places: the line starts
  // with ts 5 and event "renamed", then total and new follow in the order given.
  log.log("sig_bundle_received", Json{{"total", 3}, {"new", 2}, {"event", "renamed"}, {"ts", 5}});
  log.log("relay_error", Json{{"error", "Unknown error"}, {"extra", {{"nested", Json::array({1, nullptr})}}}});
  EXPECT_EQ(lines(paths.colony_log),
            (std::vector<std::string>{
                "{\"earlier\": 1}",
                "{\"ts\": 1700000000.0, \"event\": \"connected\", \"peer_count\": 0}",
                "{\"ts\": 1700000000.25, \"event\": \"threat_received_event\", \"from_node\": \"oxlan-1\", "
                "\"threat_hash\": \"ab\", \"threat_label\": \"Caf\\u00e9\\nline\", \"severity\": 1.0}",
                "{\"ts\": 5, \"event\": \"renamed\", \"total\": 3, \"new\": 2}",
                "{\"ts\": 1700000000.25, \"event\": \"relay_error\", \"error\": \"Unknown error\", \"extra\": "
                "{\"nested\": [1, null]}}",
            }));
}

TEST_F(EventLog, CloseDropsEntriesAndReopenResumes) {
  ColonyEventLog log = open_log();
  // Opening alone creates the file, with access for its owner only, before any entry is written.
  EXPECT_EQ(testing::file_mode(paths.colony_log), 0600);
  log.log("connected");
  log.close();
  // A second close is allowed and does not prevent the later reopen.
  log.close();
  log.log("dropped");
  EXPECT_FALSE(log.is_open());
  // The entry logged while closed is not queued: after this the file gains only "again", two lines
  // in total.
  log.reopen();
  log.log("again");
  const std::vector<std::string> written = lines(paths.colony_log);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[1].find("\"again\""), std::string::npos);
}

// What is no regular file turns the log off, and the log says so once (on "oxlan.colony" and in
// off_reason), not with every dropped line.
TEST_F(EventLog, WhatIsNoRegularFileTurnsTheLogOffAndSaysSo) {
  // The symbolic link's target. It is never created here, so its absence at the end shows that
  // nothing was written through the link.
  const fs::path elsewhere = home / "elsewhere.txt";
  // place puts the obstacle at the log's path; named is what off_reason must say about it after
  // that path.
  struct Obstacle {
    std::function<void()> place;
    const char* named;
  };
  const std::vector<Obstacle> obstacles = {
      {[&] { fs::create_directories(paths.colony_log); }, "it is a folder"},
      {[&] { ASSERT_EQ(::mkfifo(paths.colony_log.c_str(), 0600), 0); }, "it is a FIFO"},  // would block a plain open
      {[&] { fs::create_symlink(elsewhere, paths.colony_log); }, "it is a symbolic link, which is not followed"},
  };
  for (const Obstacle& obstacle : obstacles) {
    // Clears the previous obstacle, which would make creating the next one at the same path fail.
    fs::remove_all(paths.colony_dir);
    fs::create_directories(paths.colony_dir);
    obstacle.place();
    // Capturing starts before the open, so the warning given while opening is counted, and starts
    // anew for each obstacle.
    const common::LogCapture captured;
    ColonyEventLog log = open_log();
    EXPECT_FALSE(log.is_open());
    log.log("connected", Json{{"peer_count", 1}});
    log.log("relay_error", Json{{"error", "x"}});
    log.reopen();  // still off, for the same reason: not said again
    // Read before close, which clears the reason.
    const std::string reason = log.off_reason();
    EXPECT_EQ(reason, paths.colony_log.string() + ": " + obstacle.named);
    const auto records = captured.records();
    ASSERT_EQ(records.size(), 1u) << captured.text();
    EXPECT_EQ(records[0].level, common::LogLevel::kWarning);
    EXPECT_EQ(records[0].logger, "oxlan.colony");
    EXPECT_EQ(records[0].message, "Colony event log is off, events are not recorded: " + reason);
    log.close();
    EXPECT_EQ(log.off_reason(), "");
  }
  EXPECT_FALSE(fs::exists(elsewhere));

  // Once the obstacle is gone, reopening works and the sign goes.
  fs::remove(paths.colony_log);
  fs::create_symlink(elsewhere, paths.colony_log);
  const common::LogCapture quiet;
  ColonyEventLog log = open_log();
  EXPECT_FALSE(log.off_reason().empty());
  fs::remove(paths.colony_log);
  log.reopen();
  EXPECT_TRUE(log.is_open());
  EXPECT_EQ(log.off_reason(), "");

  // An obstacle at the file itself still gives a log object that is merely off; a plain file where
  // the folder belongs makes open itself fail.
  fs::remove_all(paths.oxlan_home);
  fs::create_directories(paths.oxlan_home);
  testing::TempDir scratch;
  fs::rename(scratch.write("colony", "a file"), paths.colony_dir);
  EXPECT_FALSE(ColonyEventLog::open(paths, clock).ok());
}

TEST_F(EventLog, FullFileIsRotatedKeepingOne) {
  ColonyEventLog log = open_log(400);
  // Each line takes 60 or 61 bytes with its newline, so at most six fit in 400 bytes and forty
  // entries force several rotations.
  for (int i = 0; i < 40; ++i) log.log("relay_error", Json{{"error", "e" + std::to_string(i)}});
  const fs::path kept = paths.colony_log.string() + ".1";
  EXPECT_LE(fs::file_size(paths.colony_log), 400u);
  EXPECT_LE(fs::file_size(kept), 400u);
  const std::vector<std::string> latest = lines(paths.colony_log);
  ASSERT_FALSE(latest.empty());
  EXPECT_NE(latest.back().find("\"e39\""), std::string::npos);
  // Two files of at most six lines each cannot hold all forty entries; the older ones went when
  // the kept file was replaced.
  EXPECT_EQ(lines(kept).size() + latest.size() < 40, true);
  EXPECT_FALSE(fs::exists(paths.colony_log.string() + ".2"));

  // Another writer on the same file follows a rotation instead of rotating again.
  ColonyEventLog other = open_log(400);
  // The logs take turns, so a rotation done by one always falls between two writes of the other.
  for (int i = 0; i < 40; ++i) {
    log.log("a", Json{{"i", i}});
    other.log("b", Json{{"i", i}});
  }
  EXPECT_LE(fs::file_size(paths.colony_log), 400u);
}

TEST_F(EventLog, LinesFromSeveralThreadsStayWhole) {
  // Uses the default limit: the count of 1000 below holds only while all the lines fit in one file
  // without a rotation.
  ColonyEventLog log = open_log();
  {
    // A jthread joins when destroyed, so leaving this block waits for all four writers before the
    // file is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i)
          log.log("threat_broadcast_event", Json{{"threat_label", std::string(200, 'a' + t)}});
      });
    }
  }
  const std::vector<std::string> written = lines(paths.colony_log);
  EXPECT_EQ(written.size(), 1000u);
  // Four times 250 entries give the right count even if text were mixed between lines, so each
  // line must also parse by itself.
  for (const std::string& line : written) ASSERT_TRUE(static_cast<bool>(common::parse_json(line))) << line;
}

}  // namespace
}  // namespace oxlan::hive_link
