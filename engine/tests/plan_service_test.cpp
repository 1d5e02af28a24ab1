/*
 * Drives the plan service end to end, from creation through status, listing, detail and export,
 * and compares the JSON it returns with literal expectations. Plans come from the public create
 * call. Later states are then written straight through the store layer, because these tests check
 * what is read back and not the decisions that lead there. The helpers lean on one fixed layout,
 * steps a and b in the first phase and c in the second, so ids, stored statuses and expected
 * titles all line up by index. Any data a test writes must be committed by its transaction before
 * a service call can read it.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/plans/codec.hpp"
#include "olmex_core/plans/model.hpp"
#include "olmex_core/plans/service.hpp"
#include "olmex_core/plans/store.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"
#include "plan_fixtures.hpp"
#include "test_support.hpp"

namespace olmex::plans {
namespace {

using codec::Access;
using codec::Codec;
using codec::transaction;
using sqlite::Connection;

using fixtures::plan_step;

// The tests depend on this exact shape: phase "Socle" holds steps a and b, phase "Finition" holds
// step c. Ids 0, 1 and 2 therefore mean a, b and c throughout, and a change in the fixture shifts
// the percentages, numbers and titles expected below.
const Json kPhases = fixtures::two_phases();

// These texts are compared whole with next_action, so a change of wording in the service has to be
// repeated here.
const char* const kDraftText =
    "Draft. Show the plan to the user; after they approve it explicitly, call plan_validate with "
    "target \"plan\" and decision \"accept\".";
const char* const kWorkText = "Call plan_current_step to get the step to work on.";
const char* const kPausedText =
    "The current step is paused after an automatic run. Call plan_current_step to see why, then "
    "ask the user how to continue.";
// The phase number is written into the text, so it fits only a plan whose first phase is the one
// waiting.
const char* const kAwaitingText =
    "Phase 1 is complete. Ask the user to review it; after they approve it explicitly, call "
    "plan_validate with target \"phase\" and phase 1. No step is served until then.";

// Returns the keys in the order the object yields them. Comparing that list pins both the set of
// fields and their order, so adding or moving a field in a view fails the test.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (const auto& item : map.items()) out.push_back(item.key());
  return out;
}

// Every plan operation reads the database of the data folder: each test gets its own.
class PlanServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::reset();
  }
  void TearDown() override {
    db::reset();
  }

  // Goes through the real service, so the plan starts as a draft with its creation event already
  // recorded. Returns the plan object without the "status" wrapper around it.
  static Json create(const std::string& project = "Olmex", const std::string& goal = "Livrer") {
    return create_plan(project, goal, kPhases, "ai:desktop")["plan"];
  }

  // The plan's current layout, in order.
  static std::vector<std::string> step_ids(const std::string& plan_id) {
    std::vector<std::string> out;
    transaction(Access::read, [&](Connection& c, Codec& k) {
      for (const Json& s : store::load_steps(c, k, plan_id)) out.push_back(s["id"]);
    });
    return out;
  }

  // Puts the plan where the user's decisions and the step work would have put it.
  static void set_state(const std::string& plan_id, const std::string& status,
                        std::int64_t validated, const std::vector<std::string>& step_statuses) {
    // The ids are read in a transaction of their own, finished before the write one begins.
    // Statuses are matched to ids by index, so the list may be shorter than the layout but must
    // not be longer: a fourth status would read past the end of ids.
    const auto ids = step_ids(plan_id);
    transaction(Access::write, [&](Connection& c, Codec&) {
      store::set_plan(c, plan_id, {.status = status, .phases_validated = validated});
      for (std::size_t i = 0; i < step_statuses.size(); ++i) {
        store::set_step_status(c, ids[i], step_statuses[i]);
      }
    });
  }

  // The query has to yield a row with an integer in its first column, since the result of the step
  // is not looked at. A count(*) gives one row even on an empty table.
  static std::int64_t count(const std::string& sql) {
    return transaction(Access::read, [&](Connection& c, Codec&) {
      auto statement = c.prepare(sql);
      statement.step();
      return statement.integer(0);
    });
  }

  // As a member it is built before SetUp and destroyed after TearDown, so both resets run while it
  // still exists.
  olmex::testing::TempHome home_;
};

TEST_F(PlanServiceTest, NewDraftIsAllPendingWithNothingCurrent) {
  // The padded project and goal are deliberate: the view must give both back without the outer
  // spaces.
  const Json result = create_plan("  Olmex ", " Livrer la version ", kPhases, "ai:desktop");
  EXPECT_EQ(result["status"], "created");
  const Json& plan = result["plan"];
  EXPECT_EQ(keys(plan),
            (std::vector<std::string>{"plan_id", "project", "goal", "status", "version", "progress",
                                      "phases_validated", "phase_count", "phases", "current_step",
                                      "pending_amendments", "created_by", "created_at",
                                      "updated_at", "next_action"}));
  EXPECT_EQ(plan["project"], "Olmex");
  EXPECT_EQ(plan["goal"], "Livrer la version");
  EXPECT_EQ(plan["status"], "draft");
  EXPECT_EQ(plan["version"], 1);
  EXPECT_EQ(plan["progress"], (Json{{"closed", 0}, {"total", 3}, {"percent", 0}}));
  EXPECT_EQ(plan["phases_validated"], 0);
  EXPECT_EQ(plan["phase_count"], 2);
  EXPECT_TRUE(plan["current_step"].is_null());
  EXPECT_EQ(plan["pending_amendments"], Json::array());
  EXPECT_EQ(plan["created_by"], "ai:desktop");
  EXPECT_EQ(plan["next_action"], kDraftText);

  const auto ids = step_ids(plan["plan_id"]);
  ASSERT_EQ(ids.size(), 3u);
  // Numbers shown to the user start at 1 and restart in each phase, so c is step 1 of phase 2. The
  // stored form checked further down counts from 0: the same step has phase_index 1 and position
  // 0.
  const Json expected_phases = {
      {{"number", 1},
       {"title", "Socle"},
       {"status", "pending"},
       {"steps",
        {{{"step_id", ids[0]}, {"number", 1}, {"title", "a"}, {"status", "todo"}},
         {{"step_id", ids[1]}, {"number", 2}, {"title", "b"}, {"status", "todo"}}}}},
      {{"number", 2},
       {"title", "Finition"},
       {"status", "pending"},
       {"steps", {{{"step_id", ids[2]}, {"number", 1}, {"title", "c"}, {"status", "todo"}}}}}};
  EXPECT_EQ(plan["phases"], expected_phases);

  // The steps are stored in place with their content; the draft has no version row yet.
  transaction(Access::read, [&](Connection& c, Codec& k) {
    const Json steps = store::load_steps(c, k, plan["plan_id"].get<std::string>());
    EXPECT_EQ(steps[1]["phase_index"], 0);
    EXPECT_EQ(steps[1]["position"], 1);
    EXPECT_EQ(steps[2]["phase_index"], 1);
    EXPECT_EQ(steps[2]["position"], 0);
    EXPECT_EQ(steps[2]["version_from"], 1);
    EXPECT_EQ(steps[2]["instruction"], "Faire c");
    const Json events = store::load_events(c, k, plan["plan_id"].get<std::string>());
    // An ASSERT leaves only this lambda, not the test. It is enough here to keep the lines below
    // from indexing an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "plan_created");
    EXPECT_EQ(events[0]["actor"], "ai:desktop");
    EXPECT_TRUE(events[0]["version"].is_null());
  });
  // The view already says version 1 and the steps carry version_from 1, yet no version row exists
  // at this stage.
  EXPECT_EQ(count("SELECT count(*) FROM plan_versions"), 0);
}

TEST_F(PlanServiceTest, RefusedCreationWritesNothing) {
  // A bad author is reported as a ValueError, while the refusals about the plan's content are
  // PlanErrors with a code callers can act on.
  EXPECT_THROW(create_plan("Olmex", "Livrer", kPhases, "assistant"), ValueError);
  try {
    create_plan("Olmex", "Livrer", Json::array(), "ai:desktop");
    FAIL() << "an empty draft was accepted";
  } catch (const PlanError& error) {
    EXPECT_EQ(error.code(), "invalid_phases");
  }
  // A secret is screened before the write as well.
  const Json leaky = {{{"title", "Socle"},
                       {"steps", {plan_step("carte 4111 1111 1111 1111")}}}};
  try {
    create_plan("Olmex", "Livrer", leaky, "ai:desktop");
    FAIL() << "a draft holding a card number was accepted";
  } catch (const PlanError& error) {
    EXPECT_EQ(error.code(), "sensitive_content");
  }
  // Counted after all three refusals, so a row left by any one of them shows up. The three tables
  // are the ones a successful creation fills: the plan, its steps and its creation event.
  for (const char* table : {"plans", "plan_steps", "plan_events"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
}

struct StateCase {
  const char* name;
  std::string status;
  std::int64_t validated;
  std::vector<std::string> steps;  // stored statuses of a, b, c
  std::vector<std::string> phase_states;
  std::vector<std::string> shown;  // statuses the view shows for a, b, c
  Json current;                    // phase and step numbers of the current step, or null
  std::string next_action;
};

TEST_F(PlanServiceTest, ViewFollowsWhereThePlanStands) {
  const std::vector<StateCase> cases = {
      {"first step under way", "active", 0, {"todo", "todo", "todo"}, {"open", "pending"},
       {"in_progress", "todo", "todo"}, {1, 1}, kWorkText},
      {"second step under way", "active", 0, {"closed", "todo", "todo"}, {"open", "pending"},
       {"closed", "in_progress", "todo"}, {1, 2}, kWorkText},
      {"current step paused", "active", 0, {"closed", "paused", "todo"}, {"open", "pending"},
       {"closed", "paused", "todo"}, {1, 2}, kPausedText},
      {"open phase complete", "active", 0, {"closed", "closed", "todo"},
       {"awaiting_validation", "pending"}, {"closed", "closed", "todo"}, nullptr, kAwaitingText},
      {"paused step of a later phase", "active", 0, {"closed", "todo", "paused"},
       {"open", "pending"}, {"closed", "in_progress", "paused"}, {1, 2}, kWorkText},
      {"second phase open", "active", 1, {"closed", "closed", "todo"}, {"validated", "open"},
       {"closed", "closed", "in_progress"}, {2, 1}, kWorkText},
      {"done", "done", 2, {"closed", "closed", "closed"}, {"validated", "validated"},
       {"closed", "closed", "closed"}, nullptr, "All phases are validated. The plan is complete."},
      {"abandoned", "abandoned", 1, {"closed", "closed", "todo"}, {"validated", "pending"},
       {"closed", "closed", "todo"}, nullptr, "The plan was abandoned. Nothing more to do."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A closed step never reopens, so each case starts from its own draft.
    const std::string plan_id = create()["plan_id"];
    const auto ids = step_ids(plan_id);
    set_state(plan_id, c.status, c.validated, c.steps);
    const Json plan = plan_status(plan_id)["plan"];
    EXPECT_EQ(plan["status"], c.status);
    std::vector<std::string> states, shown;
    // The steps of all phases are flattened into one list, to match the a, b, c order of the case.
    for (const Json& phase : plan["phases"]) {
      states.push_back(phase["status"]);
      for (const Json& s : phase["steps"]) shown.push_back(s["status"]);
    }
    EXPECT_EQ(states, c.phase_states);
    EXPECT_EQ(shown, c.shown);
    if (c.current.is_null()) {
      EXPECT_TRUE(plan["current_step"].is_null());
    } else {
      const int phase = c.current[0], number = c.current[1];
      // Turns phase and step numbers back into an index in the layout. Phase 1 starts at index 0,
      // so step 2 gives 1; phase 2 holds only c, so it is index 2 whatever the number. The title
      // follows from the index: {2, 1} gives 2, hence "c". A third step in phase 1 would break
      // this shortcut.
      const auto index = static_cast<std::size_t>(phase == 1 ? number - 1 : 2);
      const std::string title(1, static_cast<char>('a' + index));
      EXPECT_EQ(plan["current_step"], (Json{{"step_id", ids[index]},
                                            {"phase", phase},
                                            {"step", number},
                                            {"title", title}}));
    }
    EXPECT_EQ(plan["next_action"], c.next_action);
  }
}

TEST_F(PlanServiceTest, UnknownPlanIsRefusedByEveryReading) {
  // The list deduces one element type, so both functions must keep the same signature for this
  // loop to compile.
  for (auto read : {plan_status, plan_detail}) {
    try {
      read("absent");
      FAIL() << "an unknown plan was read";
    } catch (const PlanError& error) {
      // The whole refusal is compared, including the id that was asked for, which appears both in
      // the message and as its own field.
      EXPECT_EQ(error.as_dict(), (Json{{"status", "refused"},
                                       {"code", "not_found"},
                                       {"message", "No plan with id absent."},
                                       {"plan_id", "absent"}}));
    }
  }
}

TEST_F(PlanServiceTest, ListMatchesProjectsByCaseAndSpaceOnly) {
  const std::string elan = create("Projet Élan")["plan_id"];
  const std::string strasse = create("Straße")["plan_id"];
  // One letter longer than the first project: it would be listed too if the match were by prefix
  // or substring.
  const std::string other = create("Projet Élans")["plan_id"];

  // Returns the ids in listed order and checks on each call that the count field agrees with the
  // list. It has to use EXPECT, because ASSERT cannot be used in a function that returns a value.
  const auto listed = [](std::optional<std::string_view> project) {
    std::vector<std::string> out;
    const Json result = list_plans(project);
    EXPECT_EQ(result["count"], result["plans"].size());
    for (const Json& plan : result["plans"]) out.push_back(plan["plan_id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(listed("  projet élan\t"), Ids{elan});
  EXPECT_EQ(listed("PROJET ÉLAN"), Ids{elan});
  EXPECT_EQ(listed("strasse"), Ids{strasse});  // full folding: ß is ss
  // Accents are part of the name: folding the case of É gives é, never e.
  EXPECT_EQ(listed("Projet Elan"), Ids{});
  // Newest first, every plan when no project is wanted.
  EXPECT_EQ(listed(std::nullopt), (Ids{other, strasse, elan}));
  // An empty or blank name means no filter, the same as passing none, rather than a project
  // without a name.
  EXPECT_EQ(listed(""), (Ids{other, strasse, elan}));
  EXPECT_EQ(listed("   "), (Ids{other, strasse, elan}));
}

TEST_F(PlanServiceTest, SummaryCutsTheGoalAndCountsWhatWaits) {
  std::string goal;
  // 310 characters of two bytes each, 620 bytes in all. A cut counted in bytes would keep 150
  // characters at a limit of 300, so this goal tells the two ways of counting apart.
  for (int i = 0; i < 310; ++i) goal += "é";
  const std::string plan_id = create("Olmex", goal)["plan_id"];
  set_state(plan_id, "active", 0, {"closed", "closed", "todo"});
  transaction(Access::write, [&](Connection& c, Codec& k) {
    // The step "x" is not in the plan. The amendment is stored all the same, which is enough here
    // because only the number of waiting amendments and their justifications matter.
    const Json ops = {{{"op", "remove"}, {"step_id", "x"}}};
    store::insert_amendment(c, k, plan_id, 1, "ai:desktop", "une", ops);
    const std::string decided = store::insert_amendment(c, k, plan_id, 1, "ai:desktop", "deux", ops);
    // Of the three amendments this one is decided, so it must drop out of both the count in the
    // summary and the list in the plan view.
    store::decide_amendment(c, decided, "rejected", "user", "dashboard");
    store::insert_amendment(c, k, plan_id, 1, "ai:desktop", "trois", ops);
  });

  // Taken by value: the list is a temporary, and a reference into it would dangle after this
  // statement.
  const Json summary = list_plans()["plans"][0];
  EXPECT_EQ(keys(summary), (std::vector<std::string>{"plan_id", "project", "goal", "status",
                                                     "version", "progress", "phases_validated",
                                                     "phase_count", "awaiting_validation",
                                                     "pending_amendments", "updated_at"}));
  EXPECT_EQ(summary["goal"], goal.substr(0, 600));  // 300 two-byte characters
  EXPECT_EQ(summary["progress"], (Json{{"closed", 2}, {"total", 3}, {"percent", 66}}));
  // Holds the number of the waiting phase, counted from 1, not a flag. Both steps of phase 1 are
  // closed and no phase is validated yet, so it is 1.
  EXPECT_EQ(summary["awaiting_validation"], 1);
  EXPECT_EQ(summary["pending_amendments"], 2);

  const Json plan = plan_status(plan_id)["plan"];
  // Only the listing shortens the goal; the status and detail views return all 310 characters.
  EXPECT_EQ(plan["goal"], goal);
  ASSERT_EQ(plan["pending_amendments"].size(), 2u);
  EXPECT_EQ(plan["pending_amendments"][0]["justification"], "une");
  EXPECT_EQ(plan["pending_amendments"][1]["justification"], "trois");
  EXPECT_EQ(keys(plan["pending_amendments"][0]),
            (std::vector<std::string>{"amendment_id", "justification", "operations", "author",
                                      "created_at"}));
  EXPECT_EQ(plan_detail(plan_id)["plan"]["goal"], goal);

  transaction(Access::write,
              [&](Connection& c, Codec&) { store::set_plan(c, plan_id, {.phases_validated = 1}); });
  EXPECT_TRUE(list_plans()["plans"][0]["awaiting_validation"].is_null());
}

// An active plan at version 2: step a closed with its memory, step b paused by a run, step c
// modified by the accepted amendment into step d, and a proposed amendment that names a step
// still in the layout and one retired since.
struct History {
  // Ids of the steps and of the two amendments, kept so that tests can compare them with what the
  // views return.
  std::string plan_id, a, b, c, d, accepted, proposed;
};

// Writes the whole history in one transaction through the store. The ids must be those of a fresh
// draft in layout order, at least three of them. The order of the calls matters where a later row
// needs an earlier id: the amendment comes before its decision and version 2, and d comes before
// the proposal that moves it.
History make_history(const std::string& plan_id, const std::vector<std::string>& ids) {
  History h{plan_id, ids[0], ids[1], ids[2], "", "", ""};
  transaction(Access::write, [&](Connection& c, Codec& k) {
    store::set_plan(c, plan_id, {.status = "active", .current_version = 2});
    store::insert_version(c, k, plan_id, 1, "user", {{"steps", "v1"}});
    store::insert_closure(c, k, plan_id, h.a, 1, "ai:desktop", "le livrable", Json{"preuve"});
    store::set_step_status(c, h.a, "closed");
    // The closure above is not given the memory id. This event alone carries "mem-1", so the
    // detail view has to bring the two together to show it.
    store::insert_event(c, k, plan_id, "closure_memory", "ai:desktop",
                        {.step_id = h.a, .memory_id = "mem-1"});
    store::set_step_status(c, h.b, "paused");
    // The pause shown to the user is rebuilt from this event: the comment becomes the explanation,
    // the actor stays the actor, and reason and run_id come from the extra fields.
    store::insert_event(c, k, plan_id, "step_paused", "runner:nightly",
                        {.version = 1, .phase_index = 0, .step_id = h.b,
                         .comment = "trop long", .extra = {{"reason", "budget"}, {"run_id", "run-7"}}});
    h.accepted = store::insert_amendment(c, k, plan_id, 1, "ai:desktop", "reformuler c",
                                         {{{"op", "modify"}, {"step_id", h.c}, {"step", plan_step("d")}}});
    store::decide_amendment(c, h.accepted, "accepted", "user", "dashboard", 2);
    // A modified step is not edited in place. The old one is retired at version 2 and its
    // replacement is inserted under a new id at the same spot, phase index 1 and position 0, with
    // a link back to c.
    store::retire_step(c, h.c, 2);
    h.d = store::insert_step(c, k, plan_id, 1, 0, 2, plan_step("d"), h.c);
    // Naming the amendment here is what lets version 2 show its justification. Version 1 has none,
    // so its justification is empty.
    store::insert_version(c, k, plan_id, 2, "user", {{"steps", "v2"}}, h.accepted);
    // Each operation leads to a different result in the detail view: the move finds the title "d",
    // the removal names a retired step and gets null, and the addition gets no title field.
    h.proposed = store::insert_amendment(
        c, k, plan_id, 2, "ai:desktop", "ranger",
        {{{"op", "move"}, {"step_id", h.d}, {"phase", 1}, {"position", nullptr}},
         {{"op", "remove"}, {"step_id", h.c}},
         {{"op", "add"}, {"phase", 2}, {"position", nullptr}, {"step", plan_step("e")}}});
  });
  return h;
}

TEST_F(PlanServiceTest, DetailCompletesStepsAmendmentsAndHistory) {
  const std::string plan_id = create()["plan_id"];
  const History h = make_history(plan_id, step_ids(plan_id));
  const Json detail = plan_detail(plan_id);
  EXPECT_EQ(detail["status"], "ok");
  const Json& plan = detail["plan"];
  // The detail view is for reading the plan, so it omits the instruction that the status view
  // adds.
  EXPECT_FALSE(plan.contains("next_action"));
  EXPECT_EQ(keys(plan).back(), "events");
  EXPECT_EQ(plan["version"], 2);

  const Json& a = plan["phases"][0]["steps"][0];
  EXPECT_EQ(keys(a), (std::vector<std::string>{"step_id", "number", "title", "status",
                                               "instruction", "checklist", "deliverable",
                                               "closure", "pause"}));
  EXPECT_EQ(a["instruction"], "Faire a");
  EXPECT_EQ(a["checklist"], Json{"c1"});
  EXPECT_EQ(a["closure"]["deliverable"], "le livrable");
  EXPECT_EQ(a["closure"]["proofs"], Json{"preuve"});
  EXPECT_EQ(keys(a["closure"]).back(), "memory_id");
  EXPECT_EQ(a["closure"]["memory_id"], "mem-1");
  EXPECT_TRUE(a["pause"].is_null());

  const Json& b = plan["phases"][0]["steps"][1];
  EXPECT_EQ(b["status"], "paused");
  EXPECT_TRUE(b["closure"].is_null());
  // The time comes from the clock, so it is copied from the result. The comparison still checks
  // the other values and that no further field is present.
  EXPECT_EQ(b["pause"], (Json{{"reason", "budget"},
                              {"explanation", "trop long"},
                              {"run_id", "run-7"},
                              {"actor", "runner:nightly"},
                              {"at", b["pause"]["at"]}}));

  // The replacement stands first in phase 2, which shows that the retired c no longer takes a
  // place in the layout.
  const Json& d = plan["phases"][1]["steps"][0];
  EXPECT_EQ(d["step_id"], h.d);
  EXPECT_EQ(d["title"], "d");
  EXPECT_TRUE(d["pause"].is_null());

  ASSERT_EQ(plan["pending_amendments"].size(), 1u);
  const Json& ops = plan["pending_amendments"][0]["operations"];
  EXPECT_EQ(ops[0]["target_title"], "d");
  // The field must be present and null, which tells a step that has gone apart from an operation
  // that names none.
  EXPECT_TRUE(ops[1].contains("target_title"));
  EXPECT_TRUE(ops[1]["target_title"].is_null());  // c left the layout with version 2
  EXPECT_FALSE(ops[2].contains("target_title"));  // an add names no step

  // The creation times are copied from the result for the same reason as the pause time. The
  // comparison also shows that the detail view leaves the snapshots out.
  const Json expected_versions = {
      {{"version", 1}, {"author", "user"}, {"amendment_id", nullptr},
       {"created_at", plan["versions"][0]["created_at"]}, {"justification", ""}},
      {{"version", 2}, {"author", "user"}, {"amendment_id", h.accepted},
       {"created_at", plan["versions"][1]["created_at"]}, {"justification", "reformuler c"}}};
  EXPECT_EQ(plan["versions"], expected_versions);

  std::vector<std::string> kinds;
  for (const Json& event : plan["events"]) kinds.push_back(event["kind"]);
  // Only explicitly recorded events appear: the versions, amendments and status changes written
  // through the store add none of their own.
  EXPECT_EQ(kinds, (std::vector<std::string>{"plan_created", "closure_memory", "step_paused"}));

  // Once resumed, the step's old pause is no longer shown.
  transaction(Access::write, [&](Connection& c, Codec& k) {
    store::set_step_status(c, h.b, "todo");
    store::insert_event(c, k, plan_id, "step_resumed", "user",
                        {.via = "dashboard", .version = 2, .phase_index = 0, .step_id = h.b});
  });
  const Json resumed = plan_detail(plan_id)["plan"]["phases"][0]["steps"][1];
  EXPECT_EQ(resumed["status"], "in_progress");
  EXPECT_TRUE(resumed["pause"].is_null());

  // The plan's own view keeps the stored operations as they are.
  EXPECT_FALSE(plan_status(plan_id)["plan"]["pending_amendments"][0]["operations"][0].contains(
      "target_title"));
}

TEST_F(PlanServiceTest, ExportCarriesWholeRecordsOfTheWantedProject) {
  const std::string plan_id = create("Olmex")["plan_id"];
  // A second project, so that the filtered export has something to leave out and the unfiltered
  // one returns two plans.
  create("Autre");
  const History h = make_history(plan_id, step_ids(plan_id));

  // The filter ignores case and outer spaces, as the listing does.
  const Json exported = export_plans(" OLMEX ");
  ASSERT_EQ(exported.size(), 1u);
  const Json& plan = exported[0];
  EXPECT_EQ(plan["plan_id"], plan_id);
  EXPECT_FALSE(plan.contains("next_action"));
  const auto names = keys(plan);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"amendments", "events", "versions"}));
  EXPECT_EQ(plan["phases"][0]["steps"][0]["closure"]["memory_id"], "mem-1");
  EXPECT_EQ(plan["phases"][0]["steps"][1]["pause"]["run_id"], "run-7");
  // The export keeps operations as stored, while the detail view adds the title of the step they
  // name.
  EXPECT_FALSE(plan["pending_amendments"][0]["operations"][0].contains("target_title"));
  // Decided amendments are included as well, unlike in pending_amendments, which holds only the
  // proposal.
  ASSERT_EQ(plan["amendments"].size(), 2u);
  EXPECT_EQ(plan["amendments"][0]["id"], h.accepted);
  EXPECT_EQ(plan["amendments"][0]["status"], "accepted");
  EXPECT_EQ(plan["events"].size(), 3u);
  ASSERT_EQ(plan["versions"].size(), 2u);
  // The snapshot is exported with its version, so the content given to make_history comes back
  // unchanged.
  EXPECT_EQ(plan["versions"][1]["snapshot"], (Json{{"steps", "v2"}}));

  EXPECT_EQ(export_plans().size(), 2u);
  EXPECT_EQ(export_plans("ailleurs"), Json::array());
}

TEST_F(PlanServiceTest, ExportWithoutReadablePlanTablesIsEmpty) {
  // Creates the tables and a plan first, so the empty result comes from the failed reading and not
  // from having nothing to export.
  create();
  // The namespace is written in full because a bare store:: in this namespace means the plan
  // store. With its events table gone a plan can no longer be read whole, and the export answers
  // with an empty array instead of throwing.
  olmex::store::connect(config::db_path()).exec("DROP TABLE plan_events");
  EXPECT_EQ(export_plans(), Json::array());
}

}  // namespace
}  // namespace olmex::plans
