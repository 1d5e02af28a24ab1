// The REST routes of memories and settings on a real `serve` with the tiny embedding model.
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serve_support.hpp"

namespace olmex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One server and one data folder serve the whole suite, so memories and settings written by one
// test are still there for the next. Tests that count or index memories therefore use a project
// name of their own, and a test that reads a setting writes it first.
class Api : public ::testing::Test {
 protected:
  // The model goes into the folder before the server starts on it.
  static void SetUpTestSuite() {
    home_ = new TempDir();
    install_test_model(home_->path());
    serve_ = new Serve(home_->path());
  }
  // The server goes first, since its data lives in the folder that the second line removes.
  static void TearDownTestSuite() {
    delete serve_;
    delete home_;
  }
  static const Serve& serve() { return *serve_; }

  // Stores `content` in `project` and returns the reply.
  static Serve::Answer store(const std::string& content, const std::string& project, Json extra = Json::object()) {
    // `extra` is a copy, so these two writes do not touch the caller's value. They replace any
    // content or project it already held.
    extra["content"] = content;
    extra["force_project"] = project;
    return serve_->post("/api/memory/smart-store", extra);
  }
  // The dashboard items of `project`, newest first.
  static Json listed(const std::string& project, const std::string& more = "") {
    // `more` is appended as it stands, so it has to begin with "&".
    return serve_->get("/api/memory/list?project=" + project + more).body;
  }

  // Static because the suite set-up runs before any test object exists.
  static TempDir* home_;
  static Serve* serve_;
};
TempDir* Api::home_ = nullptr;
Serve* Api::serve_ = nullptr;

// Counts units, not bytes: 20 times "é" is 20 characters but 40 bytes in UTF-8.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST_F(Api, StoreLimitsCountCodePoints) {
  // 19990 letters and the 10 characters of " limite un" make exactly 20000, the largest length
  // accepted.
  const auto exact = store(repeat("a", 19990) + " limite un", "limits");
  EXPECT_EQ(exact.status, 201) << exact.text;
  // 19988 and the 12 characters of " limite deux" make 20000 again. A limit counted in bytes would
  // refuse this text, as each "é" takes two.
  const auto accented = store(repeat("é", 19988) + " limite deux", "limits");
  EXPECT_THAT(accented.status, ::testing::AnyOf(200, 201)) << accented.text;  // 40,000 bytes, 20,000 characters
  // One character too many. The message says 20001 although the text is 40002 bytes long, so the
  // count reported is in characters too.
  const auto over = store(repeat("é", 20001), "limits");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, Json({{"error", "content is too long (20001 characters, max 20000)"}}));
}

TEST_F(Api, StoreRefusalsAndOutcomes) {
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string expect;  // an error message, or a status of the result
  };
  // Two kinds of outcome: a malformed request is a 400 with an error, while a private note is a
  // valid request that stores nothing and says so with a 200.
  const std::vector<Case> cases = {
      {"blank", {{"content", "   "}}, 400, "content is required"},
      {"not a text", {{"content", 12}}, 400, "content is required"},
      {"private", {{"content", "## pour moi seul"}}, 200, "skipped_private"},
      {"importance not a number", {{"content", "Le vélo est rangé au garage."}, {"importance", "x"}}, 400,
       "importance must be an integer"},
      {"importance a list", {{"content", "Le vélo est rangé au garage."}, {"importance", Json::array()}}, 400,
       "importance must be an integer"},
      {"unknown type", {{"content", "Le vélo est rangé au garage."}, {"type", "poème"}}, 400, "type invalide : poème"},
      {"tags not a list", {{"content", "Le vélo est rangé au garage."}, {"tags", 5}}, 400, "tags must be a list"},
  };
  for (const auto& c : cases) {
    const auto answer = serve().post("/api/memory/smart-store", c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << answer.text;
    // A refusal must be exactly the error object. For a 200 only the status is compared, so the
    // reply may hold other keys.
    if (c.status == 400) EXPECT_EQ(answer.body, Json({{"error", c.expect}})) << c.name;
    else EXPECT_EQ(answer.body["status"], c.expect) << c.name;
  }
}

