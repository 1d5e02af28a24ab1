#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/plans/model.hpp"
#include "olmex_core/tools/sensitive_content.hpp"

namespace olmex::plans {
namespace {

// Runs `call` and checks the refusal it raises: code, message and details in order.
void expect_refusal(const std::function<void()>& call, const std::string& code,
                    const std::string& message, const Json& details = Json::object()) {
  try {
    call();
    ADD_FAILURE() << "no refusal; expected " << code << ": " << message;
  } catch (const PlanError& error) {
    EXPECT_EQ(error.code(), code) << error.message();
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.details().dump(), details.dump());
  }
}

// Runs `call` and checks that it fails with a plain invalid-argument error, not a refusal.
void expect_value_error(const std::function<void()>& call, const char* message) {
  try {
    call();
    ADD_FAILURE() << "accepted; expected " << message;
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), message);
  }
}

Json step(const std::string& title = "Write the parser") {
  return {{"title", title},
          {"instruction", "Parse the input file."},
          {"checklist", {"Tests pass", "Errors are reported"}},
          {"deliverable", "parser.cpp"}};
}

Json phase_of(std::size_t steps, const std::string& title = "Build") {
  Json list = Json::array();
  for (std::size_t i = 0; i < steps; ++i) list.push_back(step());
  return {{"title", title}, {"steps", list}};
}

const std::string kPassword = "password=hunter2";

TEST(PlanError, MapFormPutsStatusCodeMessageThenDetails) {
  const PlanError error("not_found", "No plan with id p1.", {{"plan_id", "p1"}});
  EXPECT_STREQ(error.what(), "not_found");
  EXPECT_EQ(error.as_dict().dump(),
            R"({"status":"refused","code":"not_found","message":"No plan with id p1.","plan_id":"p1"})");
  EXPECT_EQ(PlanError("invalid_target", "target must be plan, phase or amendment.").as_dict().size(), 3u);
}

TEST(PlanLimits, NamedFieldsAndUnknownField) {
  EXPECT_EQ(limit_of("title"), 200u);
  EXPECT_EQ(limit_of("closure"), 20000u);
  EXPECT_THROW(limit_of("summary"), LookupError);
}

TEST(CheckActor, Forms) {
  const std::string ai40 = "ai:" + std::string(40, 'a');
  const std::string runner80 = "runner:" + std::string(80, 'Z');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"user", true},
      {"ai:claude_desktop", true},
      {"ai:x.y-z_0", true},
      {ai40, true},
      {ai40 + "a", false},
      {"ai:", false},
      {"ai:Claude", false},
      {"ai:cla ude", false},
      {"runner:Nightly/Job.3:run-2_A", true},
      {runner80, true},
      {runner80 + "Z", false},
      {"runner:", false},
      {"runner:a b", false},
      {" user", false},
      {"user ", false},
      {"user\n", false},
      {"xuser", false},
      {"User", false},
      {"", false},
      {"dashboard", false},
  };
  for (const auto& [actor, valid] : cases) {
    SCOPED_TRACE(actor);
    if (valid) {
      EXPECT_EQ(check_actor(actor), actor);
    } else {
      expect_value_error([&] { check_actor(actor); }, "auteur invalide");
    }
  }
}

TEST(CheckVia, Forms) {
  EXPECT_EQ(check_via("dashboard"), "dashboard");
  EXPECT_EQ(check_via("ai:cursor"), "ai:cursor");
  for (const std::string via : {"user", "runner:job", "ai:", "ai:Cursor", "dashboard ", "Dashboard"}) {
    SCOPED_TRACE(via);
    expect_value_error([&] { check_via(via); }, "voie de validation invalide");
  }
}

TEST(CheckSensitive, FirstSecretStopsWithItsKindAndNeverTheValue) {
  EXPECT_NO_THROW(check_sensitive({"", "a plain note"}));
  try {
    check_sensitive({"fine", kPassword, "4111 1111 1111 1111"});
    FAIL() << "no refusal";
  } catch (const PlanError& error) {
    EXPECT_EQ(error.code(), "sensitive_content");
    EXPECT_EQ(error.message(), sensitive_content::refusal_message("password"));
    EXPECT_EQ(error.details().dump(), R"({"reason":"password"})");
    EXPECT_EQ(error.as_dict().dump().find("hunter2"), std::string::npos);
  }
}

