#include "olmex_core/plans/progress.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace olmex::plans {
namespace {

using States = std::vector<std::string>;

// Two phases: the first with a closed, a paused and a todo step; the second untouched.
const PhaseStepStatuses kUnderWay = {{"closed", "paused", "todo"}, {"todo", "todo"}};
// The same plan once every step of the first phase is closed.
const PhaseStepStatuses kFirstDone = {{"closed", "closed", "closed"}, {"todo", "todo"}};

struct Case {
  const char* name;
  std::string status;
  std::int64_t phases_validated;
  PhaseStepStatuses phases;
  States states;
  std::optional<StepPosition> position;
};

// Test names and failures show the case, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WherePlanStands : public testing::TestWithParam<Case> {};

TEST_P(WherePlanStands, PhaseStatesAndCurrentStep) {
  const Case& c = GetParam();
  EXPECT_EQ(phase_states(c.status, c.phases_validated, c.phases), c.states);
  const std::optional<StepPosition> position =
      current_position(c.status, c.phases_validated, c.phases);
  ASSERT_EQ(position.has_value(), c.position.has_value());
  if (position) {
    EXPECT_EQ(position->phase, c.position->phase);
    EXPECT_EQ(position->step, c.position->step);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, WherePlanStands,
    testing::Values(
        // Nothing is served before the plan starts, even with closed steps in it.
        Case{"draft", "draft", 0, kUnderWay, {"pending", "pending"}, std::nullopt},
        // The paused step stays the current one: it is the first step not closed.
        Case{"paused_step_is_current", "active", 0, kUnderWay, {"open", "pending"},
             StepPosition{0, 1}},
        Case{"first_todo_is_current", "active", 0, {{"closed", "todo", "paused"}},
             {"open"}, StepPosition{0, 1}},
        // A complete phase waits for the user: no step of the next phase is served.
        Case{"awaiting_validation", "active", 0, kFirstDone, {"awaiting_validation", "pending"},
             std::nullopt},
        Case{"second_phase_open", "active", 1, kFirstDone, {"validated", "open"},
             StepPosition{1, 0}},
        // The validated count is what validates a phase, not its steps.
        Case{"validated_phase_with_open_steps", "active", 1,
             {{"todo"}, {"closed", "paused"}, {"todo"}}, {"validated", "open", "pending"},
             StepPosition{1, 1}},
        Case{"every_phase_validated", "active", 2, kFirstDone, {"validated", "validated"},
             std::nullopt},
        Case{"count_past_the_phases", "active", 5, kFirstDone, {"validated", "validated"},
             std::nullopt},
        Case{"negative_count", "active", -1, kUnderWay, {"pending", "pending"}, std::nullopt},
        Case{"done_shows_all_validated", "done", 1, kUnderWay, {"validated", "validated"},
             std::nullopt},
        Case{"abandoned_keeps_its_validations", "abandoned", 1,
             {{"closed"}, {"closed", "todo"}, {"todo"}}, {"validated", "pending", "pending"},
             std::nullopt},
        // A phase left without steps has nothing to close: it waits for validation.
        Case{"empty_open_phase", "active", 0, {{}, {"todo"}}, {"awaiting_validation", "pending"},
             std::nullopt},
        Case{"no_phase", "active", 0, {}, {}, std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(PlanProgress, CountsClosedStepsOverEveryPhase) {
  struct Count {
    PhaseStepStatuses phases;
    int closed, total, percent;
  };
  const std::vector<Count> counts = {
      {{{"closed", "todo", "paused"}}, 1, 3, 33},
      {{{"closed"}, {"closed", "todo"}}, 2, 3, 66},  // cut down, never rounded up
      {{{"closed"}, {"closed"}, {"closed"}}, 3, 3, 100},
      {{{"paused", "todo"}, {"todo"}}, 0, 3, 0},
      {{{"closed"}, {}}, 1, 1, 100},
      {{}, 0, 0, 0},
      {{{}, {}}, 0, 0, 0},
  };
  for (const Count& c : counts) {
    const Json got = progress(c.phases);
    EXPECT_EQ(got.dump(), Json({{"closed", c.closed}, {"total", c.total}, {"percent", c.percent}})
                              .dump())
        << c.closed << " of " << c.total;
  }
}

}  // namespace
}  // namespace olmex::plans