TEST_F(Api, SensitiveContentIsRefusedInTextAndTags) {
  // Built from a repeated pattern, 51 characters in all.
  const std::string key = "sk-" + repeat("A1b2C3d4", 6);
  // The second body has harmless content, so its refusal can only come from the tag.
  for (const Json& body : {Json{{"content", "ma clé " + key}}, Json{{"content", "une note banale"}, {"tags", {key}}}}) {
    const auto answer = serve().post("/api/memory/smart-store", body);
    EXPECT_EQ(answer.status, 422) << answer.text;
    EXPECT_EQ(answer.body["status"], "refused_sensitive");
    EXPECT_EQ(answer.body["reason"], "api_key");
    EXPECT_TRUE(answer.body["message"].is_string());
    // A caller has to read "status" and "reason" here, since the "error" key of the 400 replies is
    // absent.
    EXPECT_FALSE(answer.body.contains("error"));
  }
}

TEST_F(Api, StoreRepeatReinforces) {
  const std::string text = "La réunion d'équipe a lieu le mardi à dix heures.";
  EXPECT_EQ(store(text, "repeat").status, 201);
  // The same text in the same project: 200 in place of 201, because the existing memory is
  // strengthened and no second one is created.
  const auto again = store(text, "repeat");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["status"], "reinforced");
}

TEST_F(Api, TagsAndImportanceAreCoerced) {
  std::vector<std::string> tags;
  for (int i = 0; i < 8; ++i) tags.push_back("t" + std::to_string(i));
  // Two tags above the 40-character limit, one in single-byte letters and one in two-byte letters.
  // A cut at 40 bytes would leave only 20 of the second.
  tags[0] = repeat("x", 50);
  tags[1] = repeat("é", 50);  // cut by characters, never inside one
  const auto stored = store("Les tomates se sèment en mars sous abri.", "coerce",
                            {{"tags", tags}, {"extra_tags", {"e1", "e2", "e3", "e4", "e5"}}, {"importance", "7"}});
  ASSERT_EQ(stored.status, 201) << stored.text;
  const Json item = listed("coerce")["memories"][0];
  // Eight tags were sent and ten are kept, so just the first two extra tags fit and e3 to e5 are
  // dropped.
  Json expected_tags = tags;
  expected_tags[0] = repeat("x", 40);
  expected_tags[1] = repeat("é", 40);
  expected_tags.push_back("e1");
  expected_tags.push_back("e2");
  EXPECT_EQ(item["tags"], expected_tags);
  EXPECT_EQ(item["importance"], 7);
  EXPECT_EQ(item["project"], "coerce");
  EXPECT_EQ(item["type"], "note");
  // The lambda runs at once and collects the keys in the order of the reply, so a reordered item
  // fails as well as a missing key.
  EXPECT_EQ(std::vector<std::string>({"id", "content", "type", "project", "tags", "created_at", "importance"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [key, value] : item.items()) keys.push_back(key);
              return keys;
            }());

  // Values are cut to a whole number and then held between 1 and 10: 7.9 gives 7, 42 gives 10, -3
  // gives 1. Numbers and digit strings too large for an integer end at the nearest bound instead
  // of wrapping, text may have spaces around it, and true counts as 1.
  const std::vector<std::pair<Json, int>> importances = {
      {42, 10}, {0, 1}, {-3, 1}, {7.9, 7}, {1e300, 10}, {-1e300, 1}, {"99999999999999999999999", 10}, {" -2 ", 1}, {true, 1}};
  int n = 0;
  for (const auto& [given, kept] : importances) {
    // `n` is raised here, so the first case uses project "imp0" with the text "numéro 1". One
    // project per case makes the item at index 0 the one just stored.
    const std::string project = "imp" + std::to_string(n++);
    const auto answer = store("Importance numéro " + std::to_string(n) + " du carnet de jardin.", project,
                              {{"importance", given}});
    ASSERT_EQ(answer.status, 201) << given.dump() << answer.text;
    EXPECT_EQ(listed(project)["memories"][0]["importance"], kept) << given.dump();
  }
}