TEST(NormalizeStep, TrimsTextsAndKeepsTheShapeOrder) {
  const Json raw = {{"deliverable", " parser.cpp\n"},
                    {"extra", "dropped"},
                    {"checklist", {"\tTests pass ", "Errors are reported"}},
                    {"instruction", "Parse the input file.  "},
                    {"title", "\u00a0Write the parser\u3000"}};
  EXPECT_EQ(normalize_step(raw, "phase 1, step 1").dump(),
            R"({"title":"Write the parser","instruction":"Parse the input file.",)"
            R"("checklist":["Tests pass","Errors are reported"],"deliverable":"parser.cpp"})");
}

TEST(NormalizeStep, TitleLimitCountsCodePointsAfterTrimming) {
  Json raw = step("  " + std::string(200, 'e') + "  ");
  EXPECT_EQ(normalize_step(raw, "s")["title"], std::string(200, 'e'));
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "é";
  EXPECT_EQ(normalize_step(step(accented), "s")["title"], accented);
  expect_refusal([&] { normalize_step(step(accented + "é"), "phase 2, step 3"); }, "too_long",
                 "phase 2, step 3: title is longer than 200 characters.", {{"field", "title"}});
}

TEST(NormalizeStep, Refusals) {
  struct Case {
    Json raw;
    std::string code;
    std::string message;
    Json details;
  };
  auto with = [](const char* key, Json value) {
    Json raw = step();
    raw[key] = std::move(value);
    return raw;
  };
  Json no_title_seven_criteria = with("checklist", Json(std::vector<std::string>(7, "c")));
  no_title_seven_criteria.erase("title");
  const std::vector<Case> cases = {
      {"a step", "invalid_step", "op: each step must be an object.", Json::object()},
      {Json::array(), "invalid_step", "op: each step must be an object.", Json::object()},
      {no_title_seven_criteria, "invalid_checklist", "op: the checklist needs 1 to 6 criteria.",
       {{"max_criteria", 6}}},
      {with("checklist", Json::array()), "invalid_checklist", "op: the checklist needs 1 to 6 criteria.",
       {{"max_criteria", 6}}},
      {with("checklist", "Tests pass"), "invalid_checklist", "op: the checklist needs 1 to 6 criteria.",
       {{"max_criteria", 6}}},
      {with("title", "   "), "missing_field", "op: title is required.", {{"field", "title"}}},
      {with("title", 12), "missing_field", "op: title is required.", {{"field", "title"}}},
      {with("instruction", nullptr), "missing_field", "op: instruction is required.",
       {{"field", "instruction"}}},
      {with("instruction", std::string(4001, 'i')), "too_long",
       "op: instruction is longer than 4000 characters.", {{"field", "instruction"}}},
      {with("checklist", {"ok", "fine", 3}), "missing_field", "op, criterion 3: criterion is required.",
       {{"field", "criterion"}}},
      {with("checklist", {std::string(301, 'c')}), "too_long",
       "op, criterion 1: criterion is longer than 300 characters.", {{"field", "criterion"}}},
      {with("deliverable", ""), "missing_field", "op: deliverable is required.", {{"field", "deliverable"}}},
      {with("deliverable", std::string(301, 'd')), "too_long",
       "op: deliverable is longer than 300 characters.", {{"field", "deliverable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.dump());
    expect_refusal([&] { normalize_step(c.raw, "op"); }, c.code, c.message, c.details);
  }
}

TEST(NormalizeStep, FieldsAreCheckedInOrder) {
  Json raw = step();
  raw["title"] = "";
  raw["deliverable"] = "";
  expect_refusal([&] { normalize_step(raw, "op"); }, "missing_field", "op: title is required.",
                 {{"field", "title"}});
}

TEST(StepTexts, TitleInstructionDeliverableThenCriteria) {
  const Json normalised = normalize_step(step(), "s");
  EXPECT_EQ(step_texts(normalised), (std::vector<std::string>{"Write the parser", "Parse the input file.",
                                                              "parser.cpp", "Tests pass",
                                                              "Errors are reported"}));
}

TEST(NormalizePlan, NormalisedDraft) {
  const Json phases = {{{"title", " Build "}, {"steps", {step()}}, {"note", "dropped"}},
                       {{"title", "Ship"}, {"steps", {step("Release"), step("Announce")}}}};
  const Json plan = normalize_plan(" olmex ", "Ship the parser", phases);
  EXPECT_EQ(plan["project"], "olmex");
  EXPECT_EQ(plan["goal"], "Ship the parser");
  ASSERT_EQ(plan["phases"].size(), 2u);
  EXPECT_EQ(plan["phases"][0].dump(),
            Json({{"title", "Build"}, {"steps", {normalize_step(step(), "s")}}}).dump());
  EXPECT_EQ(plan["phases"][1]["steps"][1]["title"], "Announce");
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "goal", "phases"}));
}

