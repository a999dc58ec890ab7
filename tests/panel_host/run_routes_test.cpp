// The three run routes, called as the HTTP service calls them.

#include "panel_host/run_routes.hpp"

#include <string>
#include <vector>

#include "panel_host/run_session.hpp"
#include "panel_host/saved_policies.hpp"
#include "run_fixture.hpp"

namespace oxlan::panel_host {
namespace {

using nlohmann::json;
using testing::PanelWorld;

// Calls the routes directly with JSON requests and checks their replies, mostly as exact
// serialized text, so key order and wording are part of what is tested. Each test begins with an
// empty slot: a successful start fills it, action and status work on the run in it, and active_run
// hands that run to the test. The runs are real child processes, so a test waits with
// wait_until_ended before it relies on a natural end, while a replaced run is already killed when
// start returns.
constexpr std::chrono::seconds kRouteWait{30};

class RunRoutesTest : public ::testing::Test {
 protected:
  PanelWorld world_;
  // Built from world_, so it must stay declared after it: members are destroyed in reverse order,
  // and the routes go first.
  RunRoutes routes_{world_.services()};
};

TEST_F(RunRoutesTest, StartTakesTheCommandPolicyAndModeAsTheTableSays) {
  EXPECT_EQ(routes_.status().body.dump(), R"({"active":false})");
  // Confirmed, so that the empty slot is what gets refused and not a missing confirmation.
  EXPECT_EQ(routes_.action(json{{"action", "kill"}, {"confirm", true}}).body.dump(), R"({"error":"No active run"})");
  EXPECT_EQ(routes_.start(json{{"command", "   "}}).body.dump(), R"({"error":"Missing command"})");
  EXPECT_EQ(routes_.start(json{{"command", 5}}).body.dump(), R"({"error":"'command' must be text, not number"})");
  EXPECT_EQ(routes_.start(json(nullptr)).body.dump(), R"({"error":"Request body must be a JSON object, not null"})");
  EXPECT_FALSE(routes_.active_run());

  world_.lookup.add("docker", "/usr/bin/docker");
  const Reply started = routes_.start(json{{"command", " echo hi "}, {"policy", "  "}, {"mode", " supervised "}});
  EXPECT_EQ(started.status, 200);
  // The status is copied from the reply itself, because a command as short as echo may or may not
  // have ended by then.
  EXPECT_EQ(started.body.dump(), R"({"started":true,"status":")" + started.body["status"].get<std::string>() +
                                     R"(","docker_available":true,"mode":"supervised"})");
  ASSERT_TRUE(routes_.active_run()->wait_until_ended(kRouteWait));
  const Reply status = routes_.status();
  EXPECT_EQ(status.body["command"], "echo hi");
  // A policy of blanks alone counts as no policy; it is not looked up as a name.
  EXPECT_EQ(status.body["policy"], nullptr);
  EXPECT_EQ(status.body["status"], "completed");
  EXPECT_EQ(status.body.back(), true);
  EXPECT_EQ(std::prev(status.body.end()).key(), "active");

  // Only an absent mode becomes "autonomous"; an empty one is kept as given.
  EXPECT_EQ(routes_.start(json{{"command", "true"}, {"mode", ""}}).body["mode"], "");
  EXPECT_EQ(routes_.start(json{{"command", "true"}}).body["mode"], "autonomous");
}

