#pragma once
// REST handlers of the application mode (local or hosted), of the hosted account's sign-in and
// sign-out, and the relay of the dashboard's data calls to the hosted service under /cloud.

#include <optional>

#include "olmex_core/server/api.hpp"

namespace olmex::api {

// GET /api/app/mode: {mode, account, mcp_url}.
Reply get_mode(const Request& request);
// POST /api/app/mode with {"mode": "local" | "cloud"}; the hosted mode needs a signed-in account.
Reply set_mode(const Request& request);

// POST /api/account/login, /api/account/verify-otp, /api/account/logout.
Reply account_login(const Request& request);
Reply account_verify_otp(const Request& request);
Reply account_logout(const Request& request);

// GET|POST|PUT|PATCH|DELETE /cloud/{path:path}: the hosted service's reply as received.
Reply cloud_relay(const Request& request);

// The relay's own refusal of a /cloud/ request that declares a body longer than it forwards,
// judged on the head (its other refusals first, in their usual order) so that the server never
// reads such a body; none for every other request.
std::optional<Reply> cloud_relay_before_body(const Request& head);

}  // namespace olmex::api
