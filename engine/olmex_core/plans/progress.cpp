/*
 * Derives a plan's phase states, its current step and its share of closed steps from status values
 * alone. The first two use the same lookup of the open phase, so they agree: a phase whose steps
 * are all closed awaits validation and yields no current step.
 */
#include "olmex_core/plans/progress.hpp"

#include <algorithm>

namespace olmex::plans {

namespace {

// Any other status counts as not closed, so a "paused" step can be the current one.
bool is_closed(const std::string& status) { return status == "closed"; }

// True for an empty list, so an open phase without steps would show as awaiting validation.
bool all_closed(const std::vector<std::string>& steps) {
  return std::all_of(steps.begin(), steps.end(), is_closed);
}

// The index of the phase being worked on, when the plan has one. A negative count has no open
// phase either, like a count at or past the last phase.
std::optional<std::size_t> open_phase(std::string_view status, std::int64_t phases_validated,
                                      const PhaseStepStatuses& phases) {
  if (status != "active" || phases_validated < 0) return std::nullopt;
  const auto index = static_cast<std::size_t>(phases_validated);
  if (index >= phases.size()) return std::nullopt;
  return index;
}

}  // namespace

std::vector<std::string> phase_states(std::string_view status, std::int64_t phases_validated,
                                      const PhaseStepStatuses& phases) {
  const std::optional<std::size_t> open = open_phase(status, phases_validated, phases);
  const bool done = status == "done";
  std::vector<std::string> states;
  states.reserve(phases.size());
  for (std::size_t i = 0; i < phases.size(); ++i) {
    std::string_view state = "pending";
    // A done plan shows every phase validated, whatever the count. An active plan of 3 phases with
    // 1 validated gives validated, open (or awaiting_validation), pending.
    if (done || static_cast<std::int64_t>(i) < phases_validated) {
      state = "validated";
    } else if (open == i) {
      state = all_closed(phases[i]) ? "awaiting_validation" : "open";
    }
    states.emplace_back(state);
  }
  return states;
}

std::optional<StepPosition> current_position(std::string_view status,
                                             std::int64_t phases_validated,
                                             const PhaseStepStatuses& phases) {
  const std::optional<std::size_t> open = open_phase(status, phases_validated, phases);
  if (!open) return std::nullopt;
  const std::vector<std::string>& steps = phases[*open];
  const auto first = std::find_if_not(steps.begin(), steps.end(), is_closed);
  if (first == steps.end()) return std::nullopt;
  return StepPosition{*open, static_cast<std::size_t>(first - steps.begin())};
}

Json progress(const PhaseStepStatuses& phases) {
  std::int64_t closed = 0;
  std::int64_t total = 0;
  for (const std::vector<std::string>& steps : phases) {
    total += static_cast<std::int64_t>(steps.size());
    closed += std::count_if(steps.begin(), steps.end(), is_closed);
  }
  // Division rounds down, so 199 of 200 gives 99 and 100 means every step is closed. The zero test
  // avoids dividing by zero when there are no steps.
  const std::int64_t percent = total == 0 ? 0 : closed * 100 / total;
  return {{"closed", closed}, {"total", total}, {"percent", percent}};
}

}  // namespace olmex::plans
