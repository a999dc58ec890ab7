// The screening routes, the scan history and multipart uploads, over real sockets.
#include <gtest/gtest.h>

#include "http_fixture.hpp"
#include "panel_host/scan_routes.hpp"

namespace oxlan::testing {
namespace {

using common::Json;

// Checks the screening routes, the history they fill, the view they answer with and the parsing of
// uploaded files. Some tests go through the server and look at the answer and then at the history,
// while others call the panel_host functions directly. This helper returns a view's keys in the
// order the object yields them, so a comparison checks their order as well as their presence.
std::vector<std::string> scan_keys(const Json& view) {
  std::vector<std::string> keys;
  for (const auto& item : view.items()) keys.push_back(item.key());
  return keys;
}

TEST(HttpScanTest, UrlAndCommandScreeningsAnswerTheScanViewAndRecordHistory) {
  DashboardFixture dashboard;
  const RawAnswer url = dashboard.post("/api/scan/url", Json{{"url", "  https://example.com/  "}});
  ASSERT_EQ(url.status(), 200) << url.body;
  EXPECT_EQ(scan_keys(url.json()), (std::vector<std::string>{"threat_level", "threats", "scan_time_ms", "layers"}));
  EXPECT_EQ(url.json()["layers"], Json::array({"Threat Scanner"}));

  // The command has a double blank and a tab inside and blanks at its end. The verdict must not be
  // fooled by the spacing, and the history below shows that the ends are trimmed while the inside
  // stays as typed.
  const RawAnswer command = dashboard.post("/api/scan/cmd", Json{{"cmd", "rm  -rf\t/  "}});
  EXPECT_EQ(command.json()["threat_level"], "MALICIOUS") << command.body;
  EXPECT_FALSE(command.json()["threats"].empty());

  EXPECT_EQ(error_of(dashboard.post("/api/scan/cmd", Json{{"cmd", " \n "}})), "Missing cmd");
  const Json history = dashboard.get("/api/history").json()["history"];
  // Two entries, not three: the command made only of blanks was refused and left no record. The
  // assertion also protects the indexing below.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["type"], "url");
  EXPECT_EQ(history[0]["target"], "https://example.com/");
  EXPECT_EQ(history[1]["type"], "cmd");
  EXPECT_EQ(history[1]["target"], "rm  -rf\t/");
  std::vector<std::string> keys;
  for (const auto& item : history[1].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "type", "target", "threat_level", "threats", "scan_time_ms"}));
  // Exact equality works because the entry is stamped from the fixture's own clock, which the test
  // does not move.
  EXPECT_EQ(history[1]["timestamp"], dashboard.world_.clock.now());
}

TEST(HttpScanTest, HistoryKeepsTheNewest500AndCutsLongTargets) {
  DashboardFixture dashboard;
  // The address is 20 + 230 + 2 = 252 bytes long, which is over the 200 that a history entry
  // keeps.
  const std::string long_url = "https://example.com/" + std::string(230, 'a') + "\xc3\xa9";
  EXPECT_EQ(dashboard.post("/api/scan/url", Json{{"url", long_url}}).status(), 200);
  // With the long address this makes 501 screenings, one more than the history holds. The oldest
  // entry, the long one, must drop out and leave numbers 1 to 500 in order.
  for (int i = 1; i <= 500; ++i) {
    ASSERT_EQ(dashboard.post("/api/scan/url", Json{{"url", "https://e.com/" + std::to_string(i)}}).status(), 200);
  }
  Json history = dashboard.get("/api/history").json()["history"];
  ASSERT_EQ(history.size(), 500u);
  EXPECT_EQ(history.front()["target"], "https://e.com/1");
  EXPECT_EQ(history.back()["target"], "https://e.com/500");

  // Clearing needs nothing from the body, so text that is not JSON must not stop it.
  const RawAnswer cleared = dashboard.send({"POST", "/api/history/clear", {}, std::string("not json")});
  EXPECT_EQ(cleared.body, "{\"cleared\": true}");
  EXPECT_EQ(dashboard.get("/api/history").body, "{\"history\": []}");

  // The long address is sent again because its first entry was pushed out before it could be
  // looked at.
  dashboard.post("/api/scan/url", Json{{"url", long_url}});
  history = dashboard.get("/api/history").json()["history"];
  EXPECT_EQ(history[0]["target"], long_url.substr(0, 200));
}