TEST_F(RunRoutesTest, ActionsNeedConfirmationWhereTheyActForGood) {
  ASSERT_EQ(routes_.start(json{{"command", "sleep 300"}}).body["status"], "running");
  struct Case {
    json request;
    int status;
    std::string body;
  };
  // The cases share one live run, so their order matters. Resume fails until freeze has succeeded,
  // and kill comes last because it ends the run. Confirmation must be the boolean true: "true" and
  // 1 are refused. Index 3 is well formed but has no record, whereas -1 and "0" are invalid as
  // such.
  const std::vector<Case> cases = {
      {json{{"action", "kill"}}, 400, R"({"error":"Action 'kill' requires explicit confirmation"})"},
      {json{{"action", "kill"}, {"confirm", "true"}}, 400,
       R"({"error":"Action 'kill' requires explicit confirmation"})"},
      {json{{"action", "allow_always"}, {"confirm", 1}}, 400,
       R"({"error":"Action 'allow_always' requires explicit confirmation"})"},
      {json{{"action", "allow_once"}}, 400, R"({"error":"Unknown action: allow_once"})"},
      {json{{"action", " freeze"}, {"confirm", true}}, 400, R"({"error":"Unknown action:  freeze"})"},
      {json::object(), 400, R"({"error":"Unknown action: "})"},
      {json{{"action", 7}}, 400, R"({"error":"Unknown action: 7"})"},
      {json{{"action", "allow"}, {"index", -1}}, 400, R"({"error":"Invalid violation index"})"},
      {json{{"action", "allow"}, {"index", "0"}}, 400, R"({"error":"Invalid violation index"})"},
      {json{{"action", "allow"}, {"index", 3}}, 400, R"({"error":"No such violation: 3"})"},
      {json{{"action", "allow"}}, 200, R"({"action":"allow","success":true})"},
      {json{{"action", "resume"}}, 200, R"({"action":"resume","success":false})"},
      {json{{"action", "freeze"}, {"confirm", true}}, 200, R"({"action":"freeze","success":true})"},
      {json{{"action", "resume"}}, 200, R"({"action":"resume","success":true})"},
      {json{{"action", "kill"}, {"confirm", true}}, 200, R"({"action":"kill","success":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const Reply reply = routes_.action(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.dump(), c.body);
  }
  ASSERT_TRUE(routes_.active_run()->wait_until_ended(kRouteWait));
  EXPECT_EQ(routes_.status().body["status"], "killed");
  // The ended run still occupies the slot, so the answer is a 200 with success false, not "No
  // active run".
  EXPECT_EQ(routes_.action(json{{"action", "freeze"}, {"confirm", true}}).body.dump(),
            R"({"action":"freeze","success":false})");
}

// A start with a policy that has no file of its own (a typo, another letter case, a name that
// shares the file of another) is refused, and the run in the slot goes on.
TEST_F(RunRoutesTest, AStartWithAPolicyThatIsNotThereIsRefused) {
  // The file name has an underscore for the blank, so "a_b" below would reach this same file.
  ASSERT_TRUE(save_policy_yaml(world_.context.paths, "a b", json::array(), "", 1.0e9));
  ASSERT_EQ(routes_.start(json{{"command", "sleep 300"}}).body["status"], "running");
  const std::shared_ptr<RunSession> first = routes_.active_run();
  for (const char* missing : {"no_such", "A B", "a_b"}) {
    const Reply refused = routes_.start(json{{"command", "echo hi"}, {"policy", missing}});
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body["error"], "Policy not found: " + std::string(missing));
  }
  // Compares pointers: the slot holds the same session, not a new one with the same command.
  EXPECT_EQ(routes_.active_run(), first);
  EXPECT_EQ(first->status(), "running");
  // The name is trimmed to "a b" and found, and only this accepted start kills the first run.
  ASSERT_EQ(routes_.start(json{{"command", "echo hi"}, {"policy", " a b "}}).status, 200);
  EXPECT_EQ(first->status(), "killed");
  ASSERT_TRUE(routes_.active_run()->wait_until_ended(kRouteWait));
  EXPECT_EQ(routes_.status().body["output"][1], "[OXLAN] Policy active: a b");
}

// A new start kills a run that is still going; an ended run is simply replaced.
TEST_F(RunRoutesTest, ANewStartReplacesTheRunInTheSlot) {
  ASSERT_EQ(routes_.start(json{{"command", "sleep 300"}}).body["status"], "running");
  // This shared pointer keeps the first session readable after the slot has moved on.
  const std::shared_ptr<RunSession> first = routes_.active_run();
  ASSERT_EQ(routes_.start(json{{"command", "echo second"}}).status, 200);
  EXPECT_EQ(first->status(), "killed");
  EXPECT_TRUE(testing::process_ended(first->pid()));
  const std::shared_ptr<RunSession> second = routes_.active_run();
  // Without this wait the third start could kill the second run, changing its status and adding a
  // second alert.
  ASSERT_TRUE(second->wait_until_ended(kRouteWait));
  ASSERT_EQ(routes_.start(json{{"command", "echo third"}}).status, 200);
  EXPECT_EQ(second->status(), "completed");
  EXPECT_EQ(world_.sent_alerts().size(), 1u);  // the one kill
}

}  // namespace
}  // namespace oxlan::panel_host
