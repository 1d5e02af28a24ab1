#pragma once
// Where a plan stands: the state of each phase, the one current step and the progress counts,
// all computed from the plan status, the number of phases validated and the step statuses of
// the current layout. Pure functions: no storage, safe from any thread.
//
// Two rules of plan tracking live here. Only one step is current at a time: the first step not
// closed in the open phase, a paused step included. Phases are worked through in order, each
// validated by the user before the next opens, so no step is current while the open phase waits
// for its validation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/base/json_text.hpp"

namespace olmex::plans {

// One item per phase in order, each the statuses of its steps ("todo", "closed", "paused") in
// layout order. Only the steps of the layout in force belong here.
using PhaseStepStatuses = std::vector<std::vector<std::string>>;

// The current step: phase index and step index within the phase, both from 0.
struct StepPosition {
  std::size_t phase = 0;
  std::size_t step = 0;
};

// One state per phase: "validated", "awaiting_validation", "open" or "pending". Every phase is
// validated once the plan is "done"; otherwise the first `phases_validated` are validated, the
// next one (the open phase, only in an "active" plan) is awaiting_validation when every one of
// its steps is closed and open otherwise, and every other phase is pending (all of a draft's,
// the unvalidated ones of an abandoned plan).
std::vector<std::string> phase_states(std::string_view status, std::int64_t phases_validated,
                                      const PhaseStepStatuses& phases);

// The first step of the open phase that is not closed, or none: when the plan is not "active",
// when no phase is left open (`phases_validated` out of the phases' range), or when every step
// of the open phase is closed.
std::optional<StepPosition> current_position(std::string_view status,
                                             std::int64_t phases_validated,
                                             const PhaseStepStatuses& phases);

// {"closed", "total", "percent"} over every step of every phase; `percent` is the whole part of
// closed × 100 / total, 0 when there is no step.
Json progress(const PhaseStepStatuses& phases);

}  // namespace olmex::plans
