#pragma once
// REST handlers of the application mode (local or hosted), of the hosted account's sign-in and
// sign-out, and the relay of the dashboard's data calls to the hosted service under /cloud.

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

}  // namespace olmex::api
