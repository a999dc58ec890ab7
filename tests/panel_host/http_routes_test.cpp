// The POST routes answered here (feedback) and the dispatch to the run and policy routes.
#include <gtest/gtest.h>

#include "http_fixture.hpp"

namespace oxlan::testing {
namespace {

using common::Json;

// Checks over HTTP what the feedback, run and policy routes answer, and what their requests leave
// on disk. Each test builds its own DashboardFixture, sends requests through it and compares
// status, body and files. The feedback test finds its files with this helper, which sorts them
// because a directory is listed in no fixed order. The error code turns a folder that cannot be
// opened into an empty list instead of an exception.
std::vector<std::filesystem::path> feedback_files(DashboardFixture& dashboard) {
  std::vector<std::filesystem::path> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dashboard.context_->paths.feedback(), ignored)) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(HttpRoutesTest, FeedbackIsStoredOneFileEachInAsciiJson) {
  DashboardFixture dashboard;
  // A quarter of a second has an exact binary form, so the record's timestamp can be expected to
  // end in exactly ".250000".
  dashboard.world_.clock.set(1700000000.25);
  EXPECT_EQ(error_of(dashboard.post("/api/feedback", Json{{"suggestion", "  "}, {"category", "Bug"}})),
            "Missing suggestion");
  EXPECT_EQ(dashboard.post("/api/feedback", Json{{"suggestion", 3}}).status(), 400);
  // Both refusals must come before anything is written: blanks alone count as no suggestion, and a
  // number is not text.
  EXPECT_TRUE(feedback_files(dashboard).empty());

  // The two escaped bytes are one accented letter in UTF-8. The file must hold it as a JSON
  // escape, so the stored text is plain ASCII and still parses back to the same two bytes, with
  // the outer blanks gone.
  const RawAnswer first = dashboard.post("/api/feedback", Json{{"suggestion", "  More caf\xc3\xa9  "}});
  ASSERT_EQ(first.status(), 200) << first.body;
  const std::string stamp = first.json()["timestamp"];
  EXPECT_EQ(first.json()["saved"], (dashboard.context_->paths.feedback() / ("feedback_" + stamp + ".json")).string());
  const std::string stored = slurp(first.json()["saved"].get<std::string>());
  EXPECT_TRUE(common::text::is_ascii(stored));
  EXPECT_FALSE(stored.ends_with("\n"));
  const Json record = common::parse_json(stored).value();
  EXPECT_EQ(record["category"], "Other");
  EXPECT_EQ(record["suggestion"], "More caf\xc3\xa9");
  EXPECT_TRUE(record["timestamp"].get<std::string>().ends_with(".250000")) << record["timestamp"];
  // Offset 4 is the brace, the newline and two blanks of indentation, so this checks both the
  // layout and that the timestamp is the first member.
  EXPECT_EQ(stored.find("\"timestamp\": "), 4u);

  // The same second again: a file of its own, the first one untouched.
  const RawAnswer second = dashboard.post("/api/feedback", Json{{"suggestion", "again"}, {"category", ""}});
  EXPECT_NE(second.json()["saved"], first.json()["saved"]);
  EXPECT_EQ(feedback_files(dashboard).size(), 2u);
  EXPECT_EQ(common::parse_json(slurp(first.json()["saved"].get<std::string>())).value()["suggestion"],
            "More caf\xc3\xa9");
  // Feedback is private text: the folder is open to its owner and closed to group and others.
  EXPECT_EQ(file_mode(dashboard.context_->paths.feedback()), 0700u);
}

TEST(HttpRoutesTest, RunAndPolicyRequestsReachTheirRoutes) {
  DashboardFixture dashboard;
  EXPECT_EQ(dashboard.get("/api/run/status").body, "{\"active\": false}");
  // Without a run, an action is refused before its body is read.
  for (const std::string body : {"{\"action\": \"kill\", \"confirm\": true}", "not json"}) {
    const RawAnswer answer = dashboard.post_text("/api/run/action", body);
    EXPECT_EQ(answer.status(), 400);
    EXPECT_EQ(error_of(answer), "No active run");
  }
  // An empty body is not valid JSON, so with no run active the start route gets as far as parsing
  // and fails there.
  EXPECT_EQ(error_of(dashboard.post_text("/api/run/start", "")), "Invalid JSON");
  EXPECT_EQ(error_of(dashboard.post_text("/api/policy/generate", "{")), "Invalid JSON");
  // An empty array does parse, so the refusal is about its kind and names the kind that was found.
  EXPECT_EQ(error_of(dashboard.post_text("/api/policy/save", "[]")), "Request body must be a JSON object, not array");
  const RawAnswer listed = dashboard.get("/api/policies");
  EXPECT_EQ(listed.status(), 200);
  EXPECT_TRUE(listed.json()["policies"].is_array()) << listed.body;
}

// A request that is wrong in itself is the client's to mend (400, saying what is wrong) and
// changes nothing stored; before, 56 such requests were answered 500.
TEST(HttpRoutesTest, MalformedRequestsAreClientErrorsAndChangeNothing) {
  DashboardFixture dashboard;
  // An empty error means that just the common beginning of the message is compared, since its end
  // varies with the kind of body sent.
  struct Case {
    std::string path;
    std::string body;
    std::string error;
  };
  std::vector<Case> cases;
  for (const char* path : {"/api/policy/save", "/api/policy/generate", "/api/run/start", "/api/scan/url",
                           "/api/scan/cmd", "/api/feedback", "/api/notifications/config", "/api/telegram/config"}) {
    // All five bodies are valid JSON but not objects. Eight paths with five bodies each give 40
    // cases.
    for (const char* body : {"null", "[]", "\"x\"", "1", "true"}) cases.push_back({path, body, ""});
  }
  const std::string long_name(256, 'n');
  // In each row the other fields are acceptable, so the message can come from one fault alone. The
  // row with two rules has a good one first: one bad rule refuses the whole policy. The long name
  // has 256 characters against a limit of 200.
  const std::vector<Case> fields = {
      {"/api/policy/save", R"({"name": 5})", "'name' must be text, not number"},
      {"/api/policy/save", R"({"name": null})", "'name' must be text, not null"},
      {"/api/policy/save", R"({"name": ["n"]})", "'name' must be text, not array"},
      {"/api/policy/save", R"({"name": "n", "rules": {}})", "rules must be a list, not object"},
      {"/api/policy/save", R"({"name": "n", "rules": null})", "rules must be a list, not null"},
      {"/api/policy/save", R"({"name": "n", "rules": "x"})", "rules must be a list, not string"},
      {"/api/policy/save", R"({"name": "n", "rules": [{"pattern": "a.b"}, 1]})",
       "a rule must be an object, not number"},
      {"/api/policy/save", R"({"name": "n", "rules": [null]})", "a rule must be an object, not null"},
      {"/api/policy/save", R"({"name": "n", "description": 5})", "description must be text, not number"},
      {"/api/policy/save", R"({"name": "n", "description": null})", "description must be text, not null"},
      {"/api/policy/save", R"({"name": ")" + long_name + R"("})",
       "The policy name is too long (256 characters, at most 200)"},
      {"/api/policy/generate", R"({"description": 5})", "'description' must be text, not number"},
      {"/api/run/start", R"({"command": 5})", "'command' must be text, not number"},
      {"/api/run/start", R"({"command": null})", "'command' must be text, not null"},
      {"/api/run/start", R"({"command": "true", "policy": 5})", "'policy' must be text, not number"},
      {"/api/run/start", R"({"command": "true", "policy": {}})", "'policy' must be text, not object"},
      {"/api/run/start", R"({"command": "true", "mode": null})", "'mode' must be text, not null"},
      {"/api/run/start", R"({"command": "true", "mode": true})", "'mode' must be text, not boolean"},
  };
  cases.insert(cases.end(), fields.begin(), fields.end());
  const auto stored = [&] { return folder_state(dashboard.home_.path()); };
  // Taken once the fixture is up, so a later difference can come only from the requests below.
  const auto before = stored();
  for (const Case& c : cases) {
    // The body is cut to 80 characters to keep the long policy name from flooding the failure
    // output.
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 80));
    const RawAnswer answer = dashboard.post_text(c.path, c.body);
    EXPECT_EQ(answer.status(), 400);
    if (c.error.empty()) {
      EXPECT_TRUE(error_of(answer).starts_with("Request body must be a JSON object")) << answer.body;
    } else {
      EXPECT_EQ(error_of(answer), c.error);
    }
  }
  EXPECT_EQ(stored(), before);
  // A start request that was refused but had launched its command anyway would show up here as an
  // active run.
  EXPECT_EQ(dashboard.get("/api/run/status").body, "{\"active\": false}");
}

}  // namespace
}  // namespace oxlan::testing