TEST(HttpScanTest, ScanViewShowsOnlyWhatTheResultSays) {
  // Entropy, hash and size are left unset, so their keys must be absent rather than present with
  // made-up values.
  gate_probe::ScanResult result;
  result.threats.assign(12, "finding");
  EXPECT_EQ(scan_keys(panel_host::scan_view(result)),
            (std::vector<std::string>{"threat_level", "threats", "scan_time_ms"}));
  // The view passes on all twelve findings and does not shorten the list.
  EXPECT_EQ(panel_host::scan_view(result)["threats"].size(), 12u);
  result.entropy = 7.5;
  result.sha256 = "ab";
  result.file_size = 3;
  // Layers and warnings come from the caller and the other keys from the result, yet each has its
  // fixed place: layers before entropy, warnings last.
  EXPECT_EQ(scan_keys(panel_host::scan_view(result, {"Threat Scanner"}, {"careful"})),
            (std::vector<std::string>{"threat_level", "threats", "scan_time_ms", "layers", "entropy", "sha256",
                                      "file_size", "warnings"}));
  // A screening that failed is never shown as clean.
  EXPECT_EQ(panel_host::scan_view(gate_probe::ScanResult{}, {}, {}, panel_host::kErrorVerdict)["threat_level"],
            "ERROR");
}

TEST(HttpScanTest, MultipartBodiesArePartedAsThePageSendsThem) {
  EXPECT_EQ(panel_host::multipart_boundary("multipart/form-data; boundary=\"abc\""), "abc");
  // The first boundary parameter decides. When it is empty, the good one after it is not used
  // instead.
  EXPECT_EQ(panel_host::multipart_boundary("multipart/form-data; boundary=; boundary=good"), std::nullopt);
  EXPECT_EQ(panel_host::multipart_boundary("multipart/form-data; boundary=\"\""), std::nullopt);
  EXPECT_EQ(panel_host::multipart_boundary("multipart/form-data; Boundary=x"), std::nullopt);

  // Name and data are both unset where no file may be found.
  struct Case {
    std::string body;
    std::optional<std::string> name;
    std::optional<std::string> data;
  };
  const std::string head = "Content-Disposition: form-data; name=\"file\"";
  // A missing filename becomes "upload", but an empty one stays empty. With two file parts the
  // later data wins while the earlier name stays, as the second part brings none. Just one line
  // break before the delimiter is dropped, so "keeps" retains its own. Header names are matched by
  // case. In the last row the delimiter never occurs, so everything after the blank line is data,
  // less its final line break.
  const std::vector<Case> cases = {
      {"--B\r\n" + head + "; filename=\"a.txt\"\r\n\r\nhello\r\n--B--\r\n", "a.txt", "hello"},
      {"--B\r\n" + head + "\r\n\r\nno name\r\n--B--\r\n", "upload", "no name"},
      {"--B\r\n" + head + "; filename=\"\"\r\n\r\nx\r\n--B--\r\n", "", "x"},
      {"--B\r\n" + head + "; filename=\"one\"\r\n\r\nfirst\r\n--B\r\n" + head + "\r\n\r\nsecond\r\n--B--", "one",
       "second"},
      {"--B\r\n" + head + "\r\n\r\nkeeps\r\n\r\n--B--", "upload", "keeps\r\n"},
      {"--B\r\ncontent-disposition: form-data; name=\"file\"\r\n\r\nx\r\n--B--", std::nullopt, std::nullopt},
      // filename="file" holds name="file": the field test is a plain substring test.
      {"--B\r\nContent-Disposition: form-data; name=\"other\"; filename=\"file\"\r\n\r\nx\r\n--B--", "file", "x"},
      {"--B\r\nContent-Disposition: form-data; name=\"x\"; filename=\"f\"; name=\"file\"\r\n\r\nx\r\n--B--", "f", "x"},
      {head + "\r\n\r\nall of it\r\n--C--\r\n", "upload", "all of it\r\n--C--"},
  };
  for (const Case& c : cases) {
    const std::optional<panel_host::UploadedFile> file = panel_host::parse_upload(c.body, "B");
    EXPECT_EQ(file.has_value(), c.data.has_value()) << c.body;
    // A mismatch has been reported just above; going on would read an optional that is empty.
    if (!file || !c.data) continue;
    EXPECT_EQ(file->name, *c.name) << c.body;
    EXPECT_EQ(file->data, *c.data) << c.body;
  }
  // The colon, the backslashes and the blank each become one underscore, which is why two follow
  // the D.
  EXPECT_EQ(panel_host::safe_upload_name("D:\\work\\report 1.pdf"), "D__work_report_1.pdf");
  // The accented letter takes two bytes but gives a single underscore. Dots are kept, so the slash
  // is what must go to make this one plain name.
  EXPECT_EQ(panel_host::safe_upload_name("../caf\xc3\xa9"), ".._caf_");
}

