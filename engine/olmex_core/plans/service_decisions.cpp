// The user's decisions on a plan, its phases and its amendments; an assistant's amendment
// proposals; the history of a plan.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "olmex_core/plans/amend.hpp"
#include "olmex_core/plans/model.hpp"
#include "olmex_core/plans/service.hpp"
#include "olmex_core/plans/standing.hpp"
#include "olmex_core/plans/store.hpp"

namespace olmex::plans {

namespace {

using codec::Access;
using codec::Codec;
using codec::transaction;
using detail::Standing;
using sqlite::Connection;

// Every decision is the user's; the channel says which way it came in.
constexpr std::string_view kUser = "user";

// A value that is not a text is simply not in the list; without the first test get_ref would throw
// a JSON type error in place of the caller's own refusal.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, const Json& value) {
  if (!value.is_string()) return false;
  for (const std::string_view v : values) {
    if (v == value.get_ref<const std::string&>()) return true;
  }
  return false;
}

std::string status_of(const Json& plan) { return plan["status"].get<std::string>(); }

// The version snapshot of the layout `standing` holds.
Json snapshot(const Json& plan, const Standing& standing) {
  // Records what the work is, not how far it has come: step statuses are left out. Project, goal
  // and phase titles come from `plan` and the steps from `standing`, so the two must describe the
  // same plan.
  Json phases = Json::array();
  for (std::size_t p = 0; p < standing.phases.size(); ++p) {
    Json steps = Json::array();
    for (const Json& step : standing.phases[p]) {
      steps.push_back({{"step_id", step["id"]},
                       {"title", step["title"]},
                       {"instruction", step["instruction"]},
                       {"checklist", step["checklist"]},
                       {"deliverable", step["deliverable"]}});
    }
    phases.push_back({{"title", plan["phase_titles"].at(p)}, {"steps", std::move(steps)}});
  }
  return Json{{"project", plan["project"]}, {"goal", plan["goal"]}, {"phases", std::move(phases)}};
}

// Everything a decision needs from its call.
struct Decision {
  bool accept = false;
  std::string via;
  // From 1, as the caller gave it; left empty, it matches no phase in decide_phase.
  std::optional<std::int64_t> phase;
  // Kept as the raw value, so that a refusal can return exactly what was sent, even when it is not
  // a text.
  Json amendment_id;
  std::string comment;
};

// Accepting needs a draft, while rejecting also works on an active plan and abandons it. The
// returned object holds only the keys this target adds to the result of validate.
Json decide_plan(Connection& connection, const Codec& codec, const Json& plan,
                 const Decision& decision) {
  const std::string id = plan["id"];
  const std::string status = status_of(plan);
  if (decision.accept) {
    if (status != "draft") {
      throw PlanError("not_draft", "Only a draft can be validated; this plan is " + status + ".",
                      Json{{"plan_status", status}});
    }
    // The version can be the literal 1 because a draft has no later one: both proposing and
    // accepting an amendment require an active plan.
    const Standing standing = detail::standing(connection, codec, plan);
    store::insert_version(connection, codec, id, 1, kUser, snapshot(plan, standing));
    store::set_plan(connection, id, {.status = std::string("active")});
    store::insert_event(connection, codec, id, "plan_validated", kUser,
                        {.via = decision.via, .version = 1, .comment = decision.comment});
    return Json{{"version", 1}};
  }
  if (status != "draft" && status != "active") {
    throw PlanError("plan_closed", "This plan is already " + status + ".",
                    Json{{"plan_status", status}});
  }
  store::set_plan(connection, id, {.status = std::string("abandoned")});
  store::insert_event(connection, codec, id, "plan_abandoned", kUser,
                      {.via = decision.via,
                       .version = plan["current_version"].get<std::int64_t>(),
                       .comment = decision.comment});
  // Nothing to add to the result: the new status shows in the view that validate appends.
  return Json::object();
}

Json decide_phase(Connection& connection, const Codec& codec, const Json& plan,
                  const Decision& decision) {
  const std::string id = plan["id"];
  const std::string status = status_of(plan);
  if (status != "active") {
    throw PlanError("plan_not_active",
                    "The plan is " + status + "; only an active plan has phases to validate.",
                    Json{{"plan_status", status}});
  }
  // With one phase validated the only acceptable number is 2, whose index in `states` is 1. An
  // empty `phase` compares unequal to any number, so a call that leaves it out gets the
  // wrong_phase refusal, which names the expected one.
  const std::int64_t expected = plan["phases_validated"].get<std::int64_t>() + 1;
  if (decision.phase != expected) {
    throw PlanError("wrong_phase",
                    "Phase " + std::to_string(expected) +
                        " is the only phase that can be validated now.",
                    Json{{"expected_phase", expected}});
  }
  const Standing standing = detail::standing(connection, codec, plan);
  const auto index = static_cast<std::size_t>(expected - 1);
  // The bounds test must come first, as it protects the read of `states` when the validated count
  // already reaches the number of phases.
  if (index >= standing.states.size() || standing.states[index] != "awaiting_validation") {
    throw PlanError("phase_not_complete",
                    "Phase " + std::to_string(expected) + " still has steps to close.",
                    Json{{"phase", expected}});
  }
  const std::int64_t version = plan["current_version"];
  const store::EventFields fields{.via = decision.via,
                                  .version = version,
                                  .phase_index = expected - 1,
                                  .comment = decision.comment};
  // A rejection writes an event and nothing else: the validated count and the step statuses stay
  // as they were. Its effect comes later, when detail::standing asks the store whether the
  // rejection still stands and next_action changes its text accordingly.
  if (!decision.accept) {
    store::insert_event(connection, codec, id, "phase_rejected", kUser, fields);
    return Json{{"phase", expected}, {"message", REJECTED_PHASE_TEXT}};
  }
  // In a plan of three phases, validating phase 3 completes it. The status is given to set_plan
  // only in that case, together with the new count.
  const bool complete = expected == plan["phase_count"].get<std::int64_t>();
  store::set_plan(connection, id,
                  {.status = complete ? std::optional<std::string>("done") : std::nullopt,
                   .phases_validated = expected});
  store::insert_event(connection, codec, id, "phase_validated", kUser, fields);
  if (complete) {
    // Comes after phase_validated, so the history shows the last phase validated before the plan
    // completed. The comment and the phase stay with the first event.
    store::insert_event(connection, codec, id, "plan_completed", kUser,
                        {.via = decision.via, .version = version});
  }
  return Json{{"phase", expected}, {"plan_complete", complete}};
}

// Writes the layout an accepted amendment gives as version `version` of the plan.
void write_layout(Connection& connection, const Codec& codec, const std::string& plan_id,
                  const AmendedLayout& amended, std::int64_t version) {
  // `version` is the number the new layout will carry, not the one in force.
  for (const std::string& removed : amended.removed) {
    store::retire_step(connection, removed, version);
  }
  for (std::size_t p = 0; p < amended.layout.size(); ++p) {
    for (std::size_t i = 0; i < amended.layout[p].size(); ++i) {
      const auto phase = static_cast<std::int64_t>(p);
      const auto place = static_cast<std::int64_t>(i);
      const LayoutEntry& entry = amended.layout[p][i];
      if (const auto* fresh = std::get_if<NewStep>(&entry)) {
        store::insert_step(connection, codec, plan_id, phase, place, version, fresh->content,
                           fresh->replaces);
      } else {
        // Every kept step is placed again, even one the amendment did not touch, since an
        // insertion or removal before it shifts its position: a new step between A and B leaves A
        // at 0, takes 1 and moves B to 2. The id does not change, so closures and pauses, which
        // are looked up by step id, stay attached.
        store::place_step(connection, std::get<KeptStep>(entry).id, phase, place);
      }
    }
  }
}

// Only a proposed amendment can be decided, so the first decision is final. Rejecting works
// whatever the plan's status, which lets a proposal left on an abandoned plan be turned down;
// accepting requires an active plan.
Json decide_amendment(Connection& connection, const Codec& codec, const Json& plan,
                      const Decision& decision) {
  const std::string id = plan["id"];
  // An id that is not a text is looked up as an empty one.
  const std::string wanted =
      decision.amendment_id.is_string() ? decision.amendment_id.get<std::string>() : "";
  const std::optional<Json> amendment = store::load_amendment(connection, codec, id, wanted);
  if (!amendment) {
    throw PlanError("unknown_amendment", "No amendment with id " + wanted + " on this plan.",
                    Json{{"amendment_id", decision.amendment_id}});
  }
  const std::string amendment_status = (*amendment)["status"];
  if (amendment_status != "proposed") {
    throw PlanError("amendment_decided", "This amendment is already " + amendment_status + ".",
                    Json{{"amendment_status", amendment_status}});
  }
  const std::int64_t in_force = plan["current_version"];
  if (!decision.accept) {
    store::decide_amendment(connection, wanted, "rejected", kUser, decision.via);
    store::insert_event(connection, codec, id, "amendment_rejected", kUser,
                        {.via = decision.via,
                         .version = in_force,
                         .amendment_id = wanted,
                         .comment = decision.comment});
    return Json{{"amendment_id", wanted}};
  }
  const std::string status = status_of(plan);
  if (status != "active") {
    throw PlanError("plan_not_active",
                    "The plan is " + status + "; amendments apply to an active plan.",
                    Json{{"plan_status", status}});
  }
  const std::int64_t version = in_force + 1;
  // Applied to the layout in force now, which may differ from the one the proposal was tried on if
  // another amendment was accepted in between. An amendment that passed its trial can therefore
  // still be refused here, and this happens before the first write.
  const AmendedLayout amended = apply_operations(
      store::load_steps(connection, codec, id),
      static_cast<int>(plan["phases_validated"].get<std::int64_t>()),
      static_cast<int>(plan["phase_count"].get<std::int64_t>()), (*amendment)["operations"]);
  write_layout(connection, codec, id, amended, version);
  // Must follow write_layout: it reads the steps again, so the snapshot holds the new layout with
  // the ids of the inserted steps. The older `plan` record still serves, since the fields used
  // from it are not changed by an amendment.
  const Standing after = detail::standing(connection, codec, plan);
  store::insert_version(connection, codec, id, version, kUser, snapshot(plan, after), wanted);
  store::set_plan(connection, id, {.current_version = version});
  store::decide_amendment(connection, wanted, "accepted", kUser, decision.via, version);
  store::insert_event(connection, codec, id, "amendment_accepted", kUser,
                      {.via = decision.via,
                       .version = version,
                       .amendment_id = wanted,
                       .comment = decision.comment});
  return Json{{"amendment_id", wanted}, {"version", version}};
}

}  // namespace

