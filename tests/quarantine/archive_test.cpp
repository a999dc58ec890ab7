/*
 * Checks what a closing quarantine case leaves on disk and in memory. The first three tests open a
 * case against a fake docker, rewrite its snapshot so the decision rule must release it, and then
 * read the archive folder, the table and the history. The last one calls the archiving step
 * directly, which passes the history bound without opening 501 cases.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quarantine/manager.hpp"
#include "quarantine_fakes.hpp"

namespace oxlan::quarantine {
namespace {

using oxlan::testing::file_mode;
using oxlan::testing::slurp;
using testing::ManagerBench;

// A closed case with a command line that holds a character outside ASCII.
std::shared_ptr<QuarantineEntry> released_case(ManagerBench& bench) {
  bench.with_docker();
  const auto entry = bench.manager().freeze("web_1", "r");
  entry->snapshot->command_line = "agent \xe2\x80\x94 run";
  // freeze has already decided once and held the case. A score of 0.0 with an effective inspection
  // makes the second decision a release, which closes and archives it; with the flag unset it
  // would stay held.
  entry->snapshot->risk_score = 0.0;
  entry->snapshot->inspection_effective = true;
  bench.manager()._auto_decide(entry->quarantine_id);
  return entry;
}

TEST(QuarantineArchive, AClosedCaseIsOnePrivateAsciiFileLikeItsHistoryItem) {
  ManagerBench bench;
  const auto entry = released_case(bench);
  const auto file = bench.archive() / (entry->quarantine_id + ".json");
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(file_mode(bench.archive()), 0700u);
  EXPECT_EQ(file_mode(file), 0600u) << "snapshots hold command lines";
  const std::string text = slurp(file);
  ASSERT_EQ(bench.manager().history().size(), 1u);
  EXPECT_EQ(text, stored_text(bench.manager().history().back()));
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"command_line\": \"agent \\u2014 run\""), std::string::npos);
  EXPECT_NE(text.find("\"state\": \"RELEASED\",\n  \"decision\": \"AUTO_RELEASE\""), std::string::npos);
  // Pins the number of snapshot fields, so a field added to or dropped from the stored form must
  // change this count.
  EXPECT_EQ(common::Json::parse(text)["snapshot"].size(), 26u);
}

TEST(QuarantineArchive, ASymlinkedFolderIsRefusedAndTheCaseClosesAllTheSame) {
  ManagerBench bench;
  const oxlan::testing::TempDir elsewhere;
  std::filesystem::create_directories(bench.home.path() / ".oxlan");
  std::filesystem::create_directory_symlink(elsewhere.path(), bench.archive());
  const auto entry = released_case(bench);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "nothing written through the link";
  EXPECT_TRUE(bench.logged("ERROR:oxlan.quarantine:Failed to save quarantine log: refusing to use "));
  // A failed save does not keep the case open: it leaves the table and is counted, and the history
  // in memory is then its record.
  EXPECT_EQ(bench.manager().find(entry->quarantine_id), nullptr);
  EXPECT_EQ(bench.manager().history().size(), 1u);
  EXPECT_EQ(bench.manager().counters().total_released, 1);
}

TEST(QuarantineArchive, AFolderRemovedMeanwhileIsMadeAgain) {
  ManagerBench bench;
  const auto first = released_case(bench);
  std::filesystem::remove_all(bench.archive());
  bench.world.clock.advance(1.0);
  const auto second = released_case(bench);
  EXPECT_TRUE(std::filesystem::exists(bench.archive() / (second->quarantine_id + ".json")));
  EXPECT_FALSE(std::filesystem::exists(bench.archive() / (first->quarantine_id + ".json")));
}

TEST(QuarantineArchive, HistoryKeepsTheLastFiveHundredWhileEveryFileStays) {
  const oxlan::testing::TempDir folder;
  oxlan::testing::TempDir home;
  oxlan::testing::FakeWorld world(home.path());
  QuarantineOptions options;
  options.log_dir = folder.path() / "archive";
  QuarantineManager manager(world.context(), std::move(options));
  // Counts 0 to 500 inclusive, so 501 cases meet a limit of 500 and just case0 drops off the
  // front.
  for (int i = 0; i <= 500; ++i) {
    QuarantineEntry entry;
    entry.quarantine_id = "case" + std::to_string(i);
    entry.container_id = "c";
    manager._archive(entry);  // not in the table: archived all the same
  }
  EXPECT_EQ(manager.history().size(), QuarantineManager::kHistoryLimit);
  EXPECT_EQ(manager.history().front()["quarantine_id"], "case1");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path() / "archive"),
                          std::filesystem::directory_iterator{}),
            501);
}

}  // namespace
}  // namespace oxlan::quarantine