TEST_F(Api, ListIsNewestFirstAndPaged) {
  for (const char* text : {"Premier souvenir du classement.", "Deuxième souvenir du classement.",
                           "Troisième souvenir du classement."})
    ASSERT_EQ(store(text, "order").status, 201);
  const Json all = listed("order");
  ASSERT_EQ(all["total"], 3);
  EXPECT_EQ(all["memories"][0]["content"], "Troisième souvenir du classement.");
  EXPECT_EQ(all["memories"][2]["content"], "Premier souvenir du classement.");
  // Offset 1 skips the newest, which leaves the second of three. The total still counts the whole
  // project, not the page.
  const Json page = listed("order", "&limit=1&offset=1");
  EXPECT_EQ(page["total"], 3);
  ASSERT_EQ(page["memories"].size(), 1u);
  EXPECT_EQ(page["memories"][0]["content"], "Deuxième souvenir du classement.");
  // An offset past the end is an empty page, not an error, and the total is still given.
  EXPECT_EQ(listed("order", "&offset=10"), Json({{"memories", Json::array()}, {"total", 3}}));
  EXPECT_EQ(listed("order", "&limit=")["memories"].size(), 3u);  // empty: the default
  EXPECT_EQ(listed("order", "&limit=1&limit=2")["memories"].size(), 2u);  // the last value counts

  // A write after a listing shows in the next one; so does a deletion.
  const auto fourth = store("Quatrième souvenir du classement.", "order");
  ASSERT_EQ(fourth.status, 201);
  EXPECT_EQ(listed("order")["total"], 4);
  EXPECT_EQ(listed("order", "&limit=1")["memories"][0]["content"], "Quatrième souvenir du classement.");
  // Deleting the newest must bring the third one back to the top, which a listing kept from before
  // the deletion would not show.
  ASSERT_EQ(serve().del("/api/memory/" + fourth.body["id"].get<std::string>()).status, 200);
  EXPECT_EQ(listed("order", "&limit=1")["memories"][0]["content"], "Troisième souvenir du classement.");
  EXPECT_EQ(listed("order")["total"], 3);

  // Equal dates: the greater id first.
  Json same = Json::array();
  // Sent in the order a, c, b. The expected c, b, a is neither that order nor its reverse, so it
  // can only come from comparing the ids.
  for (const char* id : {"same-a", "same-c", "same-b"})
    same.push_back({{"id", id}, {"content", std::string("Souvenir daté pareil ") + id}, {"project", "same-date"},
                    {"created_at", "2024-05-01T10:00:00+00:00"}});
  // Import is used because these rows need chosen ids and one shared date.
  ASSERT_EQ(serve().post("/api/memory/import", same).status, 200);
  std::vector<std::string> ids;
  // Kept in a variable because the loop below refers to a part of it. Looping straight over the
  // result of the call would leave that part in a destroyed temporary.
  const Json same_listed = listed("same-date");
  for (const auto& item : same_listed["memories"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, std::vector<std::string>({"same-c", "same-b", "same-a"}));

  // A number too long for any integer type is reported as out of range, like -1, and not as
  // something that is no integer.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"limit=0", "limit must be between 1 and 500"},
      {"limit=501", "limit must be between 1 and 500"},
      {"limit=abc", "limit must be an integer"},
      {"limit=1.5", "limit must be an integer"},
      {"offset=-1", "offset must be between 0 and 1000000000"},
      {"offset=99999999999999999999999", "offset must be between 0 and 1000000000"},
  };
  for (const auto& [query, message] : refused) {
    const auto answer = serve().get("/api/memory/list?" + query);
    EXPECT_EQ(answer.status, 400) << query;
    EXPECT_EQ(answer.body, Json({{"error", message}})) << query;
  }
}

