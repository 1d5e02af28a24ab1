#pragma once
// The optional hosted account: the hosted API's address, the account session kept in the data
// folder, the remembered-device tokens, the sign-in that may wait for an e-mailed code, and the
// relay that forwards the dashboard's data calls with the account's token. The dashboard never
// sees the account token; neither it nor the local token is ever logged or relayed.
//
// Every call toward the hosted service has an overall time-out (60 s) and a connection time-out
// (10 s), follows no redirect, ignores proxy variables and keeps TLS verification on. Safe from
// any thread: files are read anew at every call and replaced atomically; the pending login is the
// only state in memory, under its own lock, never held during a network call.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/json_text.hpp"

namespace olmex::cloud {

// The hosted service's addresses are settings of the build. The hosted MCP address is the build's
// OLMEX_CLOUD_MCP_URL (cloud_address.cpp): the mode reply carries it to the dashboard and client
// configurations for the hosted target name it, so every screen and file shows the same one.
inline constexpr std::string_view DEFAULT_API = "https://cloud.olmex.app/api";
extern const std::string_view MCP_URL;
inline constexpr std::string_view ALLOWED_HOST = "cloud.olmex.app";
inline constexpr std::array<std::string_view, 2> LOOPBACK_HOSTS = {"127.0.0.1", "localhost"};

inline constexpr std::size_t MAX_REQUEST_BYTES = 20971520;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 67108864;
inline constexpr double TIMEOUT_SECONDS = 60.0;
inline constexpr double CONNECT_TIMEOUT_SECONDS = 10.0;
inline constexpr double PENDING_TTL_SECONDS = 900;
inline constexpr std::string_view BLOCKED_PREFIX = "auth";
inline constexpr std::size_t MAX_PATH_CHARS = 2048;

// The hosted API address is refused (a runtime error, answered 500).
class CloudConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A relayed path is refused (answered 400).
class BadCloudPath : public ValueError {
 public:
  using ValueError::ValueError;
};

// Seconds since the Unix epoch, as the session files keep them.
double now_seconds();

// ---- Addresses

// The hosted API base from OLMEX_CLOUD_API (read at every call; DEFAULT_API when unset or
// blank), without trailing "/". Only the hosted host over https (port 443) or a loopback host
// over http or https is accepted, never with user info, a query or a fragment. Throws
// CloudConfigError "adresse du cloud refusée : '<value>'", the value's user info hidden.
std::string api_base();

// The hosted URL of a relayed path (already percent-decoded): each segment percent-encoded after
// the base. Throws BadCloudPath for an empty or too long path, a control character or backslash,
// an empty, "." or ".." segment, a first segment "auth" (any case), or a result outside the
// base; CloudConfigError as api_base.
std::string build_url(std::string_view path);

// ---- Session and devices

std::filesystem::path session_path();  // cloud_session.json in the data folder
std::filesystem::path device_path();   // cloud_device.json in the data folder

// Saves the session of `token` (claims read unverified, for display only): {token, username,
// plan, expires_at, signed_in_at}. `plan` and `expires_in` are the hosted reply's values (any
// JSON; a non-numeric expiry counts as absent). Returns what was written.
Json save_session(std::string_view token, std::string_view username, const Json& plan,
                  const Json& expires_in, double now = now_seconds());

// The stored session, or an empty object (an unreadable file is logged and counts as empty).
Json load_session();

// The account token when one is held and not past its expiry.
std::optional<std::string> token(double now = now_seconds());

// Removes the token of a session that has content, marking it expired.
void expire_session();

// Deletes the session file (a missing one is no error) and the pending login.
void clear_session();

// {signed_in, username, plan, expires_at, expired}, never the token.
Json status(double now = now_seconds());

// The remembered-device token of `username` (trimmed, lower-cased), "" when none fits.
std::string device_token(std::string_view username);
void save_device_token(std::string_view username, std::string_view device_token);

// ---- Pending login

struct Pending {
  std::string username;
  std::string otp_session;
  std::string vault_bridge;
  double at = 0;
};

// Replaces the pending login, stamped `now`.
void set_pending(std::string_view username, std::string_view otp_session,
                 std::string_view vault_bridge, double now = now_seconds());
// A copy of the pending login, or none (and forgotten) when absent or PENDING_TTL_SECONDS old.
std::optional<Pending> get_pending(double now = now_seconds());
void clear_pending();

// ---- Calls to the hosted service

// A reply from the engine's side of the account: HTTP status, content type and body.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;

  static Reply json(const Json& value, int status = 200);
};

// Replaces the two time-outs of every hosted call (tests shorten them); none restores the
// defaults.
void set_timeouts(std::optional<std::chrono::milliseconds> total = std::nullopt,
                  std::optional<std::chrono::milliseconds> connect = std::nullopt);

// {"mode", "account", "mcp_url"}: the application mode with the account state.
Json mode_payload();

// Sign-in with the dashboard's JSON body {username, password, totp_code}; `accept_language` is
// the dashboard's header when it sent one.
Reply login(const Json& body, const std::optional<std::string>& accept_language = std::nullopt);

// Verification of the e-mailed code with the body {code, remember}.
Reply verify_otp(const Json& body, const std::optional<std::string>& accept_language = std::nullopt);

// Sign-out: {"ok": true, then the mode payload}.
Reply logout();

// One request of the dashboard to relay: the method, the path after "/cloud/" (decoded), the
// query text as received (without "?"), the request headers and the body.
struct RelayRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The relay: the hosted reply's status, body and content type as received, or the engine's
// own refusal (400 path, query or header value, 401 not signed in, 413 too large, 500 address,
// 502 unreachable or reply too large). A GET goes out without a body; PUT, PATCH and DELETE
// without one send "Content-Length: 0". No header value holding a control character (CR, LF,
// NUL…) is ever sent: such a request is refused 400 "caractère interdit dans l'en-tête
// <name>" before anything leaves. A hosted 401 or 423 ends the session.
Reply relay(const RelayRequest& request);

// The relay's refusal of a request judged on its head alone (method, path, query, headers; the
// body is not looked at): path, query and header values, session, declared content-length past
// MAX_REQUEST_BYTES. None when the body may be read and relayed. For servers that read a body
// only once its route has accepted the head.
std::optional<Reply> refuse_before_body(const RelayRequest& head);

}  // namespace olmex::cloud
