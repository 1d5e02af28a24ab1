#pragma once
// REST handlers of the plans the user decides on in the dashboard. Replies are the plan
// service's results as they are; a plan refusal is answered in its own shape, 404 for an
// unknown plan and 400 for every other code. A database failure reaches the server's generic
// error.

#include "olmex_core/server/api.hpp"

namespace olmex::api {

// GET /api/plans?project=: {"status": "ok", "plans", "count"}.
Reply plans_list(const Request& request);

// GET /api/plans/{plan_id}: {"status": "ok", "plan": the detailed view}.
Reply plan_detail(const Request& request);

// POST /api/plans/{plan_id}/decision with {target, decision, phase, amendment_id, comment}: the
// user's own decision, recorded with the channel "dashboard".
Reply plan_decision(const Request& request);

}  // namespace olmex::api
