// The built `oxlan-colony --connect` against a loopback relay that misbehaves: what the node
// does with the relay's records, closes and floods, seen from outside (its output, its log, the
// files it leaves and what the relay saw).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "colony_program.hpp"
#include "common/json_text.hpp"
#include "local_relay.hpp"
#include "relay_test_support.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_link {
namespace {

using common::Json;
using relay_testing::digest;
using relay_testing::remote_record;
using testing::ColonyProgram;

Json stored_store(const testing::TempDir& home) {
  return common::parse_json(testing::slurp(home.path() / ".oxlan/threats.json")).value_or(Json::object());
}

// A relay's record without a severity (and with members no record has): the node stores it and
// goes on, where it once read the destroyed temporary of its own default.
TEST(ColonyProgramTest, ARecordWithoutASeverityIsStoredAndTheNodeGoesOn) {
  testing::TempDir home;
  testing::LocalRelay relay;
  Json record = Json::object();
  record["threat_hash"] = digest("no severity");
  record["message_i"] = Json::parse("99999999999999999998");
  record["sZverity"] = 1.5;
  relay.set_vaccination_on_register(record);
  ColonyProgram colony(home.path(), {"--connect", relay.url()});
  ASSERT_TRUE(colony.wait_for_log_text("New threat from relay-test")) << colony.log();
  EXPECT_NE(colony.log().find("(severity: 0.0)"), std::string::npos) << colony.log();
  const testing::ProgramRun run = colony.interrupt();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
  EXPECT_TRUE(stored_store(home).contains(digest("no severity")));
}

// Only a ws:// or wss:// address is a relay: anything else is a usage error before anything
// starts, with no identity made and nothing printed on standard output.
TEST(ColonyProgramTest, ConnectingToSomethingThatIsNoRelayAddressIsAUsageError) {
  for (const char* url : {"notaurl", "http://relay.example/colony", "wss://", "ws://user:pw@127.0.0.1/"}) {
    testing::TempDir home;
    const testing::ProgramRun run = testing::run_program("oxlan-colony", {"--connect", url}, home.path());
    EXPECT_EQ(run.exit_code, 2) << url << "\n" << run.out << run.err;
    EXPECT_EQ(run.out, "") << url;
    EXPECT_NE(run.err.find("usage: oxlan-colony"), std::string::npos) << url << "\n" << run.err;
    EXPECT_NE(run.err.find("--connect"), std::string::npos) << url << "\n" << run.err;
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".oxlan/colony/state.json")) << url;
  }
}

}  // namespace
}  // namespace oxlan::hive_link