TEST_F(Api, SearchArgumentsAndReply) {
  ASSERT_EQ(store("Le chat de la voisine s'appelle Pirate.", "search").status, 201);
  const auto found = serve().post("/api/memory/search", Json{{"query", "chat de la voisine"}, {"project", "search"}});
  ASSERT_EQ(found.status, 200) << found.text;
  // Stops here when nothing is found, since the next lines read the first result.
  ASSERT_GE(found.body["total"].get<int>(), 1);
  EXPECT_EQ(found.body["memories"].size(), found.body["total"].get<std::size_t>());
  EXPECT_EQ(found.body["memories"][0]["content"], "Le chat de la voisine s'appelle Pirate.");
  EXPECT_EQ(found.body["memories"][0]["project"], "search");

  // The POST form accepts limits outside the range: 100 gets a 200 here, while the GET form
  // refuses the same 100 below. Null, false and numeric text are accepted as well.
  const std::vector<std::pair<Json, int>> accepted = {
      {0, 200}, {100, 200}, {-3, 200}, {"7", 200}, {2.9, 200}, {nullptr, 200}, {false, 200}, {1e300, 200}};
  for (const auto& [limit, status] : accepted) {
    const auto answer = serve().post("/api/memory/search", Json{{"query", "chat"}, {"limit", limit}});
    EXPECT_EQ(answer.status, status) << limit.dump() << answer.text;
  }
  // 600 characters: a long query is searched, not refused.
  const auto long_query = serve().post("/api/memory/search", Json{{"query", repeat("chat ", 120)}});
  EXPECT_EQ(long_query.status, 200) << long_query.text;

  // The second field depends on the method: the body for a POST, the path with its query for a
  // GET. "%20" decodes to one space, which counts as no query.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"POST", R"({"query": "   "})", "query is required"},
      {"POST", R"({})", "query is required"},
      {"POST", R"({"query": "chat", "limit": "abc"})", "limit must be an integer"},
      {"POST", R"({"query": "chat", "limit": [1]})", "limit must be an integer"},
      {"GET", "/api/memory/search?q=chat&limit=100", "limit must be between 1 and 50"},
      {"GET", "/api/memory/search?q=%20", "q is required"},
      {"GET", "/api/memory/search?limit=3", "q is required"},
  };
  for (const auto& [method, what, message] : refused) {
    const auto answer = method == "POST" ? serve().post("/api/memory/search", what) : serve().get(what);
    EXPECT_EQ(answer.status, 400) << what;
    EXPECT_EQ(answer.body, Json({{"error", message}})) << what;
  }
  const auto by_get = serve().get("/api/memory/search?q=voisine&project=search&limit=5");
  EXPECT_EQ(by_get.status, 200);
  EXPECT_GE(by_get.body["total"].get<int>(), 1);
}

