// `olmex-core serve` as a real process: the port file, signals, the parent watchdog, the Host
// check, CORS, the token filter and the routing rules.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serve_support.hpp"

namespace olmex::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// client(false) sends no token, so these tests show that /health answers without one. The home
// folder starts empty, which is why the model is "missing" and the count is 0.
TEST(Serve, WritesItsPortOnceItAnswersAndForgetsItOnSigterm) {
  TempDir home;
  Serve serve(home.path());
  EXPECT_EQ(slurp(home.path() / "port"), std::to_string(serve.port()) + "\n");
  const auto health = answer_of(serve.client(false)->Get("/health"));
  EXPECT_EQ(health.status, 200);
  // The whole body is compared, so a field added to, renamed in or dropped from the health reply
  // fails here.
  EXPECT_EQ(health.body, Json({{"status", "ok"}, {"ok", true}, {"model", "missing"}, {"memories", 0}}));
  EXPECT_THAT(serve.log(), HasSubstr("Olmex Local : http://127.0.0.1:" + std::to_string(serve.port()) + " (MCP sur /mcp)"));
  EXPECT_THAT(serve.log(), Not(HasSubstr(serve.token())));  // the token is never logged

  // A stop by signal counts as a normal end: status 0, the port file removed and the token file
  // left in place.
  serve.process().signal(SIGTERM);
  EXPECT_EQ(serve.process().wait(10s), 0);
  EXPECT_FALSE(fs::exists(home.path() / "port"));
  EXPECT_TRUE(fs::exists(home.path() / "token"));
}

TEST(Serve, LeavesAPortFileThatAnotherEngineWrote) {
  TempDir home;
  Serve serve(home.path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the signal is sent. At shutdown the file holds 1 and not the engine's own port, so
  // it has to survive.
  std::ofstream(home.path() / "port") << "1\n";
  serve.process().signal(SIGINT);
  EXPECT_EQ(serve.process().wait(10s), 0);
  EXPECT_EQ(slurp(home.path() / "port"), "1\n");
}

TEST(Serve, HealthReportsAModelAndAnUnreadableDatabase) {
  TempDir home;
  install_test_model(home.path());
  // A folder stands where the database file belongs, so it cannot be opened as a file. The probe
  // still answers 200 and gives -1 memories, which keeps an unreadable store distinct from an
  // empty one, counted as 0.
  fs::create_directories(home.path() / "olmex.sqlite" / "not-a-file");
  Serve serve(home.path());
  const auto health = answer_of(serve.client(false)->Get("/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body["model"], "ready");
  EXPECT_EQ(health.body["memories"], -1);
}

TEST(Serve, ListensOnLoopbackOnly) {
  TempDir home;
  // The address is refused before anything is written: neither the token nor the port file exists
  // after the run.
  const CoreRun refused = run_core({"serve", "--host", "0.0.0.0"}, {{"OLMEX_HOME", home.path().string()}});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "Olmex Local n'écoute que sur 127.0.0.1 (adresse refusée : '0.0.0.0').\n");
  EXPECT_FALSE(fs::exists(home.path() / "token"));
  EXPECT_FALSE(fs::exists(home.path() / "port"));

  Serve serve(home.path(), {"--host", "localhost", "--port", "0"});
  EXPECT_EQ(answer_of(serve.client(false)->Get("/health")).status, 200);
}

TEST(Serve, APortInUseEndsWithOne) {
  TempDir home;
  Serve first(home.path());
  // The second engine gets its own folder, so the port is the only thing the two share, and a port
  // file found there could only come from the failed run.
  TempDir other;
  const CoreRun run = run_core({"serve", "--port", std::to_string(first.port())}, {{"OLMEX_HOME", other.path().string()}});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr(std::to_string(first.port())));
  EXPECT_FALSE(fs::exists(other.path() / "port"));
}

TEST(Serve, ATokenFileThatIsNotTextEndsWithTwo) {
  TempDir home;
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so decoding fails on the first one.
  std::ofstream(home.path() / "token") << "\xff\xfe";
  const CoreRun run = run_core({"serve"}, {{"OLMEX_HOME", home.path().string()}});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("UTF-8"));
}

