/*
 * Serves the plan list, one plan's detail and the user's decision by reading the request and
 * calling the plans service. The two single-plan handlers make that call inside answered, which
 * turns a PlanError into a JSON reply and lets other exceptions through.
 */
#include "olmex_core/server/api_plans.hpp"

#include <limits>
#include <optional>
#include <string>

#include "olmex_core/plans/model.hpp"
#include "olmex_core/plans/service.hpp"

namespace olmex::api {

namespace {

std::string plan_id_of(const Request& request) { return request.params.at("plan_id"); }

// The service call has to be made inside the callable: a PlanError thrown before answered is
// entered would not be converted.
template <class Call>
Reply answered(Call&& call) {
  try {
    return Reply::json(call());
  } catch (const plans::PlanError& refusal) {
    return Reply::json(refusal.as_dict(), refusal.code() == "not_found" ? 404 : 400);
  }
}

}  // namespace

Reply plans_list(const Request& request) {
  const std::optional<std::string> project = query_text(request, "project");
  return Reply::json(plans::list_plans(project ? std::optional<std::string_view>(*project) : std::nullopt));
}

Reply plan_detail(const Request& request) {
  return answered([&] { return plans::plan_detail(plan_id_of(request)); });
}

Reply plan_decision(const Request& request) {
  const Json body = json_body(request);
  std::optional<std::int64_t> phase;
  // An absent phase and an explicit null both leave it unset.
  if (const Json given = body.value("phase", Json()); !given.is_null()) {
    const auto number = clamped_int(given, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max());
    // Thrown before validate is called, so a malformed phase records no decision.
    if (!number) throw BadRequest("phase must be an integer");
    phase = *number;
  }
  return answered([&] {
    // Missing fields are passed as empty text or null for the service to judge. The channel is
    // fixed here, so the body cannot choose it.
    return plans::validate(plan_id_of(request), body.value("target", Json("")),
                           body.value("decision", Json("")), "dashboard", phase,
                           body.value("amendment_id", Json()), body.value("comment", Json("")));
  });
}

}  // namespace olmex::api
