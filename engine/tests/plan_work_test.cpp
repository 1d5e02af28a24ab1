/*
 * Drives a plan through serving, closing, pausing and resuming its steps, and checks the returned
 * JSON, the rows and events written, and the memories made from closures. Each test starts in a
 * temporary home, builds a draft with create_plan, usually accepts it with validate, and then
 * calls the service functions. The static helpers read the results back through read transactions
 * or through history. Order matters: a closure is accepted for the current step, so step a has to
 * be closed before b. The fixture installs an embedder that records the transaction state, and
 * some tests override it with one that throws.
 */
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_embedder.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/model/models.hpp"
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
using Strings = std::vector<std::string>;

using fixtures::plan_step;
using fixtures::refusal_of;

// Two phases: "Socle" with steps a (two criteria) and b, "Finition" with step c.
const Json kPhases = fixtures::two_phases(2);

// Text with a card number, which a closure and a pause must both refuse with sensitive_content
// without writing an event.
const char* const kCard = "Carte 4111 1111 1111 1111 exp 12/29";

// Gives the member names in iteration order, so comparing the result with a list also fixes the
// order in which members appear in the JSON.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (const auto& item : map.items()) out.push_back(item.key());
  return out;
}

// Notes, for each embedding it is asked for, whether this thread's database connection was
// inside a transaction at that moment.
class WatchingEmbedder : public testing::FakeEmbedder {
 public:
  embedder::Vector embed(std::string_view text, std::string_view kind) override {
    auto& connection = olmex::store::connect(config::db_path());
    // SQLite switches autocommit off between BEGIN and the matching COMMIT or ROLLBACK, so zero
    // means that a transaction is open. SQLite admits one writer at a time, and an embedding
    // computed within a write transaction would keep other writers waiting for the model.
    inside_transaction.push_back(sqlite3_get_autocommit(connection.handle()) == 0);
    return FakeEmbedder::embed(text, kind);
  }
  // One entry per embed call, in call order. A test must check that it is not empty before looping
  // over it, because a loop over no entries would pass without proving anything.
  std::vector<bool> inside_transaction;
};

// Fails on each embedding. Its message is a text of its own, so a test can check that the log
// names the exception type without repeating the message.
class MissingModel : public embedder::Embedder {
 public:
  embedder::Vector embed(std::string_view, std::string_view) override {
    throw models::ModelMissing("modèle absent");
  }
};

// Each test works on the plans of a fresh data folder, with an embedder that needs no model.
class PlanWorkTest : public ::testing::Test {
 protected:
  // An active plan (its draft accepted), and its steps a, b, c.
  struct Active {
    std::string id;
    std::string a, b, c;
  };

  static Active active_plan(const Json& phases = kPhases) {
    const std::string id = create_plan("Olmex", "Livrer la version", phases, "ai:claude")["plan"]["plan_id"];
    // A new plan is a draft, and a draft has no current step. Without this acceptance,
    // current_step would serve nothing and closures would be refused.
    validate(id, "plan", "accept", "dashboard");
    const Strings ids = step_ids(id);
    // The at calls throw if the given phases hold fewer than two steps in total. A third step is
    // optional, and c stays empty without it.
    return {id, ids.at(0), ids.at(1), ids.size() > 2 ? ids.at(2) : ""};
  }

  // Gives the ids in the order load_steps returns them, which the callers take as plan order.
  // After an accepted amendment the list follows the new version: a replacement step stands at the
  // index of the step it replaced.
  static Strings step_ids(const std::string& plan_id) {
    Strings out;
    transaction(Access::read, [&](Connection& c, Codec& k) {
      for (const Json& s : store::load_steps(c, k, plan_id)) out.push_back(s["id"]);
    });
    return out;
  }

  // Closes a step with generated proofs, "preuve 1", "preuve 2" and so on. The closure needs a
  // proof for each criterion, so callers pass 2 for step a, which has two criteria, and keep the
  // default of 1 for step b.
  static Json close(const Active& plan, const std::string& step_id, const std::string& deliverable = "fait",
                    int proofs = 1) {
    Json list = Json::array();
    for (int k = 0; k < proofs; ++k) list.push_back("preuve " + std::to_string(k + 1));
    return close_step(plan.id, step_id, deliverable, list, "ai:claude");
  }

