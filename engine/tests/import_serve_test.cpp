// The import route of a real `serve` with the tiny embedding model: what an outside document may
// and may not bring in.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serve_support.hpp"

namespace olmex::testing {
namespace {

TEST(ImportThroughServe, IdsFlagsAndEveryTextAreJudgedAsTheDocumentMeansThem) {
  TempDir home;
  install_test_model(home.path());
  const Serve serve(home.path());
  const Json document = {
      {"memories",
       {{{"id", ""}, {"content", "un souvenir sans id"}, {"project", "p"}},
        {{"id", "  "}, {"content", "un autre sans id"}, {"project", "p"}},
        {{"id", "card"}, {"content", "anodin"}, {"project", "p"}, {"tags", {"carte 4111 1111 1111 1111"}}},
        {{"id", "meta"}, {"content", "anodin"}, {"project", "p"}, {"note", "mot de passe : hunter2-Secret!"}}}},
      {"projects",
       {{{"name", 2026}, {"description", "L'année"}},
        {{"name", "S"}, {"description", "mot de passe : hunter2-Secret!"}}}},
      {"overwrite", ""},
  };
  const Serve::Answer reply = serve.post("/api/memory/import", document);
  ASSERT_EQ(reply.status, 200) << reply.text;
  // Six entries go in but the counters add up to five: three imported and two errors, so one
  // refused entry shows in no counter.
  EXPECT_EQ(reply.body, (Json{{"status", "done"},
                              {"imported", 2},
                              {"skipped", 0},
                              {"errors", 2},
                              {"projects_imported", 1},
                              {"plans_skipped", 0}}));
  // All four memories name project "p", so a refused one that had been stored anyway would show up
  // in this list.
  const Json listed = serve.get("/api/memory/list?project=p").body;
  ASSERT_EQ(listed["memories"].size(), 2u) << listed;
  // 36 characters is the length of a hyphenated UUID: the blank ids were replaced, and neither
  // "card" nor "meta", at four characters, got in.
  for (const Json& item : listed["memories"]) EXPECT_EQ(item["id"].get<std::string>().size(), 36u) << item;

  // An empty "overwrite" leaves the switch off: the same ids again are skipped, not rewritten.
  const Json again = {{"data", {{{"id", listed["memories"][0]["id"]}, {"content", "réécrit"}}}}, {"overwrite", ""}};
  // This document holds its memories under "data" instead of "memories", so the count of 1 also
  // shows that this key is read.
  EXPECT_EQ(serve.post("/api/memory/import", again).body["skipped"], 1);

  // Sent as raw text because 1e999 exceeds the largest double, about 1.8e308, and a Json number
  // could not carry it.
  const Serve::Answer huge = serve.post("/api/memory/import", std::string(R"([{"content": "x", "importance": 1e999}])"));
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body, (Json{{"error", "body must be JSON"}}));
  // Read after the last request, so it covers both the refused note and the project description
  // holding that password.
  EXPECT_THAT(serve.log(), ::testing::Not(::testing::HasSubstr("hunter2")));
}

}  // namespace
}  // namespace olmex::testing
