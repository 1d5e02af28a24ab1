/*
 * Turns stored plans into the JSON that callers receive, and records new drafts. A read opens one
 * transaction, loads the plan record, lets detail::standing group the step rows by phase and
 * derive states, current step and progress, then shapes the result with view_of, summary or
 * completed_view. Functions that take a connection work inside the caller's transaction; the
 * public operations without one open their own. No derived state is kept between calls, so a
 * record loaded before a write has to be loaded again before its view is built.
 */
#include "olmex_core/plans/service.hpp"

#include <sqlite3.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "olmex_core/base/text.hpp"
#include "olmex_core/plans/progress.hpp"
#include "olmex_core/plans/standing.hpp"
#include "olmex_core/plans/store.hpp"

namespace olmex::plans {

namespace {

using codec::Access;
using codec::Codec;
using codec::transaction;
using sqlite::Connection;

// Applies to listings only: view_of returns the goal whole.
constexpr std::size_t SUMMARY_GOAL_MAX = 300;

// ---- Project filter

std::string case_folded(std::string_view text) { return olmex::text::case_fold(text); }

// The project a listing asks for, "" for every plan.
std::string wanted_project(std::optional<std::string_view> project) {
  if (!project) return "";
  return case_folded(olmex::text::trim_white_space(*project));
}

// `wanted` must come from wanted_project, already trimmed and folded, since only the plan's side
// is folded here. A filter of " OLMEX " arrives as "olmex" and matches a plan whose project is
// "Olmex"; "olm" does not match it, because the whole name is compared.
bool matches(const std::string& wanted, const Json& plan) {
  return wanted.empty() || case_folded(plan["project"].get<std::string>()) == wanted;
}

// Keeps the key in the output with an explicit null, so a reader never has to test whether it is
// there.
Json number_or_null(std::optional<std::int64_t> n) { return n ? Json(*n) : Json(nullptr); }

// Each summary costs a full standing, which reads every step of the plan, plus a read of its
// proposed amendments, which are loaded here only to be counted.
Json summary(Connection& connection, const Codec& codec, const Json& plan) {
  const detail::Standing where = detail::standing(connection, codec, plan);
  const std::string goal = plan["goal"];
  const auto proposed =
      store::load_amendments(connection, codec, plan["id"].get<std::string>(),
                             std::string("proposed"))
          .size();
  return Json{{"plan_id", plan["id"]},
              {"project", plan["project"]},
              {"goal", std::string(olmex::text::prefix(goal, SUMMARY_GOAL_MAX))},
              {"status", plan["status"]},
              {"version", plan["current_version"]},
              {"progress", where.progress},
              {"phases_validated", plan["phases_validated"]},
              {"phase_count", plan["phase_count"]},
              {"awaiting_validation", number_or_null(where.awaiting_phase())},
              {"pending_amendments", static_cast<std::int64_t>(proposed)},
              {"updated_at", plan["updated_at"]}};
}

// ---- The complete reading of the dashboard and the export

// The view without next_action, each step map completed with its content, closure and pause.
Json completed_view(Connection& connection, const Codec& codec, const Json& plan,
                    const detail::Standing& standing) {
  const std::string plan_id = plan["id"];
  Json out = detail::view_of(connection, codec, plan, standing);
  out.erase("next_action");
  // The three maps are keyed by step id and loaded once for the whole plan, so the loop below
  // makes no query per step.
  const Json closures = store::load_closures(connection, codec, plan_id);
  const Json memories = store::closure_memories(connection, plan_id);
  const Json pauses = store::last_pauses(connection, codec, plan_id);
  for (std::size_t p = 0; p < standing.phases.size(); ++p) {
    for (std::size_t s = 0; s < standing.phases[p].size(); ++s) {
      const Json& step = standing.phases[p][s];
      const std::string id = step["id"];
      // The same p and s address one step in both structures because view_of built `out` from this
      // very standing, in the same order. A change that filters or reorders steps in view_of would
      // attach contents to the wrong step here.
      Json& shown = out["phases"][p]["steps"][s];
      shown["instruction"] = step["instruction"];
      shown["checklist"] = step["checklist"];
      shown["deliverable"] = step["deliverable"];
      Json closure = nullptr;
      if (closures.contains(id)) {
        closure = closures[id];
        // A closure without a stored memory still shows the key, with null.
        closure["memory_id"] = memories.value(id, Json(nullptr));
      }
      shown["closure"] = std::move(closure);
      // A pause record alone is not enough: the step must also be paused now, so the record of an
      // earlier pause is not shown on a step that has since been resumed or closed.
      const bool paused = step["status"] == "paused" && pauses.contains(id);
      shown["pause"] = paused ? pauses[id] : Json(nullptr);
    }
  }
  return out;
}

// Gives each operation that names a step the title of that step in the current layout.
void add_target_titles(Json& pending, const detail::Standing& standing) {
  // Built from the layout in force only, so an operation whose step is no longer in it finds no
  // title and gets null.
  Json titles = Json::object();
  for (const auto& phase : standing.phases) {
    for (const Json& step : phase) titles[step["id"].get<std::string>()] = step["title"];
  }
  for (Json& amendment : pending) {
    for (Json& operation : amendment["operations"]) {
      // An operation that names no step is left as it is, without the target_title key. One whose
      // step_id is not a text does get the key, set to null.
      if (!operation.is_object() || !operation.contains("step_id")) continue;
      const Json& id = operation["step_id"];
      operation["target_title"] =
          id.is_string() ? titles.value(id.get<std::string>(), Json(nullptr)) : Json(nullptr);
    }
  }
}

// Joins each version to the amendment that made it. `amendments` must hold the accepted ones, not
// just the proposed, or their justifications come out empty. A version without an amendment, such
// as the first one written by decide_plan, has an empty justification too. Entries are rebuilt
// field by field, which is what leaves the snapshots out.
Json version_list(const Json& versions, const Json& amendments) {
  Json justifications = Json::object();
  for (const Json& amendment : amendments) {
    justifications[amendment["id"].get<std::string>()] = amendment["justification"];
  }
  Json out = Json::array();
  for (const Json& version : versions) {
    const Json& id = version["amendment_id"];
    out.push_back({{"version", version["version"]},
                   {"author", version["author"]},
                   {"amendment_id", id},
                   {"created_at", version["created_at"]},
                   {"justification", id.is_string()
                                         ? justifications.value(id.get<std::string>(), Json(""))
                                         : Json("")}});
  }
  return out;
}

}  // namespace

// ---- Where a plan stands

namespace detail {

// Turns an index from 0 into a phase number from 1: states "validated", "awaiting_validation",
// "pending" give 2. The first match is the only one, since phase_states gives that state to the
// open phase alone.
std::optional<std::int64_t> Standing::awaiting_phase() const {
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i] == "awaiting_validation") return static_cast<std::int64_t>(i + 1);
  }
  return std::nullopt;
}

