#include "olmex_core/server/api_clients.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/base/version.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/server/clients.hpp"
#include "test_support.hpp"

namespace olmex::api {
namespace {

namespace fs = std::filesystem;

Request connect_request(const std::string& id, const std::string& body = "") {
  Request out;
  out.method = "POST";
  out.params["client_id"] = id;
  out.body = body;
  return out;
}

Json body_of(const Reply& reply) { return Json::parse(reply.body); }

config::Config with_model(const std::string& name) {
  config::Config out;
  out.LOCAL_EMBED_MODEL = name;
  return out;
}

// Members are built in the order they are declared: `home_` needs `dir_`, and both environment
// overrides need `home_`. Moving one above what it reads would use an unbuilt object. Destruction
// runs backwards, so the overrides end before the folder they name goes.
class ClientRoutesTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  testing::ScopedEnv home_env_{"HOME", home_.string()};
  testing::ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_ / ".config").string()};
  testing::TempHome data_;
};

TEST_F(ClientRoutesTest, TheClientListTakesItsTargetFromTheQuery) {
  // The link is resolved to a real path because the snippet is compared with it as plain text.
  const std::string engine = fs::canonical("/proc/self/exe").string();
  const struct {
    std::optional<std::string> target;
    int status;
    bool hosted;
  } cases[] = {{std::nullopt, 200, false}, {"", 200, false}, {"local", 200, false},
               {"cloud", 200, true},       {"remote", 400, false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.target.value_or("(absent)"));
    Request request;
    // An absent target leaves the query empty, which is a different request from `target=` with an
    // empty value. Both must give the local answer.
    if (test.target) request.query = {{"target", *test.target}};
    const Reply reply = wrap(list_clients)(request);
    EXPECT_EQ(reply.status, test.status);
    if (test.status != 200) {
      EXPECT_EQ(body_of(reply), (Json{{"error", "target must be \"local\" or \"cloud\""}}));
      continue;
    }
    const Json clients = body_of(reply)["clients"];
    // An assertion, since the next lines index into the list.
    ASSERT_EQ(clients.size(), 4u);
    EXPECT_EQ(clients[0]["writable"], !test.hosted);
    // The running engine's own file is what clients are given, never a command found on PATH.
    EXPECT_EQ(Json::parse(clients[1]["snippet"].get<std::string>())["mcpServers"]["olmex"]["command"], engine);
  }
}

TEST_F(ClientRoutesTest, ConnectingAnswersTheWriterOrItsRefusal) {
  // The body is not even JSON, yet the answer is 404: an unknown client wins over a bad body.
  const Reply unknown = wrap(connect_client)(connect_request("unknown", "not json at all"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_of(unknown), (Json{{"error", "client inconnu : unknown"}}));

  const Reply hosted = wrap(connect_client)(connect_request("claude-desktop", R"({"target": "cloud"})"));
  EXPECT_EQ(hosted.status, 400);
  EXPECT_EQ(body_of(hosted), (Json{{"error", "Claude Desktop se branche au compte depuis ses propres réglages"}}));
  EXPECT_EQ(wrap(connect_client)(connect_request("cursor", R"({"target": "moon"})")).status, 400);

  // A body that is not an object means the local engine.
  const Reply listed = wrap(connect_client)(connect_request("cursor", "[1, 2]"));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(body_of(listed), (Json{{"ok", true}, {"path", clients::config_path("cursor")}, {"backup", ""}}));
  // The key that holds the servers depends on the client: "mcpServers" for this one, "servers" for
  // vscode below.
  EXPECT_EQ(clients::target_of(clients::config_path("cursor"), "mcpServers"), "local");

  const Reply to_cloud = wrap(connect_client)(connect_request("vscode", R"({"target": "cloud"})"));
  EXPECT_EQ(to_cloud.status, 200);
  EXPECT_EQ(clients::target_of(clients::config_path("vscode"), "servers"), "cloud");

  // The configuration folder cannot be made: a file stands in its place.
  fs::create_directories(home_);
  std::ofstream(home_ / ".claude.json.d");
  fs::remove(home_ / ".claude.json");
  fs::create_directories(home_ / ".config");
  // The temporary stream leaves an empty file called Claude as soon as the statement ends. A
  // folder of that name can then not be created, whatever rights the test runs with.
  std::ofstream(home_ / ".config" / "Claude");
  const Reply failed = wrap(connect_client)(connect_request("claude-desktop"));
  EXPECT_EQ(failed.status, 500);
  // `rfind` from position 0 is a prefix test. The end of the message is left open.
  EXPECT_EQ(body_of(failed)["error"].get<std::string>().rfind("configuration non écrite : ", 0), 0u);
}

TEST_F(ClientRoutesTest, IdentityAndInformation) {
  const Json me_reply = body_of(wrap(me)(Request{}));
  std::vector<std::string> keys;
  for (const auto& item : me_reply.items()) keys.push_back(item.key());
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "email", "plan", "memory_count", "memory_quota",
                                            "stripe_customer_id", "beta_number", "badge", "ui_lang"}));
  EXPECT_EQ(me_reply["memory_count"], 0);
  EXPECT_EQ(body_of(wrap(ai_status)(Request{})), (Json{{"local", Json::object()}, {"cloud", Json::object()}}));
  const Json about = body_of(wrap(info)(Request{}));
  EXPECT_EQ(about["version"], kVersion);
  EXPECT_EQ(about["dataDir"], config::home().string());
  EXPECT_EQ(about["model"]["name"], config::current().LOCAL_EMBED_MODEL);
}

