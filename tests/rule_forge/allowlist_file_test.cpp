/*
 * Drives append_allowlist_to_yaml against real files in a temporary directory and compares the
 * whole file text afterwards, so a stray change anywhere in the policy shows up. Each call reports
 * an outcome: a new block appended, an entry inserted under an existing key, or one of the reasons
 * for writing nothing. The fixture pins the clock and the time zone, because an appended block
 * carries a comment with the local time. The log tests open a LogCapture before the call they
 * watch, since its records are read back afterwards.
 */
#include "rule_forge/allowlist_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "helpers.hpp"
#include "support/test_support.hpp"

namespace oxlan::rule_forge {
namespace {

using oxlan::testing::slurp;
using oxlan::testing::TempDir;

// The comment's local time: fixed through the injected clock and the time zone.
class AllowlistFile : public ::testing::Test {
 protected:
  // Runs before each test, so the expected block comment holds whatever zone the machine is set
  // to.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library keeps its zone data cached; tzset makes it read the TZ value set just above.
    tzset();
  }
  common::ManualClock clock{1700000000.0};  // 2023-11-14 22:13:20 UTC
  TempDir dir;
  // Must stay in step with the clock value above: 1700000000 rendered in UTC is exactly this time.
  const std::string block_comment = "# Added by allow-always (2023-11-14 22:13:20)\n";
};

TEST_F(AllowlistFile, FirstEntryAddsABlockLaterOnesGoOnTop) {
  const auto file = dir.write("p.yaml", "name: demo\npatterns:\n  - x\n");
  const rule_forge::testing::PolicyInfoLogs info;
  common::LogCapture logs;
  auto result = append_allowlist_to_yaml(file, "domain", "a.example", clock);
  EXPECT_EQ(result.outcome, AllowlistAppend::kAppended);
  EXPECT_EQ(slurp(file), "name: demo\npatterns:\n  - x\n\n" + block_comment + "allowed_domains:\n  - 'a.example'\n");
  EXPECT_TRUE(logs.contains("Saved allow-always domain 'a.example' to " + file.string())) << logs.text();

  // The key now exists, so this call takes the insert path: the entry goes directly under the key
  // line and no second dated comment is written.
  result = append_allowlist_to_yaml(file, "domain", "b.example", clock);
  EXPECT_EQ(result.outcome, AllowlistAppend::kInserted);
  // Repeating an entry is not filtered out: the expected text below holds 'b.example' twice, above
  // the older 'a.example'.
  result = append_allowlist_to_yaml(file, "domain", "b.example", clock);
  EXPECT_EQ(slurp(file), "name: demo\npatterns:\n  - x\n\n" + block_comment +
                             "allowed_domains:\n  - 'b.example'\n  - 'b.example'\n  - 'a.example'\n");
}

TEST_F(AllowlistFile, LayoutCases) {
  struct Case {
    std::string name;
    std::string before;
    std::string type;
    std::string entry;
    std::string after;
    AllowlistAppend outcome;
  };
  // Each row gives the full text before and after. An append puts a blank line before the block
  // when the file ends in a line end; "name: demo" without one just gets its line closed. An
  // insert rewrites CR LF as LF throughout, while an append leaves the old bytes alone. Refused
  // entries hold a line break, an escape character or the Unicode line separator, and leave the
  // file as it was.
  const Case cases[] = {
      {"no final line end", "name: demo", "path", "/data",
       "name: demo\n" + block_comment + "allowed_paths:\n  - '/data'\n", AllowlistAppend::kAppended},
      {"CR LF kept on append", "a: 1\r\nb: 2\r\n", "command", "git",
       "a: 1\r\nb: 2\r\n\n" + block_comment + "allowed_commands:\n  - 'git'\n", AllowlistAppend::kAppended},
      {"CR LF becomes LF on insert", "a: 1\r\nallowed_paths:\r\n  - '/x'\r\n", "path", "/y",
       "a: 1\nallowed_paths:\n  - '/y'\n  - '/x'\n", AllowlistAppend::kInserted},
      {"indented key with a value", "policy:\n    allowed_domains: []\n", "domain", "h",
       "policy:\n    allowed_domains: []\n  - 'h'\n", AllowlistAppend::kInserted},
      {"only the first key line", "allowed_domains:\nx: 1\nallowed_domains:\n", "domain", "h",
       "allowed_domains:\n  - 'h'\nx: 1\nallowed_domains:\n", AllowlistAppend::kInserted},
      {"quote doubled", "k: v\n", "domain", "it's", "k: v\n\n" + block_comment + "allowed_domains:\n  - 'it''s'\n",
       AllowlistAppend::kAppended},
      {"empty entry", "k: v\n", "domain", "", "k: v\n\n" + block_comment + "allowed_domains:\n  - ''\n",
       AllowlistAppend::kAppended},
      {"key only inside other lines", "# see allowed_domains: below\nnote: 'allowed_domains: none'\n", "domain", "h",
       "# see allowed_domains: below\nnote: 'allowed_domains: none'\n\n" + block_comment +
           "allowed_domains:\n  - 'h'\n",
       AllowlistAppend::kAppended},
      {"unknown target type", "k: v\n", "unknown", "h", "k: v\n", AllowlistAppend::kNoKey},
      {"line break refused", "k: v\n", "domain", "a\nallowed_paths:", "k: v\n", AllowlistAppend::kRefused},
      {"control character refused", "k: v\n", "path", "/tmp/\x1b[2J", "k: v\n", AllowlistAppend::kRefused},
      {"line separator refused", "k: v\n", "path", "/a\xe2\x80\xa8x", "k: v\n", AllowlistAppend::kRefused},
  };
  // The rows share one file name, so each write replaces what the row before left behind.
  for (const auto& c : cases) {
    const auto file = dir.write("case.yaml", c.before);
    const auto result = append_allowlist_to_yaml(file, c.type, c.entry, clock);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(slurp(file), c.after) << c.name;
  }
}

TEST_F(AllowlistFile, MissingFileAndUnreadableText) {
  common::LogCapture logs;
  // A path that does not exist is reported as kNoFile, without creating the file and without a log
  // line.
  const auto missing = dir / "none.yaml";
  EXPECT_EQ(append_allowlist_to_yaml(missing, "domain", "h", clock).outcome, AllowlistAppend::kNoFile);
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(logs.text(), "");

  // The bytes ff and fe cannot occur in UTF-8. The append fails and the file keeps its bytes,
  // rather than being rewritten with replacement characters.
  const auto binary = dir.write("bin.yaml", std::string("k: \xff\xfe\n"));
  const auto result = append_allowlist_to_yaml(binary, "domain", "h", clock);
  EXPECT_EQ(result.outcome, AllowlistAppend::kFailed);
  EXPECT_EQ(slurp(binary), std::string("k: \xff\xfe\n"));

  // A directory does exist, so it gives kFailed and not kNoFile.
  EXPECT_EQ(append_allowlist_to_yaml(dir.path(), "domain", "h", clock).outcome, AllowlistAppend::kFailed);
}

// An entry that would take the file past what every reader of a policy takes is not written: the
// policy would drop out of every listing and run. Up to that size it is.
TEST_F(AllowlistFile, AnEntryThatWouldTakeTheFilePastWhatItsReadersTakeIsNotWritten) {
  const std::string entry_line = "  - 'h'\n";
  const std::string head = "allowed_domains:\n";
  // The 3 stands for the "# " in front of the filler and the line end added after it. With a
  // 17-byte head and an 8-byte entry line, the file comes out exactly 8 bytes below the limit.
  const std::string filler = "# " + std::string(common::kSettingsReadLimit - head.size() - entry_line.size() - 3, 'x');
  const std::string fits = head + filler + "\n";
  ASSERT_EQ(fits.size() + entry_line.size(), common::kSettingsReadLimit);
  const auto file = dir.write("fits.yaml", fits);
  EXPECT_EQ(append_allowlist_to_yaml(file, "domain", "h", clock).outcome, AllowlistAppend::kInserted);
  // Landing exactly on the limit is accepted, so the bound is inclusive.
  EXPECT_EQ(std::filesystem::file_size(file), common::kSettingsReadLimit);

  // This file starts at the limit, so one more entry line of 8 bytes has to fail and leave the
  // text untouched.
  const auto full = dir.write("full.yaml", fits + entry_line);
  const auto result = append_allowlist_to_yaml(full, "domain", "i", clock);
  EXPECT_EQ(result.outcome, AllowlistAppend::kFailed);
  EXPECT_NE(result.error.find("full.yaml would be past the 1048576 bytes its readers take"), std::string::npos)
      << result.error;
  EXPECT_EQ(slurp(full), fits + entry_line);
}

TEST_F(AllowlistFile, RefusalIsLogged) {
  const auto file = dir.write("p.yaml", "k: v\n");
  common::LogCapture logs;
  EXPECT_EQ(append_allowlist_to_yaml(file, "domain", "x\ny", clock).outcome, AllowlistAppend::kRefused);
  // Exactly one record: a refusal warns once and logs nothing else at the captured levels.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, common::LogLevel::kWarning);
  EXPECT_EQ(logs.records()[0].logger, "oxlan.policy");
}

}  // namespace
}  // namespace oxlan::rule_forge
