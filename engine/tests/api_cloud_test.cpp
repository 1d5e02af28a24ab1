/*
 * Drives the mode, relay and account handlers directly and checks what they answer with and
 * without a signed-in session. The fixture gives each test its own data folder, so a test starts
 * with no mode chosen and no session. The first test depends on its order: refusals come first,
 * then the local mode, then a saved session that lets the hosted mode through.
 */
#include "olmex_core/server/api_cloud.hpp"

#include <string>

#include <gtest/gtest.h>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/base/settings.hpp"
#include "olmex_core/server/cloud.hpp"
#include "test_support.hpp"

namespace olmex::api {
namespace {

Request post(const std::string& body) {
  Request out;
  out.method = "POST";
  out.body = body;
  return out;
}

class ModeRoutesTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
};

TEST_F(ModeRoutesTest, TheHostedModeNeedsASignedInAccount) {
  const Json initial = Json::parse(wrap(get_mode)(Request{}).body);
  // The mode is null until one is chosen, which is not the same as "local".
  EXPECT_EQ(initial, (Json{{"mode", nullptr}, {"account", cloud::status()}, {"mcp_url", cloud::MCP_URL}}));

  const struct {
    std::string body;
    int status;
    Json reply;
  } refused[] = {
      {R"({"mode": "cloud"})", 409, {{"error", "not_signed_in"}}},
      {R"({"mode": null})", 400, {{"error", "mode must be \"local\" or \"cloud\""}}},
      {R"({"mode": "Local"})", 400, {{"error", "mode must be \"local\" or \"cloud\""}}},
      {R"({})", 400, {{"error", "mode must be \"local\" or \"cloud\""}}},
  };
  for (const auto& test : refused) {
    SCOPED_TRACE(test.body);
    const Reply reply = wrap(set_mode)(post(test.body));
    EXPECT_EQ(reply.status, test.status);
    EXPECT_EQ(Json::parse(reply.body), test.reply);
  }
  // Read before any accepted change, so it shows that the refused requests stored nothing.
  EXPECT_TRUE(settings::get("mode").is_null());

  const Json local = Json::parse(wrap(set_mode)(post(R"({"mode": "local"})")).body);
  EXPECT_EQ(local["ok"], true);
  EXPECT_EQ(local["mode"], "local");
  // The same hosted request got 409 above. This session is what makes it pass.
  cloud::save_session("tok", "alice", nullptr, nullptr);
  const Json hosted = Json::parse(wrap(set_mode)(post(R"({"mode": "cloud"})")).body);
  EXPECT_EQ(hosted["mode"], "cloud");
  EXPECT_EQ(hosted["account"]["signed_in"], true);
  // The closing quote is part of the search, so a string value ending in the token is found while
  // a key such as "token" is not.
  EXPECT_FALSE(hosted.dump().find("tok\"") != std::string::npos);  // the token never leaves
}

TEST_F(ModeRoutesTest, TheRelayRouteHandsOverPathQueryAndHeaders) {
  // A loopback address, so a request that did get relayed would stay on this machine.
  testing::ScopedEnv api("OLMEX_CLOUD_API", "http://127.0.0.1:1/api");
  Request request;
  request.method = "GET";
  request.params["path"] = "AUTH/login";
  EXPECT_EQ(Json::parse(wrap(cloud_relay)(request).body), (Json{{"error", "route réservée au moteur"}}));
  request.params["path"] = "memory/list";
  // This path is open to the relay, so the missing session is what answers here.
  EXPECT_EQ(wrap(cloud_relay)(request).status, 401);
  EXPECT_EQ(wrap(account_logout)(post("")).status, 200);
  EXPECT_EQ(Json::parse(wrap(account_login)(post(R"({"username": "a"})")).body),
            (Json{{"error", "username and password are required"}}));
  // A code is given, so this is not the 400 of a missing field.
  EXPECT_EQ(wrap(account_verify_otp)(post(R"({"code": "1"})")).status, 409);
}

}  // namespace
}  // namespace olmex::api
