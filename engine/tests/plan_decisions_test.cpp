/*
 * Drives the plan service through its decisions (accepting, rejecting and amending plans and
 * phases) and checks returned Json, the event history and, at times, raw table rows. Most tests
 * build a plan with the fixture helpers, move it on with close_step, propose_amendment and
 * validate, then read the outcome back through history, plan_status or the store. Order matters: a
 * draft is accepted before amendments can be proposed, and a phase is decided only after its open
 * steps are closed. Later tests set two forked processes, or two connections, against one database
 * file to check that a single decision wins. The last two tests check error classification and
 * next-action texts from plain values.
 */
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_embedder.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/plans/codec.hpp"
#include "olmex_core/plans/model.hpp"
#include "olmex_core/plans/service.hpp"
#include "olmex_core/plans/store.hpp"
#include "olmex_core/storage/db.hpp"
#include "plan_fixtures.hpp"
#include "test_support.hpp"

namespace olmex::plans {
namespace {

using codec::Access;
using codec::Codec;
using codec::transaction;
using sqlite::Connection;
using Strings = std::vector<std::string>;

using fixtures::plan_step;
using fixtures::refusal_of;

// Phase 1 holds steps a and b, phase 2 holds step c. The indexes and titles expected below rest on
// that layout.
const Json kPhases = fixtures::two_phases();

// Compared word for word in three places: the message of a rejection, the plan's next_action and
// the message of current_step must all give this same text.
const char* const kRejectedText =
    "The phase stays open for correction. Propose correction steps with plan_propose_amendment.";
// The phase number is part of the text, so this constant fits phase 1 alone; the next-action table
// spells out its own text for phase 3.
const char* const kAwaitingText =
    "Phase 1 is complete. Ask the user to review it; after they approve it explicitly, call "
    "plan_validate with target \"phase\" and phase 1. No step is served until then.";

// Builds an "add" operation. Phases count from 1, so add(1, ...) lands in phases[0] of a plan
// view. With no position given, the key is left out altogether rather than sent as null.
Json add(int phase, const std::string& title, Json position = nullptr) {
  Json op = {{"op", "add"}, {"phase", phase}, {"step", plan_step(title)}};
  if (!position.is_null()) op["position"] = position;
  return op;
}

// The helpers are static and go through the service's free functions, so they work on whatever
// home, configuration and embedder the members below have put in place for the running test.
class PlanDecisionTest : public ::testing::Test {
 protected:
  // The plan stays a draft: no version is recorded until someone accepts it.
  static std::string draft(const Json& phases = kPhases) {
    return create_plan("Olmex", "Livrer", phases, "ai:claude")["plan"]["plan_id"];
  }
  // Accepting the draft records version 1, which is why the first accepted amendment in the tests
  // below gives version 2.
  static std::string active(const Json& phases = kPhases) {
    const std::string id = draft(phases);
    validate(id, "plan", "accept", "dashboard");
    return id;
  }
  // Ids come in plan order across phases: with the default plan, index 0 is a, 1 is b and 2 is c.
  // A modified step gets a new id, so call this again after an accepted amendment instead of
  // keeping an old list.
  static Strings step_ids(const std::string& plan_id) {
    Strings out;
    transaction(Access::read, [&](Connection& c, Codec& k) {
      for (const Json& s : store::load_steps(c, k, plan_id)) out.push_back(s["id"]);
    });
    return out;
  }
  // Returns void because ASSERT_EQ leaves the function with a bare return; it could not be used in
  // a helper that gives back a value.
  static void close(const std::string& plan_id, const std::string& step_id) {
    ASSERT_EQ(close_step(plan_id, step_id, "fait", {"preuve"}, "ai:claude")["status"], "closed");
  }
  // Closes every step of the open phase.
  static void finish_phase(const std::string& plan_id) {
    // The current step is asked for again on each turn because closing one moves the plan to the
    // next. With the default plan, a and b are closed, then current_step stops answering "ok"
    // since phase 1 awaits validation. The loop therefore never runs on into phase 2.
    for (;;) {
      const Json current = current_step(plan_id);
      if (current["status"] != "ok") return;
      close(plan_id, current["frame"]["step"]["step_id"]);
    }
  }
  // Pushing operations one by one keeps a single operation as a list of one element, whatever
  // brace initialization would make of it. A refused proposal throws out of here, which the
  // refusal tests use.
  static std::string propose(const std::string& plan_id, std::initializer_list<Json> operations) {
    Json list = Json::array();
    for (const Json& operation : operations) list.push_back(operation);
    return propose_amendment(plan_id, "Parce que", list, "ai:claude")["amendment_id"];
  }
  // The phase is left empty because an amendment is found by its plan and its id.
  static Json decide_amendment(const std::string& plan_id, const std::string& decision,
                               const std::string& amendment_id, const std::string& via = "dashboard") {
    return validate(plan_id, "amendment", decision, via, std::nullopt, amendment_id);
  }
  static Strings kinds(const std::string& plan_id) {
    Strings out;
    // The events are copied into a named value first: looping straight over a part of the
    // temporary that history returns would leave the loop reading a destroyed object.
    const Json events = history(plan_id)["events"];
    for (const Json& e : events) out.push_back(e["kind"]);
    return out;
  }
  // Every row of every plan table, to show that a refusal changed nothing.
  static std::string fingerprint() {
    // All six tables are read inside one transaction, so the text describes a single state of the
    // database and two results can be compared as plain strings.
    return transaction(Access::read, [](Connection& c, Codec&) {
      std::string out;
      for (const char* table : {"plans", "plan_steps", "plan_versions", "plan_closures",
                                "plan_amendments", "plan_events"}) {
        sqlite3_stmt* raw = nullptr;
        // Without a fixed order SQLite may return equal contents in different orders, and
        // unchanged tables could then compare as different.
        const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY rowid";
        EXPECT_EQ(sqlite3_prepare_v2(c.handle(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK);
        while (sqlite3_step(raw) == SQLITE_ROW) {
          out += table;
          for (int i = 0; i < sqlite3_column_count(raw); ++i) {
            // SQLite converts numbers to text here, so columns of different types take the same
            // path. A null pointer stands for SQL NULL and is written as "(null)", which keeps it
            // apart from an empty string.
            const auto* text = sqlite3_column_text(raw, i);
            out += "|";
            out += text == nullptr ? "(null)" : reinterpret_cast<const char*>(text);
          }
          out += "\n";
        }
        // The statement was prepared through the C API, with no wrapper to release it, so each
        // turn finalizes its own before the next table overwrites the pointer.
        sqlite3_finalize(raw);
      }
      return out;
    });
  }
  // Members are built in this order and destroyed in reverse, so the home is there before the
  // configuration and embedder are set and outlasts both.
  testing::TempHome home_;
  testing::ScopedConfig defaults_;
  testing::ScopedEmbedder use_{std::make_shared<testing::FakeEmbedder>()};
};

TEST_F(PlanDecisionTest, AcceptingADraftRecordsVersionOne) {
  const std::string id = draft();
  // The comment is passed with spaces around it; the event checked at the end holds it trimmed, as
  // "D'accord".
  const Json result = validate(id, "plan", "accept", "dashboard", std::nullopt, nullptr, " D'accord ");
  EXPECT_EQ(result["status"], "accepted");
  EXPECT_EQ(result["target"], "plan");
  EXPECT_EQ(result["via"], "dashboard");
  EXPECT_EQ(result["version"], 1);
  EXPECT_EQ(result["plan"]["status"], "active");
  EXPECT_EQ(result["plan"]["current_step"]["title"], "a");

  const Json h = history(id);
  EXPECT_EQ(h["status"], "ok");
  const Json& version = h["versions"].at(0);
  EXPECT_EQ(version["version"], 1);
  EXPECT_EQ(version["author"], "user");
  EXPECT_TRUE(version["amendment_id"].is_null());
  const Strings ids = step_ids(id);
  // The snapshot is compared whole, so a missing or additional key fails the test. It carries step
  // ids along with the texts, which ties a version to the step rows it was made from.
  EXPECT_EQ(version["snapshot"],
            (Json{{"project", "Olmex"},
                  {"goal", "Livrer"},
                  {"phases",
                   {{{"title", "Socle"},
                     {"steps",
                      {{{"step_id", ids[0]}, {"title", "a"}, {"instruction", "Faire a"},
                        {"checklist", {"c1"}}, {"deliverable", "livrable a"}},
                       {{"step_id", ids[1]}, {"title", "b"}, {"instruction", "Faire b"},
                        {"checklist", {"c1"}}, {"deliverable", "livrable b"}}}}},
                    {{"title", "Finition"},
                     {"steps",
                      {{{"step_id", ids[2]}, {"title", "c"}, {"instruction", "Faire c"},
                        {"checklist", {"c1"}}, {"deliverable", "livrable c"}}}}}}}}));
  const Json& event = h["events"].back();
  EXPECT_EQ(event["kind"], "plan_validated");
  EXPECT_EQ(event["actor"], "user");
  EXPECT_EQ(event["via"], "dashboard");
  EXPECT_EQ(event["version"], 1);
  EXPECT_EQ(event["comment"], "D'accord");
}

TEST_F(PlanDecisionTest, RejectingAPlanAbandonsIt) {
  // Rejection ends a plan whether or not it was accepted before, with the same result and the same
  // kind of event.
  for (const bool was_active : {false, true}) {
    SCOPED_TRACE(was_active ? "active" : "draft");
    const std::string id = was_active ? active() : draft();
    const Json result = validate(id, "plan", "reject", "ai:claude");
    EXPECT_EQ(result["status"], "rejected");
    EXPECT_FALSE(result.contains("version"));
    EXPECT_EQ(result["plan"]["status"], "abandoned");
    const Json event = history(id)["events"].back();
    EXPECT_EQ(event["kind"], "plan_abandoned");
    EXPECT_EQ(event["via"], "ai:claude");
    // The result carries no version, as none was recorded, yet the event names version 1 in both
    // runs, even for the draft that was never accepted.
    EXPECT_EQ(event["version"], 1);
  }
}

TEST_F(PlanDecisionTest, AcceptingTheLastPhaseCompletesThePlan) {
  const std::string id = active();
  finish_phase(id);
  // Accepting phase 1 opens phase 2, so step c is served at once and the plan is not complete.
  const Json first = validate(id, "phase", "accept", "dashboard", 1);
  EXPECT_EQ(first["phase"], 1);
  EXPECT_EQ(first["plan_complete"], false);
  EXPECT_EQ(first["plan"]["current_step"]["title"], "c");
  finish_phase(id);
  const Json last = validate(id, "phase", "accept", "ai:chatgpt", 2, nullptr, "Bravo");
  EXPECT_EQ(last["plan_complete"], true);
  EXPECT_EQ(last["plan"]["status"], "done");
  for (const Json& phase : last["plan"]["phases"]) EXPECT_EQ(phase["status"], "validated");
  const Json events = history(id)["events"];
  // Accepting the last phase writes two events in a fixed order: the phase's validation, then the
  // plan's completion. The user's comment goes with the first; the second has an empty comment and
  // a null phase because it concerns the whole plan.
  const Json& validated = events[events.size() - 2];
  const Json& completed = events.back();
  EXPECT_EQ(validated["kind"], "phase_validated");
  EXPECT_EQ(validated["phase"], 2);
  EXPECT_EQ(validated["comment"], "Bravo");
  EXPECT_EQ(completed["kind"], "plan_completed");
  EXPECT_EQ(completed["via"], "ai:chatgpt");
  EXPECT_EQ(completed["comment"], "");
  EXPECT_TRUE(completed["phase"].is_null());
}

TEST_F(PlanDecisionTest, EveryRefusedDecisionChangesNothing) {
  // One plan is prepared for each status a decision can meet: draft, active, done and abandoned.
  // All of it must be in place before the fingerprint is taken, since the setup itself writes.
  const std::string fresh = draft();
  const std::string open = active();
  // With one phase of one step, a single closure and a single acceptance bring the plan to done.
  const std::string done = active(Json::array({{{"title", "Seule"}, {"steps", {plan_step("x")}}}}));
  finish_phase(done);
  validate(done, "phase", "accept", "dashboard", 1);
  const std::string abandoned = active();
  // Proposed before the plan is abandoned, because proposals are refused on a plan that is not
  // active. The amendment stays undecided after the abandonment.
  const std::string amendment = propose(abandoned, {add(1, "z")});
  validate(abandoned, "plan", "reject", "dashboard");
  const std::string decided = propose(open, {add(2, "d")});
  decide_amendment(open, "reject", decided);
  // This amendment exists but belongs to another plan. Deciding it through `open` must answer as
  // if the id were unknown.
  const std::string elsewhere = propose(active(), {add(2, "e")});

  // Rows with two faults fix the order of the checks: a bad target or decision on plan "nope"
  // reports the argument, so arguments are checked before the plan is looked up. Braces in the
  // phase column mean no phase given. The 1001-character comment is refused as too long, and the
  // sensitive line sits second in its comment, so looking at the first line would not be enough.
  const struct {
    std::string name, plan_id;
    Json target, decision;
    std::optional<std::int64_t> phase;
    Json amendment_id, comment;
    std::string code;
    Json detail;
  } cases[] = {
      {"bad target, unknown plan", "nope", "step", "accept", {}, nullptr, "", "invalid_target", Json::object()},
      {"target not text", open, 3, "accept", {}, nullptr, "", "invalid_target", Json::object()},
      {"bad decision", "nope", "plan", "approve", {}, nullptr, "", "invalid_decision", Json::object()},
      {"long comment", open, "plan", "reject", {}, nullptr, std::string(1001, 'c'), "too_long", {{"field", "comment"}}},
      {"secret comment", open, "plan", "reject", {}, nullptr, "ok\npassword: hunter2", "sensitive_content",
       {{"reason", "password"}}},
      {"unknown plan", "nope", "plan", "accept", {}, nullptr, "", "not_found", {{"plan_id", "nope"}}},
      {"accept twice", open, "plan", "accept", {}, nullptr, "", "not_draft", {{"plan_status", "active"}}},
      {"reject done", done, "plan", "reject", {}, nullptr, "", "plan_closed", {{"plan_status", "done"}}},
      {"reject abandoned", abandoned, "plan", "reject", {}, nullptr, "", "plan_closed",
       {{"plan_status", "abandoned"}}},
      {"phase of a draft", fresh, "phase", "accept", 1, nullptr, "", "plan_not_active", {{"plan_status", "draft"}}},
      {"phase 2 while 1 open", open, "phase", "accept", 2, nullptr, "", "wrong_phase", {{"expected_phase", 1}}},
      {"no phase", open, "phase", "reject", {}, nullptr, "", "wrong_phase", {{"expected_phase", 1}}},
      {"accept open phase", open, "phase", "accept", 1, nullptr, "", "phase_not_complete", {{"phase", 1}}},
      {"reject open phase", open, "phase", "reject", 1, nullptr, "", "phase_not_complete", {{"phase", 1}}},
      {"no amendment id", open, "amendment", "accept", {}, nullptr, "", "unknown_amendment", {{"amendment_id", nullptr}}},
      {"another plan's amendment", open, "amendment", "reject", {}, elsewhere, "", "unknown_amendment",
       {{"amendment_id", elsewhere}}},
      {"decided amendment", open, "amendment", "accept", {}, decided, "", "amendment_decided",
       {{"amendment_status", "rejected"}}},
      {"accept on abandoned plan", abandoned, "amendment", "accept", {}, amendment, "", "plan_not_active",
       {{"plan_status", "abandoned"}}},
  };
  // One fingerprint spans the whole table: a write in any case shows at the end, though not which
  // case made it.
  const std::string before = fingerprint();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const PlanError error = refusal_of([&] {
      validate(test.plan_id, test.target, test.decision, "dashboard", test.phase, test.amendment_id,
               test.comment);
    });
    EXPECT_EQ(error.code(), test.code);
    EXPECT_EQ(error.details(), test.detail);
  }
  EXPECT_EQ(fingerprint(), before);
  // An unknown channel is a caller's mistake and raises ValueError, not a PlanError refusal. The
  // name after "ai:" is case-sensitive: "ai:claude" is accepted elsewhere, "ai:Claude" is not.
  EXPECT_THROW(validate(open, "plan", "reject", "email"), ValueError);
  EXPECT_THROW(validate(open, "plan", "reject", "ai:Claude"), ValueError);

  // A rejection is taken whatever the plan's status.
  EXPECT_EQ(decide_amendment(abandoned, "reject", amendment)["status"], "rejected");
}

TEST_F(PlanDecisionTest, ARejectedPhaseAsksForCorrectionStepsUntilOneIsClosed) {
  const std::string id = active();
  finish_phase(id);
  const Json rejected = validate(id, "phase", "reject", "dashboard", 1, nullptr, "Il manque un test");
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(rejected["phase"], 1);
  EXPECT_EQ(rejected["message"], kRejectedText);
  // Asking the user to validate the phase again would loop: the next action asks for a correction.
  EXPECT_EQ(rejected["plan"]["next_action"], kRejectedText);
  // The rejected phase does not return to open by itself. With a and b closed it has no step to
  // serve, so it stays awaiting until a correction step is accepted into it.
  EXPECT_EQ(rejected["plan"]["phases"][0]["status"], "awaiting_validation");
  EXPECT_EQ(current_step(id), (Json{{"status", "no_current_step"},
                                    {"plan_id", id},
                                    {"reason", "awaiting_validation"},
                                    {"message", kRejectedText}}));
  const Json event = history(id)["events"].back();
  EXPECT_EQ(event["kind"], "phase_rejected");
  EXPECT_EQ(event["phase"], 1);
  EXPECT_EQ(event["comment"], "Il manque un test");

  const std::string correction = propose(id, {add(1, "correction")});
  const Json accepted = decide_amendment(id, "accept", correction);
  EXPECT_EQ(accepted["version"], 2);
  EXPECT_EQ(accepted["plan"]["phases"][0]["status"], "open");
  EXPECT_EQ(accepted["plan"]["current_step"]["title"], "correction");
  // Steps a and b keep numbers 1 and 2 although they are closed, so a step added without a
  // position comes third.
  EXPECT_EQ(accepted["plan"]["current_step"]["step"], 3);
  EXPECT_EQ(accepted["plan"]["next_action"], "Call plan_current_step to get the step to work on.");

  finish_phase(id);
  // Closing the correction ends the effect of the rejection: the next action goes back to asking
  // for a review, and the phase can be accepted as if for the first time.
  EXPECT_EQ(plan_status(id)["plan"]["next_action"], kAwaitingText);
  EXPECT_EQ(validate(id, "phase", "accept", "dashboard", 1)["plan"]["current_step"]["title"], "c");
}

TEST_F(PlanDecisionTest, AcceptedModificationMakesANewStepInTheSamePlace) {
  const std::string id = active();
  const Strings before = step_ids(id);
  // Targets b, the second step of phase 1, so that the checks can tell a replacement in place from
  // one appended at the end.
  const std::string amendment = propose(id, {Json{{"op", "modify"}, {"step_id", before[1]}, {"step", plan_step("b2")}}});
  EXPECT_EQ(plan_status(id)["plan"]["pending_amendments"].at(0)["amendment_id"], amendment);
  EXPECT_EQ(step_ids(id), before);  // a proposal changes nothing

  const Json result = decide_amendment(id, "accept", amendment, "ai:claude");
  EXPECT_EQ(result["amendment_id"], amendment);
  EXPECT_EQ(result["version"], 2);
  const Json& steps = result["plan"]["phases"][0]["steps"];
  EXPECT_EQ(steps[0]["step_id"], before[0]);
  EXPECT_EQ(steps[1]["title"], "b2");
  // A modification does not rewrite the step: b2 takes b's position under a new id, and a's id is
  // untouched.
  EXPECT_NE(steps[1]["step_id"], before[1]);
  EXPECT_EQ(result["plan"]["pending_amendments"], Json::array());
  EXPECT_EQ(result["plan"]["version"], 2);

  const Json h = history(id);
  const Json& v2 = h["versions"].at(1);
  EXPECT_EQ(v2["amendment_id"], amendment);
  EXPECT_EQ(v2["snapshot"]["phases"][0]["steps"][1]["step_id"], steps[1]["step_id"]);
  EXPECT_EQ(v2["snapshot"]["phases"][0]["steps"][1]["title"], "b2");
  const Json& event = h["events"].back();
  EXPECT_EQ(event["kind"], "amendment_accepted");
  EXPECT_EQ(event["via"], "ai:claude");
  EXPECT_EQ(event["version"], 2);
  // The plan view lists pending amendments, so the decided record is read from the store. It keeps
  // who decided apart from the channel: decided by "user", through "ai:claude".
  const Json record = transaction(Access::read, [&](Connection& c, Codec& k) {
    return *store::load_amendment(c, k, id, amendment);
  });
  EXPECT_EQ(record["status"], "accepted");
  EXPECT_EQ(record["decided_by"], "user");
  EXPECT_EQ(record["decided_via"], "ai:claude");
  EXPECT_EQ(record["result_version"], 2);
  // The old row is read with plain SQL to show that it is kept. Its version_to is 2, the version
  // in which b2 took over, not 1, the last version that contained b.
  const std::int64_t replaced = transaction(Access::read, [&](Connection& c, Codec&) {
    auto statement = c.prepare("SELECT version_to FROM plan_steps WHERE id = ?1");
    statement.bind(1, before[1]);
    statement.step();
    return statement.integer(0);
  });
  EXPECT_EQ(replaced, 2);
}

TEST_F(PlanDecisionTest, AnAmendmentWhoseTargetWasClosedMeanwhileIsRefusedAndStaysProposed) {
  const std::string id = active();
  const Strings ids = step_ids(id);
  // The proposal is valid at this point because step a is still open. Acceptance checks the target
  // again, so closing a in between makes it fail.
  const std::string amendment = propose(id, {Json{{"op", "remove"}, {"step_id", ids[0]}}});
  close(id, ids[0]);
  const std::string before = fingerprint();
  const PlanError error = refusal_of([&] { decide_amendment(id, "accept", amendment); });
  EXPECT_EQ(error.code(), "step_closed");
  EXPECT_EQ(error.details(), (Json{{"step_id", ids[0]}}));
  EXPECT_EQ(fingerprint(), before);
  // The refusal does not decide the amendment; it is still pending afterwards.
  EXPECT_EQ(plan_status(id)["plan"]["pending_amendments"].size(), 1u);
}

TEST_F(PlanDecisionTest, AnAcceptanceRefusedAtTheStepLimitRollsBackEverything) {
  Json steps = Json::array();
  // 199 steps leave room for exactly one more under the limit of 200.
  for (int i = 0; i < 199; ++i) steps.push_back(plan_step("s" + std::to_string(i)));
  const std::string id = active(Json::array({{{"title", "Tout"}, {"steps", steps}}}));
  const Strings ids = step_ids(id);
  // Each fits the plan in force when proposed; together they pass the limit.
  const std::string first = propose(id, {add(1, "n1")});
  // When proposed, this counts 199 + 1 = 200, since a modification adds nothing to the total, so
  // it is taken. After `first` is accepted the plan has 200 steps and the same addition would make
  // 201, so acceptance is refused. The modification of step 5 must not survive either: an
  // amendment is applied whole or not at all.
  const std::string second =
      propose(id, {Json{{"op", "modify"}, {"step_id", ids[5]}, {"step", plan_step("m")}}, add(1, "n2")});
  decide_amendment(id, "accept", first);
  const std::string before = fingerprint();
  const PlanError error = refusal_of([&] { decide_amendment(id, "accept", second); });
  EXPECT_EQ(error.code(), "too_many_steps");
  EXPECT_EQ(fingerprint(), before);
  const Json view = plan_status(id)["plan"];
  // Version 2 comes from `first`; the refused acceptance did not raise it.
  EXPECT_EQ(view["version"], 2);
  EXPECT_EQ(view["progress"]["total"], 200);
  EXPECT_EQ(view["pending_amendments"].at(0)["amendment_id"], second);
}

TEST_F(PlanDecisionTest, ProposalsAreRecordedOnlyOnAnActivePlan) {
  const std::string fresh = draft();
  // A draft has no amendments: its wording is settled by rejecting it and creating another plan,
  // as the message tells the caller.
  const PlanError on_draft = refusal_of([&] { propose(fresh, {add(1, "x")}); });
  EXPECT_EQ(on_draft.code(), "plan_not_active");
  EXPECT_EQ(on_draft.message(),
            "Amendments apply to an active plan only. To change a draft, the user rejects it and a "
            "new plan is created.");

  const std::string id = active();
  const std::string before = fingerprint();
  // A justification of one space counts as missing, while " Ajouter " further down is accepted.
  // Phase 3 is out of range because the plan has two.
  const struct {
    std::string name;
    Json justification, operations;
    std::string code;
  } cases[] = {
      {"no justification", " ", Json::array({add(1, "x")}), "missing_field"},
      {"no operation", "j", Json::array(), "invalid_operations"},
      {"phase beyond", "j", Json::array({add(3, "x")}), "invalid_phase"},
      {"unknown step", "j", Json::array({Json{{"op", "remove"}, {"step_id", "nope"}}}), "unknown_step"},
      {"secret", "password: hunter2", Json::array({add(1, "x")}), "sensitive_content"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(refusal_of([&] {
                propose_amendment(id, test.justification, test.operations, "ai:claude");
              }).code(),
              test.code);
  }
  EXPECT_EQ(fingerprint(), before);
  // An author outside the accepted form raises ValueError, as an unknown channel does in validate.
  EXPECT_THROW(propose_amendment(id, "j", Json::array({add(1, "x")}), "someone"), ValueError);

  const Json proposed = propose_amendment(id, " Ajouter ", Json::array({add(2, "d", 1)}), "ai:cursor");
  EXPECT_EQ(proposed["status"], "proposed");
  EXPECT_EQ(proposed["message"],
            "Amendment recorded. It changes nothing until the user accepts it, in the Olmex "
            "dashboard or here with plan_validate after they agree explicitly.");
  const Json event = history(id)["events"].back();
  EXPECT_EQ(event["kind"], "amendment_proposed");
  EXPECT_EQ(event["actor"], "ai:cursor");
  // The event names the version in force when the proposal was made, since a proposal creates
  // none.
  EXPECT_EQ(event["version"], 1);
  EXPECT_EQ(event["amendment_id"], proposed["amendment_id"]);
  EXPECT_EQ(refusal_of([] { history("nope"); }).code(), "not_found");
}

// ---- Several engine processes on one plan file

// Runs `work` in a child process once `go` is readable, and gives what it wrote to the pipe.
class Child {
 public:
  // Forks at once, and the child works on its own copy of `work` and of the test's memory. The
  // child's branch leaves through _exit on each path, so it never returns into the test. The
  // parent returns immediately and collects the output later with result().
  Child(int go, const std::function<Json()>& work) {
    // The child writes to out[1] and the parent reads from out[0]; each side closes the end it
    // does not use.
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close_fd(out[0]);
      char byte = 0;
      // Blocks until the parent releases the race. One byte is taken, so a sibling waiting on the
      // same pipe still finds its own. Any other outcome exits with code 3, which result() reports
      // as a failure.
      if (read(go, &byte, 1) != 1) _exit(3);
      std::string text;
      try {
        text = json_text(work());
      } catch (const PlanError& error) {
        // A refusal is an expected outcome of a race, so it is sent back as data, with "status"
        // and "code", rather than failing the child. This handler must stand before the one for
        // std::exception, which would also match a PlanError.
        text = json_text(error.as_dict());
      } catch (const std::exception& error) {
        text = json_text(Json{{"status", "error"}, {"what", error.what()}});
      }
      const char* data = text.data();
      std::size_t left = text.size();
      while (left > 0) {
        // A pipe may take fewer bytes than offered, so the loop moves on by the count actually
        // written until nothing is left.
        const ssize_t n = write(out[1], data, left);
        if (n <= 0) _exit(4);
        data += n;
        left -= static_cast<std::size_t>(n);
      }
      // Unlike exit, _exit runs no exit handlers or static destructors. The copies of the test
      // fixture held by the child are not torn down either; they belong to the parent.
      _exit(0);
    }
    // Unless the parent drops its copy of the write end, the read in result() never meets the end
    // of the stream. Doing it here, before another Child is forked, also keeps the sibling from
    // inheriting it.
    close_fd(out[1]);
    out_ = out[0];
  }

  // Waits for the child to end and gives what it wrote.
  Json result() {
    // Reads to the end before waiting for the exit: a child with more output than the pipe holds
    // would block in write, and waiting first would hang both sides. The descriptor is closed and
    // the process reaped here, so call this once per Child.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close_fd(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A child that ended before writing gives null instead of a parse error; its exit code has
    // already failed the check above.
    return text.empty() ? Json(nullptr) : Json::parse(text);
  }

 private:
  static void close_fd(int fd) { ::close(fd); }
  pid_t pid_ = -1;
  int out_ = -1;
};

// Starts two processes that run `first` and `second` at the same moment and gives their results.
std::pair<Json, Json> race(const std::function<Json()>& first, const std::function<Json()>& second) {
  // No connection of this process may be open on the file when it forks.
  db::reset();
  // Both children inherit the read end and block on it, so neither starts its work while the other
  // is still being forked.
  int go[2];
  if (pipe(go) != 0) throw std::runtime_error("pipe");
  Child a(go[0], first);
  Child b(go[0], second);
  // Two bytes, one for each child. With a single one, the second child would wait forever and
  // result() with it.
  const char start[2] = {1, 1};
  EXPECT_EQ(write(go[1], start, 2), 2);
  ::close(go[0]);
  ::close(go[1]);
  // The pair follows the order of the arguments, not the order of finishing; callers find the
  // winner by status. Reading a first is harmless if b ends sooner, as its output waits in its own
  // pipe.
  return {a.result(), b.result()};
}

TEST_F(PlanDecisionTest, TwoProcessesClosingOneStepWriteOneClosure) {
  const std::string id = active();
  const std::string a = step_ids(id)[0];
  const auto closing = [&](const std::string& text) {
    // Captures by copy because the returned function outlives this call: a reference to `text`
    // would point to a temporary string that is gone by the time the child runs.
    return [=] { return close_step(id, a, text, {"preuve"}, "ai:claude"); };
  };
  const auto [first, second] = race(closing("premier"), closing("second"));
  // Either process may win, so the roles are taken from the statuses. If neither closed the step,
  // `winner` is the second result and the assertion below fails with both printed.
  const Json& winner = first["status"] == "closed" ? first : second;
  const Json& loser = first["status"] == "closed" ? second : first;
  ASSERT_EQ(winner["status"], "closed") << first << second;
  // Losing this race is an ordinary result, not a refusal. It hands back the stored closure, so
  // the loser sees the winner's deliverable and not its own text.
  EXPECT_EQ(loser["status"], "already_closed");
  const Json closure = transaction(Access::read, [&](Connection& c, Codec& k) {
    return store::load_closures(c, k, id);
  });
  ASSERT_EQ(closure.size(), 1u);
  EXPECT_EQ(loser["closure"]["deliverable"], closure[a]["deliverable"]);
  Strings closed;
  for (const std::string& kind : kinds(id)) {
    if (kind == "step_closed") closed.push_back(kind);
  }
  EXPECT_EQ(closed.size(), 1u);
}

TEST_F(PlanDecisionTest, TwoProcessesDecidingOneAmendmentDecideItOnce) {
  const std::string id = active();
  const std::string amendment = propose(id, {add(1, "n")});
  const auto deciding = [&](const std::string& decision) {
    return [=] { return validate(id, "amendment", decision, "dashboard", std::nullopt, amendment); };
  };
  const auto [first, second] = race(deciding("accept"), deciding("reject"));
  // The loser is the one that was refused, since the winner's status depends on which decision got
  // through first. If both were refused, the check on the winner fails.
  const bool first_won = first["status"] != "refused";
  const Json& winner = first_won ? first : second;
  const Json& loser = first_won ? second : first;
  EXPECT_TRUE(winner["status"] == "accepted" || winner["status"] == "rejected") << first << second;
  EXPECT_EQ(loser["status"], "refused") << first << second;
  EXPECT_EQ(loser["code"], "amendment_decided");

  const Json h = history(id);
  std::size_t decisions = 0;
  for (const Json& e : h["events"]) {
    if (e["kind"] == "amendment_accepted" || e["kind"] == "amendment_rejected") ++decisions;
  }
  EXPECT_EQ(decisions, 1u);
  // The number of versions depends on the winner: an acceptance adds version 2 to version 1, a
  // rejection leaves version 1 alone.
  EXPECT_EQ(h["versions"].size(), first["status"] == "accepted" || second["status"] == "accepted" ? 2u : 1u);
}

// ---- The database's write lock

TEST_F(PlanDecisionTest, AWriteWaitsForAnotherWriterAndGivesUpAfterFiveSeconds) {
  const std::string id = draft();
  // A connection of its own plays the other writer. BEGIN IMMEDIATE takes SQLite's write lock at
  // once, without waiting for a first write.
  Connection holder(config::db_path());

  // The other writer lets go after a moment: the decision waits, then goes through.
  holder.exec("BEGIN IMMEDIATE");
  // While this thread runs it alone uses `holder`; the test touches that connection again only
  // after joining it.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.exec("COMMIT");
  });
  const auto waited_from = std::chrono::steady_clock::now();
  Json result;
  std::thread decide([&] { result = validate(id, "plan", "accept", "dashboard"); });
  decide.join();
  release.join();
  EXPECT_EQ(result["status"], "accepted");
  // The bound is 250 ms and not 300 because the clock starts after the releasing thread, which may
  // already be part of the way through its sleep.
  EXPECT_GE(std::chrono::steady_clock::now() - waited_from, std::chrono::milliseconds(250));

