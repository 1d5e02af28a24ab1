/*
 * Calls the plan handlers in process and compares them with the plan service, which works on a
 * temporary data folder and a fake embedder. Plans are created through the service, then listed,
 * read and decided on through the routes. The decision test moves one plan along, so its steps
 * must keep their order.
 */
#include "olmex_core/server/api_plans.hpp"

#include <string>

#include <gtest/gtest.h>

#include "fake_embedder.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/plans/service.hpp"
#include "plan_fixtures.hpp"
#include "test_support.hpp"

namespace olmex::api {
namespace {

Request request(const std::string& plan_id, const std::string& body = "") {
  Request out;
  // The method follows the body: with no body the request is a GET.
  out.method = body.empty() ? "GET" : "POST";
  out.params["plan_id"] = plan_id;
  out.body = body;
  return out;
}

class PlanRoutesTest : public ::testing::Test {
 protected:
  // Gives the id of a new two-phase plan in project "Olmex". Nothing is accepted yet.
  static std::string draft() {
    return plans::create_plan("Olmex", "Livrer", plans::fixtures::two_phases(), "ai:claude")["plan"]["plan_id"];
  }
  static Reply decide(const std::string& plan_id, const Json& body) {
    return wrap(plan_decision)(request(plan_id, json_text(body)));
  }

  testing::TempHome home_;
  testing::ScopedConfig defaults_;
  testing::ScopedEmbedder use_{std::make_shared<testing::FakeEmbedder>()};
};

TEST_F(PlanRoutesTest, ListAndDetailAnswerTheServiceAsItIs) {
  const std::string id = draft();
  Request listing;
  // Spaces around the name and a different case must still find the plan stored under "Olmex".
  listing.query = {{"project", "  olmex "}};
  const Json list = Json::parse(wrap(plans_list)(listing).body);
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["plans"][0]["plan_id"], id);
  listing.query = {{"project", "autre"}};
  EXPECT_EQ(Json::parse(wrap(plans_list)(listing).body)["count"], 0);

  const Reply detail = wrap(plan_detail)(request(id));
  EXPECT_EQ(detail.status, 200);
  EXPECT_EQ(Json::parse(detail.body), plans::plan_detail(id));

  const Reply unknown = wrap(plan_detail)(request("nope"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Json::parse(unknown.body),
            (Json{{"status", "refused"}, {"code", "not_found"}, {"message", "No plan with id nope."}, {"plan_id", "nope"}}));
}

TEST_F(PlanRoutesTest, DecisionsComeFromTheDashboardWithTheirPhaseReadAsAnInteger) {
  const std::string id = draft();
  // The plan has to be accepted first: the cases below expect phase 1 to be open.
  const Reply accepted = decide(id, {{"target", "plan"}, {"decision", "accept"}, {"comment", "ok"}});
  EXPECT_EQ(accepted.status, 200);
  const Json result = Json::parse(accepted.body);
  EXPECT_EQ(result["via"], "dashboard");
  EXPECT_EQ(result["version"], 1);

  const struct {
    std::string name;
    Json phase;
    int status;
    std::string code_or_error;
  } cases[] = {
      {"text 2", "2", 400, "wrong_phase"},     // read as phase 2, not the open phase 1
      {"real 1.9", 1.9, 400, "phase_not_complete"},  // truncated to 1
      {"text two", "two", 400, "phase must be an integer"},
      {"list", Json::array({1}), 400, "phase must be an integer"},
      {"null", nullptr, 400, "wrong_phase"},
  };
  // The cases share one plan. A refusal must leave it as it was, or the later ones would meet
  // another open phase.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Reply reply = decide(id, {{"target", "phase"}, {"decision", "accept"}, {"phase", test.phase}});
    EXPECT_EQ(reply.status, test.status);
    const Json body = Json::parse(reply.body);
    // A refusal by the plan rules carries a "code", while a phase that cannot be read gives only
    // an "error". The table holds whichever applies.
    EXPECT_EQ(body.contains("code") ? body["code"] : body["error"], test.code_or_error);
  }
  const Json wrong = Json::parse(decide(id, {{"target", "phase"}, {"decision", "accept"}, {"phase", "2"}}).body);
  // The number given was 2, and the refusal names the phase that could be decided.
  EXPECT_EQ(wrong["expected_phase"], 1);

  EXPECT_EQ(Json::parse(decide(id, Json::object()).body)["code"], "invalid_target");
  EXPECT_EQ(decide("nope", {{"target", "plan"}, {"decision", "reject"}}).status, 404);
  // Valid JSON, but a list and not an object.
  EXPECT_EQ(wrap(plan_decision)(request(id, "[1]")).status, 400);
  const Json history = plans::history(id)["events"];
  // None of the bodies sent says where the decision comes from, so the route supplies this value.
  EXPECT_EQ(history.back()["via"], "dashboard");
}

}  // namespace
}  // namespace olmex::api