// Reads the steps anew at each call, so a call made after a write in the same transaction sees the
// new layout. Status, phase count and validated count come from `plan`, which must therefore be
// current for those fields.
Standing standing(Connection& connection, const Codec& codec, const Json& plan) {
  Standing out;
  const std::string plan_id = plan["id"];
  const auto phase_count = static_cast<std::size_t>(plan["phase_count"].get<std::int64_t>());
  // Sized from the plan and not from the steps, so a phase without steps keeps its place and later
  // phases keep their numbers.
  out.phases.resize(phase_count);
  PhaseStepStatuses statuses(phase_count);
  for (const Json& step : store::load_steps(connection, codec, plan_id)) {
    // A negative index becomes a huge unsigned value, so the checked at() below throws for it just
    // as for an index past the last phase.
    const auto phase = static_cast<std::size_t>(step["phase_index"].get<std::int64_t>());
    // Both vectors grow together, in the order load_steps returns the rows. That is why a position
    // computed from `statuses` can be used directly as an index into `phases`.
    out.phases.at(phase).push_back(step);
    statuses.at(phase).push_back(step["status"].get<std::string>());
  }
  const std::string status = plan["status"];
  const std::int64_t validated = plan["phases_validated"];
  out.states = phase_states(status, validated, statuses);
  out.current = current_position(status, validated, statuses);
  out.progress = progress(statuses);
  // The question is put to the store only when a phase awaits validation. The store counts phases
  // from 0, hence the minus one: for phase 2 it is asked about index 1, the same index
  // decide_phase records with a rejection.
  if (const auto awaiting = out.awaiting_phase()) {
    out.rejected = store::rejection_stands(connection, plan_id, *awaiting - 1);
  }
  return out;
}