TEST(Serve, StopsWhenItsLauncherIsGone) {
  TempDir home;
  // The launcher is a child of the test, not the parent of the engine, which knows it only by the
  // pid passed in --parent-pid. That lets the test end it on its own.
  const pid_t launcher = ::fork();
  // The child only sleeps until it is killed. If pause() ever returned, _exit would end it without
  // running the test's destructors or going on into the rest of the suite.
  if (launcher == 0) {
    ::pause();
    ::_exit(0);
  }
  Serve serve(home.path(), {"--port", "0", "--parent-pid", std::to_string(launcher)});
  EXPECT_FALSE(serve.process().wait(300ms));  // the launcher lives: the engine keeps running
  ::kill(launcher, SIGKILL);
  // A killed child stays a zombie, and its pid still exists, until its parent reaps it. Without
  // this waitpid, a check that the pid exists could go on succeeding and the engine might not see
  // its launcher go.
  int status = 0;
  ::waitpid(launcher, &status, 0);
  EXPECT_EQ(serve.process().wait(8s), 0);
  EXPECT_FALSE(fs::exists(home.path() / "port"));
  EXPECT_THAT(serve.log(), HasSubstr("Launcher gone, stopping the engine"));
}

TEST(Serve, AnInternalErrorNeverShowsItsText) {
  TempDir home;
  // A settings file that cannot be replaced: the write fails in the file system, with the
  // folder's path in the error.
  fs::create_directories(home.path() / "config.json" / "blocked");
  Serve serve(home.path());
  // The request itself is valid, so the 500 can only come from the failed write.
  const auto answer = serve.post("/api/settings/save-mode", Json{{"mode", "ask"}});
  EXPECT_EQ(answer.status, 500);
  // The raw text is compared, spacing included. The headers are then searched for the folder's
  // path, since an error text could leak there as well as in the body.
  EXPECT_EQ(answer.text, R"({"error": "internal server error"})");
  for (const auto& [name, value] : answer.headers) EXPECT_THAT(value, Not(HasSubstr(home.path().string()))) << name;
  EXPECT_THAT(serve.log(), HasSubstr("Erreur interne sur POST /api/settings/save-mode"));
}

TEST(Serve, HealthCountsWhatAnotherProcessWrote) {
  TempDir home;
  Serve serve(home.path());
  // Reading the count once before the import matters: a server that kept this first 0 would fail
  // the second check.
  EXPECT_EQ(answer_of(serve.client(false)->Get("/health")).body["memories"], 0);
  // Written by another engine process on the same data folder, vectors given: nothing to embed.
  Json memories = Json::array();
  for (int i = 0; i < 3; ++i)
    memories.push_back({{"id", "m" + std::to_string(i)},
                        {"content", "Souvenir importé numéro " + std::to_string(i)},
                        {"embedding", std::vector<double>(384, 0.5)}});
  std::ofstream(home.path() / "in.json") << json_text(Json{{"source", "olmex-local"}, {"memories", memories}});
  // The import runs to its end before the next probe, with the same OLMEX_HOME as the running
  // server, so both processes work on one data folder.
  const CoreRun imported =
      run_core({"import", (home.path() / "in.json").string()}, {{"OLMEX_HOME", home.path().string()}});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(answer_of(serve.client(false)->Get("/health")).body["memories"], 3);
}

TEST(Serve, ASearchThatFindsNoSlotIsBusy) {
  TempDir home;
  install_test_model(home.path());
  // With no slot to take and no time to wait for one, each search is refused at once. The model is
  // installed and a memory stored first, so that the search gets as far as asking for a slot.
  Serve serve(home.path(), {"--port", "0"}, {{"SEARCH_CONCURRENCY", "0"}, {"SEARCH_QUEUE_TIMEOUT", "0"}});
  // An empty store is answered before any slot is asked for.
  ASSERT_EQ(serve.post("/api/memory/smart-store", Json{{"content", "Le jardin est au fond de la cour."}}).status, 201);
  // Both forms of the search, POST with a body and GET with a query string, have to give the same
  // busy reply.
  for (const auto& answer : {serve.post("/api/memory/search", Json{{"query", "jardin"}}),
                             serve.get("/api/memory/search?q=jardin")}) {
    EXPECT_EQ(answer.status, 503) << answer.text;
    EXPECT_EQ(answer.body,
              Json({{"error", "Serveur occupé, réessayez dans quelques secondes."}, {"retry_after_seconds", 5}}));
  }
}

