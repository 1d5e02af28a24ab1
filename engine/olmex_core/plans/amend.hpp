#pragma once
// Layout changes of an active plan: applies an amendment's operations (add, remove, modify, move)
// to the steps of the version in force and gives the layout that would follow, or refuses. Pure:
// no storage, no clock, safe from any thread. The same call serves the trial run when an
// amendment is proposed and the real run when the user accepts it on the layout of that moment.
//
// What it guarantees of any layout it gives: closed steps keep their phase and place and nothing
// is put before them, validated phases are unchanged, every phase not validated keeps a step, and
// the plan holds at most MAX_STEPS steps.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "olmex_core/base/json_text.hpp"

namespace olmex::plans {

// A step of the version in force that stays in the layout, possibly at another place.
struct KeptStep {
  std::string id;
  bool closed = false;

  bool operator==(const KeptStep&) const = default;
};

// A step the amendment creates: `content` is a normalised step; `replaces` names the step whose
// content it takes over (a modify), none for an add.
struct NewStep {
  Json content;
  std::optional<std::string> replaces;

  bool operator==(const NewStep&) const = default;
};

using LayoutEntry = std::variant<KeptStep, NewStep>;

struct AmendedLayout {
  // One row per phase, in phase order; each row lists its entries in order.
  std::vector<std::vector<LayoutEntry>> layout;
  // Ids of the steps that leave the layout (removed or modified), in operation order.
  std::vector<std::string> removed;
};

// Applies `operations` (normalised amendment operations, in order) to `steps`, the current
// layout's step records (`id`, `phase_index` from 0, `position`, `status` are read) of a plan of
// `phase_count` phases whose first `phases_validated` are validated. Each operation sees the
// layout the earlier ones left; emptiness and the step total are checked once all have run.
//
// Refuses with PlanError: unknown_step, step_closed, duplicate_target (the first operation that
// names a step outside the version in force, a closed step, or a step an earlier operation
// already changed), invalid_phase, phase_validated (an operation that puts a step into a phase
// that does not exist or is validated), empty_phase (the first phase not validated left without
// a step), too_many_steps. Throws std::out_of_range when a step record lies outside the plan's
// phases.
AmendedLayout apply_operations(const Json& steps, int phases_validated, int phase_count,
                               const Json& operations);

}  // namespace olmex::plans