// With `with_pause` false a paused current step gives the ordinary text that sends to
// plan_current_step. The status is passed as a view into `plan`, which outlives the call, and the
// result is a string of its own.
std::string next_action_of(const Json& plan, const Standing& standing, bool with_pause) {
  return next_action({.status = plan["status"].get_ref<const std::string&>(),
                      .awaiting_phase = standing.awaiting_phase(),
                      .rejected = standing.rejected,
                      .current_paused = with_pause && standing.current &&
                                        standing.current_step()["status"] == "paused"});
}

Json view_of(Connection& connection, const Codec& codec, const Json& plan,
             const Standing& standing) {
  const std::string plan_id = plan["id"];
  Json phases = Json::array();
  Json current_step = nullptr;
  for (std::size_t p = 0; p < standing.phases.size(); ++p) {
    Json steps = Json::array();
    for (std::size_t s = 0; s < standing.phases[p].size(); ++s) {
      const Json& step = standing.phases[p][s];
      std::string status = step["status"];
      if (standing.current && standing.current->phase == p && standing.current->step == s) {
        if (status != "paused") status = "in_progress";
        current_step = {{"step_id", step["id"]},
                        {"phase", static_cast<std::int64_t>(p + 1)},
                        {"step", static_cast<std::int64_t>(s + 1)},
                        {"title", step["title"]}};
      }
      steps.push_back({{"step_id", step["id"]},
                       {"number", static_cast<std::int64_t>(s + 1)},
                       {"title", step["title"]},
                       {"status", status}});
    }
    // The title is read with at(), so a plan record with fewer titles than phases throws instead
    // of giving a phase without a name.
    phases.push_back({{"number", static_cast<std::int64_t>(p + 1)},
                      {"title", plan["phase_titles"].at(p)},
                      {"status", standing.states[p]},
                      {"steps", std::move(steps)}});
  }
  Json pending = Json::array();
  for (const Json& amendment :
       store::load_amendments(connection, codec, plan_id, std::string("proposed"))) {
    pending.push_back({{"amendment_id", amendment["id"]},
                       {"justification", amendment["justification"]},
                       {"operations", amendment["operations"]},
                       {"author", amendment["author"]},
                       {"created_at", amendment["created_at"]}});
  }
  return Json{{"plan_id", plan_id},
              {"project", plan["project"]},
              {"goal", plan["goal"]},
              {"status", plan["status"]},
              {"version", plan["current_version"]},
              {"progress", standing.progress},
              {"phases_validated", plan["phases_validated"]},
              {"phase_count", plan["phase_count"]},
              {"phases", std::move(phases)},
              {"current_step", std::move(current_step)},
              {"pending_amendments", std::move(pending)},
              {"created_by", plan["created_by"]},
              {"created_at", plan["created_at"]},
              {"updated_at", plan["updated_at"]},
              {"next_action", next_action_of(plan, standing)}};
}

}  // namespace detail

