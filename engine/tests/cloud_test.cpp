#include "olmex_core/server/cloud.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/base/settings.hpp"
#include "olmex_core/base/text.hpp"
#include "fake_hosted.hpp"
#include "test_support.hpp"

namespace olmex::cloud {
namespace {

namespace fs = std::filesystem;

using testing::FakeHosted;
using testing::Seen;

// A token whose claims are `claims` (unsigned: the engine reads claims only for display).
std::string jwt(const Json& claims) {
  const std::string payload = json_text(claims);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string encoded;
  unsigned buffer = 0;
  int bits = 0;
  for (const unsigned char c : payload) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      encoded += alphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) encoded += alphabet[(buffer << (6 - bits)) & 63];
  return "eyJhbGciOiJub25lIn0." + encoded + ".sig";
}

Json body_of(const Reply& reply) { return Json::parse(reply.body); }

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_pending(); }
  void TearDown() override {
    clear_pending();
    set_timeouts();
  }

  // Signs in with a token that never expires.
  void sign_in(const std::string& token_text = "tok-1") {
    save_session(token_text, "alice", "pro", nullptr);
  }

  testing::TempHome home_;
  FakeHosted hosted_;
  testing::ScopedEnv api_{"OLMEX_CLOUD_API", hosted_.base()};
};

TEST_F(CloudTest, TheApiBaseIsTheHostedHostOverHttpsOrALoopbackHost) {
  const struct {
    std::string value, base;
  } accepted[] = {
      {"", std::string(DEFAULT_API)},
      {"  http://localhost:8123/api/  ", "http://localhost:8123/api"},
      {"https://127.0.0.1:9/x", "https://127.0.0.1:9/x"},
      {"https://cloud.olmex.app/api", "https://cloud.olmex.app/api"},
      {"https://CLOUD.olmex.app:443/api", "https://CLOUD.olmex.app:443/api"},
  };
  for (const auto& test : accepted) {
    SCOPED_TRACE(test.value);
    api_.set(test.value);
    EXPECT_EQ(api_base(), test.base);
  }
  const struct {
    std::string value, shown;
  } refused[] = {
      {"http://cloud.olmex.app/api", "'http://cloud.olmex.app/api'"},
      {"https://cloud.olmex.app:8443/api", "'https://cloud.olmex.app:8443/api'"},
      {"https://elsewhere.example/api", "'https://elsewhere.example/api'"},
      {"http://alice:s3cret@127.0.0.1:5/api", "'http://***@127.0.0.1:5/api'"},
      {"http://127.0.0.1:5/api?x=1", "'http://127.0.0.1:5/api?x=1'"},
      {"http://127.0.0.1:5/api#top", "'http://127.0.0.1:5/api#top'"},
      {"ftp://127.0.0.1/api", "'ftp://127.0.0.1/api'"},
      {"it's\tno url", "'it\\'s\\x09no url'"},
  };
  for (const auto& test : refused) {
    SCOPED_TRACE(test.value);
    api_.set(test.value);
    try {
      api_base();
      ADD_FAILURE() << "accepted";
    } catch (const CloudConfigError& error) {
      EXPECT_EQ(std::string(error.what()), "adresse du cloud refusée : " + test.shown);
    }
  }
}

TEST_F(CloudTest, RelayedPathsAreCheckedAndEncodedSegmentBySegment) {
  const std::string base = hosted_.base();
  const struct {
    std::string path, url_or_error;
  } cases[] = {
      {"memory/list", base + "/memory/list"},
      {"a b/c?d#e%f", base + "/a%20b/c%3Fd%23e%25f"},
      {"x/é", base + "/x/%C3%A9"},
      {"keep-._~!$&'()*+,;=:@", base + "/keep-._~!$&'()*+,;=:@"},
      {std::string(2048, 'a'), base + "/" + std::string(2048, 'a')},
      {"memory;v=1/list", base + "/memory;v=1/list"},
      {"AUTH/login", "route réservée au moteur"},
      {"auth;x/login", "route réservée au moteur"},
      {"Auth;jsessionid=1", "route réservée au moteur"},
      {"memory/..;/auth/login", "chemin non normalisé"},
      {"memory/;x/list", "chemin non normalisé"},
      {"memory/.;x", "chemin non normalisé"},
      {"auth", "route réservée au moteur"},
      {"memory//list", "chemin non normalisé"},
      {"memory/list/", "chemin non normalisé"},
      {"/memory", "chemin non normalisé"},
      {"a/../b", "chemin non normalisé"},
      {"./a", "chemin non normalisé"},
      {"", "chemin vide ou trop long"},
      {std::string(2049, 'a'), "chemin vide ou trop long"},
      {"a\\b", "caractère interdit dans le chemin"},
      {std::string("a\x01", 2), "caractère interdit dans le chemin"},
      {"a\x7f", "caractère interdit dans le chemin"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.path.substr(0, 40));
    try {
      EXPECT_EQ(build_url(test.path), test.url_or_error);
    } catch (const BadCloudPath& error) {
      EXPECT_EQ(std::string(error.what()), test.url_or_error);
    }
  }
}