TEST_F(ClientRoutesTest, AModelCheckThatFailsInAnyWayMeansNotInstalled) {
  const fs::path damaged = dir_.path() / "models.json";
  // In turn: cut-off JSON, a list in place of an object, a number where the files belong, and a
  // number too large for a double. The last two break at different depths of the same entry.
  for (const std::string text : {"{", "[]", R"({"e5-small": {"files": 3}})", R"({"e5-small": 1e999})"}) {
    SCOPED_TRACE(text);
    // Opening truncates the file, so each text replaces the one before, and the stream closes
    // before the check reads it.
    std::ofstream(damaged) << text;
    EXPECT_FALSE(model_installed(damaged));
  }
  EXPECT_FALSE(model_installed(dir_.path() / "absent.json"));
  testing::ScopedConfig unknown(with_model("no-such-model"));
  EXPECT_FALSE(model_installed());
  const Json status = body_of(wrap(model_status)(Request{}));
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["size_mb"], 0);
}

// The download stand-in waits until the test lets it go, then fails or succeeds as told.
class HeldDownload {
 public:
  void operator()(std::string_view) {
    // Counted before the lock is taken, so a call that is still blocked already shows in the
    // total.
    ++started;
    std::unique_lock hold(lock_);
    // The condition covers a release that came before the wait as well as a spurious wake-up.
    released_.wait(hold, [&] { return go_; });
    if (fail_) throw models::ModelDownloadError("Téléchargement interrompu.");
  }
  // Works once: `go_` never returns to false, so a second held download needs a new object.
  void release(bool fail) {
    std::lock_guard hold(lock_);
    go_ = true;
    fail_ = fail;
    released_.notify_all();
  }
  std::atomic<int> started{0};

 private:
  std::mutex lock_;
  std::condition_variable released_;
  bool go_ = false;
  bool fail_ = false;
};

TEST_F(ClientRoutesTest, TwoDownloadRequestsStartOneDownloadAndItsOutcomeIsReported) {
  testing::ScopedConfig unknown(with_model("no-such-model"));
  // Asks the route anew at each call, so it gives the state at that moment.
  const auto state = [] { return body_of(wrap(model_status)(Request{}))["state"]; };
  EXPECT_EQ(state(), "absent");

  auto held = std::make_shared<HeldDownload>();
  set_model_downloader([held](std::string_view name) { (*held)(name); });
  EXPECT_EQ(body_of(wrap(model_download)(Request{})), (Json{{"state", "downloading"}, {"message", ""}}));
  EXPECT_EQ(body_of(wrap(model_download)(Request{}))["state"], "downloading");
  EXPECT_EQ(state(), "downloading");
  // The release has to precede the wait, because the download cannot end while `go_` is false.
  held->release(true);
  wait_for_model_download();
  // The second request came while the first was held, so a count of 1 shows that it joined the
  // running download.
  EXPECT_EQ(held->started, 1);
  const Json failed = body_of(wrap(model_status)(Request{}));
  EXPECT_EQ(failed["state"], "error");
  EXPECT_EQ(failed["message"], "Téléchargement interrompu.");

  // A failure does not block the route: the next request starts a new download.
  auto again = std::make_shared<HeldDownload>();
  set_model_downloader([again](std::string_view name) { (*again)(name); });
  wrap(model_download)(Request{});
  again->release(false);
  wait_for_model_download();
  EXPECT_EQ(state(), "done");  // done, yet the files are not there
  set_model_downloader(nullptr);
}

}  // namespace
}  // namespace olmex::api