// Everything that depends on the arguments alone is checked before the transaction, so a malformed
// call is refused without taking the write lock or revealing whether the plan exists.
Json validate(std::string_view plan_id, const Json& target, const Json& decision,
              std::string_view channel, std::optional<std::int64_t> phase,
              const Json& amendment_id, const Json& comment) {
  const std::string via = check_via(channel);
  if (!one_of(TARGETS, target)) {
    throw PlanError("invalid_target", "target must be plan, phase or amendment.");
  }
  if (!one_of(DECISIONS, decision)) {
    throw PlanError("invalid_decision", "decision must be accept or reject.");
  }
  // normalize_comment can refuse the comment, so it too has to run before the transaction starts.
  const Decision taken{.accept = decision == "accept",
                       .via = via,
                       .phase = phase,
                       .amendment_id = amendment_id,
                       .comment = normalize_comment(comment)};
  const std::string what = target.get<std::string>();
  return transaction(Access::write, [&](Connection& connection, Codec& codec) {
    const Json plan = require_plan(connection, codec, plan_id);
    // The last branch needs no test of its own, because `target` was already checked against
    // TARGETS.
    Json keys = what == "plan"    ? decide_plan(connection, codec, plan, taken)
                : what == "phase" ? decide_phase(connection, codec, plan, taken)
                                  : decide_amendment(connection, codec, plan, taken);
    Json out = {{"status", taken.accept ? "accepted" : "rejected"}, {"target", what}, {"via", via}};
    // Merges the keys specific to the target into the common ones.
    out.update(keys);
    // The plan is loaded a second time because `plan` dates from before the decision; a view built
    // from it would show the old status, version or validated count.
    out["plan"] = view(connection, codec, require_plan(connection, codec, plan_id));
    return out;
  });
}

