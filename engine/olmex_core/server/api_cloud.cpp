/*
 * Connects the engine's HTTP routes to the cloud module and turns that module's replies into the
 * API's own Reply through from_cloud. The mode handlers differ: they answer with JSON built here,
 * and set_mode stores the choice in the settings. A relayed request has two entries:
 * cloud_relay_before_body judges the head while the body is still unread, and cloud_relay later
 * forwards the complete request.
 */
#include "olmex_core/server/api_cloud.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "olmex_core/base/settings.hpp"
#include "olmex_core/server/cloud.hpp"

namespace olmex::api {

namespace {

Reply from_cloud(cloud::Reply reply) {
  Reply out;
  out.status = reply.status;
  out.content_type = std::move(reply.content_type);
  out.body = std::move(reply.body);
  return out;
}

}  // namespace

Reply get_mode(const Request&) { return Reply::json(cloud::mode_payload()); }

Reply set_mode(const Request& request) {
  const Json body = json_body(request);
  const Json mode = body.value("mode", Json());
  if (mode != "local" && mode != "cloud") throw BadRequest("mode must be \"local\" or \"cloud\"");
  // Checked before the setting is stored, so a refused switch leaves the previous mode in force.
  if (mode == "cloud" && !cloud::token()) return Reply::error(409, "not_signed_in");
  settings::set("mode", mode);
  Json out = {{"ok", true}};
  // Asked for after the setting is stored, so the reply is built with the new mode in place.
  out.update(cloud::mode_payload());
  return Reply::json(out);
}

Reply account_login(const Request& request) {
  return from_cloud(cloud::login(json_body(request), request.header("accept-language")));
}

Reply account_verify_otp(const Request& request) {
  return from_cloud(cloud::verify_otp(json_body(request), request.header("accept-language")));
}

Reply account_logout(const Request&) { return from_cloud(cloud::logout()); }

Reply cloud_relay(const Request& request) {
  return from_cloud(cloud::relay({request.method, request.params.at("path"), request.raw_query,
                                  request.headers, request.body}));
}

// An empty result means the request goes on as usual, not that it was accepted.
std::optional<Reply> cloud_relay_before_body(const Request& head) {
  static constexpr std::string_view prefix = "/cloud/";
  static constexpr std::string_view relayed_methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (!head.path.starts_with(prefix) ||
      std::find(std::begin(relayed_methods), std::end(relayed_methods), head.method) == std::end(relayed_methods))
    return std::nullopt;
  // The path is cut by hand: "/cloud/a/b" is relayed as "a/b". The body is left empty because it
  // has not been read; the size is judged from the headers.
  const cloud::RelayRequest relayed{head.method, head.path.substr(prefix.size()), head.raw_query, head.headers, ""};
  // Requests of ordinary size leave here, so their other refusals are left to cloud_relay.
  if (!cloud::declared_too_large(relayed)) return std::nullopt;
  std::optional<cloud::Reply> refused = cloud::refuse_before_body(relayed);
  if (!refused) return std::nullopt;
  return from_cloud(std::move(*refused));
}

}  // namespace olmex::api