TEST(NormalizePlan, StepTotalIsCountedBeforeThePhaseThatPassesItIsRead) {
  EXPECT_EQ(normalize_plan("p", "g", {phase_of(150), phase_of(50)})["phases"][1]["steps"].size(), 50u);
  // The third phase has no title and bad steps: the total refuses it before they are read.
  const Json over = {phase_of(150), phase_of(50), {{"steps", {"not a step"}}}};
  expect_refusal([&] { normalize_plan("p", "g", over); }, "too_many_steps", "A plan is limited to 200 steps.",
                 {{"max_steps", 200}});
}

TEST(NormalizePlan, Refusals) {
  struct Case {
    Json project, goal, phases;
    std::string code;
    std::string message;
    Json details;
  };
  const Json one = Json::array({phase_of(1)});
  Json bad_criterion = phase_of(2);
  bad_criterion["steps"][1]["checklist"] = {"a", "b", 7};
  const std::vector<Case> cases = {
      {nullptr, "g", one, "missing_field", "plan: project is required.", {{"field", "project"}}},
      {std::string(201, 'p'), "g", one, "too_long", "plan: project is longer than 200 characters.",
       {{"field", "project"}}},
      {"p", " ", one, "missing_field", "plan: goal is required.", {{"field", "goal"}}},
      {"p", std::string(2001, 'g'), one, "too_long", "plan: goal is longer than 2000 characters.",
       {{"field", "goal"}}},
      {"p", "g", Json::array(), "invalid_phases", "A plan needs 1 to 50 phases.", Json::object()},
      {"p", "g", phase_of(1), "invalid_phases", "A plan needs 1 to 50 phases.", Json::object()},
      {"p", "g", Json(std::vector<Json>(51, phase_of(1))), "invalid_phases", "A plan needs 1 to 50 phases.",
       Json::object()},
      {"p", "g", {phase_of(1), "Ship"}, "invalid_phases", "Phase 2 must be an object.", Json::object()},
      {"p", "g", {phase_of(1), {{"title", "Ship"}, {"steps", Json::array()}}}, "empty_phase",
       "Phase 2 needs at least one step.", {{"phase", 2}}},
      {"p", "g", {{{"title", "Ship"}}}, "empty_phase", "Phase 1 needs at least one step.", {{"phase", 1}}},
      {"p", "g", {phase_of(1), phase_of(1, "  ")}, "missing_field", "phase 2: title is required.",
       {{"field", "title"}}},
      {"p", "g", {phase_of(1), bad_criterion}, "missing_field",
       "phase 2, step 2, criterion 3: criterion is required.", {{"field", "criterion"}}},
      {"p", "g", {{{"title", "Build"}, {"steps", {step(), 4}}}}, "invalid_step",
       "phase 1, step 2: each step must be an object.", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_refusal([&] { normalize_plan(c.project, c.goal, c.phases); }, c.code, c.message, c.details);
  }
}

TEST(NormalizePlan, SecretScreenRunsAfterEveryStructuralCheck) {
  expect_refusal([&] { normalize_plan("p", kPassword, Json::array({phase_of(1, std::string(201, 't'))})); }, "too_long",
                 "phase 1: title is longer than 200 characters.", {{"field", "title"}});
  Json phases = {phase_of(1), phase_of(2)};
  phases[1]["steps"][1]["checklist"][1] = kPassword;
  expect_refusal([&] { normalize_plan("p", "g", phases); }, "sensitive_content",
                 sensitive_content::refusal_message("password"), {{"reason", "password"}});
}

TEST(CheckClosure, ReturnsTrimmedDeliverableAndOneProofPerCriterion) {
  const Json checklist = {"Tests pass", "Errors are reported"};
  const Closure closure = check_closure(checklist, "  parser.cpp, merged ", {" ctest green", "see log\n"});
  EXPECT_EQ(closure.deliverable, "parser.cpp, merged");
  EXPECT_EQ(closure.proofs, (std::vector<std::string>{"ctest green", "see log"}));
}

TEST(CheckClosure, IncompleteNamesEveryMissingPart) {
  const Json checklist = {"one", "two", "three"};
  const std::string tail = ". Provide the deliverable and one proof per checklist item, in order.";
  expect_refusal([&] { check_closure(checklist, "done", {"proof one"}); }, "incomplete_closure",
                 "Step not closed: no proof for criteria 2, 3" + tail,
                 {{"deliverable_missing", false},
                  {"missing_proofs", {{{"criterion", 2}, {"text", "two"}}, {{"criterion", 3}, {"text", "three"}}}}});
  // An empty deliverable and a blank second proof outrank the extra fourth proof.
  expect_refusal([&] { check_closure(checklist, " ", {"a", "  ", "c", "d"}); }, "incomplete_closure",
                 "Step not closed: the deliverable is empty; no proof for criteria 2" + tail,
                 {{"deliverable_missing", true}, {"missing_proofs", {{{"criterion", 2}, {"text", "two"}}}}});
  expect_refusal([&] { check_closure(checklist, 42, {"a", 2, "c"}); }, "incomplete_closure",
                 "Step not closed: the deliverable is empty; no proof for criteria 2" + tail,
                 {{"deliverable_missing", true}, {"missing_proofs", {{{"criterion", 2}, {"text", "two"}}}}});
  expect_refusal([&] { check_closure(Json::array({"one"}), "done", "a proof"); }, "incomplete_closure",
                 "Step not closed: no proof for criteria 1" + tail,
                 {{"deliverable_missing", false}, {"missing_proofs", {{{"criterion", 1}, {"text", "one"}}}}});
}

TEST(CheckClosure, OtherRefusalsInOrder) {
  const Json checklist = {"one", "two"};
  expect_refusal([&] { check_closure(checklist, std::string(20001, 'd'), {"a", "b", "c"}); },
                 "too_many_proofs", "Expected 2 proofs, one per checklist item, in order.");
  EXPECT_NO_THROW(check_closure(checklist, std::string(20000, 'd'), {"a", std::string(2000, 'p')}));
  expect_refusal([&] { check_closure(checklist, std::string(20001, 'd'), {std::string(2001, 'p'), "b"}); },
                 "too_long", "The deliverable is longer than 20000 characters.", {{"field", "deliverable"}});
  expect_refusal([&] { check_closure(checklist, kPassword, {"a", std::string(2001, 'p')}); }, "too_long",
                 "Proof 2 is longer than 2000 characters.", {{"field", "proof"}});
  expect_refusal([&] { check_closure(checklist, "done", {"a", "card 4111 1111 1111 1111"}); },
                 "sensitive_content", sensitive_content::refusal_message("payment_card"),
                 {{"reason", "payment_card"}});
}

TEST(NormalizeOperations, ShapesByOperation) {
  const Json operations = {
      {{"op", "add"}, {"phase", 2}, {"step", step()}, {"step_id", "ignored"}, {"note", "x"}},
      {{"op", "remove"}, {"step_id", "s1"}, {"phase", 1}},
      {{"op", "modify"}, {"step_id", "s2"}, {"step", step("Rewrite")}},
      {{"op", "move"}, {"position", 3}, {"phase", 1}, {"step_id", "s3"}},
  };
  const Json normalised = normalize_operations(operations);
  ASSERT_EQ(normalised.size(), 4u);
  const Json expected_step = normalize_step(step(), "s");
  EXPECT_EQ(normalised[0].dump(),
            Json({{"op", "add"}, {"phase", 2}, {"position", nullptr}, {"step", expected_step}}).dump());
  EXPECT_EQ(normalised[1].dump(), R"({"op":"remove","step_id":"s1"})");
  EXPECT_EQ(normalised[2]["step"]["title"], "Rewrite");
  EXPECT_EQ(normalised[2].size(), 3u);
  EXPECT_EQ(normalised[3].dump(), R"({"op":"move","step_id":"s3","phase":1,"position":3})");
}

TEST(NormalizeOperations, Refusals) {
  struct Case {
    Json operations;
    std::string code;
    std::string message;
    Json details;
  };
  auto move = [](Json phase, Json position) {
    Json op = {{"op", "move"}, {"step_id", "s1"}, {"phase", std::move(phase)}};
    if (!position.is_discarded()) op["position"] = std::move(position);
    return Json::array({op});
  };
  const Json none = Json(Json::value_t::discarded);
  const Json remove = {{"op", "remove"}, {"step_id", "s1"}};
  Json bad_step = {{"op", "add"}, {"phase", 1}, {"step", step()}};
  bad_step["step"]["title"] = "";
  Json bad_criterion = {{"op", "modify"}, {"step_id", "s1"}, {"step", step()}};
  bad_criterion["step"]["checklist"][0] = " ";
  const std::string number = " must be a whole number from 1.";
  const std::vector<Case> cases = {
      {Json::array(), "invalid_operations", "An amendment needs 1 to 50 operations.", Json::object()},
      {remove, "invalid_operations", "An amendment needs 1 to 50 operations.", Json::object()},
      {Json(std::vector<Json>(51, remove)), "invalid_operations", "An amendment needs 1 to 50 operations.",
       Json::object()},
      {{remove, "remove"}, "invalid_operations", "operation 2: op must be add, remove, modify or move.",
       Json::object()},
      {{{{"op", "delete"}}}, "invalid_operations", "operation 1: op must be add, remove, modify or move.",
       Json::object()},
      {{{{"op", "remove"}}}, "missing_field", "operation 1: step_id is required.", {{"field", "step_id"}}},
      {{{{"op", "move"}, {"step_id", ""}, {"phase", 1}}}, "missing_field", "operation 1: step_id is required.",
       {{"field", "step_id"}}},
      {{{{"op", "modify"}, {"step_id", 7}}}, "missing_field", "operation 1: step_id is required.",
       {{"field", "step_id"}}},
      {move(nullptr, none), "invalid_operations", "operation 1: phase" + number, {{"field", "phase"}}},
      {move(0, 1), "invalid_operations", "operation 1: phase" + number, {{"field", "phase"}}},
      {move(-2, 1), "invalid_operations", "operation 1: phase" + number, {{"field", "phase"}}},
      {move("1", 1), "invalid_operations", "operation 1: phase" + number, {{"field", "phase"}}},
      {move(0, true), "invalid_operations", "operation 1: phase" + number, {{"field", "phase"}}},
      {move(1, true), "invalid_operations", "operation 1: position" + number, {{"field", "position"}}},
      {move(1, 0), "invalid_operations", "operation 1: position" + number, {{"field", "position"}}},
      {move(1, 2.0), "invalid_operations", "operation 1: position" + number, {{"field", "position"}}},
      {move(true, none), "invalid_operations", "operation 1: phase" + number, {{"field", "phase"}}},
      {{remove, {{"op", "add"}, {"phase", 1}}}, "invalid_step", "operation 2: each step must be an object.",
       Json::object()},
      {{remove, bad_step}, "missing_field", "operation 2: title is required.", {{"field", "title"}}},
      {{remove, bad_criterion}, "missing_field", "operation 2, criterion 1: criterion is required.",
       {{"field", "criterion"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operations.dump());
    expect_refusal([&] { normalize_operations(c.operations); }, c.code, c.message, c.details);
  }
}

TEST(NormalizeAmendment, JustificationThenOperationsThenSecrets) {
  const Json add = {{"op", "add"}, {"phase", 1}, {"step", step()}};
  const auto [justification, operations] = normalize_amendment("  The parser needs tests. ", Json::array({add}));
  EXPECT_EQ(justification, "The parser needs tests.");
  EXPECT_EQ(operations, normalize_operations(Json::array({add})));

  expect_refusal([&] { normalize_amendment(nullptr, Json::array()); }, "missing_field",
                 "amendment: justification is required.", {{"field", "justification"}});
  expect_refusal([&] { normalize_amendment(std::string(2001, 'j'), Json::array({add})); }, "too_long",
                 "amendment: justification is longer than 2000 characters.", {{"field", "justification"}});
  expect_refusal([&] { normalize_amendment(kPassword, Json::array()); }, "invalid_operations",
                 "An amendment needs 1 to 50 operations.");
  Json secret = add;
  secret["step"]["deliverable"] = kPassword;
  expect_refusal([&] { normalize_amendment("why", {{{"op", "remove"}, {"step_id", "s1"}}, secret}); },
                 "sensitive_content", sensitive_content::refusal_message("password"), {{"reason", "password"}});
}

TEST(NormalizeComment, OptionalTrimmedLimitedAndScreened) {
  EXPECT_EQ(normalize_comment(nullptr), "");
  EXPECT_EQ(normalize_comment(" \t\n "), "");
  EXPECT_EQ(normalize_comment(3), "");
  EXPECT_EQ(normalize_comment("  Looks good. "), "Looks good.");
  EXPECT_EQ(normalize_comment(std::string(1000, 'c')), std::string(1000, 'c'));
  expect_refusal([&] { normalize_comment(std::string(1001, 'c')); }, "too_long",
                 "comment: comment is longer than 1000 characters.", {{"field", "comment"}});
  expect_refusal([&] { normalize_comment(kPassword); }, "sensitive_content",
                 sensitive_content::refusal_message("password"), {{"reason", "password"}});
}

}  // namespace
}  // namespace olmex::plans