  // The events come oldest first, so tests take back() as the latest one.
  static Json events(const std::string& plan_id) { return history(plan_id)["events"]; }

  static Strings kinds(const std::string& plan_id) {
    Strings out;
    for (const Json& e : events(plan_id)) out.push_back(e["kind"]);
    return out;
  }

  // Runs a query whose first column is an integer. The statement has to be stepped before a column
  // can be read, and the query must yield a row; count(*) does so even on an empty table.
  static std::int64_t count(const std::string& sql) {
    return transaction(Access::read, [&](Connection& c, Codec&) {
      auto statement = c.prepare(sql);
      statement.step();
      return statement.integer(0);
    });
  }

  static std::size_t memory_count() { return db::collection->count(); }

  // C++ builds these members in declaration order and destroys them in reverse. The home therefore
  // exists before the embedder is put in place and outlives it, and fake_ has to come before use_,
  // which takes it as its argument.
  testing::TempHome home_;
  testing::ScopedConfig defaults_;
  // Typed as the watching class so that tests can read inside_transaction. use_ shares the same
  // object, so the record covers the calls made by the service.
  std::shared_ptr<WatchingEmbedder> fake_ = std::make_shared<WatchingEmbedder>();
  testing::ScopedEmbedder use_{fake_};
};

TEST_F(PlanWorkTest, FrameOfTheCurrentStepCarriesItsContentAndTheRule) {
  const Active plan = active_plan();
  const Json result = current_step(plan.id);
  EXPECT_EQ(result["status"], "ok");
  const Json& frame = result["frame"];
  EXPECT_EQ(keys(frame), (Strings{"plan_id", "goal", "project", "version", "phase", "step",
                                  "previous_deliverables", "rule", "paused"}));
  EXPECT_EQ(frame["goal"], "Livrer la version");
  EXPECT_EQ(frame["project"], "Olmex");
  EXPECT_EQ(frame["version"], 1);
  EXPECT_EQ(frame["phase"], (Json{{"number", 1}, {"total", 2}, {"title", "Socle"}}));
  // Numbers start at 1 and count within the phase: total is 2 here, although the plan has three
  // steps.
  EXPECT_EQ(frame["step"], (Json{{"step_id", plan.a},
                                 {"number", 1},
                                 {"total", 2},
                                 {"title", "a"},
                                 {"instruction", "Faire a"},
                                 {"checklist", {"c1", "c2"}},
                                 {"deliverable", "livrable a"}}));
  EXPECT_EQ(frame["previous_deliverables"], Json::array());
  EXPECT_EQ(frame["rule"], RULE);
  // The member is present and null on a step that is not paused, so readers can test its value
  // without checking that it exists.
  EXPECT_TRUE(frame["paused"].is_null());

  // The outer spaces are dropped before the deliverable is kept, so the next frame shows "le
  // livrable de a".
  close(plan, plan.a, "  le livrable de a  ", 2);
  const Json second = current_step(plan.id)["frame"];
  EXPECT_EQ(second["step"]["step_id"], plan.b);
  // Whole-object equality also shows that a short deliverable gets no memory_id or full_text
  // member, even when a memory was made for it.
  EXPECT_EQ(second["previous_deliverables"],
            (Json::array({{{"step_id", plan.a},
                           {"number", 1},
                           {"title", "a"},
                           {"deliverable", "le livrable de a"},
                           {"truncated", false}}})));
}

