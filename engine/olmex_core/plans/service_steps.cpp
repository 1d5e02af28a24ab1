// Step work: the working frame of the current step, its closure with the closure memory, and
// the pauses an automatic run may put on it.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/plans/model.hpp"
#include "olmex_core/plans/service.hpp"
#include "olmex_core/plans/standing.hpp"
#include "olmex_core/plans/store.hpp"
#include "olmex_core/tools/memory.hpp"

namespace olmex::plans {

namespace {

using codec::Access;
using codec::Codec;
using codec::transaction;
using detail::Standing;
using sqlite::Connection;

// Limits the plan goal quoted in a closure memory. The deliverable is not cut there, so the memory
// holds its full text; frame() relies on this when it shortens a deliverable and points to the
// memory.
constexpr std::size_t MEMORY_GOAL_MAX = 300;

// Sent by close_step as a normal reply, not an error, so repeating a closure does no harm and
// returns what was stored the first time.
const char* const kAlreadyClosed =
    "This step is already closed and its deliverable does not change. Call plan_current_step for "
    "the step to work on.";
// Goes into a previous deliverable together with `truncated` set to true and the `memory_id` it
// speaks of.
const char* const kFullTextPointer =
    "Call memory_get with this memory_id to read the full deliverable.";

// Where a step of the current layout lies: its record, its phase index and its place (from 0).
struct Located {
  // Points into Standing::phases, so a Located is valid only while that Standing lives and its
  // vectors stay unchanged.
  const Json* step = nullptr;
  std::size_t phase = 0;
  std::size_t place = 0;
};

// Searches the phases in order and compares ids. The second step of the first phase gives phase 0,
// place 1. An id outside this layout gives nullopt, which callers must test before they use
// `step`.
std::optional<Located> locate(const Standing& standing, std::string_view step_id) {
  for (std::size_t p = 0; p < standing.phases.size(); ++p) {
    for (std::size_t s = 0; s < standing.phases[p].size(); ++s) {
      if (standing.phases[p][s]["id"] == step_id) return Located{&standing.phases[p][s], p, s};
    }
  }
  return std::nullopt;
}

// Builds the error and leaves the throw to the caller, like the two other error helpers below.
PlanError unknown_step(std::string_view step_id) {
  return PlanError("unknown_step",
                   "Step " + std::string(step_id) + " is not in the current version of this plan.",
                   Json{{"step_id", step_id}});
}

// Adds the id of the step that is current, so the caller can go on with the right one; it is null
// when the plan has no current step.
PlanError not_current(const Standing& standing, std::string message) {
  const Json current = standing.current ? standing.current_step()["id"] : Json(nullptr);
  return PlanError("not_current_step", std::move(message), Json{{"current_step_id", current}});
}

// Compares positions rather than ids, so both arguments must come from the same Standing. Without
// a current step the answer is false.
bool is_current(const Standing& standing, const Located& at) {
  return standing.current && standing.current->phase == at.phase &&
         standing.current->step == at.place;
}

// `tail` finishes the sentence begun here, for example "The plan is done; steps are closed on an
// active plan only." The status is also given as data, so callers need not parse the text.
PlanError plan_not_active(const Json& plan, std::string_view tail) {
  const std::string status = plan["status"];
  return PlanError("plan_not_active", "The plan is " + status + "; " + std::string(tail),
                   Json{{"plan_status", status}});
}

// Builds what is needed to work on the current step. `standing.current` must be set: it is
// dereferenced here without a test, and current_step() checks it first.
Json frame(Connection& connection, const Codec& codec, const Json& plan,
           const Standing& standing) {
  const std::string plan_id = plan["id"];
  const std::size_t p = standing.current->phase;
  const std::size_t s = standing.current->step;
  const std::vector<Json>& steps = standing.phases[p];
  const Json& step = steps[s];

  // Both maps cover the whole plan and are keyed by step id, so two queries serve the entire loop
  // below.
  const Json closures = store::load_closures(connection, codec, plan_id);
  const Json memories = store::closure_memories(connection, plan_id);
  Json previous = Json::array();
  // Covers the earlier steps of this phase, not those of previous phases. If the current place is
  // 2, places 0 and 1 are listed as numbers 1 and 2; for the first step of a phase the list stays
  // empty.
  for (std::size_t i = 0; i < s; ++i) {
    const std::string id = steps[i]["id"];
    // A step without a closure has no deliverable to show and is left out. The numbers of the
    // others keep their place in the phase, so they may have gaps.
    if (!closures.contains(id)) continue;
    const std::string deliverable = closures[id]["deliverable"];
    Json item = {{"step_id", id},
                 {"number", static_cast<std::int64_t>(i + 1)},
                 {"title", steps[i]["title"]},
                 {"deliverable", deliverable},
                 {"truncated", false}};
    // Only a deliverable that a memory keeps whole may be cut: otherwise nothing could show the
    // rest of it.
    if (memories.contains(id) && text::length(deliverable) > EXCERPT) {
      // A deliverable of exactly EXCERPT length is kept whole, because the test above is strict.
      // The cut text replaces the full one set when the item was built.
      item["deliverable"] = std::string(text::prefix(deliverable, EXCERPT));
      item["truncated"] = true;
      item["memory_id"] = memories[id];
      item["full_text"] = kFullTextPointer;
    }
    previous.push_back(std::move(item));
  }

  // Stays null unless the step is paused, so a reader can tell the two cases by this field alone.
  Json paused = nullptr;
  if (step["status"] == "paused") {
    paused = Json::object();
    const Json pauses = store::last_pauses(connection, codec, plan_id);
    // The pause details come from the event log, while the status comes from the step row. If no
    // event is found, the frame still carries the pause message.
    if (const auto found = pauses.find(step["id"].get<std::string>()); found != pauses.end()) {
      for (const auto& [key, value] : found->items()) {
        // The run id stays out of the frame; reason, explanation, actor and time are passed on.
        if (key != "run_id") paused[key] = value;
      }
    }
    paused["message"] = PAUSED_RULE;
  }

  // Indexes count from 0 and are shown from 1: phase index 0 of three becomes number 1, total 3.
  // The `at` call throws if the plan holds fewer titles than phases.
  return Json{{"plan_id", plan_id},
              {"goal", plan["goal"]},
              {"project", plan["project"]},
              {"version", plan["current_version"]},
              {"phase",
               {{"number", static_cast<std::int64_t>(p + 1)},
                {"total", plan["phase_count"]},
                {"title", plan["phase_titles"].at(p)}}},
              {"step",
               {{"step_id", step["id"]},
                {"number", static_cast<std::int64_t>(s + 1)},
                {"total", static_cast<std::int64_t>(steps.size())},
                {"title", step["title"]},
                {"instruction", step["instruction"]},
                {"checklist", step["checklist"]},
                {"deliverable", step["deliverable"]}}},
              {"previous_deliverables", std::move(previous)},
              {"rule", RULE},
              {"paused", std::move(paused)}};
}

// What the closure memory is made of, noted inside the closure's transaction.
struct ClosureNote {
  // Holds copies, not references: the plan and standing they come from are local to the
  // transaction and gone when the memory is written.
  std::string title;
  std::string goal;
  std::string project;
  std::int64_t phase = 0;  // from 1
  std::int64_t phase_total = 0;
  std::int64_t step = 0;  // from 1
  std::int64_t step_total = 0;
  std::string deliverable;
};

// The outcome of a closure's transaction: either the already-closed reply, or what the closure
// wrote and what its memory needs.
struct ClosureOutcome {
  // Tested first by close_step. When it is set, the other members keep their defaults and must not
  // be used.
  std::optional<Json> already_closed;
  std::string closure_id;
  Json progress;
  bool phase_complete = false;
  ClosureNote note;
};

// Stores the closure as a memory of the plan's project and links it to the step. Runs after the
// closure has committed: this thread's one connection is then outside any plan transaction. A
// failure costs only the memory or its link, never the closure.
Json closure_memory(std::string_view plan_id, std::string_view step_id, std::string_view actor,
                    const ClosureNote& note) {
  // With phase 1 of 3 and step 2 of 4 the third line begins "Phase 1/3, step 2/4". The deliverable
  // comes last and uncut.
  const std::string content =
      "Plan step closed: " + note.title + "\n" + "Plan goal: " +
      std::string(text::prefix(note.goal, MEMORY_GOAL_MAX)) + "\n" + "Phase " +
      std::to_string(note.phase) + "/" + std::to_string(note.phase_total) + ", step " +
      std::to_string(note.step) + "/" + std::to_string(note.step_total) + ", closed by " +
      std::string(actor) + ".\n\nDeliverable:\n" + note.deliverable;
  std::string memory_id;
  try {
    const Json stored = memory::memory_store({{"content", content},
                                              {"type", "context"},
                                              {"project", note.project},
                                              {"tags", {"plan"}},
                                              {"importance", 6},
                                              {"on_similar", "new"},
                                              {"auto_tag", false},
                                              {"source", "plan:" + std::string(plan_id)}});
    // Any reply other than "stored" with a string id leaves `memory_id` empty, which is then
    // treated like a failed store.
    if (stored.value("status", Json()) == "stored" && stored.contains("id") &&
        stored["id"].is_string()) {
      memory_id = stored["id"].get<std::string>();
    }
  } catch (const std::exception& error) {
    spdlog::warn("suivi : souvenir de clôture non créé ({})", error_kind(error));
    return nullptr;
  }
  // Without an id there is nothing to link, so no event is written.
  if (memory_id.empty()) return nullptr;
  try {
    // This event is what closure_memories() reads later. If writing it fails, the memory exists
    // but frame() does not know of it and shows the deliverable in full.
    transaction(Access::write, [&](Connection& connection, Codec& codec) {
      store::insert_event(connection, codec, plan_id, "closure_memory", actor,
                          {.step_id = std::string(step_id), .memory_id = memory_id});
    });
  } catch (const std::exception& error) {
    spdlog::warn("suivi : lien du souvenir de clôture non noté ({})", error_kind(error));
  }
  // Returned even when the link could not be written, since the memory itself was stored.
  return memory_id;
}

}  // namespace

// Reads the plan, its standing and the frame in one transaction, so they describe the same state.
// A plan without a current step gets a normal reply with a reason, not an exception.
Json current_step(std::string_view plan_id) {
  return transaction(Access::read, [&](Connection& connection, Codec& codec) {
    const Json plan = require_plan(connection, codec, plan_id);
    const Standing standing = detail::standing(connection, codec, plan);
    if (!standing.current) {
      const std::string status = plan["status"];
      // An active plan without a current step is reported as "awaiting_validation". Otherwise the
      // plan status is the reason, for example "draft" or "done".
      return Json{{"status", "no_current_step"},
                  {"plan_id", plan["id"]},
                  {"reason", status == "active" ? std::string("awaiting_validation") : status},
                  {"message", detail::next_action_of(plan, standing, false)}};
    }
    return Json{{"status", "ok"}, {"frame", frame(connection, codec, plan, standing)}};
  });
}

// Works in two stages: one write transaction for the closure, its status and its events, then the
// memory outside it. The checks run in a fixed order: unknown step, already closed, plan not
// active, not current.
Json close_step(std::string_view plan_id, std::string_view step_id, const Json& deliverable,
                const Json& proofs, std::string_view actor, const Json& verdict) {
  const std::string author = check_actor(actor);
  ClosureOutcome outcome =
      transaction(Access::write, [&](Connection& connection, Codec& codec) {
        ClosureOutcome out;
        const Json plan = require_plan(connection, codec, plan_id);
        const Standing standing = detail::standing(connection, codec, plan);
        const std::optional<Located> at = locate(standing, step_id);
        if (!at) throw unknown_step(step_id);
        const Json& step = *at->step;
        // Tested before the plan status and the current position, so repeating a closure returns
        // the stored one even after the plan has moved on or ended.
        if (step["status"] == "closed") {
          const Json closures = store::load_closures(connection, codec, plan["id"].get<std::string>());
          // `at` throws if a step marked closed has no closure row. Both are written in one
          // transaction below, so they are expected together.
          const Json& closure = closures.at(step["id"].get<std::string>());
          out.already_closed = Json{{"status", "already_closed"},
                                    {"step_id", step["id"]},
                                    {"closure",
                                     {{"deliverable", closure["deliverable"]},
                                      {"proofs", closure["proofs"]},
                                      {"author", closure["author"]},
                                      {"closed_at", closure["created_at"]}}},
                                    {"message", kAlreadyClosed}};
          return out;
        }
        if (plan["status"] != "active") {
          throw plan_not_active(plan, "steps are closed on an active plan only.");
        }
        // A paused current step passes too: no check here looks for "paused".
        if (!is_current(standing, *at)) {
          throw not_current(standing,
                            "Only the current step can be closed. Call plan_current_step to get it.");
        }
        // Comes before the first write, so an exception here leaves nothing to undo.
        const Closure closure = check_closure(step["checklist"], deliverable, proofs);

        const std::string id = plan["id"];
        const std::int64_t version = plan["current_version"];
        const auto phase_index = static_cast<std::int64_t>(at->phase);
        Json proof_list = Json::array();
        for (const std::string& proof : closure.proofs) proof_list.push_back(proof);
        // The table allows one closure per step, so a second insert for the same step fails. A
        // verdict that is not an object is passed as null, and insert_closure then leaves it out
        // of the body.
        out.closure_id = store::insert_closure(connection, codec, id, step["id"].get<std::string>(),
                                               version, author, closure.deliverable, proof_list,
                                               verdict.is_object() ? verdict : Json(nullptr));
        // From here on a trigger freezes the step row, so any change to it has to come before this
        // call.
        store::set_step_status(connection, step["id"].get<std::string>(), "closed");
        store::insert_event(connection, codec, id, "step_closed", author,
                            {.version = version,
                             .phase_index = phase_index,
                             .step_id = step["id"].get<std::string>()});

        // Statuses after the closure: this step is closed now, the others are as read.
        PhaseStepStatuses statuses;
        // `standing` was read before the write and still has the old status. Replacing that one
        // entry avoids reading the layout again.
        for (std::size_t p = 0; p < standing.phases.size(); ++p) {
          statuses.emplace_back();
          for (std::size_t s = 0; s < standing.phases[p].size(); ++s) {
            statuses.back().push_back(p == at->phase && s == at->place
                                          ? std::string("closed")
                                          : standing.phases[p][s]["status"].get<std::string>());
          }
        }
        out.progress = progress(statuses);
        out.phase_complete = true;
        for (const std::string& status : statuses[at->phase]) {
          if (status != "closed") out.phase_complete = false;
        }
        // Written after "step_closed", so the log shows the cause first. The count of validated
        // phases is not changed here: completing a phase does not validate it.
        if (out.phase_complete) {
          store::insert_event(connection, codec, id, "phase_completed", author,
                              {.version = version, .phase_index = phase_index});
        }
        out.note = {.title = step["title"].get<std::string>(),
                    .goal = plan["goal"].get<std::string>(),
                    .project = plan["project"].get<std::string>(),
                    .phase = phase_index + 1,
                    .phase_total = plan["phase_count"].get<std::int64_t>(),
                    .step = static_cast<std::int64_t>(at->place + 1),
                    .step_total = static_cast<std::int64_t>(standing.phases[at->phase].size()),
                    .deliverable = closure.deliverable};
        return out;
      });
  // Returns before the memory stage, so a repeated closure creates no second memory.
  if (outcome.already_closed) return std::move(*outcome.already_closed);

  // The plan transaction has ended: the memory goes through its own.
  const Json memory_id = closure_memory(plan_id, step_id, author, outcome.note);
  // The status is "closed" even when `memory_id` is null, because the closure has already been
  // committed by then.
  return Json{{"status", "closed"},
              {"step_id", step_id},
              {"closure_id", outcome.closure_id},
              {"progress", std::move(outcome.progress)},
              {"phase_complete", outcome.phase_complete},
              {"memory_id", memory_id},
              {"next_action", closure_next_action(outcome.phase_complete, outcome.note.phase)}};
}

// Actor, reason and text are checked before the transaction opens, so a refused input never takes
// the write access.
Json pause_step(std::string_view plan_id, std::string_view step_id, std::string_view actor,
                std::string_view reason, const Json& explanation,
                std::optional<std::string> run_id) {
  const std::string author = check_actor(actor);
  bool known_reason = false;
  for (const std::string_view r : PAUSE_REASONS) known_reason = known_reason || r == reason;
  if (!known_reason) throw ValueError("raison de pause inconnue");
  // An explanation that is not a string counts as empty. Trimming comes before the cut, so leading
  // blanks do not use up the allowed length.
  std::string text = explanation.is_string()
                         ? std::string(text::trim_white_space(explanation.get<std::string>()))
                         : std::string();
  text = std::string(text::prefix(text, PAUSE_TEXT_MAX));
  // Stored and shown again like every other plan text, so a secret in it is refused as well.
  check_sensitive({text});

  return transaction(Access::write, [&](Connection& connection, Codec& codec) {
    const Json plan = require_plan(connection, codec, plan_id);
    if (plan["status"] != "active") {
      throw plan_not_active(plan, "only an active plan has a step to pause.");
    }
    const Standing standing = detail::standing(connection, codec, plan);
    const std::optional<Located> at = locate(standing, step_id);
    // An unknown step id gets the same error as a step that is not current, unlike in close_step.
    if (!at || !is_current(standing, *at)) {
      throw not_current(standing, "Only the current step can be paused.");
    }
    const Json result_head = {{"step_id", step_id}, {"reason", reason}};
    // Writes neither status nor event, so the details of the first pause remain the last ones
    // recorded for the step.
    if ((*at->step)["status"] == "paused") {
      Json out = {{"status", "already_paused"}};
      out.update(result_head);
      return out;
    }
    store::set_step_status(connection, step_id, "paused");
    // The reason and run id have no column of their own: they travel in the event body, where
    // last_pauses() finds them. Without a run the key is absent.
    Json extra = {{"reason", reason}};
    if (run_id) extra["run_id"] = *run_id;
    store::insert_event(connection, codec, plan["id"].get<std::string>(), "step_paused", author,
                        {.version = plan["current_version"].get<std::int64_t>(),
                         .phase_index = static_cast<std::int64_t>(at->phase),
                         .step_id = std::string(step_id),
                         .comment = text,
                         .extra = std::move(extra)});
    Json out = {{"status", "paused"}};
    out.update(result_head);
    return out;
  });
}

Json resume_step(std::string_view plan_id, std::string_view step_id, std::string_view channel) {
  const std::string via = check_via(channel);
  Json plan_view = transaction(Access::write, [&](Connection& connection, Codec& codec) {
    const Json plan = require_plan(connection, codec, plan_id);
    const Standing standing = detail::standing(connection, codec, plan);
    const std::optional<Located> at = locate(standing, step_id);
    if (!at) throw unknown_step(step_id);
    const std::string status = (*at->step)["status"];
    if (status != "paused") {
      throw PlanError("not_paused", "This step is not paused.", Json{{"step_status", status}});
    }
    // The earlier pause event stays in the log, so the step status, not the log, tells whether a
    // step is paused now.
    store::set_step_status(connection, step_id, "todo");
    store::insert_event(connection, codec, plan["id"].get<std::string>(), "step_resumed", "user",
                        {.via = via,
                         .version = plan["current_version"].get<std::int64_t>(),
                         .phase_index = static_cast<std::int64_t>(at->phase),
                         .step_id = std::string(step_id)});
    // The plan is read again after the update, still inside the transaction, so the returned view
    // shows the step as resumed.
    return view(connection, codec, require_plan(connection, codec, plan_id));
  });
  return Json{{"status", "resumed"}, {"step_id", step_id}, {"plan", std::move(plan_view)}};
}

}  // namespace olmex::plans