TEST_F(Api, DeleteStatsProjectsAndTransfer) {
  const auto stored = store("La clé du cabanon est sous le pot de fleurs.", "cabanon");
  ASSERT_EQ(stored.status, 201) << stored.text;
  const std::string id = stored.body["id"].get<std::string>();

  const Json stats = serve().get("/api/memory/stats").body;
  EXPECT_TRUE(stats.contains("total"));
  // "projects" is a number here, equal to the number of entries in "by_project".
  EXPECT_EQ(stats["projects"], stats["by_project"].size());
  EXPECT_EQ(stats.items().begin().key(), "total");

  const auto created = serve().post("/api/projects", Json{{"name", "  Jardin  "}, {"description", "le potager"}});
  EXPECT_EQ(created.status, 201) << created.text;
  // The name comes back without its outer spaces, and the request below with plain "Jardin" meets
  // it as already existing.
  EXPECT_EQ(created.body, Json({{"ok", true}, {"name", "Jardin"}, {"status", "created"}, {"project", "Jardin"}}));
  const auto again = serve().post("/api/projects", Json{{"name", "Jardin"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_THAT(again.body["error"].get<std::string>(), StartsWith("Projet déjà existant : Jardin"));
  EXPECT_EQ(serve().post("/api/projects", Json{{"name", "  "}}).body, Json({{"error", "name is required"}}));
  // A key in a project description is refused with the same 422 as one in a memory.
  EXPECT_EQ(serve().post("/api/projects", Json{{"name", "Secret"}, {"description", "sk-" + repeat("A1b2C3d4", 6)}}).status, 422);
  bool listed_project = false;
  const Json listed_projects = serve().get("/api/projects").body;
  for (const auto& entry : listed_projects["projects"]) {
    EXPECT_EQ(entry.size(), 5u);
    // Becomes true only if the project is present with its description, so one flag checks both.
    if (entry["name"] == "Jardin") listed_project = entry["description"] == "le potager";
  }
  EXPECT_TRUE(listed_project);

  // Exported before the deletion below, because this value is what gets imported back at the end.
  const Json exported = serve().get("/api/memory/export?project=cabanon").body;
  ASSERT_EQ(exported["memories"].size(), 1u) << exported.dump();
  EXPECT_EQ(exported["source"], "olmex-local");

  EXPECT_EQ(serve().del("/api/memory/" + id).body, Json({{"ok", true}, {"deleted", 1}, {"id", id}}));
  // The second deletion of the same id finds nothing and says so, instead of answering ok again.
  EXPECT_EQ(serve().del("/api/memory/" + id).body, Json({{"error", "no memory with id " + id}}));
  // "list" is a fixed route for GET, but under DELETE it is taken as an id.
  const auto fixed = serve().del("/api/memory/list");
  EXPECT_EQ(fixed.status, 404);
  EXPECT_EQ(fixed.body, Json({{"error", "no memory with id list"}}));

  // Imported back under its own id, then again with overwrite in capitals.
  const auto imported = serve().post("/api/memory/import", exported);
  ASSERT_EQ(imported.status, 200) << imported.text;
  // The memory was deleted above, so its id is free and the import counts as new.
  EXPECT_EQ(imported.body["imported"], 1);
  // The id now exists. With overwrite it is written again and counts as imported; the next call,
  // without it, counts as skipped.
  const auto overwritten = serve().post("/api/memory/import?overwrite=YES", exported);
  EXPECT_EQ(overwritten.body["imported"], 1) << overwritten.text;
  const auto skipped = serve().post("/api/memory/import", exported);
  EXPECT_EQ(skipped.body["skipped"], 1) << skipped.text;
  EXPECT_EQ(serve().post("/api/memory/import", Json("text")).status, 400);
}

TEST_F(Api, SettingsWritersAndReaders) {
  struct Case {
    std::string path;
    Json body;
    int status;
    Json reply;  // the whole reply, or for a refusal only its status is checked
  };
  // The order matters, as the reads after the loop expect the last accepted value of each setting.
  // Refused rows placed after an accepted one, such as the null mode after "ask", also show that a
  // refusal leaves the stored value alone.
  const std::vector<Case> cases = {
      {"/api/settings/retrieval", Json::object(), 400, {{"error", "level is required"}}},
      {"/api/settings/retrieval", {{"level", "énorme"}}, 400, nullptr},
      {"/api/settings/retrieval", {{"level", "low"}}, 200, {{"level", "low"}, {"ok", true}}},
      {"/api/settings/ui-lang", {{"lang", nullptr}}, 200, {{"lang", nullptr}, {"ok", true}}},
      {"/api/settings/ui-lang", {{"lang", "en"}}, 200, {{"lang", "en"}, {"ok", true}}},
      {"/api/settings/ui-lang", {{"lang", "de"}}, 400, nullptr},
      {"/api/settings/save-mode", {{"mode", "ask"}}, 200, {{"mode", "ask"}, {"ok", true}}},
      {"/api/settings/save-mode", {{"mode", nullptr}}, 400, nullptr},
      {"/api/settings/memory-upkeep", {{"enabled", "yes"}}, 400, nullptr},
      {"/api/settings/memory-upkeep", {{"enabled", false}}, 200, {{"enabled", false}, {"ok", true}}},
      {"/api/settings/night-shift", {{"apply_destructive", true}}, 200, {{"apply_destructive", true}, {"ok", true}}},
      {"/api/settings/night-shift", Json::object(), 400, {{"error", "apply_destructive is required"}}},
  };
  for (const auto& c : cases) {
    const auto answer = serve().post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body.dump() << answer.text;
    // A null reply in the table means that the exact wording is not compared.
    if (!c.reply.is_null()) {
      EXPECT_EQ(answer.body, c.reply) << c.path;
    }
    if (c.status == 400) {
      EXPECT_TRUE(answer.body["error"].is_string()) << c.path;
    }
  }
  // The stored mode and the default differ here, so a route that answered the default in place of
  // the setting would fail.
  EXPECT_EQ(serve().get("/api/settings/save-mode").body, Json({{"mode", "ask"}, {"default", "auto"}}));
  EXPECT_EQ(serve().get("/api/settings/memory-upkeep").body, Json({{"enabled", false}}));
  EXPECT_EQ(serve().get("/api/settings/night-shift").body, Json({{"apply_destructive", true}}));

  // Reads back the "low" written in the loop, next to fixed descriptions of the levels.
  const Json retrieval = serve().get("/api/settings/retrieval").body;
  EXPECT_EQ(retrieval["level"], "low");
  EXPECT_EQ(retrieval["plan"], "local");
  EXPECT_EQ(retrieval["order"], Json({"low", "mid", "high", "max"}));
  EXPECT_EQ(retrieval["levels"]["low"],
            Json({{"label", "Essentiel"}, {"tokens", "~100 tokens"}, {"desc", "Les 3 souvenirs les plus proches, en extraits courts."}}));
  EXPECT_EQ(retrieval["levels"]["mid"]["tokens"], "~400 tokens");
  EXPECT_EQ(retrieval["levels"]["high"]["tokens"], "~900 tokens");
  EXPECT_EQ(retrieval["levels"]["max"]["tokens"], "~1200 tokens");
  EXPECT_EQ(retrieval["levels"]["max"]["label"], "Complet");
}

// Each route of the table reached at its path and method: its own reply (a main path, or an
// error its handler alone gives), never the router's 404 or 405.
TEST_F(Api, EveryRouteAnswersAtItsPathAndMethod) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    Json expect;  // keys the reply holds with these values
  };
  // Many POST rows send a body that the handler refuses, or an empty list to import. That reaches
  // the handler while writing little to the server shared with the other tests.
  const std::vector<Case> cases = {
      {"GET", "/api/app/mode", "", 200, {{"mcp_url", Json()}}},
      {"POST", "/api/app/mode", R"({"mode": null})", 400, {{"error", "mode must be \"local\" or \"cloud\""}}},
      {"POST", "/api/account/login", "{}", 400, {{"error", "username and password are required"}}},
      {"POST", "/api/account/verify-otp", "{}", 400, {{"error", "code is required"}}},
      {"POST", "/api/account/logout", "", 200, {{"ok", true}}},
      {"GET", "/cloud/AUTH/login", "", 400, {{"error", "route réservée au moteur"}}},
      {"DELETE", "/cloud/memory/list", "", 401, {{"error", "not_signed_in"}}},
      {"GET", "/api/me", "", 200, {{"id", "local"}, {"plan", "local"}}},
      {"GET", "/api/memory/list?limit=0", "", 400, {{"error", "limit must be between 1 and 500"}}},
      {"GET", "/api/memory/search?q=carnet", "", 200, {{"memories", Json()}}},
      {"POST", "/api/memory/search", "{}", 400, {{"error", "query is required"}}},
      {"GET", "/api/memory/stats", "", 200, {{"projects", Json()}}},
      {"GET", "/api/memory/export", "", 200, {{"source", "olmex-local"}}},
      {"POST", "/api/memory/import", "[]", 200, {{"imported", 0}}},
      {"POST", "/api/memory/smart-store", "{}", 400, {{"error", "content is required"}}},
      {"GET", "/api/projects", "", 200, {{"projects", Json()}}},
      {"POST", "/api/projects", "{}", 400, {{"error", "name is required"}}},
      {"GET", "/api/settings/retrieval", "", 200, {{"plan", "local"}}},
      {"POST", "/api/settings/retrieval", "{}", 400, {{"error", "level is required"}}},
      {"POST", "/api/settings/ui-lang", "{}", 400, {{"error", "lang is required"}}},
      {"GET", "/api/settings/save-mode", "", 200, {{"default", "auto"}}},
      {"POST", "/api/settings/save-mode", "{}", 400, {{"error", "mode is required"}}},
      {"GET", "/api/settings/memory-upkeep", "", 200, {{"enabled", Json()}}},
      {"POST", "/api/settings/memory-upkeep", "{}", 400, {{"error", "enabled is required"}}},
      {"GET", "/api/settings/night-shift", "", 200, {{"apply_destructive", Json()}}},
      {"POST", "/api/settings/night-shift", "{}", 400, {{"error", "apply_destructive is required"}}},
      {"GET", "/api/settings/ai-status", "", 200, {{"local", Json::object()}, {"cloud", Json::object()}}},
      {"GET", "/api/memory/graph?project=nulle-part", "", 200, {{"nodes", Json::array()}}},
      {"GET", "/api/memory/graph?limit=2001", "", 400, {{"error", "limit must be between 1 and 2000"}}},
      {"DELETE", "/api/memory/absent", "", 404, {{"error", "no memory with id absent"}}},
      {"GET", "/api/graph/activity", "", 200, {{"last", Json()}}},
      {"GET", "/api/graph/activity?after=-1", "", 400, {{"error", "after must be between 0 and 1000000000000"}}},
      {"GET", "/api/graph/activity?from=latest&after=-1", "", 200, {{"events", Json::array()}}},
      {"GET", "/api/graph/activity?from=oldest", "", 400, {{"error", "from must be \"latest\""}}},
      {"GET", "/api/plans?project=nulle-part", "", 200, {{"status", "ok"}, {"count", 0}}},
      {"GET", "/api/plans/absent", "", 404, {{"status", "refused"}, {"code", "not_found"}}},
      {"POST", "/api/plans/absent/decision", R"({"phase": "two"})", 400, {{"error", "phase must be an integer"}}},
      {"GET", "/api/clients?target=remote", "", 400, {{"error", "target must be \"local\" or \"cloud\""}}},
      {"POST", "/api/clients/unknown/connect", "", 404, {{"error", "client inconnu : unknown"}}},
      {"GET", "/api/info", "", 200, {{"version", "0.1.1"}}},
      {"GET", "/api/models/status", "", 200, {{"name", "e5-small"}, {"installed", true}}},
  };
  for (const auto& c : cases) {
    auto client = serve().client();
    // The body is used only for a POST. For the other two methods that column stays empty.
    const auto answer = answer_of(c.method == "GET"      ? client->Get(c.path.c_str())
                                  : c.method == "DELETE" ? client->Delete(c.path.c_str())
                                                         : client->Post(c.path.c_str(), c.body, "application/json"));
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << answer.text;
    for (const auto& [key, value] : c.expect.items()) {
      // Checked before indexing. A failed assertion ends the whole test, so the remaining rows are
      // not tried.
      ASSERT_TRUE(answer.body.is_object() && answer.body.contains(key)) << c.path << " " << key << " " << answer.text;
      // A null in the table asks only that the key is present, for values that depend on what the
      // server holds.
      if (!value.is_null()) {
        EXPECT_EQ(answer.body[key], value) << c.path << " " << key;
      }
    }
  }
  // The download would leave this machine: only its place in the table is checked here.
  const auto download = answer_of(serve().client()->Get("/api/models/download"));
  EXPECT_EQ(download.status, 405);
  EXPECT_EQ(download.headers.find("Allow")->second, "POST");
  // A path with two methods lists both in its Allow header.
  const auto projects = answer_of(serve().client()->Put("/api/projects", "{}", "application/json"));
  EXPECT_EQ(projects.status, 405);
  EXPECT_EQ(projects.headers.find("Allow")->second, "GET, POST");
}

// Workers writing different settings at the same moment: each one's last value stays.
TEST_F(Api, ConcurrentSettingWritersLoseNothing) {
  struct Writer {
    std::string path, key;
    std::vector<Json> values;  // written in this order; the last one must remain
    std::string reader;  // the route that reads it back under `key` ("" : read through /api/me)
  };
  // Each setting has a single writer, so its final value is known however the threads interleave:
  // "mid", "ask", false, true and "en". If one writer saved an older copy of the settings over
  // another's change, one of these would be lost.
  const std::vector<Writer> writers = {
      {"/api/settings/retrieval", "level", {"low", "high", "max", "mid"}, "/api/settings/retrieval"},
      {"/api/settings/save-mode", "mode", {"ask", "auto", "ask", "auto", "ask"}, "/api/settings/save-mode"},
      {"/api/settings/memory-upkeep", "enabled", {true, false, true, false}, "/api/settings/memory-upkeep"},
      {"/api/settings/night-shift", "apply_destructive", {false, true, false, true}, "/api/settings/night-shift"},
      {"/api/settings/ui-lang", "lang", {"en", "fr", "auto", "en"}, ""},
  };
  // Threads may happen not to overlap in one round, so the race is tried five times.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    for (const auto& writer : writers)
      threads.emplace_back([&writer] {
        // Each post waits for its answer before the next, which keeps the values of one writer in
        // order. `writer` refers to an element of `writers`, which outlives the threads because
        // they are joined in the same round.
        for (const auto& value : writer.values)
          EXPECT_EQ(serve_->post(writer.path, Json{{writer.key, value}}).status, 200) << writer.path;
      });
    // All writes are over before anything is read back.
    for (auto& thread : threads) thread.join();
    for (const auto& writer : writers) {
      if (writer.reader.empty()) continue;
      EXPECT_EQ(serve().get(writer.reader).body[writer.key], writer.values.back())
          << writer.path << " round " << round;
    }
    // The language has no GET route among the readers above, so it is checked through the identity
    // reply.
    EXPECT_EQ(serve().get("/api/me").body["ui_lang"], "en") << "round " << round;
  }
  // Only config.json stays in the data folder: every writer's temporary file went.
  for (const auto& entry : std::filesystem::directory_iterator(home_->path()))
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith(".config-")));
}

}  // namespace
}  // namespace olmex::testing