TEST_F(PlanWorkTest, WithoutACurrentStepTheReasonAndNextActionAreGiven) {
  const std::string draft = create_plan("Olmex", "But", kPhases, "ai:claude")["plan"]["plan_id"];
  const Active awaiting = active_plan();
  close(awaiting, awaiting.a, "x", 2);
  // Both steps of phase 1 are now closed. Step c in phase 2 is still open, but it is not served
  // until the phase has been validated.
  close(awaiting, awaiting.b);
  const Active abandoned = active_plan();
  // Rejecting a plan that was already accepted abandons it, so acceptance is not final.
  validate(abandoned.id, "plan", "reject", "dashboard");

  const struct {
    std::string name, plan_id, reason, message;
  } cases[] = {
      {"draft", draft, "draft",
       "Draft. Show the plan to the user; after they approve it explicitly, call plan_validate "
       "with target \"plan\" and decision \"accept\"."},
      {"awaiting", awaiting.id, "awaiting_validation",
       "Phase 1 is complete. Ask the user to review it; after they approve it explicitly, call "
       "plan_validate with target \"phase\" and phase 1. No step is served until then."},
      {"abandoned", abandoned.id, "abandoned", "The plan was abandoned. Nothing more to do."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(current_step(test.plan_id),
              (Json{{"status", "no_current_step"},
                    {"plan_id", test.plan_id},
                    {"reason", test.reason},
                    {"message", test.message}}));
  }
  // An unknown plan is a refusal, whereas a known plan with nothing to work on gives a normal
  // answer with a reason.
  EXPECT_EQ(refusal_of([] { current_step("nope"); }).code(), "not_found");
}

TEST_F(PlanWorkTest, ClosingTheLastStepOfAPhaseCompletesIt) {
  const Active plan = active_plan();
  const Json first = close(plan, plan.a, "fait", 2);
  EXPECT_EQ(keys(first), (Strings{"status", "step_id", "closure_id", "progress", "phase_complete",
                                  "memory_id", "next_action"}));
  EXPECT_EQ(first["status"], "closed");
  // Progress covers the whole plan, not the phase, and the percentage is rounded down: 1 of 3
  // gives 33, and 2 of 3 gives 66 below, not 67.
  EXPECT_EQ(first["progress"], (Json{{"closed", 1}, {"total", 3}, {"percent", 33}}));
  EXPECT_EQ(first["phase_complete"], false);
  EXPECT_EQ(first["next_action"], "Call plan_current_step for the next step.");

  const Json last = close(plan, plan.b);
  EXPECT_EQ(last["phase_complete"], true);
  EXPECT_EQ(last["progress"], (Json{{"closed", 2}, {"total", 3}, {"percent", 66}}));
  EXPECT_EQ(last["next_action"],
            "Phase 1 is complete. Stop here and ask the user to review it; they validate it in "
            "the Olmex dashboard, or here with plan_validate after they agree explicitly.");
  const Json history_events = events(plan.id);
  Strings tail;
  for (const Json& e : history_events) {
    // Each closure adds its memory link after its own events, so the full order is step_closed,
    // closure_memory, step_closed, phase_completed, closure_memory. Leaving the links out makes
    // the plan's own sequence easy to compare.
    if (e["kind"] != "closure_memory") tail.push_back(e["kind"]);
  }
  EXPECT_EQ(tail, (Strings{"plan_created", "plan_validated", "step_closed", "step_closed",
                           "phase_completed"}));
  const Json& completed = history_events.back();
  EXPECT_EQ(completed["kind"], "closure_memory");  // the link comes after the closure's events
  EXPECT_EQ(current_step(plan.id)["reason"], "awaiting_validation");
}

TEST_F(PlanWorkTest, RefusedClosuresWriteNothing) {
  const Active plan = active_plan();
  // A step that a modification replaced belongs to an earlier version.
  const std::string amendment =
      propose_amendment(plan.id, "Préciser b", Json::array({Json{{"op", "modify"}, {"step_id", plan.b}, {"step", plan_step("b2")}}}),
                        "ai:claude")["amendment_id"];
  // From here plan.b still holds the id of the replaced step, while step_ids gives its replacement
  // at index 1. The first two cases below thus tell a step whose turn has not come from one that
  // left the current version.
  validate(plan.id, "amendment", "accept", "dashboard", std::nullopt, amendment);
  const Active abandoned = active_plan();
  validate(abandoned.id, "plan", "reject", "dashboard");

  const struct {
    std::string name, plan_id, step_id;
    // Proofs match criteria by position. With the single proof "p" against c1 and c2, the first is
    // covered and the refusal names criterion 2, "c2", counting from 1. The abandoned plan and
    // card number cases give two proofs, so an incomplete closure cannot be the cause of their
    // refusal.
    Json deliverable, proofs;
    std::string code;
    // Compared as a whole object, so an extra or missing member fails the case too.
    Json detail;
  } cases[] = {
      {"not current", plan.id, step_ids(plan.id)[1], "x", {"p"}, "not_current_step",
       {{"current_step_id", plan.a}}},
      {"old version", plan.id, plan.b, "x", {"p"}, "unknown_step", {{"step_id", plan.b}}},
      {"never a step", plan.id, "nope", "x", {"p"}, "unknown_step", {{"step_id", "nope"}}},
      {"unknown plan", "nope", plan.a, "x", {"p"}, "not_found", {{"plan_id", "nope"}}},
      {"plan not active", abandoned.id, abandoned.a, "x", {"p", "q"}, "plan_not_active",
       {{"plan_status", "abandoned"}}},
      {"missing proof", plan.id, plan.a, "x", {"p"}, "incomplete_closure",
       {{"deliverable_missing", false},
        {"missing_proofs", {{{"criterion", 2}, {"text", "c2"}}}}}},
      {"card number", plan.id, plan.a, kCard, {"p", "q"}, "sensitive_content",
       {{"reason", "payment_card"}}},
  };
  // Creating, validating and amending the plans already wrote events, so this baseline is taken
  // after the setup. No step has been closed yet, which is why closures and memories are compared
  // with zero instead.
  const std::int64_t events_before = count("SELECT count(*) FROM plan_events");
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const PlanError error = refusal_of([&] {
      close_step(test.plan_id, test.step_id, test.deliverable, test.proofs, "ai:claude");
    });
    EXPECT_EQ(error.code(), test.code);
    EXPECT_EQ(error.details(), test.detail);
  }
  EXPECT_EQ(count("SELECT count(*) FROM plan_closures"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM plan_events"), events_before);
  EXPECT_EQ(memory_count(), 0u);
  // The capital letter alone makes this actor invalid, since "ai:claude" is accepted elsewhere.
  // Both proofs are given, so nothing else is wrong with the call.
  EXPECT_THROW(close_step(plan.id, plan.a, "x", {"p", "q"}, "ai:Claude"), ValueError);
}

TEST_F(PlanWorkTest, ClosingAClosedStepAgainGivesTheFirstClosure) {
  const Active plan = active_plan();
  close(plan, plan.a, "premier livrable", 2);
  // The closing time comes from the clock, so it is read from the stored closure, found by step
  // id, to build the exact answer expected below.
  const Json closure = transaction(Access::read, [&](Connection& c, Codec& k) {
    return store::load_closures(c, k, plan.id)[plan.a];
  });
  const std::int64_t events_before = count("SELECT count(*) FROM plan_events");
  const std::size_t memories_before = memory_count();
  validate(plan.id, "plan", "reject", "dashboard");  // even on an abandoned plan

  // The deliverable, proofs and actor all differ from the first call. None of them may appear in
  // the answer, which repeats the first closure.
  const Json again = close_step(plan.id, plan.a, "autre", {"x", "y"}, "ai:cursor");
  EXPECT_EQ(again, (Json{{"status", "already_closed"},
                         {"step_id", plan.a},
                         {"closure",
                          {{"deliverable", "premier livrable"},
                           {"proofs", {"preuve 1", "preuve 2"}},
                           {"author", "ai:claude"},
                           {"closed_at", closure["created_at"]}}},
                         {"message",
                          "This step is already closed and its deliverable does not change. Call "
                          "plan_current_step for the step to work on."}}));
  EXPECT_EQ(count("SELECT count(*) FROM plan_events"), events_before + 1);  // the rejection only
  EXPECT_EQ(memory_count(), memories_before);
}

TEST_F(PlanWorkTest, ClosureIsKeptAsAMemoryWrittenOutsideThePlanTransaction) {
  const Active plan = active_plan();
  // The line break inside the deliverable has to survive into the memory text, where the
  // deliverable comes last.
  const Json closed = close(plan, plan.a, "Le livrable\nsur deux lignes", 2);
  ASSERT_TRUE(closed["memory_id"].is_string());
  const std::string memory_id = closed["memory_id"];

  const Json found = db::collection->get({.ids = Strings{memory_id}});
  ASSERT_EQ(found["ids"].size(), 1u);
  EXPECT_EQ(found["documents"][0],
            "Plan step closed: a\nPlan goal: Livrer la version\nPhase 1/2, step 1/2, closed by "
            "ai:claude.\n\nDeliverable:\nLe livrable\nsur deux lignes");
  // The metadata is decoded first, so that tags can be compared as an array.
  const Json meta = helpers::deserialize_meta(found["metadatas"][0]);
  EXPECT_EQ(meta["type"], "context");
  EXPECT_EQ(meta["project"], "Olmex");
  EXPECT_EQ(meta["tags"], Json::array({"plan"}));
  EXPECT_EQ(meta["importance"], 6);
  // The source holds the plan id, which leads back from the memory to its plan. The event checked
  // below gives the link the other way, from the step to its memory.
  EXPECT_EQ(meta["source"], "plan:" + plan.id);

  const Json link = events(plan.id).back();
  EXPECT_EQ(link["kind"], "closure_memory");
  EXPECT_EQ(link["actor"], "ai:claude");
  EXPECT_EQ(link["step_id"], plan.a);
  EXPECT_EQ(link["memory_id"], memory_id);
  EXPECT_EQ(plan_detail(plan.id)["plan"]["phases"][0]["steps"][0]["closure"]["memory_id"], memory_id);

  // Every embedding of the closure memory ran with this thread's connection outside any
  // transaction.
  ASSERT_FALSE(fake_->inside_transaction.empty());
  for (const bool inside : fake_->inside_transaction) EXPECT_FALSE(inside);

  // A second closure of the same text still makes its own memory: no near-duplicate handling.
  const Active other = active_plan();
  close(other, other.a, "Le livrable\nsur deux lignes", 2);
  // One memory for each of the two plans, although step title, goal and deliverable are the same.
  EXPECT_EQ(memory_count(), 2u);
}

TEST_F(PlanWorkTest, AClosureWhoseMemoryFailsStillSucceedsWithoutIt) {
  const Active plan = active_plan();
  // Takes the place of the fixture's embedder until the end of the test, so the closure below
  // meets the missing model after the plan has been set up.
  testing::ScopedEmbedder missing(std::make_shared<MissingModel>());
  testing::LogCapture logs;
  const Json closed = close(plan, plan.a, "fait", 2);
  EXPECT_EQ(closed["status"], "closed");
  EXPECT_TRUE(closed["memory_id"].is_null());
  EXPECT_EQ(memory_count(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM plan_closures"), 1);
  // With no memory there is nothing to link, so the closure stands without this event.
  EXPECT_EQ(count("SELECT count(*) FROM plan_events WHERE kind = 'closure_memory'"), 0);
  bool warned = false;
  for (const std::string& line : logs.messages()) {
    if (line == "suivi : souvenir de clôture non créé (olmex::models::ModelMissing)") warned = true;
    // The exception's own message must stay out of every captured line; the warning gives its type
    // alone.
    EXPECT_EQ(line.find("modèle absent"), std::string::npos) << line;
  }
  EXPECT_TRUE(warned);
  // The plan moves on to step b, so a failed memory does not hold up the work.
  EXPECT_EQ(current_step(plan.id)["frame"]["step"]["step_id"], plan.b);
}

TEST_F(PlanWorkTest, PreviousDeliverablesAreCutOnlyWhenAMemoryKeepsThemWhole) {
  // One character over the limit of 1500. The second case takes exactly 1500, to show that the
  // limit itself is not cut.
  const std::string long_text(1501, 'x');
  const struct {
    std::string name;
    std::string deliverable;
    bool with_memory;
    bool truncated;
  } cases[] = {
      {"1501 with memory", long_text, true, true},
      {"1500 with memory", long_text.substr(0, 1500), true, false},
      {"1501 without memory", long_text, false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Active plan = active_plan();
    Json closed;
    if (test.with_memory) {
      closed = close(plan, plan.a, test.deliverable, 2);
    } else {
      // The override ends with this block, so the next case gets the fixture's embedder back and
      // can make a memory again.
      testing::ScopedEmbedder missing(std::make_shared<MissingModel>());
      closed = close(plan, plan.a, test.deliverable, 2);
    }
    const Json previous = current_step(plan.id)["frame"]["previous_deliverables"].at(0);
    EXPECT_EQ(previous["truncated"], test.truncated);
    if (test.truncated) {
      // The cut keeps the first 1500 characters and adds no mark of its own; the truncated member
      // is what tells the reader that text is missing.
      EXPECT_EQ(previous["deliverable"], long_text.substr(0, 1500));
      EXPECT_EQ(previous["memory_id"], closed["memory_id"]);
      EXPECT_EQ(previous["full_text"], "Call memory_get with this memory_id to read the full deliverable.");
    } else {
      // At 1501 characters without a memory the text is shown whole, because the frame would have
      // no memory_id to offer for the rest.
      EXPECT_EQ(previous["deliverable"], test.deliverable);
      EXPECT_FALSE(previous.contains("memory_id"));
    }
  }
}

TEST_F(PlanWorkTest, APausedStepStaysCurrentAndItsFrameSaysWhy) {
  const Active plan = active_plan();
  EXPECT_EQ(pause_step(plan.id, plan.a, "runner:Nuit/1", "budget", "  Budget atteint  ", "run-7"),
            (Json{{"status", "paused"}, {"step_id", plan.a}, {"reason", "budget"}}));
  // The first pause is kept. This answer repeats the reason just given, "disagreement", while the
  // frame below still says "budget" with the first explanation.
  EXPECT_EQ(pause_step(plan.id, plan.a, "runner:Nuit/1", "disagreement", "encore"),
            (Json{{"status", "already_paused"}, {"step_id", plan.a}, {"reason", "disagreement"}}));

  const Json frame = current_step(plan.id)["frame"];
  EXPECT_EQ(frame["step"]["step_id"], plan.a);
  const Json& paused = frame["paused"];
  // The run id is not part of the frame; it is read from plan_detail further down.
  EXPECT_EQ(keys(paused), (Strings{"reason", "explanation", "actor", "at", "message"}));
  EXPECT_EQ(paused["reason"], "budget");
  EXPECT_EQ(paused["explanation"], "Budget atteint");
  EXPECT_EQ(paused["actor"], "runner:Nuit/1");
  EXPECT_EQ(paused["message"], PAUSED_RULE);
  const Json view = plan_status(plan.id)["plan"];
  EXPECT_EQ(view["phases"][0]["steps"][0]["status"], "paused");
  EXPECT_EQ(view["next_action"],
            "The current step is paused after an automatic run. Call plan_current_step to see "
            "why, then ask the user how to continue.");
  const Json pause = plan_detail(plan.id)["plan"]["phases"][0]["steps"][0]["pause"];
  EXPECT_EQ(pause["run_id"], "run-7");

  // A paused current step can still be closed.
  EXPECT_EQ(close(plan, plan.a, "fait", 2)["status"], "closed");
}

TEST_F(PlanWorkTest, PauseExplanationsAreCutAndScreened) {
  const Active plan = active_plan();
  // The limit counts characters, not bytes. This text has 4001 characters, and each é takes two
  // bytes in UTF-8. Keeping 4000 characters leaves one whole é, while a cut at 4000 bytes would
  // split it and leave invalid text.
  const std::string long_text = std::string(3999, 'e') + "éé";
  pause_step(plan.id, plan.a, "ai:claude", "disagreement", long_text);
  const Json pause = plan_detail(plan.id)["plan"]["phases"][0]["steps"][0]["pause"];
  EXPECT_EQ(pause["explanation"], std::string(3999, 'e') + "é");
  EXPECT_TRUE(pause["run_id"].is_null());

  // The step has to be running again before the refused pause, or the last check could not show
  // that the refusal left it unpaused. Resuming also writes an event, so the count is taken after
  // it.
  resume_step(plan.id, plan.a, "dashboard");
  const std::int64_t events_before = count("SELECT count(*) FROM plan_events");
  EXPECT_EQ(refusal_of([&] { pause_step(plan.id, plan.a, "ai:claude", "budget", kCard); }).code(),
            "sensitive_content");
  EXPECT_EQ(count("SELECT count(*) FROM plan_events"), events_before);
  EXPECT_EQ(plan_status(plan.id)["plan"]["phases"][0]["steps"][0]["status"], "in_progress");
}

TEST_F(PlanWorkTest, PauseRefusals) {
  const Active plan = active_plan();
  const std::string draft = create_plan("Olmex", "But", kPhases, "ai:claude")["plan"]["plan_id"];
  // A draft already has steps, so this is a real id and the refusal can come from the plan's
  // status alone.
  const std::string draft_step = step_ids(draft)[0];
  // Pausing does not tell an unknown step from a waiting one: both give not_current_step with the
  // id of the current step. Closing an unknown step gives unknown_step instead.
  const struct {
    std::string name, plan_id, step_id, code;
    Json detail;
  } cases[] = {
      {"not current", plan.id, plan.b, "not_current_step", {{"current_step_id", plan.a}}},
      {"unknown step", plan.id, "nope", "not_current_step", {{"current_step_id", plan.a}}},
      {"draft", draft, draft_step, "plan_not_active", {{"plan_status", "draft"}}},
      {"unknown plan", "nope", plan.a, "not_found", {{"plan_id", "nope"}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const PlanError error =
        refusal_of([&] { pause_step(test.plan_id, test.step_id, "ai:claude", "budget", "x"); });
    EXPECT_EQ(error.code(), test.code);
    EXPECT_EQ(error.details(), test.detail);
  }
  // A reason or an actor outside the accepted forms raises ValueError, even on a step that could
  // be paused.
  EXPECT_THROW(pause_step(plan.id, plan.a, "ai:claude", "fatigue", "x"), ValueError);
  EXPECT_THROW(pause_step(plan.id, plan.a, "robot", "budget", "x"), ValueError);
  // Read from the table itself, so it covers the steps of both plans.
  EXPECT_EQ(count("SELECT count(*) FROM plan_steps WHERE status = 'paused'"), 0);
}

TEST_F(PlanWorkTest, ResumingAPausedStepRecordsTheUsersChannel) {
  const Active plan = active_plan();
  pause_step(plan.id, plan.a, "ai:claude", "budget", "x");
  const Json resumed = resume_step(plan.id, plan.a, "ai:cursor");
  EXPECT_EQ(resumed["status"], "resumed");
  EXPECT_EQ(resumed["step_id"], plan.a);
  EXPECT_EQ(resumed["plan"]["phases"][0]["steps"][0]["status"], "in_progress");
  const Json event = events(plan.id).back();
  EXPECT_EQ(event["kind"], "step_resumed");
  // Resuming counts as the user's decision whatever channel carries it, so the actor is "user" and
  // the caller's "ai:cursor" is kept in via.
  EXPECT_EQ(event["actor"], "user");
  EXPECT_EQ(event["via"], "ai:cursor");
  EXPECT_EQ(event["phase"], 1);
  EXPECT_EQ(event["step_id"], plan.a);

  EXPECT_EQ(refusal_of([&] { resume_step(plan.id, plan.a, "dashboard"); }).details(),
            (Json{{"step_status", "todo"}}));
  EXPECT_EQ(refusal_of([&] { resume_step(plan.id, "nope", "dashboard"); }).code(), "unknown_step");
  EXPECT_THROW(resume_step(plan.id, plan.a, "mail"), ValueError);
}

}  // namespace
}  // namespace olmex::plans
