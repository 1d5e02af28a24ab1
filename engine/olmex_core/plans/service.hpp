#pragma once
// The plan operations the engine's servers call: creating a draft, listing plans, reading one
// plan's state, the dashboard's detailed reading and the plans the memory export carries. Every
// operation runs in one transaction of plans/codec.hpp, so what it returns comes from one
// consistent snapshot. Refusals are PlanError (plans/model.hpp); safe from any thread, each
// thread using its own connection.
//
// What every plan operation gives back about a plan is its view (`view` below): the plan row,
// its phases with their states and steps, the current step, the proposed amendments and the
// sentence that tells the assistant what to do next.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "olmex_core/json_text.hpp"
#include "olmex_core/plans/codec.hpp"
#include "olmex_core/plans/model.hpp"
#include "olmex_core/sqlite.hpp"

namespace olmex::plans {

// The kinds of event that make up a plan's history, in the order a plan's life meets them.
inline constexpr std::array<std::string_view, 14> EVENT_KINDS = {
    "plan_created",       "plan_validated",     "plan_abandoned",  "phase_rejected",
    "phase_validated",    "plan_completed",     "step_closed",     "phase_completed",
    "closure_memory",     "amendment_proposed", "amendment_rejected", "amendment_accepted",
    "step_paused",        "step_resumed"};

// The refusal not_found "No plan with id {plan_id}." (detail `plan_id`).
PlanError not_found(std::string_view plan_id);

// The plan record of `plan_id` inside an open transaction; raises not_found when there is none.
Json require_plan(sqlite::Connection& connection, const codec::Codec& codec,
                  std::string_view plan_id);

// The view of `plan` (a plan record of plans/store.hpp) inside an open transaction: {plan_id,
// project, goal, status, version, progress, phases_validated, phase_count, phases,
// current_step, pending_amendments, created_by, created_at, updated_at, next_action}. Throws
// std::out_of_range when a step of the layout lies outside the plan's phases.
Json view(sqlite::Connection& connection, const codec::Codec& codec, const Json& plan);

// Checks `actor`, normalises the draft, then in one write transaction records the plan as a
// draft at version 1 with its steps and the event plan_created. Returns {"status": "created",
// "plan": view}. Every refusal comes before any write: an invalid actor throws
// olmex::ValueError, an invalid draft raises the draft refusals of normalize_plan.
Json create_plan(const Json& project, const Json& goal, const Json& phases,
                 std::string_view actor);

// {"status": "ok", "plans": [summaries], "count"}, newest plan first. A summary is {plan_id,
// project, goal (its first 300 characters), status, version, progress, phases_validated,
// phase_count, awaiting_validation (number of the first phase awaiting validation, or null),
// pending_amendments (how many are proposed), updated_at}. `project` is trimmed and
// case-folded, and so is each plan's project before the comparison; none or blank lists
// every plan.
Json list_plans(std::optional<std::string_view> project = std::nullopt);

// {"status": "ok", "plan": view}; raises not_found.
Json plan_status(std::string_view plan_id);

// {"status": "ok", "plan": detailed view}; raises not_found. The detailed view is the view
// without next_action, each step completed with its content, `closure` (with its `memory_id`)
// and `pause` (when paused), each operation of a proposed amendment that names a step given
// `target_title` (null when the step left the layout), then `versions` (without snapshots, each
// with the justification of the amendment that made it) and `events`.
Json plan_detail(std::string_view plan_id);

// The plans of the memory export, newest first, matching `project` as list_plans does: each the
// view without next_action, its steps completed as in the detailed view, then `amendments`,
// `events` and `versions` (with snapshots), all records whole. Any operational error of the
// database (plan tables missing or unreadable, file busy) gives an empty list.
Json export_plans(std::optional<std::string_view> project = std::nullopt);

}  // namespace olmex::plans