TEST_F(CloudTest, SessionsTakeTheirExpiryFromTheTokenOrTheReply) {
  const double now = 1'800'000'000;
  const struct {
    std::string name, token;
    Json plan, expires_in;
    Json expires_at;
    std::string username, chosen_plan;
  } cases[] = {
      {"claims exp", jwt({{"exp", 1'800'003'600}, {"sub", "alice@x"}, {"plan", "team"}}), nullptr, 7200,
       1'800'003'600, "alice@x", "team"},
      {"expires_in", jwt({{"sub", "alice@x"}}), "pro", 7200, now + 7200, "alice@x", "pro"},
      {"not a token", "opaque", nullptr, 0, nullptr, "alice", "free"},
      {"expiry not a number", jwt({{"exp", "tomorrow"}}), nullptr, "soon", nullptr, "alice", "free"},
      {"boolean expiry", "opaque", nullptr, true, nullptr, "alice", "free"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Json session = save_session(test.token, "alice", test.plan, test.expires_in, now);
    EXPECT_EQ(session, (Json{{"token", test.token},
                             {"username", test.username},
                             {"plan", test.chosen_plan},
                             {"expires_at", test.expires_at},
                             {"signed_in_at", now}}));
    EXPECT_EQ(load_session(), session);
    EXPECT_EQ(mode_of(session_path()), 0600u);
  }
  save_session("opaque", "alice", nullptr, 60, now);
  EXPECT_EQ(token(now + 59), "opaque");
  EXPECT_FALSE(token(now + 60).has_value());
  EXPECT_EQ(status(now + 60), (Json{{"signed_in", false},
                                    {"username", "alice"},
                                    {"plan", "free"},
                                    {"expires_at", now + 60},
                                    {"expired", true}}));
  clear_session();
  EXPECT_EQ(status(), (Json{{"signed_in", false},
                            {"username", nullptr},
                            {"plan", nullptr},
                            {"expires_at", nullptr},
                            {"expired", false}}));
}

TEST_F(CloudTest, ADamagedSessionFileCountsAsSignedOutAndItsBytesAreNeverLogged) {
  std::ofstream(session_path()) << R"({"token": "tok-SECRET", )";
  testing::LogCapture logs;
  EXPECT_EQ(status()["signed_in"], false);
  ASSERT_FALSE(logs.messages().empty());
  for (const std::string& line : logs.messages()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("cloud_session.json illisible, ignoré : JSON invalide à l'octet", 0), 0u) << line;
  }
}

TEST_F(CloudTest, RememberedDevicesAreKeyedByTheTrimmedLowerCasedName) {
  save_device_token("  Alice ", "dev-1");
  save_device_token("bob", std::string(201, 'd'));
  EXPECT_EQ(device_token("ALICE"), "dev-1");
  EXPECT_EQ(device_token("bob"), "");
  EXPECT_EQ(device_token("carol"), "");
  EXPECT_EQ(mode_of(device_path()), 0600u);
}

TEST_F(CloudTest, APendingLoginLastsUnderNineHundredSeconds) {
  set_pending("alice", "otp-1", "", 1000);
  ASSERT_TRUE(get_pending(1899).has_value());
  EXPECT_EQ(get_pending(1899)->otp_session, "otp-1");
  EXPECT_FALSE(get_pending(1900).has_value());
  EXPECT_FALSE(get_pending(1000).has_value());  // forgotten once expired
}

TEST_F(CloudTest, ASignInSendsTheAccountAndStoresTheSession) {
  save_device_token("alice", "dev-7");
  hosted_.answer(200, {{"token", jwt({{"sub", "alice"}, {"plan", "pro"}})}, {"vault_setup", 1}});
  const Reply reply =
      login({{"username", "  alice "}, {"password", " pw "}, {"totp_code", " 123456789012345 "}},
            std::string(250, 'f'));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(body_of(reply),
            (Json{{"status", "signed_in"}, {"username", "alice"}, {"plan", "pro"}, {"vault_setup", true}}));
  const Seen seen = hosted_.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/auth/login");
  EXPECT_EQ(Json::parse(seen.body), (Json{{"username", "alice"},
                                          {"password", " pw "},
                                          {"totp_code", "123456789012"},
                                          {"device_token", "dev-7"}}));
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("Accept-Language"), std::string(200, 'f'));
  EXPECT_TRUE(token().has_value());
  EXPECT_EQ(settings::get("mode"), "cloud");
}

TEST_F(CloudTest, SignInAnswersFollowTheHostedReply) {
  const struct {
    std::string name;
    int hosted_status;
    Json hosted_body;
    Json request;
    int status;
    Json body;
  } cases[] = {
      {"authenticator code needed", 401, {{"detail", "Code 2FA invalide."}},
       {{"username", "a"}, {"password", "p"}}, 200, {{"status", "totp_required"}}},
      {"authenticator code wrong", 401, {{"detail", "Code 2FA invalide."}},
       {{"username", "a"}, {"password", "p"}, {"totp_code", "1"}}, 401,
       {{"error", "Code 2FA invalide."}, {"status", 401}}},
      {"redirect", 302, Json::object(), {{"username", "a"}, {"password", "p"}}, 502,
       {{"error", "Erreur 302"}, {"status", 302}}},
      {"locked", 423, {{"detail", 5}}, {{"username", "a"}, {"password", "p"}}, 423,
       {{"error", "Erreur 423"}, {"status", 423}}},
      {"no token", 200, {{"plan", "pro"}}, {{"username", "a"}, {"password", "p"}}, 502,
       {{"error", "cloud_bad_answer"}}},
      {"code without handle", 200, {{"mfa_required", true}}, {{"username", "a"}, {"password", "p"}}, 502,
       {{"error", "cloud_bad_answer"}}},
      {"missing password", 200, Json::object(), {{"username", "a"}, {"password", ""}}, 400,
       {{"error", "username and password are required"}}},
      {"blank user", 200, Json::object(), {{"username", "  "}, {"password", "p"}}, 400,
       {{"error", "username and password are required"}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    hosted_.answer(test.hosted_status, test.hosted_body);
    const Reply reply = login(test.request);
    EXPECT_EQ(reply.status, test.status);
    EXPECT_EQ(body_of(reply), test.body);
    EXPECT_FALSE(token().has_value());
    EXPECT_TRUE(settings::get("mode").is_null());
  }
}

TEST_F(CloudTest, FlagsOfTheHostedReplyCountByTheirTruthValue) {
  const struct {
    Json mfa_required, vault_setup;
    bool signed_in, vault;
  } cases[] = {
      {"", "", true, false},          {Json::array(), 0, true, false}, {0.0, Json::object(), true, false},
      {false, "yes", true, true},     {nullptr, Json::array({0}), true, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(json_text(Json::array({test.mfa_required, test.vault_setup})));
    clear_session();
    hosted_.answer(200, {{"token", "tok-3"}, {"mfa_required", test.mfa_required}, {"vault_setup", test.vault_setup}});
    const Reply reply = login({{"username", "a"}, {"password", "p"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(body_of(reply)["status"], "signed_in");
    EXPECT_EQ(body_of(reply)["vault_setup"], test.vault);
  }
  // A code request is read from a true flag only.
  hosted_.answer(200, {{"mfa_required", "yes"}, {"otp_session", "otp-1"}});
  EXPECT_EQ(body_of(login({{"username", "a"}, {"password", "p"}})), (Json{{"status", "otp_required"}}));
  hosted_.answer(200, {{"token", "tok-4"}});
  verify_otp({{"code", "1"}, {"remember", ""}});
  EXPECT_EQ(Json::parse(hosted_.last().body)["remember"], false);
}

TEST_F(CloudTest, AnEmailedCodeCompletesTheSignInAndRemembersTheDevice) {
  EXPECT_EQ(body_of(verify_otp({{"code", "123"}})), (Json{{"error", "no_pending_login"}}));
  EXPECT_EQ(verify_otp({{"code", " "}}).status, 400);

  hosted_.answer(200, {{"mfa_required", true}, {"otp_session", "otp-9"}, {"vault_bridge", "vb"}});
  EXPECT_EQ(body_of(login({{"username", " Alice "}, {"password", "p"}})), (Json{{"status", "otp_required"}}));

  // A refused code leaves the pending login for another try.
  hosted_.answer(400, {{"detail", "Code invalide."}});
  const Reply refused = verify_otp({{"code", "000"}, {"remember", true}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused), (Json{{"error", "Code invalide."}, {"status", 400}}));
  ASSERT_TRUE(get_pending().has_value());

  hosted_.answer(200, {{"token", "tok-2"}, {"device_token", "dev-2"}, {"plan", "free"}});
  const Reply reply = verify_otp({{"code", " 1234567890123 "}, {"remember", 1}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(body_of(reply)["username"], "Alice");
  const Seen seen = hosted_.last();
  EXPECT_EQ(seen.path, "/api/auth/verify-otp");
  EXPECT_EQ(Json::parse(seen.body),
            (Json{{"otp_session", "otp-9"}, {"otp_code", "123456789012"}, {"remember", true}, {"vault_bridge", "vb"}}));
  EXPECT_EQ(device_token("alice"), "dev-2");
  EXPECT_FALSE(get_pending().has_value());
  EXPECT_EQ(token(), "tok-2");
}

TEST_F(CloudTest, AnExpiredPendingLoginIsNoLongerVerified) {
  set_pending("alice", "otp-1", "", now_seconds() - PENDING_TTL_SECONDS);
  const Reply reply = verify_otp({{"code", "123"}});
  EXPECT_EQ(reply.status, 409);
  EXPECT_TRUE(hosted_.seen().empty());
}

TEST_F(CloudTest, TransportFailuresAndRefusedAddressesAreAnswered) {
  testing::LogCapture logs;
  // Nothing answers there.
  api_.set("http://127.0.0.1:1/api");
  Reply reply = login({{"username", "a"}, {"password", "p"}});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(body_of(reply), (Json{{"error", "cloud_unreachable"}}));

  // A reply slower than the time-out.
  api_.set(hosted_.base());
  set_timeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  hosted_.answer([](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    response.set_content("{}", "application/json");
  });
  sign_in("tok-SECRET");
  reply = relay({"GET", "memory/list", "", {}, ""});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(body_of(reply), (Json{{"error", "cloud_unreachable"}}));
  for (const std::string& line : logs.messages()) {
    EXPECT_EQ(line.rfind("Olmex Cloud injoignable : ", 0), 0u) << line;
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }

  api_.set("https://elsewhere.example/api");
  EXPECT_EQ(login({{"username", "a"}, {"password", "p"}}).status, 500);
  EXPECT_EQ(relay({"GET", "memory/list", "", {}, ""}).status, 500);
}

TEST_F(CloudTest, SignOutKeepsDevicesAndLeavesTheLocalMode) {
  save_device_token("alice", "dev-1");
  sign_in();
  settings::set("mode", "cloud");
  const Reply reply = logout();
  EXPECT_EQ(body_of(reply), (Json{{"ok", true},
                                  {"mode", nullptr},
                                  {"account",
                                   {{"signed_in", false},
                                    {"username", nullptr},
                                    {"plan", nullptr},
                                    {"expires_at", nullptr},
                                    {"expired", false}}},
                                  {"mcp_url", MCP_URL}}));
  EXPECT_FALSE(fs::exists(session_path()));
  EXPECT_EQ(device_token("alice"), "dev-1");
  settings::set("mode", "local");
  logout();
  EXPECT_EQ(settings::get("mode"), "local");
}

TEST_F(CloudTest, TheRelayForwardsOnlyWhatItMustAndPassesTheReplyBack) {
  EXPECT_EQ(body_of(relay({"GET", "memory/list", "", {}, ""})),
            (Json{{"error", "not_signed_in"}, {"detail", "not_signed_in"}}));
  sign_in("tok-1");
  hosted_.answer([](const httplib::Request&, httplib::Response& response) {
    response.status = 201;
    response.set_header("X-Internal", "no");
    response.set_content("<ok/>", "text/xml");
  });
  testing::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:1");
  const Reply reply = relay({"PATCH",
                             "memory/a b",
                             "q=a%20b&x=%2F&y",
                             {{"Content-Type", "application/json"},
                              {"Accept", "application/json"},
                              {"Accept-Language", "fr"},
                              {"Authorization", "Bearer LOCAL"},
                              {"Cookie", "c=1"},
                              {"Origin", "olmex://app"},
                              {"X-Other", "1"}},
                             R"({"a": 1})"});
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.content_type, "text/xml");
  EXPECT_EQ(reply.body, "<ok/>");
  const Seen seen = hosted_.last();
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.target, "/api/memory/a%20b?q=a%20b&x=%2F&y");
  EXPECT_EQ(seen.body, R"({"a": 1})");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Accept-Language"), "fr");
  EXPECT_FALSE(seen.has("Cookie"));
  EXPECT_FALSE(seen.has("Origin"));
  EXPECT_FALSE(seen.has("X-Other"));

  // A GET without body and headers sends none of its own.
  relay({"GET", "memory/list", "", {}, ""});
  EXPECT_FALSE(hosted_.last().has("Content-Type"));
  EXPECT_FALSE(hosted_.last().has("Accept"));

  // A redirect is passed on, not followed.
  hosted_.answer([](const httplib::Request&, httplib::Response& response) { response.set_redirect("/elsewhere"); });
  const std::size_t calls = hosted_.seen().size();
  EXPECT_EQ(relay({"GET", "memory/list", "", {}, ""}).status, 302);
  EXPECT_EQ(hosted_.seen().size(), calls + 1);
}

TEST_F(CloudTest, ControlCharactersInAnOutgoingHeaderAreRefusedBeforeAnythingLeaves) {
  sign_in();
  hosted_.answer(200, Json::object());
  const std::string injections[] = {
      "a\r\nX-Injected: 1",
      "a\r\n\r\nGET /api/auth/login HTTP/1.1",
      "fr\nX-Injected: 1",
      "a\rb",
      std::string("a\0b", 3),
      "a\x01b",
      "a\tb",
      "a\x7f",
  };
  for (const std::string name : {"Content-Type", "Accept", "Accept-Language"}) {
    for (const std::string& value : injections) {
      SCOPED_TRACE(name + ": " + json_text(value));
      const Reply reply = relay({"POST", "memory/list", "", {{name, value}}, "{}"});
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(body_of(reply), (Json{{"error", "caractère interdit dans l'en-tête " + text::ascii_lower(name)}}));
    }
  }
  for (const std::string& value : injections) {
    SCOPED_TRACE("sign-in " + json_text(value));
    const Reply reply = login({{"username", "a"}, {"password", "p"}}, value);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(body_of(reply), (Json{{"error", "caractère interdit dans l'en-tête accept-language"}}));
  }
  // Neither the query, which goes out in the request line, nor the account token of the session.
  EXPECT_EQ(body_of(relay({"GET", "memory/list", "a=1\r\nX-Injected: 1", {}, ""})),
            (Json{{"error", "caractère interdit dans la requête"}}));
  sign_in("tok\r\nX-Injected: 1");
  EXPECT_EQ(body_of(relay({"GET", "memory/list", "", {}, ""})),
            (Json{{"error", "caractère interdit dans l'en-tête authorization"}}));
  EXPECT_TRUE(hosted_.seen().empty());
}

TEST_F(CloudTest, TheRelayRefusesOversizedRequestsAndReplies) {
  sign_in();
  hosted_.answer(200, Json::object());
  const Reply declared = relay({"POST", "memory/import", "", {{"Content-Length", "30000000"}}, ""});
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(body_of(declared), (Json{{"error", "request body too large"}}));
  // Judged on the head alone, for a server that has not read the body yet.
  const std::optional<Reply> head = refuse_before_body({"POST", "memory/import", "", {{"content-length", "30000000"}}, ""});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 413);
  EXPECT_FALSE(refuse_before_body({"POST", "memory/import", "", {{"Content-Length", "20971520"}}, ""}).has_value());
  EXPECT_EQ(refuse_before_body({"GET", "auth/login", "", {}, ""})->status, 400);
  clear_session();
  EXPECT_EQ(refuse_before_body({"POST", "memory/import", "", {{"Content-Length", "30000000"}}, ""})->status, 401);
  sign_in();
  EXPECT_EQ(relay({"POST", "memory/import", "", {}, std::string(MAX_REQUEST_BYTES + 1, 'x')}).status, 413);
  EXPECT_TRUE(hosted_.seen().empty());

  hosted_.answer([](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(MAX_RESPONSE_BYTES + 1, 'x'), "text/plain");
  });
  const Reply large = relay({"GET", "memory/export", "", {}, ""});
  EXPECT_EQ(large.status, 502);
  EXPECT_EQ(body_of(large), (Json{{"error", "cloud response too large"}}));
}

TEST_F(CloudTest, AHostedRefusalOfTheTokenEndsTheSession) {
  for (const int refused : {401, 423}) {
    SCOPED_TRACE(refused);
    sign_in();
    hosted_.answer(refused, {{"detail", "locked"}});
    const Reply reply = relay({"GET", "memory/list", "", {}, ""});
    EXPECT_EQ(reply.status, refused);
    EXPECT_EQ(body_of(reply), (Json{{"detail", "locked"}}));
    const Json account = mode_payload()["account"];
    EXPECT_EQ(account["signed_in"], false);
    EXPECT_EQ(account["expired"], true);
    EXPECT_EQ(account["username"], "alice");
    EXPECT_FALSE(load_session().contains("token"));
  }
}

}  // namespace
}  // namespace olmex::cloud
