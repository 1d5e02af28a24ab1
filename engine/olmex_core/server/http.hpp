#pragma once
// The local HTTP server of `olmex-core serve`: one server on 127.0.0.1 that carries the public
// health route, the dashboard's REST routes and the MCP endpoint, behind the Host check, the
// token filter and CORS. It writes the chosen port to the data folder's `port` file once it
// accepts connections and removes it when it stops.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/server/api.hpp"
#include "olmex_core/server/http_transport.hpp"

namespace olmex::http {

namespace fs = std::filesystem;

// The fixed allowed origins: the desktop web view's three, then the dashboard's dev server's two.
extern const std::vector<std::string> APP_ORIGINS;
inline constexpr const char* ALLOWED_METHODS = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
inline constexpr const char* ALLOWED_HEADERS =
    "authorization, content-type, mcp-protocol-version, mcp-session-id, accept";

// The origins of OLMEX_CORS_ORIGINS (comma-separated, trimmed, empty pieces skipped) whose host
// is 127.0.0.1, localhost or ::1; every other piece is dropped with a warning in the log.
std::vector<std::string> extra_origins();

// Whether `host` (a Host header: a name and an optional port) names this machine's loopback:
// 127.0.0.1, localhost or [::1].
bool is_local_host_header(std::string_view host);

// The port file: the data folder's "port".
fs::path port_path();

// The public health route: always 200 {"status": "ok", "ok": true, "model": "ready"|"missing",
// "memories": <count, or -1 when the database cannot be read>}. Loads no model and no index.
api::Reply health(const api::Request& request);

// The complete table in matching order: GET /health, the REST routes, then /mcp.
std::vector<api::Route> app_routes();

// The server for `token`, not yet bound: the routes, the checks in front of them (Host, CORS
// preflight, /mcp's Origin, peer and token), CORS headers on every reply to an allowed origin,
// JSON error bodies, on the transport's limits (`limits`).
std::unique_ptr<Server> build_http_app(const std::string& token, Limits limits = {});

// Runs `serve` until SIGTERM or SIGINT: refuses a listen address other than 127.0.0.1 and
// localhost (olmex::ValueError, before anything starts), starts the parent watchdog, gets the
// token, binds 127.0.0.1:`port` (0: the system chooses), writes the port file once the server
// accepts connections and calls `on_started` with the port. On a signal the port file goes
// first (when it still holds this port), then the server stops in order. Throws the operating
// system's error when the port cannot be bound.
void run_http(std::string_view host = "127.0.0.1", int port = 0,
              std::function<void(int)> on_started = {}, long long parent_pid = 0);

}  // namespace olmex::http