  // The other writer keeps the lock: the operation fails as busy and writes nothing.
  const std::string before = fingerprint();
  holder.exec("BEGIN IMMEDIATE");
  std::string failure;
  bool operational = false;
  const auto started = std::chrono::steady_clock::now();
  // An exception leaving a std::thread ends the whole process, so the database error is caught
  // inside and its outcome carried out in locals, read after the join.
  std::thread blocked([&] {
    try {
      validate(id, "plan", "reject", "dashboard");
    } catch (const sqlite::Error& error) {
      // The low byte of an extended SQLite code is its primary code. SQLITE_BUSY_SNAPSHOT, for
      // example, is 517, and 517 & 0xff gives 5, SQLITE_BUSY.
      failure = (error.code & 0xff) == SQLITE_BUSY ? "busy" : error.what();
      operational = is_operational(error);
    }
  });
  blocked.join();
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lock is held until the blocked call has given up, so the wait measured above ends by
  // timeout and not by release.
  holder.exec("ROLLBACK");
  EXPECT_EQ(failure, "busy");
  EXPECT_TRUE(operational);
  // Half a second of slack under the five-second wait allows for the way SQLite adds up its
  // sleeps.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_EQ(fingerprint(), before);
}

// Being a database error is not enough: a constraint violation and a misuse are sqlite::Error too,
// yet do not count as operational. The I/O and trigger rows use extended codes, so the
// classification must hold for those as well as for primary ones.
TEST(PlanErrorKinds, OnlyOperationalDatabaseFailuresMeanPlansAreUnavailable) {
  const struct {
    std::string name;
    std::function<void()> raise;
    bool operational;
  } cases[] = {
      {"busy", [] { throw sqlite::Error(SQLITE_BUSY, "busy"); }, true},
      {"missing table", [] { throw sqlite::Error(SQLITE_ERROR, "no such table"); }, true},
      {"disk I/O", [] { throw sqlite::Error(SQLITE_IOERR_WRITE, "io"); }, true},
      {"read-only", [] { throw sqlite::Error(SQLITE_READONLY, "ro"); }, true},
      {"constraint", [] { throw sqlite::Error(SQLITE_CONSTRAINT_TRIGGER, "frozen"); }, false},
      {"misuse", [] { throw sqlite::Error(SQLITE_MISUSE, "misuse"); }, false},
      {"refusal", [] { throw PlanError("not_found", "x"); }, false},
      {"value", [] { throw ValueError("x"); }, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    try {
      test.raise();
    } catch (const std::exception& error) {
      // The error arrives as a plain std::exception, so is_operational has to tell the kinds apart
      // by the object's real type.
      EXPECT_EQ(is_operational(error), test.operational);
    }
  }
}

TEST(PlanNextAction, FollowsWhereThePlanStands) {
  // Each row sets only the fields that matter and leaves the others at their defaults. The two
  // rows with awaiting_phase 3 differ in `rejected` alone, which shows that a rejection replaces
  // the request for a review.
  const struct {
    NextActionState state;
    std::string text;
  } cases[] = {
      {{.status = "abandoned"}, "The plan was abandoned. Nothing more to do."},
      {{.status = "done"}, "All phases are validated. The plan is complete."},
      {{.status = "active", .awaiting_phase = 3},
       "Phase 3 is complete. Ask the user to review it; after they approve it explicitly, call "
       "plan_validate with target \"phase\" and phase 3. No step is served until then."},
      {{.status = "active", .awaiting_phase = 3, .rejected = true}, kRejectedText},
      {{.status = "active", .current_paused = true},
       "The current step is paused after an automatic run. Call plan_current_step to see why, "
       "then ask the user how to continue."},
      {{.status = "active"}, "Call plan_current_step to get the step to work on."},
  };
  for (const auto& test : cases) EXPECT_EQ(next_action(test.state), test.text) << test.text;
  // While the phase still has steps to do, the phase number does not appear in the text; it is
  // used once the closure completes the phase.
  EXPECT_EQ(closure_next_action(false, 2), "Call plan_current_step for the next step.");
  EXPECT_EQ(closure_next_action(true, 2),
            "Phase 2 is complete. Stop here and ask the user to review it; they validate it in the "
            "Olmex dashboard, or here with plan_validate after they agree explicitly.");
}

}  // namespace
}  // namespace olmex::plans