// One server process serves all the tests of this suite, so a test here must not change settings
// or memories that another one relies on.
class Running : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    // The list mixes an entry with a leading space, a non-local address, an empty entry between
    // two commas and an IPv6 loopback. The origin tests below rely on these exact values.
    serve_ = new Serve(home_->path(), {"--port", "0"},
                       {{"OLMEX_CORS_ORIGINS", "http://localhost:5173, http://192.168.1.20:8080,, http://[::1]:4000"}});
  }
  static void TearDownTestSuite() {
    // The server goes first, because its process still uses the folder that the next line deletes.
    delete serve_;
    delete home_;
  }
  static TempDir* home_;
  static Serve* serve_;
};
TempDir* Running::home_ = nullptr;
Serve* Running::serve_ = nullptr;

TEST_F(Running, McpRefusesAnOriginOutsideTheAllowedOnes) {
  const std::string initialize =
      R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", )"
      R"("capabilities": {}, "clientInfo": {"name": "test", "version": "1"}}})";
  // "null" here is the text browsers send for an opaque origin, not a missing header; the missing
  // one is the nullopt case, where no Origin is sent at all.
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 200},          // no browser: no Origin
      {"olmex://app", 200},
      {"http://localhost:5173", 200},  // from the environment
      {"https://evil.example", 403},
      {"http://192.168.1.20:8080", 403},
      {"null", 403},
  };
  for (const auto& [origin, status] : cases) {
    httplib::Headers headers = {{"Accept", "application/json, text/event-stream"}};
    if (origin) headers.emplace("Origin", *origin);
    const auto answer = answer_of(serve_->client()->Post("/mcp", headers, initialize, "application/json"));
    EXPECT_EQ(answer.status, status) << origin.value_or("(none)") << answer.text;
    if (status == 403) EXPECT_EQ(answer.body, Json({{"error", "origin not allowed"}}));
    else EXPECT_EQ(answer.body["result"]["serverInfo"]["name"], "Olmex Memory") << answer.text;
  }
}

TEST_F(Running, KeepsOnlyLocalExtraOrigins) {
  const std::string log = serve_->log();
  EXPECT_THAT(log, HasSubstr("OLMEX_CORS_ORIGINS: origine non locale ignorée (http://192.168.1.20:8080)"));
  // Counts each occurrence by searching again from one character past the last. The result must be
  // 1: the non-local entry is reported once, and the empty entry gives no warning.
  std::size_t warnings = 0;
  for (auto at = log.find("origine non locale"); at != std::string::npos; at = log.find("origine non locale", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u);
}

TEST_F(Running, CorsPreflight) {
  struct Case {
    std::string origin;
    std::string method;
    std::string headers;
    bool allowed;
    bool origin_allowed;
  };
  const std::vector<Case> cases = {
      {"http://localhost:3400", "POST", "authorization, content-type", true, true},
      {"http://127.0.0.1:3400", "GET", "authorization", true, true},
      {"olmex://app", "DELETE", "", true, true},
      {"http://localhost:5173", "POST", "content-type", true, true},  // from the environment
      {"http://[::1]:4000", "POST", "content-type", true, true},
      {"http://192.168.1.20:8080", "POST", "authorization, content-type", false, false},
      {"http://localhost:3400/", "POST", "content-type", false, false},  // exact text only
      {"https://evil.example", "POST", "content-type", false, false},
      {"http://localhost:3400", "TRACE", "", false, true},
      {"http://localhost:3400", "POST", "x-other", false, true},
  };
  for (const auto& c : cases) {
    httplib::Headers headers = {{"Origin", c.origin}, {"Access-Control-Request-Method", c.method}};
    if (!c.headers.empty()) headers.emplace("Access-Control-Request-Headers", c.headers);
    // A browser sends no token with a preflight, so the request goes out without one and must not
    // end in 401.
    const auto answer = answer_of(serve_->client(false)->Options("/api/memory/search", headers));
    const std::string allow = answer.headers.count("Access-Control-Allow-Origin")
                                  ? answer.headers.find("Access-Control-Allow-Origin")->second : "";
    if (c.allowed) {
      EXPECT_EQ(answer.status, 200) << c.origin << " " << c.method;
      EXPECT_EQ(allow, c.origin);
      EXPECT_THAT(answer.headers.find("Access-Control-Allow-Headers")->second, HasSubstr("authorization"));
    } else {
      EXPECT_EQ(answer.status, 400) << c.origin << " " << c.method;
      EXPECT_EQ(allow, c.origin_allowed ? c.origin : "") << c.origin;
    }
  }
}

TEST_F(Running, RepliesToAnAllowedOriginCarryItsHeaderDenialsIncluded) {
  // The 401 has to carry the origin header too, otherwise the browser would hide the reply from
  // the page and the app could not tell a refused token from a dead server.
  const auto denied = answer_of(serve_->client(false)->Get("/api/settings/retrieval", {{"Origin", "http://localhost:3400"}}));
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.headers.find("Access-Control-Allow-Origin")->second, "http://localhost:3400");
  const auto served = answer_of(serve_->client()->Get("/api/settings/retrieval", {{"Origin", "olmex://app"}}));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers.find("Access-Control-Allow-Origin")->second, "olmex://app");
  // This request has a valid token, so the missing header depends on the origin alone.
  const auto foreign = answer_of(serve_->client()->Get("/api/settings/retrieval", {{"Origin", "https://evil.example"}}));
  EXPECT_EQ(foreign.headers.count("Access-Control-Allow-Origin"), 0u);
}

