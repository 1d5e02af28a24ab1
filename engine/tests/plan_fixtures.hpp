#pragma once
// Small plans shared by the plan tests.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/plans/model.hpp"

namespace olmex::plans::fixtures {

// A step titled `title` whose checklist holds the criteria "c1" to "c<criteria>".
inline Json plan_step(const std::string& title, int criteria = 1) {
  Json checklist = Json::array();
  for (int k = 1; k <= criteria; ++k) checklist.push_back("c" + std::to_string(k));
  return {{"title", title},
          {"instruction", "Faire " + title},
          {"checklist", checklist},
          {"deliverable", "livrable " + title}};
}

// Two phases: "Socle" with steps a (with `criteria_of_a` criteria) and b, "Finition" with c.
inline Json two_phases(int criteria_of_a = 1) {
  return Json::array({{{"title", "Socle"}, {"steps", {plan_step("a", criteria_of_a), plan_step("b")}}},
                      {{"title", "Finition"}, {"steps", {plan_step("c")}}}});
}

// The refusal `call` raises; a test failure when it raises none.
inline PlanError refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const PlanError& error) {
    return error;
  }
  ADD_FAILURE() << "no refusal";
  return PlanError("none", "none");
}

}  // namespace olmex::plans::fixtures