// The order of the tests matters: the status settles the three cases where no step can be worked
// on, then a phase awaiting validation comes before the state of a step. In a state built by
// next_action_of the last two conditions cannot both hold, since a phase awaits validation only
// when all its steps are closed. Falling through to the end therefore means an open step that is
// not paused.
std::string next_action(const NextActionState& state) {
  if (state.status == "draft") {
    return "Draft. Show the plan to the user; after they approve it explicitly, call "
           "plan_validate with target \"plan\" and decision \"accept\".";
  }
  if (state.status == "done") return "All phases are validated. The plan is complete.";
  if (state.status == "abandoned") return "The plan was abandoned. Nothing more to do.";
  if (state.awaiting_phase) {
    // Asking for the validation of a phase the user just sent back would go round in a loop.
    if (state.rejected) return std::string(REJECTED_PHASE_TEXT);
    const std::string n = std::to_string(*state.awaiting_phase);
    return "Phase " + n +
           " is complete. Ask the user to review it; after they approve it explicitly, call "
           "plan_validate with target \"phase\" and phase " +
           n + ". No step is served until then.";
  }
  if (state.current_paused) {
    return "The current step is paused after an automatic run. Call plan_current_step to see "
           "why, then ask the user how to continue.";
  }
  return "Call plan_current_step to get the step to work on.";
}

// `phase` is read only when the closure completed the phase.
std::string closure_next_action(bool phase_complete, std::int64_t phase) {
  if (!phase_complete) return "Call plan_current_step for the next step.";
  return "Phase " + std::to_string(phase) +
         " is complete. Stop here and ask the user to review it; they validate it in the Olmex "
         "dashboard, or here with plan_validate after they agree explicitly.";
}