// The content type is sent exactly as given, so a test can leave out the boundary or spell it
// wrongly.
RawRequest upload_request(std::string content_type, std::string body) {
  return RawRequest{"POST", "/api/scan/file", {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

// Builds a body with a single file part. The delimiter is fixed, so the content type must name XyZ
// as its boundary, and the name is inserted without escaping.
std::string one_file(std::string_view name, std::string_view data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(name) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(data) + "\r\n--XyZ--\r\n";
}

TEST(HttpScanTest, UploadsAreScreenedInAPrivateFolderThatIsAlwaysRemoved) {
  DashboardFixture dashboard;
  const std::string type = "multipart/form-data; boundary=XyZ";
  const RawAnswer clean = dashboard.send(upload_request(type, one_file("D:\\work\\report 1.txt", "just text\n")));
  ASSERT_EQ(clean.status(), 200) << clean.body;
  EXPECT_EQ(clean.json()["layers"], Json::array({"Threat Scanner", "Threat Database"}));
  EXPECT_EQ(clean.json()["file_size"], 10);
  EXPECT_EQ(clean.json()["sha256"].get<std::string>().size(), 64u);
  // The history shows the name as the client sent it, not the form with underscores.
  EXPECT_EQ(dashboard.get("/api/history").json()["history"][0]["target"], "D:\\work\\report 1.txt");

  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string error;
  };
  // The first row fails on letter case alone: the media type is compared as written.
  const std::vector<Case> cases = {
      {"Multipart/Form-Data; boundary=XyZ", one_file("a", "x"), 400, "Expected multipart/form-data"},
      {"multipart/form-data", one_file("a", "x"), 400, "Missing boundary"},
      {"multipart/form-data; boundary=\"\"", one_file("a", "x"), 400, "Missing boundary"},
      {type, "--XyZ\r\ncontent-disposition: form-data; name=\"file\"\r\n\r\nx\r\n--XyZ--", 400, "No file in upload"},
      // Names that make the folder itself or its parent cannot be written.
      {type, one_file("..", "x"), 500, ""},
      {type, one_file("", "x"), 500, ""},
  };
  for (const Case& c : cases) {
    const RawAnswer answer = dashboard.send(upload_request(c.content_type, c.body));
    EXPECT_EQ(answer.status(), c.status) << c.content_type << " " << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(answer), c.error);
    }
  }
  // Checked after one success and several failures, so the upload's folder has to be removed on
  // both ways out.
  EXPECT_TRUE(std::filesystem::is_empty(dashboard.temp_.path()));
  // Only the first upload was screened; the failed ones leave no history entry.
  EXPECT_EQ(dashboard.get("/api/history").json()["history"].size(), 1u);

  // Beyond 50 MiB the body is refused before it is read.
  RawClient client(dashboard.port());
  // Just the headers are sent, announcing 50 * 1024 * 1024 + 1 bytes. The answer has to follow
  // from the announced length, as the body never arrives.
  client.write("POST /api/scan/file HTTP/1.0\r\nX-Session-Token: " + dashboard.token() + "\r\nContent-Type: " + type +
               "\r\nContent-Length: 52428801\r\n\r\n");
  const RawAnswer too_large = client.read_answer();
  EXPECT_EQ(too_large.status(), 400);
  EXPECT_EQ(error_of(too_large), "Request too large (52428801 bytes, max 52428800)");
}

}  // namespace
}  // namespace oxlan::testing
