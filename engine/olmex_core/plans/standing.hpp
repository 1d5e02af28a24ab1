#pragma once
// Where one plan stands, as the plan operations compute it inside their open transaction, and
// the view built from it. Shared by the operations of service.hpp; not an interface of its own.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/plans/codec.hpp"
#include "olmex_core/plans/progress.hpp"
#include "olmex_core/storage/sqlite.hpp"

namespace olmex::plans::detail {

// The current layout grouped by phase, with what progress.hpp computes from it.
struct Standing {
  std::vector<std::vector<Json>> phases;  // step records, in layout order
  std::vector<std::string> states;
  std::optional<StepPosition> current;
  Json progress;
  // The open phase awaits validation because the user rejected it and no step was closed since.
  bool rejected = false;

  // The step record at the current position; only when `current` is set.
  const Json& current_step() const { return phases[current->phase][current->step]; }
  // Number (from 1) of the first phase awaiting validation, or none.
  std::optional<std::int64_t> awaiting_phase() const;
};

// Reads the plan's current layout. Throws std::out_of_range when a step lies outside the
// plan's phases.
Standing standing(sqlite::Connection& connection, const codec::Codec& codec, const Json& plan);

// The next-action text of the plan as it stands; `with_pause` gives the paused variant when the
// current step is paused (the view), without it the plain text (no_current_step replies).
std::string next_action_of(const Json& plan, const Standing& standing, bool with_pause = true);

// The plan view (service.hpp) from the plan record and its standing.
Json view_of(sqlite::Connection& connection, const codec::Codec& codec, const Json& plan,
             const Standing& standing);

}  // namespace olmex::plans::detail
