#pragma once
// The plan operations the engine's servers call: creating a draft, listing plans, reading one
// plan's state, the dashboard's detailed reading and the plans the memory export carries; the
// step work of an assistant (the current step, its closure, pauses); the user's decisions,
// amendment proposals and the history. Every operation runs in one transaction of
// plans/codec.hpp, so what it returns comes from one consistent snapshot, and every write checks
// its preconditions inside its write transaction, which holds the database's write lock from its
// start: two processes acting on one plan are served one after the other, and the second gets
// the refusal the first one's change calls for. Refusals are PlanError (plans/model.hpp); safe
// from any thread, each thread using its own connection. A write that cannot take the lock within
// 5 s throws sqlite::Error (SQLITE_BUSY) having written nothing.
//
// What every plan operation gives back about a plan is its view (`view` below): the plan row,
// its phases with their states and steps, the current step, the proposed amendments and the
// sentence that tells the assistant what to do next.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/plans/codec.hpp"
#include "olmex_core/plans/model.hpp"
#include "olmex_core/storage/sqlite.hpp"

namespace olmex::plans {

// The kinds of event that make up a plan's history, in the order a plan's life meets them.
inline constexpr std::array<std::string_view, 14> EVENT_KINDS = {
    "plan_created",       "plan_validated",     "plan_abandoned",  "phase_rejected",
    "phase_validated",    "plan_completed",     "step_closed",     "phase_completed",
    "closure_memory",     "amendment_proposed", "amendment_rejected", "amendment_accepted",
    "step_paused",        "step_resumed"};

// ---- Texts an assistant is given

// The working frame's rule, and the one of a frame whose step an automatic run paused.
inline constexpr std::string_view RULE =
    "Work only on this step. To close it, call plan_close_step with the deliverable and one proof "
    "per checklist item. To change the plan, propose an amendment with plan_propose_amendment.";
inline constexpr std::string_view PAUSED_RULE =
    "This step was paused by an automatic run: the executing and the verifying AI disagreed, or "
    "the run budget was reached. Show the explanation to the user. You may still work on this "
    "step and close it with plan_close_step, or the user resumes it in the Olmex dashboard.";
// What a rejected phase asks for, in a decision's result and in the next action until a step of
// the phase is closed again.
inline constexpr std::string_view REJECTED_PHASE_TEXT =
    "The phase stays open for correction. Propose correction steps with plan_propose_amendment.";
inline constexpr std::string_view PROPOSED_TEXT =
    "Amendment recorded. It changes nothing until the user accepts it, in the Olmex dashboard or "
    "here with plan_validate after they agree explicitly.";
// Characters of a previous deliverable that a frame shows when the whole text is kept as a
// memory.
inline constexpr std::size_t EXCERPT = 1500;

// Where a plan stands, as far as its next action depends on it.
struct NextActionState {
  std::string_view status;                      // draft, active, done or abandoned
  std::optional<std::int64_t> awaiting_phase{};  // open phase whose every step is closed
  bool rejected = false;        // ... and the user's latest word on it is a rejection
  bool current_paused = false;  // the current step is paused (the view's variant)
};

// The sentence that tells the assistant what to do next with a plan in `state`.
std::string next_action(const NextActionState& state);

// The next action after a closure: the phase-complete text for phase `phase` (from 1) when the
// closure completed it, else the text that sends to the next step.
std::string closure_next_action(bool phase_complete, std::int64_t phase);

// ---- Errors the servers classify

// True for a database failure that leaves nothing to be done but to report the plans as
// unavailable (tables missing or unreadable, file busy, locked, read-only, full, I/O error), as
// against a fault of the engine itself (a misused call, a broken constraint) or any other error.
bool is_operational(const std::exception& error);

// ---- Reading and creating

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
// `events` and `versions` (with snapshots), all records whole. Plan tables that do not exist
// give an empty list; any other error of the database reaches the caller.
Json export_plans(std::optional<std::string_view> project = std::nullopt);

// ---- Step work

// {"status": "ok", "frame"} with the working frame of the current step: {plan_id, goal,
// project, version, phase {number, total, title}, step {step_id, number, total, title,
// instruction, checklist, deliverable}, previous_deliverables, rule, paused}. A previous
// deliverable kept whole as a memory and longer than EXCERPT is cut to it, with `truncated`,
// `memory_id` and `full_text`. Without a current step: {"status": "no_current_step", plan_id,
// reason (draft, done, abandoned or awaiting_validation), message (the next action)}. Raises
// not_found.
Json current_step(std::string_view plan_id);

// Closes the current step with its deliverable and one proof per criterion, then keeps the
// closure as a memory of the plan's project. Returns {"status": "closed", step_id, closure_id,
// progress, phase_complete, memory_id, next_action}; `memory_id` is null when the memory could
// not be stored, which never undoes the closure. A step already closed gives {"status":
// "already_closed", step_id, closure {deliverable, proofs, author, closed_at}, message} and
// writes nothing. Invalid actor: olmex::ValueError. Refuses not_found, unknown_step,
// plan_not_active, not_current_step and the closure refusals of check_closure. The memory is
// written after the closure's transaction has ended, never inside it.
Json close_step(std::string_view plan_id, std::string_view step_id, const Json& deliverable,
                const Json& proofs, std::string_view actor, const Json& verdict = nullptr);

// Pauses the current step for `reason` (disagreement or budget) with an explanation (trimmed,
// cut to PAUSE_TEXT_MAX characters, refused with sensitive_content when it holds a secret).
// Returns {"status": "paused" or "already_paused", step_id, reason}. Invalid actor or unknown
// reason: olmex::ValueError. Refuses not_found, plan_not_active, not_current_step.
Json pause_step(std::string_view plan_id, std::string_view step_id, std::string_view actor,
                std::string_view reason, const Json& explanation,
                std::optional<std::string> run_id = std::nullopt);

// Sets a paused step of the current layout back to todo. Returns {"status": "resumed",
// step_id, plan: view}. Invalid channel: olmex::ValueError. Refuses not_found, unknown_step,
// not_paused.
Json resume_step(std::string_view plan_id, std::string_view step_id, std::string_view channel);

// ---- Decisions and amendments

// Records the user's decision ("accept" or "reject") on the plan, its open phase (`phase`, from
// 1) or a proposed amendment (`amendment_id`, a text; anything else counts as empty), which came
// in through `channel` ("dashboard" or "ai:<client>"). Returns {"status": "accepted" or
// "rejected", target, via, then by target: version (plan accepted), phase and plan_complete or
// message (phase), amendment_id and version when accepted (amendment), then plan: the view}.
// Invalid channel: olmex::ValueError. Refuses, before the plan is read, invalid_target,
// invalid_decision and the comment refusals; then not_found and the target's own refusals
// (not_draft, plan_closed, plan_not_active, wrong_phase, phase_not_complete,
// unknown_amendment, amendment_decided, and the layout refusals of an accepted amendment).
Json validate(std::string_view plan_id, const Json& target, const Json& decision,
              std::string_view channel, std::optional<std::int64_t> phase = std::nullopt,
              const Json& amendment_id = nullptr, const Json& comment = "");

// Records an assistant's amendment of an active plan, tried on the current layout and changing
// nothing until the user accepts it. Returns {"status": "proposed", amendment_id, message}.
// Invalid actor: olmex::ValueError. Refuses the amendment refusals of normalize_amendment,
// not_found, plan_not_active and the layout refusals of apply_operations.
Json propose_amendment(std::string_view plan_id, const Json& justification,
                       const Json& operations, std::string_view actor);

// {"status": "ok", plan_id, events (in order), versions (in order, with snapshots)}; raises
// not_found.
Json history(std::string_view plan_id);

}  // namespace olmex::plans
