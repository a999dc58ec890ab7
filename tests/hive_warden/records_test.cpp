/*
 * Pins the plain data forms of the task code: the map made from a task record, the type guessed
 * from a command, lists written as text literals, and captured output after decoding and cutting.
 * The functions are called directly and no task is run. Most checks are tables of input and exact
 * expected result, so changing a rule here means finding the row that holds it.
 */
#include <gtest/gtest.h>

#include "hive_warden/task_records.hpp"
#include "hive_warden/task_text.hpp"
#include "hive_warden/task_type.hpp"

namespace oxlan::hive_warden {
namespace {

TEST(TaskRecordTest, AFreshRecordGivesTwelveDefaultEntriesInFieldOrder) {
  const common::Json dict = TaskResult{}.to_dict();
  // Comparing the dumped text fixes the order of the keys as well as their values, and shows that
  // the times are written as 0.0 and not as 0.
  EXPECT_EQ(dict.dump(),
            R"({"task_id":"","status":"PENDING","task_type":"","command":[],"start_time":0.0,"end_time":0.0,)"
            R"("duration_seconds":0.0,"output":"","error":"","threats_detected":[],"policy_used":"","cell_id":""})");
}

TEST(TaskRecordTest, TheMapIsASnapshotWithTheStatusByName) {
  TaskResult record;
  record.status = TaskStatus::KILLED;
  record.threats_detected.push_back("first");
  // The map is taken between two changes to the record: it must hold the first threat but neither
  // the second one nor the command word added later.
  const common::Json before = record.to_dict();
  record.threats_detected.push_back("second");
  record.command.push_back("sleep");
  EXPECT_EQ(before["status"], "KILLED");
  EXPECT_EQ(before["threats_detected"], common::Json::array({"first"}));
  EXPECT_EQ(before["command"], common::Json::array());
  for (const TaskStatus status : {TaskStatus::PENDING, TaskStatus::QUARANTINED, TaskStatus::ERROR}) {
    EXPECT_EQ(task_status_from_string(to_string(status)), status);
  }
  // Names are matched by exact case, and an unknown name gives no value instead of a default.
  EXPECT_EQ(task_status_from_string("killed"), std::nullopt);
}

struct DetectionCase {
  std::vector<std::string> command;
  std::string expected;
};

TEST(TaskTypeTest, TheFirstGroupThatHoldsDecides) {
  // Rows that fit several groups show the precedence: playwright wins over both screenshot and a
  // URL, and a URL wins over a scraper's name. Words match inside others, so rapid.py counts as an
  // API call through its "api". A file extension decides only at the end of the joined command,
  // which is why a pipe or even a trailing empty argument turns the result into code_execution.
  const std::vector<DetectionCase> cases = {
      {{}, "code_execution"},
      {{"python3", "-c", "print('hello')"}, "code_execution"},
      {{"curl", "https://api.example.com/v1"}, "api_interaction"},
      {{"playwright", "browse", "https://example.org"}, "browser_web_browsing"},
      {{"scrapy", "crawl", "myspider"}, "web_scrape"},
      {{"cat", "report.pdf"}, "file_analysis"},
      {{"cat", "REPORT.PDF"}, "file_analysis"},
      {{"cat", "report.pdf", "|", "head"}, "code_execution"},
      {{"playwright", "screenshot", "https://example.org"}, "browser_web_browsing"},
      {{"python3", "take_screenshot.py"}, "browser_screenshot_only"},
      {{"python3", "scraper.py"}, "web_scrape"},
      {{"python3", "scraper.py", "https://example.org"}, "api_interaction"},
      {{"wget", "data.csv"}, "api_interaction"},
      {{"python3", "rapid.py"}, "api_interaction"},
      {{"cat", "notes.txt", ""}, "code_execution"},
      {{"SELENIUM"}, "browser_web_browsing"},
      {{"tool", "snapshot"}, "browser_screenshot_only"},
      {{"cat", "data.json"}, "file_analysis"},
      {{"cat", "r\xc3\xa9sum\xc3\xa9.TXT"}, "file_analysis"},
      {{"\xff\xfe", "ls"}, "code_execution"},
  };
  for (const DetectionCase& item : cases) {
    std::string shown;
    // Brackets around each word make an empty argument visible in a failure message.
    for (const auto& word : item.command) shown += "[" + word + "]";
    EXPECT_EQ(detect_task_type(item.command), item.expected) << shown;
  }
}

TEST(ListLiteralTest, ItemsAreQuotedAndEscapedAsTextLiterals) {
  // Quotes follow Python's repr: single by default, double when the text holds only a single
  // quote, and single with an escape when it holds both. Control and invisible characters are
  // escaped, while a printable accented letter stays as it is.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "[]"},
      {{"Timeout exceeded: 2.0s"}, "['Timeout exceeded: 2.0s']"},
      {{"it's"}, R"(["it's"])"},
      {{"it's \"x\""}, R"(['it\'s "x"'])"},
      {{"a\\b", "tab\there\nnext\rend"}, R"(['a\\b', 'tab\there\nnext\rend'])"},
      {{"\x1b[31m\x7f"}, R"(['\x1b[31m\x7f'])"},
      {{"caf\xc3\xa9 \xe2\x80\x8b \xe2\x80\xae"}, "['caf\xc3\xa9 \\u200b \\u202e']"},
      {{"a", "b", "c"}, "['a', 'b', 'c']"},
  };
  for (const auto& [items, expected] : cases) EXPECT_EQ(list_literal(items), expected);
}

TEST(KeptOutputTest, LineEndsBecomeLineFeedsBeforeTheCutWhichCountsCodePoints) {
  EXPECT_EQ(kept_output("a\r\nb\rc\n", 100), "a\nb\nc\n");
  // The lone carriage return and the pair after it each become one line feed, so three bytes give
  // two.
  EXPECT_EQ(kept_output("\r\r\n", 100), "\n\n");
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, three bytes long.
  EXPECT_EQ(kept_output("\xffok", 100), "\xef\xbf\xbdok");
  EXPECT_EQ(kept_output("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(kept_output("a\r\nb", 2), "a\n");
  // A stream cut by the byte cap in the middle of a character keeps every wanted character.
  std::string wide;
  for (int i = 0; i < 3; ++i) wide += "\xf0\x9f\x98\x80";
  // The byte allowance has to leave room for two four-byte characters, so the first 8 bytes come
  // back whole. The stray start of a further character must not appear as a replacement character.
  EXPECT_EQ(kept_output(std::string_view(wide).substr(0, bytes_for_chars(2) + 1), 2), wide.substr(0, 8));
}

TEST(KeptOutputTest, UrlSchemesAreRecognisedInAnyCase) {
  // Just the first four letters are compared, so httpie passes as well; a leading space or a
  // shorter word does not.
  for (const char* argument : {"http://a", "HTTPS://b", "hTtP", "httpie"}) EXPECT_TRUE(looks_like_url(argument));
  for (const char* argument : {"", "htt", "ftp://c", " http://d"}) EXPECT_FALSE(looks_like_url(argument));
}

}  // namespace
}  // namespace oxlan::hive_warden
