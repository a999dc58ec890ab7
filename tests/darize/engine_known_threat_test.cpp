// The engine's pre-scan against the colony's records in the signature store: an input whose
// digest a record names as its exact hash is blocked with that record's label, whatever else
// the store holds, and a store that does not read as one object blocks nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "darize_engine/engine.hpp"
#include "engine_fixture.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

class KnownThreatStoreTest : public testing::EngineFixture {};

TEST_F(KnownThreatStoreTest, TheFirstColonyRecordOfTheInputsDigestGivesTheLabel) {
  oxlan::testing::TempDir dir;
  const std::filesystem::path input = dir.write("input.txt", "payload of the test\n");
  const std::string digest = common::sha256_hex("payload of the test\n");
  const std::string other = common::sha256_hex("something else");
  const auto record = [](const std::string& hash, const std::string& label) {
    return R"({"exact_hash": ")" + hash + R"(", "threat_label": ")" + label + R"("})";
  };
  // The digest with its first character written as an escape.
  const std::string escaped_digest = [&] {
    char first[7];
    std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned>(digest[0]));
    return first + digest.substr(1);
  }();
  struct Case {
    std::string store;
    std::optional<std::string> reason;  // none: not blocked
  };
  const std::vector<Case> cases = {
      {"{\"a\": " + record(other, "Other") + ", \"b\": " + record(digest, "Stealer") + "}", "Known threat: Stealer"},
      {"{\"a\": " + record(digest, "First") + ", \"b\": " + record(digest, "Second") + "}", "Known threat: First"},
      {"{\"a\": " + record(common::text::upper(digest), "Upper") + "}", "Known threat: Upper"},
      {"{\"a\": " + record(digest, "") + "}", "Known threat: Known threat"},
      {"{\"a\": {\"exact_hash\": \"" + digest + "\", \"threat_label\": 5}}", "Known threat: Known threat"},
      // A repeated key keeps its first place and takes its last entry.
      {"{\"a\": " + record(digest, "Replaced") + ", \"b\": " + record(digest, "Later") +
           ", \"a\": " + record(other, "Other") + "}",
       "Known threat: Later"},
      {"{\"a\": " + record(other, "Other") + ", \"b\": " + record(digest, "Second") +
           ", \"a\": " + record(digest, "First again") + "}",
       "Known threat: First again"},
      {"{\"odd\": [1, 2], \"n\": null, \"b\": " + record(digest, "Among others") + "}", "Known threat: Among others"},
      {"{\"a\": {\"threat_hash\": \"" + digest + "\", \"threat_label\": \"Not exact\"}}", std::nullopt},
      {"{\"a\": {\"exact_hash\": 5}}", std::nullopt},
      {"{}", std::nullopt},
      {"[" + record(digest, "In a list") + "]", std::nullopt},
      {"{\"a\": " + record(digest, "Cut off"), std::nullopt},
      {"{\"a\": " + record(digest, "Trailing") + "} x", std::nullopt},
      {"{\"a\": " + record(digest, "Lenient") + ", \"n\": NaN}", "Known threat: Lenient"},
      // Escapes in the digest and the label read as their characters.
      {"{\"a\": " + record(escaped_digest, "caf\\u00e9") + "}", "Known threat: caf\u00e9"},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(paths().oxlan_home());
    std::ofstream(paths().threat_db(), std::ios::trunc) << c.store;
    Darize engine = make();
    const PrescanResult result = engine.prescan(input.string(), std::nullopt);
    EXPECT_EQ(result.blocked, c.reason.has_value()) << c.store;
    EXPECT_EQ(result.reason, c.reason) << c.store;
    printed();
  }
}

}  // namespace
}  // namespace oxlan::darize