Json propose_amendment(std::string_view plan_id, const Json& justification,
                       const Json& operations, std::string_view actor) {
  const std::string author = check_actor(actor);
  // Done outside the transaction, so a badly formed amendment is refused without waiting for the
  // lock. The normalised operations are both tried and stored, so what the user later accepts has
  // the form that was tested.
  auto [reason, normalised] = normalize_amendment(justification, operations);
  const std::string amendment_id =
      transaction(Access::write, [&](Connection& connection, Codec& codec) {
        const Json plan = require_plan(connection, codec, plan_id);
        const std::string status = status_of(plan);
        if (status != "active") {
          throw PlanError("plan_not_active",
                          "Amendments apply to an active plan only. To change a draft, the user "
                          "rejects it and a new plan is created.",
                          Json{{"plan_status", status}});
        }
        const std::string id = plan["id"];
        // A trial on the layout in force: only its refusals count.
        apply_operations(store::load_steps(connection, codec, id),
                         static_cast<int>(plan["phases_validated"].get<std::int64_t>()),
                         static_cast<int>(plan["phase_count"].get<std::int64_t>()), normalised);
        // The proposal records the version it was made against and leaves the plan's version
        // alone; only decide_amendment raises it.
        const std::int64_t base = plan["current_version"];
        std::string made =
            store::insert_amendment(connection, codec, id, base, author, reason, normalised);
        store::insert_event(connection, codec, id, "amendment_proposed", author,
                            {.version = base, .amendment_id = made});
        return made;
      });
  return Json{{"status", "proposed"}, {"amendment_id", amendment_id}, {"message", PROPOSED_TEXT}};
}

Json history(std::string_view plan_id) {
  // Events and versions are read in the same transaction, so each list matches the other even
  // while another process is writing to the plan.
  return transaction(Access::read, [&](Connection& connection, Codec& codec) {
    const Json plan = require_plan(connection, codec, plan_id);
    const std::string id = plan["id"];
    return Json{{"status", "ok"},
                {"plan_id", id},
                {"events", store::load_events(connection, codec, id)},
                {"versions", store::load_versions(connection, codec, id)}};
  });
}

}  // namespace olmex::plans