TEST_F(Running, TokenAndRouting) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::string> authorization;
    int status;
  };
  const std::string good = "Bearer " + serve_->token();
  // The token is checked before the route: /nowhere gives 401 without it and 404 with it, and a
  // wrong method gives 401 or 405 in the same way. The open path is matched exactly, so /health/
  // needs a token.
  const std::vector<Case> cases = {
      {"unknown path without token", "GET", "/nowhere", std::nullopt, 401},
      {"unknown path with token", "GET", "/nowhere", good, 404},
      {"health with a slash", "GET", "/health/", std::nullopt, 401},
      {"lower-case scheme", "GET", "/api/settings/retrieval", "bearer " + serve_->token(), 401},
      {"two spaces", "GET", "/api/settings/retrieval", "Bearer  " + serve_->token(), 401},
      {"other scheme", "GET", "/api/settings/retrieval", "Token " + serve_->token(), 401},
      {"right token", "GET", "/api/settings/retrieval", good, 200},
      {"method the path does not take", "POST", "/api/memory/list", good, 405},
      {"method the path does not take, no token", "POST", "/api/memory/list", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    auto client = serve_->client(false);
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", *c.authorization);
    const auto answer = answer_of(c.method == "GET" ? client->Get(c.path.c_str(), headers)
                                                    : client->Post(c.path.c_str(), headers, "{}", "application/json"));
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(answer.text, R"({"error": "missing or invalid token"})") << c.name;
      EXPECT_EQ(answer.headers.find("WWW-Authenticate")->second, "Bearer") << c.name;
    } else {
      EXPECT_TRUE(answer.body.is_object()) << c.name << answer.text;
    }
  }
}

TEST_F(Running, HostMustNameTheLoopback) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"127.0.0.1", 200}, {"localhost:1234", 200}, {"[::1]:80", 200}, {"LOCALHOST", 200},
      {"evil.example", 421}, {"127.0.0.1.evil.example", 421}, {"localhost.evil:80", 421}, {"[::2]", 421},
  };
  for (const auto& [host, status] : cases) {
    const auto answer = answer_of(serve_->client(false)->Get("/health", {{"Host", host}}));
    EXPECT_EQ(answer.status, status) << host;
  }
}

TEST_F(Running, BodiesThatAreNotJsonOrTooDeep) {
  // Two hundred nested arrays are well-formed JSON, so only a limit on depth can refuse them.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // An empty body gets the "object" message, not the "must be JSON" one. The lone 0xFF sits inside
  // a quoted string, so it is the encoding that fails there, not the syntax.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "body must be a JSON object"},
      {"{", "body must be JSON"},
      {"[1]", "body must be a JSON object"},
      {"null", "body must be a JSON object"},
      {"\"\xff\"", "body must be JSON"},
      {deep, "body must be JSON"},
  };
  for (const auto& [body, message] : cases) {
    const auto answer = serve_->post("/api/settings/save-mode", body);
    EXPECT_EQ(answer.status, 400) << body.substr(0, 10);
    EXPECT_EQ(answer.body, Json({{"error", message}})) << body.substr(0, 10);
  }
}

TEST_F(Running, ABodyOverTheCapIs413Json) {
  // Announced larger than the cap: refused from its header, with a JSON body.
  RawConnection connection(serve_->port());
  // The header announces 512 << 20 = 536870912 bytes while only the two bytes of "[]" follow. The
  // request is written by hand because an HTTP client would compute a length that matches its
  // body.
  const std::string request = "POST /api/memory/import HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              serve_->token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string((512u << 20)) + "\r\n\r\n[]";
  ASSERT_TRUE(connection.send(request));
  // The reply comes before the body is sent, within a second.
  const std::string reply = connection.reply(1s);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(reply, HasSubstr(R"({"error": "request body too large"})"));
}

}  // namespace
}  // namespace olmex::testing