// SQLite's extended result codes carry the primary code in their low byte, so the mask lets one
// case cover a whole family: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
// Exceptions of another type, and codes not listed such as SQLITE_CONSTRAINT or SQLITE_MISUSE,
// give false.
bool is_operational(const std::exception& error) {
  const auto* failure = dynamic_cast<const sqlite::Error*>(&error);
  if (failure == nullptr) return false;
  switch (failure->code & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

PlanError not_found(std::string_view plan_id) {
  return PlanError("not_found", "No plan with id " + std::string(plan_id) + ".",
                   Json{{"plan_id", plan_id}});
}

// The record shows the plan as it was when loaded. After writing, create_plan and validate call
// this again instead of reusing an older record.
Json require_plan(Connection& connection, const Codec& codec, std::string_view plan_id) {
  std::optional<Json> plan = store::load_plan(connection, codec, plan_id);
  if (!plan) throw not_found(plan_id);
  return std::move(*plan);
}

// Computes a new standing; code that already holds one calls view_of directly, as completed_view
// does.
Json view(Connection& connection, const Codec& codec, const Json& plan) {
  return detail::view_of(connection, codec, plan, detail::standing(connection, codec, plan));
}

Json create_plan(const Json& project, const Json& goal, const Json& phases,
                 std::string_view actor) {
  // Both checks run before the transaction opens, so a refused draft never takes the write lock.
  const std::string author = check_actor(actor);
  const Json draft = normalize_plan(project, goal, phases);
  Json plan_view = transaction(Access::write, [&](Connection& connection, Codec& codec) {
    const std::string plan_id = store::new_id();
    // The plan row receives only the phase titles; the steps go to rows of their own, tied to
    // their phase by index.
    Json titles = Json::array();
    for (const Json& phase : draft["phases"]) titles.push_back(phase["title"]);
    const auto phase_count = static_cast<std::int64_t>(titles.size());
    store::insert_plan(connection, codec, plan_id,
                       {{"project", draft["project"]}, {"goal", draft["goal"]}, {"phases", titles}},
                       phase_count, author);
    std::int64_t phase_index = 0;
    for (const Json& phase : draft["phases"]) {
      // Positions restart in each phase: phases of two steps and one step are stored as (0,0),
      // (0,1), (1,0). The literal 1 is the version in which these steps enter the layout.
      std::int64_t position = 0;
      for (const Json& step : phase["steps"]) {
        store::insert_step(connection, codec, plan_id, phase_index, position++, 1, step);
      }
      ++phase_index;
    }
    store::insert_event(connection, codec, plan_id, "plan_created", author);
    // Read back from the store after the writes, so the caller gets the plan as recorded and not
    // as submitted.
    return view(connection, codec, require_plan(connection, codec, plan_id));
  });
  return Json{{"status", "created"}, {"plan", std::move(plan_view)}};
}

Json list_plans(std::optional<std::string_view> project) {
  const std::string wanted = wanted_project(project);
  Json plans = transaction(Access::read, [&](Connection& connection, Codec& codec) {
    Json out = Json::array();
    for (const Json& plan : store::list_plans(connection, codec)) {
      if (matches(wanted, plan)) out.push_back(summary(connection, codec, plan));
    }
    return out;
  });
  // Taken before `plans` is moved into the result, because a moved-from array could no longer be
  // counted.
  const auto count = static_cast<std::int64_t>(plans.size());
  return Json{{"status", "ok"}, {"plans", std::move(plans)}, {"count", count}};
}

Json plan_status(std::string_view plan_id) {
  Json plan_view = transaction(Access::read, [&](Connection& connection, Codec& codec) {
    return view(connection, codec, require_plan(connection, codec, plan_id));
  });
  return Json{{"status", "ok"}, {"plan", std::move(plan_view)}};
}

Json plan_detail(std::string_view plan_id) {
  Json detail = transaction(Access::read, [&](Connection& connection, Codec& codec) {
    const Json plan = require_plan(connection, codec, plan_id);
    // Computed once and shared, so the steps and the titles given to amendment targets come from
    // the same layout.
    const detail::Standing where = detail::standing(connection, codec, plan);
    Json out = completed_view(connection, codec, plan, where);
    add_target_titles(out["pending_amendments"], where);
    const std::string id = plan["id"];
    // The amendments are loaded without a status filter here, because version_list needs the
    // accepted ones.
    out["versions"] = version_list(store::load_versions(connection, codec, id),
                                   store::load_amendments(connection, codec, id));
    out["events"] = store::load_events(connection, codec, id);
    return out;
  });
  return Json{{"status", "ok"}, {"plan", std::move(detail)}};
}

Json export_plans(std::optional<std::string_view> project) {
  const std::string wanted = wanted_project(project);
  try {
    return transaction(Access::read, [&](Connection& connection, Codec& codec) {
      Json out = Json::array();
      for (const Json& plan : store::list_plans(connection, codec)) {
        if (!matches(wanted, plan)) continue;
        const std::string id = plan["id"];
        // Unlike plan_detail, no target_title is added: the pending amendments stay as view_of
        // gives them.
        Json item =
            completed_view(connection, codec, plan, detail::standing(connection, codec, plan));
        item["amendments"] = store::load_amendments(connection, codec, id);
        item["events"] = store::load_events(connection, codec, id);
        item["versions"] = store::load_versions(connection, codec, id);
        out.push_back(std::move(item));
      }
      return out;
    });
  } catch (const sqlite::Error& error) {
    // Plan tables that do not exist yet hold no plan; any other fault of the database fails the
    // export, which must never pass for a backup without plans.
    if ((error.code & 0xff) != SQLITE_ERROR ||
        std::string_view(error.what()).find("no such table") == std::string_view::npos) {
      // SQLITE_ERROR is SQLite's generic code and also covers faulty SQL, so the message has to
      // name a missing table as well. The rethrow keeps the exception's type and code, which
      // is_operational needs.
      throw;
    }
    return Json::array();
  }
}

}  // namespace olmex::plans
