#include <algorithm>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "olmex_core/plans/amend.hpp"
#include "olmex_core/plans/model.hpp"

namespace olmex::plans {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Step records of a layout written as rows of ids; a trailing "*" marks a closed step and a
// trailing "~" a paused one.
Json records(const Rows& rows) {
  Json steps = Json::array();
  for (std::size_t phase = 0; phase < rows.size(); ++phase) {
    for (std::size_t position = 0; position < rows[phase].size(); ++position) {
      std::string id = rows[phase][position];
      std::string status = "todo";
      if (id.ends_with('*')) status = "closed";
      if (id.ends_with('~')) status = "paused";
      if (status != "todo") id.pop_back();
      steps.push_back({{"id", id},
                       {"phase_index", phase},
                       {"position", position},
                       {"status", status},
                       {"version_from", 1},
                       {"replaces", nullptr}});
    }
  }
  return steps;
}

Json step(const std::string& title) {
  return {{"title", title},
          {"instruction", "Do it."},
          {"checklist", {"It is done"}},
          {"deliverable", "a note"}};
}

Json add(int phase, Json position, const std::string& title) {
  return {{"op", "add"}, {"phase", phase}, {"position", position}, {"step", step(title)}};
}
Json remove(const std::string& id) { return {{"op", "remove"}, {"step_id", id}}; }
Json modify(const std::string& id, const std::string& title) {
  return {{"op", "modify"}, {"step_id", id}, {"step", step(title)}};
}
Json move(const std::string& id, int phase, Json position) {
  return {{"op", "move"}, {"step_id", id}, {"phase", phase}, {"position", position}};
}

// The layout written back as rows: kept steps by id ("*" when closed), new steps as "+title",
// or "title<id" when they replace a step.
Rows render(const AmendedLayout& result) {
  Rows rows;
  for (const auto& row : result.layout) {
    auto& out = rows.emplace_back();
    for (const LayoutEntry& entry : row) {
      if (const auto* kept = std::get_if<KeptStep>(&entry)) {
        out.push_back(kept->id + (kept->closed ? "*" : ""));
      } else {
        const auto& created = std::get<NewStep>(entry);
        const std::string title = created.content.at("title").get<std::string>();
        out.push_back(created.replaces ? title + "<" + *created.replaces : "+" + title);
      }
    }
  }
  return rows;
}

// Operations go through the normaliser first, so they have exactly the shape callers pass.
AmendedLayout apply(const Rows& rows, int validated, const Json& operations) {
  return apply_operations(records(rows), validated, static_cast<int>(rows.size()),
                          normalize_operations(operations));
}

struct Accepted {
  const char* name;
  Rows before;
  int validated;
  Json operations;
  Rows after;
  std::vector<std::string> removed;
};

TEST(ApplyOperations, GivesTheLayoutAfterEveryOperation) {
  const Rows three_phases = {{"a*", "b*"}, {"c*", "d*", "e", "f"}, {"g", "h", "i", "j"}};
  const std::vector<Accepted> cases = {
      {"add at 1 lands after the closed steps", three_phases, 1, {add(2, 1, "X")},
       {{"a*", "b*"}, {"c*", "d*", "+X", "e", "f"}, {"g", "h", "i", "j"}}, {}},
      {"add past the end appends", three_phases, 1, {add(3, 99, "X")},
       {{"a*", "b*"}, {"c*", "d*", "e", "f"}, {"g", "h", "i", "j", "+X"}}, {}},
      {"add without position appends", three_phases, 1, {add(2, nullptr, "X")},
       {{"a*", "b*"}, {"c*", "d*", "e", "f", "+X"}, {"g", "h", "i", "j"}}, {}},
      {"add in the middle of a pending phase", three_phases, 1, {add(3, 2, "X")},
       {{"a*", "b*"}, {"c*", "d*", "e", "f"}, {"g", "+X", "h", "i", "j"}}, {}},
      {"each operation sees the earlier ones", three_phases, 1, {add(3, 1, "X"), add(3, 1, "Y")},
       {{"a*", "b*"}, {"c*", "d*", "e", "f"}, {"+Y", "+X", "g", "h", "i", "j"}}, {}},
      {"move to the head of its own phase", three_phases, 1, {move("i", 3, 1)},
       {{"a*", "b*"}, {"c*", "d*", "e", "f"}, {"i", "g", "h", "j"}}, {}},
      {"move down counts places without the moved step", three_phases, 1, {move("g", 3, 3)},
       {{"a*", "b*"}, {"c*", "d*", "e", "f"}, {"h", "i", "g", "j"}}, {}},
      {"move to another phase, among its closed steps", three_phases, 1, {move("h", 2, 1)},
       {{"a*", "b*"}, {"c*", "d*", "h", "e", "f"}, {"g", "i", "j"}}, {}},
      {"move the current step to the end", three_phases, 1, {move("e", 3, nullptr)},
       {{"a*", "b*"}, {"c*", "d*", "f"}, {"g", "h", "i", "j", "e"}}, {}},
      {"modify keeps the place", three_phases, 1, {modify("e", "E2")},
       {{"a*", "b*"}, {"c*", "d*", "E2<e", "f"}, {"g", "h", "i", "j"}}, {"e"}},
      {"removed ids in operation order", three_phases, 1, {remove("j"), modify("g", "G2"), remove("e")},
       {{"a*", "b*"}, {"c*", "d*", "f"}, {"G2<g", "h", "i"}}, {"j", "g", "e"}},
      {"a later phase emptied then refilled", {{"a"}, {"b", "c"}}, 0,
       {remove("b"), remove("c"), add(2, nullptr, "X")}, {{"a"}, {"+X"}}, {"b", "c"}},
      {"a paused step is not closed", {{"a*", "b~", "c"}}, 0, {modify("b", "B2")},
       {{"a*", "B2<b", "c"}}, {"b"}},
      {"an open phase reduced to its closed steps", {{"a*", "b"}}, 0, {remove("b")}, {{"a*"}}, {"b"}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    const AmendedLayout result = apply(c.before, c.validated, c.operations);
    EXPECT_EQ(render(result), c.after);
    EXPECT_EQ(result.removed, c.removed);
  }
}

TEST(ApplyOperations, ReadsStepsInPhaseAndPositionOrder) {
  Json steps = records({{"a*", "b"}, {"c", "d"}});
  std::reverse(steps.begin(), steps.end());
  steps[0]["position"] = 7;  // gaps in positions are fine; only the order counts
  const AmendedLayout result =
      apply_operations(steps, 0, 2, normalize_operations(Json::array({add(1, 1, "X")})));
  EXPECT_EQ(render(result), (Rows{{"a*", "+X", "b"}, {"c", "d"}}));
}

TEST(ApplyOperations, NewStepsCarryTheOperationsContent) {
  const Json operations = normalize_operations(Json::array({add(1, nullptr, "  X  "), modify("a", "Y")}));
  const AmendedLayout result = apply_operations(records({{"a"}}), 0, 1, operations);
  ASSERT_EQ(result.layout.at(0).size(), 2u);
  EXPECT_EQ(result.layout[0][0], (LayoutEntry{NewStep{operations[1]["step"], "a"}}));
  EXPECT_EQ(result.layout[0][1], (LayoutEntry{NewStep{operations[0]["step"], std::nullopt}}));
  EXPECT_EQ(operations[0]["step"]["title"], "X");
}

TEST(ApplyOperations, RejectsAStepOutsideThePlansPhases) {
  EXPECT_THROW(apply_operations(records({{"a"}, {"b"}}), 0, 1, normalize_operations(Json::array({remove("a")}))),
               std::out_of_range);
}

struct Refused {
  const char* name;
  Rows before;
  int validated;
  Json operations;
  const char* code;
  const char* message;
  Json details;
};

TEST(ApplyOperations, RefusesWhatWouldBreakThePlan) {
  const Rows plan = {{"a*", "b*"}, {"c*", "d", "e"}, {"f"}};
  const std::vector<Refused> cases = {
      {"an id that was never a step", plan, 1, {add(2, 1, "X"), remove("zz")}, "unknown_step",
       "Operation 2: step zz is not in the current version of the plan.", {{"step_id", "zz"}}},
      {"a closed step of the open phase", plan, 1, {modify("c", "C2")}, "step_closed",
       "Operation 1: step c is closed and cannot change. Propose a correction step instead (op \"add\").",
       {{"step_id", "c"}}},
      {"a step of a validated phase", plan, 1, {remove("a")}, "step_closed",
       "Operation 1: step a is closed and cannot change. Propose a correction step instead (op \"add\").",
       {{"step_id", "a"}}},
      {"a closed step is refused before its destination", plan, 1, {move("c", 9, 1)}, "step_closed",
       "Operation 1: step c is closed and cannot change. Propose a correction step instead (op \"add\").",
       {{"step_id", "c"}}},
      {"a modify then a move of one step", plan, 1, {modify("d", "D2"), move("d", 3, 1)},
       "duplicate_target", "Operation 2: step d is already changed by another operation.",
       {{"step_id", "d"}}},
      {"a step removed twice", plan, 1, {remove("e"), add(3, 1, "X"), remove("e")}, "duplicate_target",
       "Operation 3: step e is already changed by another operation.", {{"step_id", "e"}}},
      {"an add beyond the last phase", {{"a"}, {"b"}}, 0, {add(3, 1, "X")}, "invalid_phase",
       "Operation 1: phase 3 does not exist (the plan has 2).", {{"phase", 3}}},
      {"an add into a validated phase", plan, 1, {add(1, nullptr, "X")}, "phase_validated",
       "Operation 1: phase 1 is already validated and cannot change.", {{"phase", 1}}},
      {"a move into a validated phase", plan, 1, {move("d", 1, 1)}, "phase_validated",
       "Operation 1: phase 1 is already validated and cannot change.", {{"phase", 1}}},
      {"the only step of a pending phase", plan, 1, {remove("f")}, "empty_phase",
       "Phase 3 would have no step left.", {{"phase", 3}}},
      {"the first emptied phase is named", {{"a"}, {"b"}, {"c"}}, 0, {remove("c"), remove("b")},
       "empty_phase", "Phase 2 would have no step left.", {{"phase", 2}}},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      apply(c.before, c.validated, c.operations);
      ADD_FAILURE() << "accepted; expected " << c.code;
    } catch (const PlanError& error) {
      EXPECT_EQ(error.code(), c.code) << error.message();
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.details().dump(), c.details.dump());
    }
  }
}

TEST(ApplyOperations, CountsEveryPhaseTowardsTheStepLimit) {
  Rows rows(2);
  for (int i = 0; i < 100; ++i) rows[0].push_back("v" + std::to_string(i) + "*");
  for (int i = 0; i < 99; ++i) rows[1].push_back("s" + std::to_string(i));

  EXPECT_EQ(apply(rows, 1, Json::array({add(2, nullptr, "X")})).layout.at(1).size(), 100u);
  // A removal in the same amendment makes room: the total is taken after every operation.
  EXPECT_NO_THROW(apply(rows, 1, {add(2, nullptr, "X"), add(2, nullptr, "Y"), remove("s0")}));
  try {
    apply(rows, 1, {add(2, nullptr, "X"), add(2, nullptr, "Y")});
    ADD_FAILURE() << "201 steps accepted";
  } catch (const PlanError& error) {
    EXPECT_EQ(error.code(), "too_many_steps");
    EXPECT_EQ(error.message(), "A plan is limited to 200 steps.");
    EXPECT_EQ(error.details().dump(), R"({"max_steps":200})");
  }
}

}  // namespace
}  // namespace olmex::plans
