#include "olmex_core/storage/collection.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// From the address sanitizer's runtime (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/index.hpp"
#include "olmex_core/storage/store.hpp"
#include "test_support.hpp"

namespace olmex::store {
namespace {

using Strings = std::vector<std::string>;

Strings ids_of(const Json& list) { return list.get<Strings>(); }

// Bytes currently allocated on the heap by the whole process.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override { config::install(config::Config{}); }
  void TearDown() override {
    config::install(config::Config{});
    close_all();
  }
  fs::path db() const { return tmp.path() / "olmex.sqlite"; }
  std::int64_t version() { return table_version(connect(db()), "memories"); }

  // Rows a, b, c with 2-value vectors, texts and a project each.
  void add_abc(SqliteCollection& c) {
    c.add({.ids = {"c", "a", "b"},
           .embeddings = std::vector<Embedding>{std::vector<float>{0, 1}, std::vector<float>{1, 0},
                                                std::vector<float>{1, 1}},
           .documents = std::vector<std::optional<std::string>>{"texte c", "texte a", "texte b"},
           .metadatas = std::vector<Json>{{{"project", "p2"}}, {{"project", "p1"}},
                                          {{"project", "p1"}}}});
  }

  testing::TempDir tmp;
};

TEST_F(CollectionTest, UnknownTableIsRefused) {
  try {
    SqliteCollection("users", db());
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "table inconnue : users");
  }
}

TEST_F(CollectionTest, AddReplacesTheWholeRowAndAddingNothingWritesNothing) {
  SqliteCollection c("memories", db());
  add_abc(c);
  EXPECT_EQ(version(), 1);
  c.add({.ids = {"a"}, .documents = std::vector<std::optional<std::string>>{std::nullopt}});
  const Json got = c.get({.ids = Strings{"a"}, .include = Strings{"documents", "metadatas",
                                                                  "embeddings"}});
  EXPECT_EQ(got["documents"], Json::array({""}));
  EXPECT_EQ(got["metadatas"], Json::parse(R"([{}])"));
  EXPECT_EQ(got["embeddings"], Json::parse("[null]"));
  EXPECT_EQ(version(), 2);
  c.add({});
  EXPECT_EQ(version(), 2);
  EXPECT_EQ(c.count(), 3);
}

TEST_F(CollectionTest, GetByIdsKeepsRequestOrderAndLimitKeepsTheSmallestIds) {
  SqliteCollection c("memories", db());
  add_abc(c);
  struct Case {
    GetArgs args;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {{.ids = Strings{"c", "a", "x"}}, {"c", "a"}},
      {{.ids = Strings{"c", "a", "x"}, .limit = 1}, {"a"}},
      {{.ids = Strings{"c", "a", "c"}}, {"c", "a", "c"}},
      {{.ids = Strings{"c", "a", "b"}, .where = {{"project", "p1"}}}, {"a", "b"}},
      {{.where = {{"project", "p1"}}, .limit = 2}, {"a", "b"}},
      {{.limit = 2}, {"a", "b"}},
      {{.limit = 0}, {}},
      {{}, {"a", "b", "c"}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(ids_of(c.get(test.args)["ids"]), test.expected) << json_text(test.args.where);
  }
}

TEST_F(CollectionTest, KeyedIdsPairEachIdWithItsTextInIdOrder) {
  SqliteCollection c("memories", db());
  // Ids and texts of several lengths, so that a pair cut at the wrong place shows.
  c.add({.ids = {"id-ccc", "a", "bb", "dddd"},
         .metadatas = std::vector<Json>{
             {{"project", "p1"}, {"created_at", "2026-03-01T09:00:00+00:00"}, {"source", "cli"}},
             {{"project", "p1"}, {"created_at", "2025"}, {"source", 7}},
             {{"project", "p2"}, {"created_at", 20260101}},
             {{"project", "p1"}, {"created_at", ""}, {"source", "mcp-client"}}}});
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const auto pairs = [&](const Json& where, std::string_view key) {
    const KeyedIds keyed = c.keyed_ids(where, key);
    Pairs out;
    for (const auto& pair : keyed.pairs()) out.emplace_back(keyed.id(pair), keyed.key(pair));
    return out;
  };
  // created_at is one of the index's typed columns; source is read from the metadata.
  EXPECT_EQ(pairs(nullptr, "created_at"),
            (Pairs{{"a", "2025"}, {"bb", ""}, {"dddd", ""}, {"id-ccc", "2026-03-01T09:00:00+00:00"}}));
  EXPECT_EQ(pairs(nullptr, "source"), (Pairs{{"a", ""}, {"bb", ""}, {"dddd", "mcp-client"}, {"id-ccc", "cli"}}));
  EXPECT_EQ(pairs({{"project", "p1"}}, "created_at"),
            (Pairs{{"a", "2025"}, {"dddd", ""}, {"id-ccc", "2026-03-01T09:00:00+00:00"}}));
  EXPECT_EQ(pairs({{"project", "none"}}, "created_at"), Pairs{});
}

TEST_F(CollectionTest, GetFillsOnlyTheIncludedLists) {
  SqliteCollection c("memories", db());
  add_abc(c);
  const Json only_meta = c.get({.ids = Strings{"a"}, .include = Strings{"metadatas"}});
  EXPECT_TRUE(only_meta["documents"].is_null());
  EXPECT_TRUE(only_meta["embeddings"].is_null());
  EXPECT_EQ(only_meta["metadatas"], Json::parse(R"([{"project": "p1"}])"));
  const Json fallback = c.get({.ids = Strings{"a"}});
  EXPECT_EQ(fallback["documents"], Json::array({"texte a"}));
  EXPECT_TRUE(fallback["embeddings"].is_null());
  EXPECT_EQ(c.get({.ids = Strings{"a"}, .include = Strings{"embeddings"}})["embeddings"],
            Json::parse("[[1.0, 0.0]]"));
}

TEST_F(CollectionTest, ReturnedMetadataIsACopy) {
  SqliteCollection c("memories", db());
  add_abc(c);
  Json got = c.get({.ids = Strings{"a"}});
  got["metadatas"][0]["project"] = "changed";
  EXPECT_EQ(c.get({.ids = Strings{"a"}})["metadatas"][0]["project"], "p1");
}

TEST_F(CollectionTest, MismatchedListsAndVectorLengthsAreRefusedBeforeWriting) {
  SqliteCollection c("memories", db());
  add_abc(c);
  const std::vector<Records> refused = {
      {.ids = {"d"}, .embeddings = std::vector<Embedding>{std::vector<float>{1, 2, 3}}},
      {.ids = {"d", "e"}, .documents = std::vector<std::optional<std::string>>{"seul"}},
      {.ids = {"d"}, .metadatas = std::vector<Json>{"pas un objet"}},
  };
  for (const auto& records : refused) EXPECT_THROW(c.add(records), ValueError);
  EXPECT_THROW(c.update({.ids = {"a"}, .embeddings = std::vector<Embedding>{std::vector<float>{1}}}),
               ValueError);
  EXPECT_EQ(version(), 1);
  EXPECT_EQ(c.count(), 3);
  // The only vectors of the table may all change length together.
  SqliteCollection projects("projects", db());
  projects.add({.ids = {"p"}, .embeddings = std::vector<Embedding>{std::vector<float>{1, 0}}});
  projects.update({.ids = {"p"}, .embeddings = std::vector<Embedding>{std::vector<float>{1, 0, 0}}});
  EXPECT_EQ(projects.get({.include = Strings{"embeddings"}})["embeddings"][0].size(), 3u);
}

TEST_F(CollectionTest, HybridQueryFusesDenseAndLexicalRanks) {
  SqliteCollection c("memories", db());
  // Dense order for (1, 0): a, b, x, then the rest; only x and l hold the word "chaton", l has
  // no vector.
  c.add({.ids = {"a", "b", "x", "l"},
         .embeddings = std::vector<Embedding>{std::vector<float>{1, 0}, std::vector<float>{0.9f, 0.1f},
                                              std::vector<float>{0.8f, 0.2f}, std::nullopt},
         .documents = std::vector<std::optional<std::string>>{"rien", "rien", "un chaton",
                                                              "chaton chaton chaton"}});
  const Json fused = c.query({.query_embeddings = {{1, 0}},
                              .n_results = 4,
                              .min_similarity = 0,
                              .query_text = "chaton"});
  // x: 1/63 + 1/62 (lexical second after l), a: 1/61, l: 1/61 (lexical first), b: 1/62.
  EXPECT_EQ(ids_of(fused["ids"][0]), (Strings{"x", "a", "l", "b"}));
  // l has no vector: distance 1.
  EXPECT_DOUBLE_EQ(fused["distances"][0][2].get<double>(), 1.0);
  EXPECT_TRUE(fused["embeddings"].is_null());
  // Without text the same query is dense only.
  const Json dense = c.query({.query_embeddings = {{1, 0}}, .n_results = 4, .min_similarity = 0});
  EXPECT_EQ(ids_of(dense["ids"][0]), (Strings{"a", "b", "x"}));
}

TEST_F(CollectionTest, RowFoundOnlyLexicallyGetsItsCosineDistance) {
  config::Config settings;
  settings.HYBRID_LEXICAL_N = 1;
  config::install(settings);
  SqliteCollection c("memories", db());
  c.add({.ids = {"a", "b", "z"},
         .embeddings = std::vector<Embedding>{std::vector<float>{1, 1}, std::vector<float>{1, 0.9f},
                                              std::vector<float>{0, 2}},
         .documents = std::vector<std::optional<std::string>>{"rien", "rien", "chaton"}});
  // Dense list a, b; lexical list z: a and z tie at 1/61, dense first, and b (1/62) is cut.
  const Json got = c.query({.query_embeddings = {{1, 1}}, .n_results = 2, .min_similarity = 0,
                            .query_text = "chaton"});
  EXPECT_EQ(ids_of(got["ids"][0]), (Strings{"a", "z"}));
  EXPECT_NEAR(got["distances"][0][1].get<double>(), 1 - std::sqrt(0.5), 1e-6);
}

TEST_F(CollectionTest, SimilarityThresholdAndFloor) {
  SqliteCollection c("memories", db());
  // Similarities to (1, 0): a 0.6, b 0.1, c -1.
  c.add({.ids = {"a", "b", "c"},
         .embeddings = std::vector<Embedding>{std::vector<float>{0.6f, 0.8f},
                                              std::vector<float>{0.1f, 0.995f},
                                              std::vector<float>{-1, 0}},
         .documents = std::vector<std::optional<std::string>>{"chien", "chaton", "rien"}});
  struct Case {
    const char* name;
    std::vector<float> query;
    std::optional<double> min_similarity;
    std::optional<std::string> text;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"dense: best alone above the floor", {1, 0}, std::nullopt, std::nullopt, {"a"}},
      {"dense: best under the floor", {0, -1}, std::nullopt, std::nullopt, {}},
      {"min_similarity 0 keeps every non-negative", {1, 0}, 0.0, std::nullopt, {"a", "b"}},
      {"hybrid: first fused row alone", {1, 0}, std::nullopt, "chien", {"a"}},
      // b leads the fused order (dense 2nd, lexical 1st) under the floor: nothing, although a
      // reaches the floor.
      {"hybrid: first fused row under the floor", {1, 0}, std::nullopt, "chaton", {}},
  };
  for (const auto& test : cases) {
    const Json got = c.query({.query_embeddings = {test.query}, .n_results = 3,
                              .min_similarity = test.min_similarity, .query_text = test.text});
    EXPECT_EQ(ids_of(got["ids"][0]), test.expected) << test.name;
  }
  config::Config no_threshold;
  no_threshold.MIN_SIMILARITY = std::nullopt;
  config::install(no_threshold);
  EXPECT_EQ(ids_of(c.query({.query_embeddings = {{1, 0}}, .n_results = 3})["ids"][0]),
            (Strings{"a", "b", "c"}));
}

TEST_F(CollectionTest, QueryGivesOneInnerListPerVectorUnderTheFilter) {
  SqliteCollection c("memories", db());
  add_abc(c);
  const Json got = c.query({.query_embeddings = {{1, 0}, {0, 1}},
                            .n_results = 1,
                            .where = {{"project", "p1"}},
                            .include = Strings{"metadatas", "embeddings"},
                            .min_similarity = 0});
  EXPECT_EQ(got["ids"], Json::parse(R"([["a"], ["b"]])"));
  EXPECT_EQ(got["embeddings"], Json::parse("[[[1.0, 0.0]], [[1.0, 1.0]]]"));
  EXPECT_TRUE(got["documents"].is_null());
  EXPECT_TRUE(got["distances"].is_null());
}

TEST_F(CollectionTest, BridgeQueryIsLexicalOnly) {
  SqliteCollection c("memories", db());
  add_abc(c);
  c.add({.ids = {"d"}, .documents = std::vector<std::optional<std::string>>{"texte de chaton"},
         .metadatas = std::vector<Json>{{{"project", "p3"}}}});
  EXPECT_EQ(c.bridge_query("chatons", 0),
            Json::parse(R"([{"id": "d", "document": "texte de chaton",
                             "metadata": {"project": "p3"}}])"));
  const Json filtered = c.bridge_query("texte", 5, {{"project", "p1"}});
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[0]["id"], "a");
}

TEST_F(CollectionTest, TouchOnlyUpdateLeavesTheCounter) {
  SqliteCollection c("memories", db());
  c.add({.ids = {"a"}, .metadatas = std::vector<Json>{{{"tags", "[]"}, {"last_accessed_at", "t0"}}}});
  const std::int64_t before = version();
  c.update({.ids = {"a", "missing"},
            .metadatas = std::vector<Json>{{{"tags", "[]"}, {"last_accessed_at", "t1"}}, {}}});
  EXPECT_EQ(version(), before);
  EXPECT_EQ(c.get({.ids = Strings{"a"}})["metadatas"][0]["last_accessed_at"], "t1");
  c.update({.ids = {"a"}, .metadatas = std::vector<Json>{{{"tags", "[\"x\"]"},
                                                          {"last_accessed_at", "t2"}}}});
  EXPECT_EQ(version(), before + 1);
  // Nothing differs: no transaction at all.
  c.update({.ids = {"a"}, .metadatas = std::vector<Json>{{{"tags", "[\"x\"]"},
                                                          {"last_accessed_at", "t2"}}}});
  EXPECT_EQ(version(), before + 1);
}

TEST_F(CollectionTest, MetadataUpdateWritesOnlyItsOwnChangesOntoTheStoredMap) {
  SqliteCollection b("memories", db());
  b.add({.ids = {"m"}, .metadatas = std::vector<Json>{{{"tags", "[]"}, {"last_accessed_at", "t0"}}}});
  const Json copy = b.get({.ids = Strings{"m"}})["metadatas"][0];
  // Another writer marks the memory as read; its touch moves no counter, so b keeps its copy.
  SqliteCollection a("memories", db());
  a.update({.ids = {"m"}, .metadatas = std::vector<Json>{{{"tags", "[]"}, {"last_accessed_at", "t1"}}}});
  Json changed = copy;
  changed["tags"] = "[\"x\"]";
  b.update({.ids = {"m"}, .metadatas = std::vector<Json>{changed}});
  SqliteCollection fresh("memories", db());
  EXPECT_EQ(fresh.get({.ids = Strings{"m"}})["metadatas"][0],
            Json::parse(R"({"tags": "[\"x\"]", "last_accessed_at": "t1"})"));
}

// Each patch runs after another writer added a key behind the collection's back (after its
// index was loaded): the patch touches only what it names, on the row as stored.
TEST_F(CollectionTest, APatchChangesOnlyItsKeysOnTheRowAsStored) {
  const Json start = {{"tags", "[]"}, {"importance", 5}, {"last_accessed_at", "t0"}};
  struct Case {
    const char* name;
    MetaPatch patch;
    Json expected;  // the stored metadata afterwards, "other" being the other writer's key
    std::int64_t counted;
    std::size_t changed;
  };
  const std::vector<Case> cases = {
      {"sets a new key",
       {.id = "m", .set = {{"status", "confirmed"}}},
       Json::parse(R"({"tags": "[]", "importance": 5, "last_accessed_at": "t0", "other": 1,
           "status": "confirmed"})"), 1, 1},
      {"changes one key",
       {.id = "m", .set = {{"importance", 6}}},
       Json::parse(R"({"tags": "[]", "importance": 6, "last_accessed_at": "t0", "other": 1})"), 1, 1},
      {"removes one key",
       {.id = "m", .remove = {"tags"}},
       Json::parse(R"({"importance": 5, "last_accessed_at": "t0", "other": 1})"), 1, 1},
      {"sets and removes together",
       {.id = "m", .set = {{"tags", "[\"x\"]"}}, .remove = {"importance", "absent"}},
       Json::parse(R"({"tags": "[\"x\"]", "last_accessed_at": "t0", "other": 1})"), 1, 1},
      {"a read mark alone moves no counter",
       {.id = "m", .set = {{"last_accessed_at", "t1"}}},
       Json::parse(R"({"tags": "[]", "importance": 5, "last_accessed_at": "t1", "other": 1})"), 0, 1},
      {"values already stored change nothing",
       {.id = "m", .set = {{"importance", 5}}, .remove = {"absent"}},
       Json::parse(R"({"tags": "[]", "importance": 5, "last_accessed_at": "t0", "other": 1})"), 0, 0},
      {"an absent id is skipped",
       {.id = "missing", .set = {{"importance", 9}}},
       Json::parse(R"({"tags": "[]", "importance": 5, "last_accessed_at": "t0", "other": 1})"), 0, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    testing::TempDir folder;
    const fs::path file = folder.path() / "olmex.sqlite";
    SqliteCollection c("memories", file);
    c.add({.ids = {"m"}, .metadatas = std::vector<Json>{start}});
    Json with_other = start;
    with_other["other"] = 1;
    SqliteCollection("memories", file)
        .update({.ids = {"m"}, .metadatas = std::vector<Json>{with_other}});
    const std::int64_t before = table_version(connect(file), "memories");
    EXPECT_EQ(c.patch_meta({test.patch}), test.changed);
    EXPECT_EQ(table_version(connect(file), "memories"), before + test.counted);
    EXPECT_EQ(SqliteCollection("memories", file).get({.ids = Strings{"m"}})["metadatas"][0],
              test.expected);
    EXPECT_EQ(c.get({.ids = Strings{"m"}})["metadatas"][0], test.expected);
  }
}

// A read mark on stored texts of every form, some written by a hand other than the engine's:
// each row ends as reading its whole map, setting the key and writing the map again leaves it,
// a row already marked so is not written, the counter stays, and the index reads as a reload.
TEST_F(CollectionTest, AReadMarkWritesEachStoredFormAsTheWholeMapWould) {
  const std::string stamp = "2026-05-01T10:00:00+00:00";
  const std::vector<std::string> texts = {
      R"({"type": "note", "last_accessed_at": "", "project": "p1", "importance": 3})",
      R"({"last_accessed_at": "2026-01-01T00:00:00+00:00", "project": "p1"})",
      R"({"project": "p1", "last_accessed_at": "x"})",
      R"({"project": "p1", "importance": 2.5})",
      R"({})",
      R"({"a": {"b": [1, 2.5, "é", null, true]}, "c": [], "d": {}})",
      R"({"é😀": "\"\\\n\t\u0001 ✓", "n": -9223372036854775808})",
      R"({"project": "p1", "last_accessed_at": "2026-05-01T10:00:00+00:00"})",
      // Not as the engine writes: read whole.
      R"({"project":"p1","last_accessed_at":"x"})",
      R"({"project": "p1", "last_accessed_at":"2026-05-01T10:00:00+00:00"})",
      R"({"a": "\u00e9", "b": 1.0e0})",
      R"({"last_accessed_at": "1", "project": "p1", "last_accessed_at": "2"})",
      R"([1, 2])",
      "not json",
      "{\"a\": \"\xff\"}",
  };
  SqliteCollection c("memories", db());
  Strings ids;
  for (std::size_t i = 0; i < texts.size(); ++i) ids.push_back("m" + std::to_string(10 + i));
  c.add({.ids = ids});
  auto& raw = connect(db());
  auto put = raw.prepare("UPDATE memories SET metadata = ?1 WHERE id = ?2");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    put.bind(1, texts[i]).bind(2, ids[i]);
    put.run();
    put.reset();
  }
  SqliteCollection marked("memories", db());
  ASSERT_EQ(marked.count(), static_cast<std::int64_t>(texts.size()));
  const std::int64_t before = version();

  std::vector<MetaPatch> marks;
  std::size_t expected_changes = 0;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    marks.push_back({.id = ids[i], .set = {{"last_accessed_at", stamp}}});
    const Json stored = decode_metadata(texts[i]);
    Json merged = stored;
    merged["last_accessed_at"] = stamp;
    const bool changes = merged != stored;
    expected_changes += changes;
    expected.push_back(changes ? encode_metadata(merged) : texts[i]);
  }
  marks.push_back({.id = "absent", .set = {{"last_accessed_at", stamp}}});
  EXPECT_EQ(marked.patch_meta(marks), expected_changes);
  EXPECT_EQ(version(), before);

  auto read = raw.prepare("SELECT metadata FROM memories WHERE id = ?1");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    read.bind(1, ids[i]);
    ASSERT_TRUE(read.step());
    EXPECT_EQ(read.text(0), expected[i]) << texts[i];
    read.reset();
  }
  EXPECT_EQ(json_text(marked.get({.ids = ids})), json_text(SqliteCollection("memories", db()).get({.ids = ids})));
}

// Read marks among other writers' edits, deletes, adds and marks, and this collection's own
// edits in the same transactions: after each write the index reads as a reload of the file
// does, its filters on columns included.
TEST_F(CollectionTest, ReadMarksAmongOtherWritesLeaveTheIndexAsAReloadReadsIt) {
  std::mt19937 rng(8);
  const auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const auto some_meta = [&] {
    Json meta = Json::object();
    if (pick(2) == 0) meta["last_accessed_at"] = std::string(pick(3) * 5, 't');
    meta["project"] = "p" + std::to_string(pick(3));
    meta["importance"] = pick(10);
    if (pick(2) == 0) meta["tags"] = "[\"é\"]";
    return meta;
  };
  SqliteCollection c("memories", db());
  SqliteCollection other("memories", db());
  for (int i = 0; i < 20; ++i) c.add({.ids = {"m" + std::to_string(i)}, .metadatas = std::vector<Json>{some_meta()}});
  for (int round = 0; round < 60; ++round) {
    const std::string id = "m" + std::to_string(pick(24));
    const std::string stamp = "2026-05-0" + std::to_string(1 + pick(9)) + "T10:00:00+00:00";
    switch (pick(5)) {
      case 0: other.patch_meta({{.id = id, .set = {{"importance", pick(10)}}}}); break;
      // Another writer's mark comes with an edit here: a bare one moves no counter, so this
      // collection would rightly not see it before the next counted write.
      case 1:
        other.patch_meta({{.id = id, .set = {{"last_accessed_at", stamp}, {"round", round}}}});
        break;
      case 2: other.delete_({.ids = Strings{id}}); break;
      case 3: other.add({.ids = {id}, .metadatas = std::vector<Json>{some_meta()}}); break;
      default:
        c.transact([&](Transaction& write) {
          write.patch_meta({{.id = id, .set = {{"last_accessed_at", stamp}}},
                            {.id = "m" + std::to_string(pick(24)), .set = {{"last_accessed_at", stamp}}}});
          if (pick(2) == 0) {
            // An edit after the mark in the same transaction, by the whole map as known.
            if (const std::optional<vault::index::Row> row = write.find(id)) {
              Json meta = row->meta;
              meta["project"] = "p" + std::to_string(pick(3));
              write.update({.ids = {id}, .metadatas = std::vector<Json>{meta}});
            }
          }
        });
    }
    ASSERT_EQ(json_text(c.get()), json_text(SqliteCollection("memories", db()).get())) << round;
  }
  SqliteCollection fresh("memories", db());
  for (const Json& where : {Json{{"project", "p1"}}, Json{{"importance", {{"$gte", 5}}}}}) {
    EXPECT_EQ(json_text(c.get({.where = where})), json_text(fresh.get({.where = where}))) << json_text(where);
  }
}

TEST_F(CollectionTest, APatchWhoseSetIsNotAMapIsRefusedBeforeWriting) {
  SqliteCollection c("memories", db());
  c.add({.ids = {"a", "b"}});
  const std::int64_t before = version();
  EXPECT_THROW(c.patch_meta({{.id = "a", .set = {{"k", 1}}}, {.id = "b", .set = Json::array()}}),
               ValueError);
  EXPECT_EQ(version(), before);
  EXPECT_EQ(c.get({.ids = Strings{"a"}})["metadatas"][0], Json::object());
}

TEST_F(CollectionTest, FullUpdateKeepsWhatIsNotGiven) {
  SqliteCollection c("memories", db());
  add_abc(c);
  c.update({.ids = {"a"}, .documents = std::vector<std::optional<std::string>>{"nouveau"}});
  const Strings all = {"documents", "metadatas", "embeddings"};
  Json got = c.get({.ids = Strings{"a"}, .include = all});
  EXPECT_EQ(got["documents"][0], "nouveau");
  EXPECT_EQ(got["metadatas"][0], Json::parse(R"({"project": "p1"})"));
  EXPECT_EQ(got["embeddings"][0], Json::parse("[1.0, 0.0]"));
  c.update({.ids = {"a"}, .embeddings = std::vector<Embedding>{std::nullopt}});
  got = c.get({.ids = Strings{"a"}, .include = all});
  EXPECT_TRUE(got["embeddings"][0].is_null());
  EXPECT_EQ(got["documents"][0], "nouveau");
  EXPECT_EQ(ids_of(c.query({.query_embeddings = {{1, 0}}, .n_results = 5, .min_similarity = 0})["ids"][0]),
            (Strings{"b", "c"}));
  // The text index follows the new text.
  EXPECT_EQ(c.bridge_query("nouveau", 5).size(), 1u);
}

// The index searches normalised vectors only; what callers get back is the stored vector to the
// bit, also after a rewrite that keeps it and after another writer changed it.
TEST_F(CollectionTest, StoredVectorsComeBackExactly) {
  SqliteCollection c("memories", db());
  const std::vector<float> odd = {3.0f, 4.0f, 0.1f};
  const std::vector<float> near = {3.1f, 4.0f, 0.1f};
  const std::vector<float> other = {-0.3f, 7.25f, 1e-3f};
  c.add({.ids = {"a", "b", "c"}, .embeddings = std::vector<Embedding>{odd, near, other},
         .documents = std::vector<std::optional<std::string>>{"pomme rouge", "prune", "poire"}});
  using Vectors = std::vector<std::vector<float>>;
  const auto vectors_of = [](const Json& list) {
    Vectors out;
    for (const Json& v : list) out.push_back(v.get<std::vector<float>>());
    return out;
  };
  const Strings all = {"documents", "metadatas", "embeddings"};
  EXPECT_EQ(vectors_of(c.get({.ids = Strings{"c", "a"}, .include = all})["embeddings"]),
            (Vectors{other, odd}));
  c.update({.ids = {"a"}, .documents = std::vector<std::optional<std::string>>{"pomme verte"}});
  EXPECT_EQ(vectors_of(c.get({.ids = Strings{"a"}, .include = all})["embeddings"]), Vectors{odd});
  auto stored = connect(db()).prepare("SELECT embedding FROM memories WHERE id = 'a'");
  ASSERT_TRUE(stored.step());
  EXPECT_EQ(decode_embedding(stored.blob(0)), odd);
  stored.reset();
  const Json found = c.query({.query_embeddings = {odd}, .n_results = 2,
                              .include = Strings{"embeddings", "distances"}, .min_similarity = -1.0});
  EXPECT_EQ(vectors_of(found["embeddings"][0]), (Vectors{odd, near}));
  // A row found by its words only gets the cosine distance of its stored vector.
  config::Config hybrid;
  hybrid.HYBRID_LEXICAL_N = 1;
  config::install(hybrid);
  const Json lexical = c.query({.query_embeddings = {odd}, .n_results = 2, .min_similarity = -1.0,
                                .query_text = "poire"});
  ASSERT_EQ(ids_of(lexical["ids"][0]), (Strings{"a", "c"}));
  double dot = 0, nc = 0, nq = 0;
  for (int i = 0; i < 3; ++i) {
    dot += static_cast<double>(other[i]) * odd[i];
    nc += static_cast<double>(other[i]) * other[i];
    nq += static_cast<double>(odd[i]) * odd[i];
  }
  EXPECT_EQ(lexical["distances"][0][1].get<double>(), 1.0 - dot / (std::sqrt(nc) * std::sqrt(nq)));
  // Another writer's new vector is what the next read returns.
  SqliteCollection("memories", db()).update({.ids = {"c"}, .embeddings = std::vector<Embedding>{odd}});
  EXPECT_EQ(vectors_of(c.get({.ids = Strings{"c"}, .include = all})["embeddings"]), Vectors{odd});
}

TEST_F(CollectionTest, DeleteTargets) {
  struct Case {
    const char* name;
    DeleteArgs args;
    Strings left;
    std::int64_t counted;
  };
  const std::vector<Case> cases = {
      {"by project", {.where = {{"project", {{"$eq", "p1"}}}}}, {"c"}, 1},
      {"empty filter deletes every row", {.where = Json::object()}, {}, 1},
      {"neither ids nor where", {}, {"a", "b", "c"}, 0},
      {"absent id still counts", {.ids = Strings{"x"}}, {"a", "b", "c"}, 1},
      {"by ids", {.ids = Strings{"a", "c"}}, {"b"}, 1},
  };
  for (const auto& test : cases) {
    testing::TempDir folder;
    const fs::path file = folder.path() / "olmex.sqlite";
    SqliteCollection c("memories", file);
    add_abc(c);
    c.delete_(test.args);
    EXPECT_EQ(ids_of(c.get()["ids"]), test.left) << test.name;
    EXPECT_EQ(table_version(connect(file), "memories"), 1 + test.counted) << test.name;
    SqliteCollection reread("memories", file);
    EXPECT_EQ(ids_of(reread.get()["ids"]), test.left) << test.name;
  }
}

TEST_F(CollectionTest, AnotherProcessWriteIsSeenAtTheNextOperation) {
  // The child is forked before the parent opens its collection, and writes once told to. A fork
  // while the collection's thread frees the index it replaced would leave the child with the
  // allocator's locks held by a thread it does not have.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte;
    int status = 1;
    if (::read(go[0], &byte, 1) == 1) {
      // A fresh thread has no inherited connection: the child opens its own.
      std::thread([&] {
        try {
          SqliteCollection other("memories", db());
          other.add({.ids = {"d"}, .documents = std::vector<std::optional<std::string>>{"du fils"}});
          other.update({.ids = {"a"}, .metadatas = std::vector<Json>{{{"project", "p9"}}}});
          status = 0;
        } catch (...) {
        }
      }).join();
    }
    ::_exit(status);
  }
  ::close(go[0]);
  SqliteCollection c("memories", db());
  add_abc(c);
  const auto counted = c.count();
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  ASSERT_EQ(counted, 3);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(c.count(), 4);
  EXPECT_EQ(c.get({.ids = Strings{"a"}})["metadatas"][0]["project"], "p9");
  EXPECT_EQ(c.bridge_query("fils", 3)[0]["id"], "d");
}

TEST_F(CollectionTest, TableReplacedByAReloadIsFreedBeforeTheCollectionIsGone) {
  constexpr int kRows = 3000;
  {
    Records records;
    records.embeddings.emplace();
    records.documents.emplace();
    for (int i = 0; i < kRows; ++i) {
      records.ids.push_back("m" + std::to_string(i));
      records.embeddings->push_back(std::vector<float>(384, static_cast<float>(i)));
      records.documents->push_back("souvenir numéro " + std::to_string(i) + " du jardin");
    }
    SqliteCollection("memories", db()).add(records);
  }
  // A first load brings the connection's page cache and the stem cache to their full size.
  SqliteCollection("memories", db()).count();
  const std::size_t before = heap_in_use();
  {
    SqliteCollection c("memories", db());
    ASSERT_EQ(c.count(), kRows);
    // Another writer empties the table: c's next operation swaps its full table for an empty one.
    SqliteCollection("memories", db()).delete_({.where = Json::object()});
    EXPECT_EQ(c.count(), 0);
  }
  // The former table holds over 4.5 MB of vectors alone.
  EXPECT_LT(heap_in_use(), before + (std::size_t{1} << 20));
}

TEST_F(CollectionTest, OwnWritePatchesTheIndexWithoutReloading) {
  SqliteCollection c("memories", db());
  add_abc(c);
  ASSERT_EQ(c.count(), 3);
  // A row slipped in without moving the counter stays unseen as long as nothing reloads.
  connect(db()).exec("INSERT INTO memories (id) VALUES ('hidden')");
  c.add({.ids = {"d"}});
  EXPECT_EQ(c.count(), 4);
  // A write of another collection object moves the counter past ours: the next use catches up
  // with everything written since the index was last read, the hidden row included.
  SqliteCollection other("memories", db());
  other.add({.ids = {"e"}});
  c.add({.ids = {"f"}});
  EXPECT_EQ(c.count(), 7);
  // Another writer inside our own write (a trigger stands in for it): the counter moves by two,
  // so the change is not patched in and the next use reloads, finding the hidden row.
  auto& raw = connect(db());
  raw.exec("INSERT INTO memories (id) VALUES ('hidden2')");
  raw.exec("CREATE TRIGGER other_writer AFTER INSERT ON memories WHEN NEW.id = 'g' BEGIN "
           "UPDATE meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) "
           "WHERE key = 'version:memories'; END");
  c.add({.ids = {"g"}});
  EXPECT_EQ(c.count(), 9);
}

TEST_F(CollectionTest, FailedReloadEndsItsReadTransaction) {
  SqliteCollection c("memories", db());
  add_abc(c);
  auto& raw = connect(db());
  raw.exec("ALTER TABLE memories RENAME TO gone");
  raw.exec("UPDATE meta SET value = '99' WHERE key = 'version:memories'");
  EXPECT_THROW(c.count(), sqlite::Error);
  // The thread's connection is the collection's: a transaction left open would refuse this one.
  EXPECT_NO_THROW(raw.exec("BEGIN IMMEDIATE"));
  raw.exec("ROLLBACK");
  raw.exec("ALTER TABLE gone RENAME TO memories");
  EXPECT_EQ(c.count(), 3);
}

// ---- Several reads and writes in one transaction

TEST_F(CollectionTest, ATransactionCommitsItsWritesTogetherAndCountsOnce) {
  SqliteCollection c("memories", db());
  add_abc(c);
  const std::int64_t before = version();
  const std::string seen = c.transact([](Transaction& write) {
    write.update({.ids = {"a"}, .metadatas = std::vector<Json>{{{"project", "p7"}}}});
    write.add({.ids = {"d"}, .documents = std::vector<std::optional<std::string>>{"jardin fleuri"}});
    write.delete_({"c"});
    // Reads by id see the transaction's own writes; the collection's reads do not yet.
    EXPECT_EQ(write.find("a")->meta["project"], "p7");
    EXPECT_FALSE(write.find("c"));
    EXPECT_EQ(write.collection().get({.ids = Strings{"a"}})["metadatas"][0]["project"], "p1");
    return write.get({"d", "x", "a"})["ids"].dump();
  });
  EXPECT_EQ(seen, R"(["d","a"])");
  EXPECT_EQ(version(), before + 1);
  EXPECT_EQ(ids_of(c.get()["ids"]), (Strings{"a", "b", "d"}));
  EXPECT_EQ(c.get({.ids = Strings{"a"}})["metadatas"][0]["project"], "p7");
  EXPECT_EQ(c.bridge_query("jardin", 1)[0]["id"], "d");
  // The index was patched, not reloaded: a row slipped in behind the counter stays unseen.
  connect(db()).exec("INSERT INTO memories (id) VALUES ('hidden')");
  EXPECT_EQ(c.count(), 3);
}

TEST_F(CollectionTest, AFailedTransactionLeavesTableCounterAndIndexAsTheyWere) {
  // The database refuses the transaction's second statement (a trigger stands in for a full disk
  // or a killed write), after a first one went through.
  struct Case {
    const char* name;
    const char* trigger;
  };
  const std::vector<Case> cases = {
      {"second row refused", "BEFORE INSERT ON memories WHEN NEW.id = 'e'"},
      {"delete refused after an update", "BEFORE DELETE ON memories"},
      {"counter refused at the commit", "BEFORE UPDATE ON meta"},
  };
  for (const auto& test : cases) {
    testing::TempDir folder;
    const fs::path file = folder.path() / "olmex.sqlite";
    SqliteCollection c("memories", file);
    add_abc(c);
    auto& raw = connect(file);
    raw.exec(std::string("CREATE TRIGGER refuse ") + test.trigger +
             " BEGIN SELECT RAISE(ABORT, 'refusé'); END");
    const std::int64_t before = table_version(raw, "memories");
    EXPECT_THROW(c.transact([](Transaction& write) {
                   write.update({.ids = {"a"}, .metadatas = std::vector<Json>{{{"project", "p9"}}}});
                   write.add({.ids = {"d"}});
                   write.add({.ids = {"e"}});
                   write.delete_({"b"});
                 }),
                 sqlite::Error)
        << test.name;
    EXPECT_EQ(table_version(raw, "memories"), before) << test.name;
    EXPECT_EQ(ids_of(c.get()["ids"]), (Strings{"a", "b", "c"})) << test.name;
    EXPECT_EQ(c.get({.ids = Strings{"a"}})["metadatas"][0]["project"], "p1") << test.name;
    SqliteCollection reread("memories", file);
    EXPECT_EQ(ids_of(reread.get()["ids"]), (Strings{"a", "b", "c"})) << test.name;
    // The connection is free again.
    raw.exec("DROP TRIGGER refuse");
    EXPECT_NO_THROW(c.add({.ids = {"f"}})) << test.name;
  }
}

TEST_F(CollectionTest, AnErrorOfTheCallerRollsTheTransactionBack) {
  SqliteCollection c("memories", db());
  add_abc(c);
  const std::int64_t before = version();
  EXPECT_THROW(c.transact([](Transaction& write) {
                 write.delete_({"a", "b", "c"});
                 throw ValueError("arrêt");
               }),
               ValueError);
  EXPECT_EQ(version(), before);
  EXPECT_EQ(c.count(), 3);
  EXPECT_EQ(SqliteCollection("memories", db()).count(), 3);
}

TEST_F(CollectionTest, ATransactionSeesWhatAnotherWriterCommittedBeforeIt) {
  SqliteCollection c("memories", db());
  add_abc(c);
  SqliteCollection other("memories", db());
  other.add({.ids = {"d"}, .documents = std::vector<std::optional<std::string>>{"du voisin"}});
  c.transact([](Transaction& write) {
    EXPECT_EQ(write.collection().count(), 4);
    write.add({.ids = {"e"}});
  });
  EXPECT_EQ(c.count(), 5);
  EXPECT_EQ(other.count(), 5);
}

TEST_F(CollectionTest, TransactionThatOnlyTouchesOrReadsMovesNoCounter) {
  SqliteCollection c("memories", db());
  add_abc(c);
  const std::int64_t before = version();
  c.transact([](Transaction& write) { EXPECT_TRUE(write.find("a")); });
  c.transact([](Transaction& write) {
    Json meta = write.find("a")->meta;
    meta["last_accessed_at"] = "2026-01-01T00:00:00+00:00";
    write.update({.ids = {"a", "x"}, .metadatas = std::vector<Json>{meta, Json::object()}});
    EXPECT_FALSE(write.counted());
  });
  EXPECT_EQ(version(), before);
  EXPECT_EQ(c.get({.ids = Strings{"a"}})["metadatas"][0]["last_accessed_at"],
            "2026-01-01T00:00:00+00:00");
}

TEST_F(CollectionTest, AMetadataUpdateInATransactionKeepsAReadMarkLeftBehindTheCounter) {
  SqliteCollection c("memories", db());
  add_abc(c);
  ASSERT_EQ(c.count(), 3);
  // Another process marks "a" as read: a touch moves no counter, so c's copy lacks it.
  SqliteCollection("memories", db())
      .update({.ids = {"a"},
               .metadatas = std::vector<Json>{{{"project", "p1"}, {"last_accessed_at", "t2"}}}});
  c.transact([&](Transaction& write) {
    Json meta = c.get({.ids = Strings{"a"}})["metadatas"][0];
    meta["tags"] = "[\"x\"]";
    write.update({.ids = {"a"}, .metadatas = std::vector<Json>{meta}});
  });
  const Json stored = SqliteCollection("memories", db()).get({.ids = Strings{"a"}})["metadatas"][0];
  EXPECT_EQ(stored["last_accessed_at"], "t2");
  EXPECT_EQ(stored["tags"], "[\"x\"]");
}

TEST_F(CollectionTest, ATransactionOverTwoTablesCountsEachAndUndoesBoth) {
  SqliteCollection memories("memories", db());
  SqliteCollection projects("projects", db());
  add_abc(memories);
  projects.add({.ids = {"p1"}});
  auto& raw = connect(db());
  const std::int64_t memories_before = table_version(raw, "memories");
  const std::int64_t projects_before = table_version(raw, "projects");
  SqliteCollection::transact(memories, projects, [](Transaction& m, Transaction& p) {
    p.delete_({"p1"});
    p.add({.ids = {"p8"}});
    m.update({.ids = {"a", "b"},
              .metadatas = std::vector<Json>{{{"project", "p8"}}, {{"project", "p8"}}}});
  });
  EXPECT_EQ(table_version(raw, "memories"), memories_before + 1);
  EXPECT_EQ(table_version(raw, "projects"), projects_before + 1);
  EXPECT_EQ(ids_of(projects.get()["ids"]), Strings{"p8"});
  EXPECT_EQ(ids_of(memories.get({.where = {{"project", "p8"}}})["ids"]), (Strings{"a", "b"}));

  raw.exec("CREATE TRIGGER refuse BEFORE UPDATE ON memories BEGIN SELECT RAISE(ABORT, 'x'); END");
  EXPECT_THROW(SqliteCollection::transact(memories, projects,
                                          [](Transaction& m, Transaction& p) {
                                            p.delete_({"p8"});
                                            p.add({.ids = {"p9"}});
                                            m.update({.ids = {"a"},
                                                      .metadatas = std::vector<Json>{
                                                          {{"project", "p9"}}}});
                                          }),
               sqlite::Error);
  EXPECT_EQ(ids_of(projects.get()["ids"]), Strings{"p8"});
  EXPECT_EQ(ids_of(SqliteCollection("projects", db()).get()["ids"]), Strings{"p8"});
  EXPECT_EQ(table_version(raw, "projects"), projects_before + 1);
}

// ---- Catching up with another writer

// One step of a random history of a table: who writes (another collection object, or the
// collection under watch itself) and what.
struct HistoryStep {
  enum Kind { kAdd, kRetag, kRetext, kTouch, kDelete } kind;
  bool own = false;
  std::string id;
  std::vector<float> vector;
  std::string text;
  std::string project;
  std::string stamp;
};

const std::vector<std::string> kHistoryWords = {"jardin", "maison", "vélo", "train", "loyer",
                                                "chat",   "piano",  "rome", "code", "portail"};

std::vector<HistoryStep> random_history(std::mt19937& random, int steps) {
  auto vector = [&] {
    std::vector<float> v(8);
    for (float& x : v) x = std::uniform_real_distribution<float>(-1, 1)(random);
    return v;
  };
  auto text = [&] {
    std::string t;
    for (int i = 0; i < 4; ++i) t += kHistoryWords[random() % kHistoryWords.size()] + " ";
    return t;
  };
  std::vector<HistoryStep> history;
  for (int i = 0; i < 40; ++i) {
    history.push_back({HistoryStep::kAdd, false, "m" + std::to_string(i), vector(), text(),
                       "p" + std::to_string(i % 3), ""});
  }
  for (int step = 0; step < steps; ++step) {
    HistoryStep next{static_cast<HistoryStep::Kind>(random() % 5), random() % 4 == 0,
                     "m" + std::to_string(random() % 60), vector(), text(),
                     "p" + std::to_string(random() % 3), "2026-01-01T00:00:" + std::to_string(step)};
    history.push_back(std::move(next));
  }
  return history;
}

// Plays the history on a fresh file; after each step records everything that the watched
// collection answers (searches with their distances, every row with its vector, lexical matches).
std::vector<std::string> play(const std::vector<HistoryStep>& history, const fs::path& file,
                              bool whole_reloads) {
  SqliteCollection watched("memories", file);
  watched.set_whole_reloads(whole_reloads);
  SqliteCollection other("memories", file);
  const std::vector<std::vector<float>> probes = {history[0].vector, history[1].vector,
                                                  std::vector<float>(8, 0.5f)};
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const HistoryStep& step = history[i];
    SqliteCollection& writer = step.own ? watched : other;
    switch (step.kind) {
      case HistoryStep::kAdd:
        writer.add({.ids = {step.id},
                    .embeddings = std::vector<Embedding>{step.vector},
                    .documents = std::vector<std::optional<std::string>>{step.text},
                    .metadatas = std::vector<Json>{{{"project", step.project}}}});
        break;
      case HistoryStep::kRetag: {
        const Json row = writer.get({.ids = Strings{step.id}});
        if (row["ids"].empty()) break;
        Json meta = row["metadatas"][0];
        meta["project"] = step.project;
        meta["tags"] = "[\"" + step.project + "\"]";
        writer.update({.ids = {step.id}, .metadatas = std::vector<Json>{meta}});
        break;
      }
      case HistoryStep::kRetext:
        writer.update({.ids = {step.id},
                       .documents = std::vector<std::optional<std::string>>{step.text}});
        break;
      case HistoryStep::kTouch: {
        // A read mark: moves no counter.
        const Json row = writer.get({.ids = Strings{step.id}});
        if (row["ids"].empty()) break;
        Json meta = row["metadatas"][0];
        meta["last_accessed_at"] = step.stamp;
        writer.update({.ids = {step.id}, .metadatas = std::vector<Json>{meta}});
        break;
      }
      case HistoryStep::kDelete:
        writer.delete_({.ids = Strings{step.id}});
    }
    if (i < 40) continue;
    const std::string& word = kHistoryWords[i % kHistoryWords.size()];
    const Json found = watched.query({.query_embeddings = probes, .n_results = 8,
                                      .where = {{"project", {{"$ne", "p1"}}}},
                                      .include = Strings{"documents", "metadatas", "distances",
                                                         "embeddings"},
                                      .min_similarity = -1.0, .query_text = word});
    const Json rows = watched.get({.include = Strings{"documents", "metadatas", "embeddings"}});
    seen.push_back(json_text(found) + "\n" + json_text(rows) + "\n" +
                   json_text(watched.bridge_query(word, 5)));
  }
  return seen;
}

// A random history of adds, updates, read marks and deletes, by another writer and by the
// collection itself: after every step, the collection that catches up by reading what changed
// answers exactly as one that reads the whole table after each foreign write.
TEST_F(CollectionTest, CatchingUpAnswersAsReadingTheWholeTable) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<HistoryStep> history = random_history(random, 150);
  const auto followed = play(history, tmp.path() / "followed.sqlite", false);
  const auto reloaded = play(history, tmp.path() / "reloaded.sqlite", true);
  ASSERT_EQ(followed.size(), reloaded.size());
  for (std::size_t step = 0; step < followed.size(); ++step) {
    ASSERT_EQ(followed[step], reloaded[step]) << "step " << step;
  }
  // And after one more foreign write, both equal a collection that loads the file now.
  const fs::path file = tmp.path() / "followed.sqlite";
  SqliteCollection watched("memories", file);
  watched.count();
  SqliteCollection("memories", file).add({.ids = {"last"}});
  SqliteCollection fresh("memories", file);
  const GetArgs all{.include = Strings{"documents", "metadatas", "embeddings"}};
  EXPECT_EQ(json_text(watched.get(all)), json_text(fresh.get(all)));
}

// The catching up reads only rows stamped since the index's last snapshot: a row whose stamp is
// forced back stays unseen, where a whole read finds it.
TEST_F(CollectionTest, CatchingUpReadsOnlyWhatChanged) {
  SqliteCollection watched("memories", db());
  add_abc(watched);
  ASSERT_EQ(watched.count(), 3);
  auto& raw = connect(db());
  raw.exec("INSERT INTO memories (id) VALUES ('unstamped'); "
           "UPDATE memories SET row_version = 0 WHERE id = 'unstamped'");
  SqliteCollection("memories", db()).delete_({.ids = Strings{"a"}});
  EXPECT_EQ(ids_of(watched.get()["ids"]), (Strings{"b", "c"}));
  EXPECT_EQ(ids_of(SqliteCollection("memories", db()).get()["ids"]),
            (Strings{"b", "c", "unstamped"}));
  // A counter gone back (a file put back from a copy) makes it read the whole table.
  raw.exec("UPDATE meta SET value = '1' WHERE key = 'version:memories'");
  EXPECT_EQ(ids_of(watched.get()["ids"]), (Strings{"b", "c", "unstamped"}));
}

TEST_F(CollectionTest, AFileMadeBeforeRowVersionsIsTrackedOnceOpened) {
  {
    sqlite::Connection old(db());
    old.exec(
        "CREATE TABLE memories (id TEXT PRIMARY KEY, document TEXT NOT NULL DEFAULT '', "
        "embedding BLOB, metadata TEXT NOT NULL DEFAULT '{}');"
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO memories (id, document) VALUES ('a', 'ancien a'), ('b', 'ancien b');"
        "INSERT INTO meta VALUES ('version:memories', '7');");
  }
  SqliteCollection follower("memories", db());
  ASSERT_EQ(ids_of(follower.get()["ids"]), (Strings{"a", "b"}));
  SqliteCollection writer("memories", db());
  writer.delete_({.ids = Strings{"a"}});
  writer.add({.ids = {"c"}, .documents = std::vector<std::optional<std::string>>{"nouveau c"}});
  EXPECT_EQ(ids_of(follower.get()["ids"]), (Strings{"b", "c"}));
  // A writer that knows nothing of row versions (a raw statement) is still tracked.
  auto& raw = connect(db());
  raw.exec("BEGIN IMMEDIATE; UPDATE memories SET document = 'brut' WHERE id = 'b'; "
           "UPDATE meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) "
           "WHERE key = 'version:memories'; COMMIT;");
  EXPECT_EQ(follower.get({.ids = Strings{"b"}})["documents"][0], "brut");
}

// A table large enough to be read in several chunks, prepared on worker threads: after each
// foreign write, the reloaded collection answers lexical, dense and filtered reads exactly as an
// index built from the same rows one upsert at a time.
TEST_F(CollectionTest, ATableReadInChunksLoadsAsRowByRowUpserts) {
  constexpr int kRows = 17'000;  // read in several batches
  std::mt19937 random(29);
  const auto vector = [&] {
    std::vector<float> v(4);
    for (float& x : v) x = std::uniform_real_distribution<float>(-1, 1)(random);
    return v;
  };
  const auto text = [&] {
    std::string t;
    for (int i = 0; i < 1 + static_cast<int>(random() % 6); ++i) t += kHistoryWords[random() % kHistoryWords.size()] + " ";
    return t;
  };
  SqliteCollection other("memories", db());
  Records records;
  records.embeddings.emplace();
  records.documents.emplace();
  records.metadatas.emplace();
  for (int i = 0; i < kRows; ++i) {
    records.ids.push_back("m" + std::to_string(i));
    records.embeddings->push_back(i % 11 == 0 ? std::nullopt : Embedding(vector()));
    records.documents->push_back(text());
    records.metadatas->push_back(Json{{"project", "p" + std::to_string(i % 3)}, {"n", i}});
  }
  other.add(records);
  // Rows written by hand: stored metadata texts of every shape (escapes, numbers of each kind,
  // nested values, a repeated key, texts that are no map) and a row of defaults.
  const std::vector<std::string> stored_metadata = {
      R"({"project": "p0", "esc": "l\u00e9 \"q\" \\ \n \ud83d\ude00", "n": -2, "u": 18446744073709551615})",
      R"({"big": 18446744073709551616, "r": 1.5, "tiny": 1e-400, "nested": [1, {"x": [true, null]}]})",
      R"({"dup": 1, "project": "p2", "dup": "last"})", "[1, 2]", R"({"broken": )", "{\"bad\": \"\xff\"}"};
  auto& raw = connect(db());
  for (std::size_t i = 0; i < stored_metadata.size(); ++i) {
    raw.prepare("INSERT INTO memories (id, document, metadata) VALUES (?1, ?2, ?3)")
        .bind(1, "raw" + std::to_string(i))
        .bind(2, "Été chats le vélo " + std::to_string(i))
        .bind(3, stored_metadata[i])
        .run();
  }
  raw.exec("INSERT INTO memories (id) VALUES ('defaults'); "
           "UPDATE meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) WHERE key = 'version:memories'");

  SqliteCollection watched("memories", db());
  watched.set_whole_reloads(true);
  const Json where = {{"project", {{"$ne", "p1"}}}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(watched.count(), static_cast<std::int64_t>(kRows + 7 - 40 * round));
    vault::index::TableIndex plain;
    for (auto& row : read_rows(connect(db()), "memories")) plain.upsert(std::move(row));
    const Json everything = watched.get({.include = Strings{"documents", "metadatas"}});
    std::size_t at = 0;
    for (const auto& row : plain.matching(nullptr)) {
      ASSERT_EQ(everything["ids"][at], row->id());
      EXPECT_EQ(everything["documents"][at], row->document());
      EXPECT_EQ(json_text(everything["metadatas"][at++]), json_text(row->meta())) << row->id();
    }
    for (int probe = 0; probe < 5; ++probe) {
      const std::vector<float> q = vector();
      const std::string words = probe == 4 ? "ETE le chat velo" : text();
      Strings lexical;
      for (const auto& hit : plain.lexical(words, 30, where)) lexical.emplace_back(hit->id());
      Strings got_lexical;
      for (const Json& hit : watched.bridge_query(words, 30, where)) got_lexical.push_back(hit["id"]);
      EXPECT_EQ(got_lexical, lexical) << words;

      Json dense_ids = Json::array(), dense_distances = Json::array();
      for (const auto& [hit, distance] : plain.dense(q, 20, where)) {
        dense_ids.push_back(hit->id());
        dense_distances.push_back(distance);
      }
      const Json found = watched.query({.query_embeddings = {q}, .n_results = 20, .where = where,
                                        .include = Strings{"distances"}, .min_similarity = -1.0});
      EXPECT_EQ(found["ids"][0], dense_ids);
      EXPECT_EQ(found["distances"][0], dense_distances);
    }
    Strings matching;
    for (const auto& hit : plain.matching(where)) matching.emplace_back(hit->id());
    EXPECT_EQ(ids_of(watched.get({.where = where})["ids"]), matching);

    // Another writer changes texts and removes rows: the next operation reloads the whole table.
    for (int i = 0; i < 40; ++i) {
      other.update({.ids = {"m" + std::to_string(random() % kRows)},
                    .documents = std::vector<std::optional<std::string>>{text()}});
    }
    Strings gone;
    for (int i = 0; i < 40; ++i) gone.push_back("m" + std::to_string(kRows - 1 - i - 40 * round));
    other.delete_({.ids = gone});
  }
}

// Another process rewrites a table large enough to be read in several batches, round after
// round, while this one reloads it whole: every reload holds one round whole, rows and text index
// alike, never a mix of two.
TEST_F(CollectionTest, AWholeReloadBesideAnotherProcessWritingHoldsOneWrite) {
  constexpr int kRows = 9'000;  // two batches
  constexpr int kRounds = 4;
  const auto rewrite = [&](SqliteCollection& c, int round) {
    Records records;
    records.embeddings.emplace();
    records.documents.emplace();
    records.metadatas.emplace();
    for (int i = 0; i < kRows; ++i) {
      records.ids.push_back(fmt::format("m{:05}", i));
      records.embeddings->push_back(std::vector<float>{static_cast<float>(round + 1), 1});
      records.documents->push_back(fmt::format("tour{} ligne{}", round, i % 10));
      records.metadatas->push_back(Json{{"round", round}});
    }
    c.add(records);
  };
  {
    SqliteCollection first("memories", db());
    rewrite(first, 0);
  }
  close_all();
  // Forked before this process starts any thread of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    std::thread([&] {
      try {
        SqliteCollection writer("memories", db());
        for (int round = 1; round <= kRounds; ++round) rewrite(writer, round);
        status = 0;
      } catch (...) {
      }
    }).join();
    ::_exit(status);
  }
  SqliteCollection watched("memories", db());
  watched.set_whole_reloads(true);
  int last = -1, reloads = 0, status = 0;
  for (bool writing = true;; ++reloads) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      writing = false;
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Json rows = watched.get({.include = Strings{"documents", "metadatas"}});
    ASSERT_EQ(rows["ids"].size(), static_cast<std::size_t>(kRows));
    const int round = rows["metadatas"][0]["round"].get<int>();
    ASSERT_GE(round, last);
    last = round;
    for (int i = 0; i < kRows; ++i) {
      ASSERT_EQ(rows["metadatas"][i]["round"], round) << "row " << i;
      ASSERT_EQ(rows["documents"][i], fmt::format("tour{} ligne{}", round, i % 10)) << "row " << i;
    }
    // Each operation may reload again: its rows tell which round it saw.
    const Json found = watched.bridge_query("ligne3", kRows);
    ASSERT_EQ(found.size(), static_cast<std::size_t>(kRows / 10));
    const int lexical_round = found[0]["metadata"]["round"].get<int>();
    for (const Json& hit : found) {
      ASSERT_EQ(hit["metadata"]["round"], lexical_round);
      ASSERT_EQ(hit["document"], fmt::format("tour{} ligne3", lexical_round));
    }
    const Json near = watched.query({.query_embeddings = {{1, 0}}, .n_results = 3, .min_similarity = -1.0});
    const double x = near["metadatas"][0][0]["round"].get<int>() + 1;
    for (const Json& distance : near["distances"][0]) EXPECT_NEAR(distance.get<double>(), 1 - x / std::sqrt(x * x + 1), 1e-6);
    if (!writing) break;  // this reload came after the writer's last round
  }
  EXPECT_EQ(last, kRounds);
  EXPECT_GT(reloads, 1);
}

// A large table is read on several connections at once, each of which must see the table as
// the reload's own snapshot does. Another process stamps the table's first and last rows
// together, over and over, while this one reloads it whole: every reload holds both rows of one
// write, though the rows come from connections opened at different moments.
TEST_F(CollectionTest, AReloadOnSeveralConnectionsHoldsOneSnapshot) {
  constexpr int kRows = 12'000;  // read in several runs
  const Strings ends = {"m00000", fmt::format("m{:05}", kRows - 1)};
  {
    SqliteCollection first("memories", db());
    Records records;
    records.embeddings.emplace();
    records.metadatas.emplace();
    for (int i = 0; i < kRows; ++i) {
      records.ids.push_back(fmt::format("m{:05}", i));
      records.embeddings->push_back(std::vector<float>{1, static_cast<float>(i)});
      records.metadatas->push_back(Json{{"n", 0}});
    }
    first.add(records);
  }
  close_all();
  int stop[2];  // the writer stops once the pipe's end is closed
  ASSERT_EQ(::pipe2(stop, O_NONBLOCK), 0);
  // Forked before this process starts any thread of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(stop[1]);
    int status = 1;
    std::thread([&] {
      try {
        SqliteCollection writer("memories", db());
        char byte = 0;
        for (int n = 1; ::read(stop[0], &byte, 1) == -1 && errno == EAGAIN; ++n) {
          writer.update({.ids = ends, .metadatas = std::vector<Json>{{{"n", n}}, {{"n", n}}}});
        }
        status = 0;
      } catch (...) {
      }
    }).join();
    ::_exit(status);
  }
  ::close(stop[0]);
  // The writer is stopped and waited for on the way out, also when an assertion ends the test.
  struct Writer {
    int stop, status = -1;
    pid_t child;
    int stopped() {
      if (status == -1) {
        ::close(stop);  // a closed pipe reads as its end, which stops the writer too
        if (::waitpid(child, &status, 0) != child) status = 1;
      }
      return status;
    }
    ~Writer() { stopped(); }
  } writer{stop[1], -1, child};
  SqliteCollection watched("memories", db());
  watched.set_whole_reloads(true);
  // Reloads until a dozen of them have found a newer write than the one before.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int last = 0;
  for (int newer = 0; newer < 12 && std::chrono::steady_clock::now() < deadline;) {
    const Json rows = watched.get({.ids = ends, .include = Strings{"metadatas"}});
    ASSERT_EQ(rows["ids"].size(), 2u);
    const int n = rows["metadatas"][0]["n"].get<int>();
    ASSERT_EQ(rows["metadatas"][1]["n"], n) << "after write " << last;
    ASSERT_GE(n, last);
    newer += n > last;
    last = n;
  }
  const int status = writer.stopped();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the writer wrote too seldom";
}

TEST_F(CollectionTest, GraphMarkExtractedAddsTheStampAndInfo) {
  SqliteCollection c("memories", db());
  add_abc(c);
  const std::int64_t before = version();
  c.graph_mark_extracted("a", {{"graph_extracted_at", "ignored"}, {"entities", 2}},
                         "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(c.get({.ids = Strings{"a"}})["metadatas"][0],
            Json::parse(R"({"project": "p1", "graph_extracted_at": "2026-01-02T03:04:05+00:00",
                            "entities": 2})"));
  EXPECT_EQ(version(), before + 1);
  c.graph_mark_extracted("missing");
  EXPECT_EQ(version(), before + 1);
  EXPECT_FALSE(c.graph_available());
  EXPECT_EQ(c.graph_expand({"a"}, "texte"), Json::array());
}

TEST_F(CollectionTest, WhereErrorsReachTheCaller) {
  SqliteCollection c("memories", db());
  EXPECT_NO_THROW(c.get({.where = {{"importance", {{"$gte", true}}}}}));
  add_abc(c);
  EXPECT_THROW(c.get({.where = {{"importance", {{"$gte", true}}}}}), ValueError);
  EXPECT_THROW(c.delete_({.where = {{"bad-key", {{"$contains", "x"}}}}}), ValueError);
  EXPECT_EQ(c.count(), 3);
}

// ---- Reads beside writes

// A metadata value of a random kind; keys come from a pool that grows as the history goes, so
// that reads meet keys numbered after the ones before them.
Json random_value(std::mt19937& random) {
  switch (random() % 9) {
    case 0: return nullptr;
    case 1: return random() % 2 == 0;
    case 2: return -static_cast<std::int64_t>(random() % 100000);
    case 3: return std::uint64_t{18'000'000'000'000'000'000u} + random() % 1000;
    case 4: return std::uniform_real_distribution<double>(-1e6, 1e6)(random);
    case 5: return "texte " + std::to_string(random() % 1000);
    case 6: return "[\"a\", \"b\"]";
    case 7: return Json{{"inner", random() % 10}, {"list", {1, "deux", nullptr}}};
    default: return Json::array({random() % 5, "x"});
  }
}

// After each write of a random history (by the collection and by another writer, with keys it
// has never seen), get answers exactly as the database reads the same ids.
TEST_F(CollectionTest, GetAnswersAsTheDatabaseAfterEveryWrite) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  SqliteCollection c("memories", db());
  SqliteCollection other("memories", db());
  std::size_t keys = 3;
  auto row_meta = [&] {
    Json meta = Json::object();
    for (std::size_t k = 0; k < 1 + random() % 5; ++k)
      meta["k" + std::to_string(random() % keys)] = random_value(random);
    return meta;
  };
  auto write = [&](SqliteCollection& writer, const std::string& id) {
    std::vector<float> vector(4);
    for (float& x : vector) x = std::uniform_real_distribution<float>(-1, 1)(random);
    writer.add({.ids = {id},
                .embeddings = std::vector<Embedding>{random() % 4 == 0 ? Embedding{} : vector},
                .documents = std::vector<std::optional<std::string>>{
                    std::string(random() % 300, static_cast<char>('a' + random() % 26))},
                .metadatas = std::vector<Json>{row_meta()}});
  };
  for (int i = 0; i < 30; ++i) write(c, "m" + std::to_string(i));
  const std::vector<Strings> includes = {{}, {"documents"}, {"metadatas", "documents"},
                                         {"embeddings"}, {"documents", "metadatas", "embeddings"}};
  for (int step = 0; step < 120; ++step) {
    if (random() % 5 == 0) ++keys;
    SqliteCollection& writer = random() % 2 == 0 ? c : other;
    const std::string id = "m" + std::to_string(random() % 40);
    switch (random() % 3) {
      case 0: write(writer, id); break;
      case 1: writer.update({.ids = {id}, .metadatas = std::vector<Json>{row_meta()}}); break;
      default: writer.delete_({.ids = Strings{id}});
    }
    Strings ids;
    for (std::size_t i = 0; i < 1 + random() % 12; ++i) ids.push_back("m" + std::to_string(random() % 45));
    const Strings& include = includes[random() % includes.size()];
    const Json got = c.get({.ids = ids, .include = include});
    const Json stored = c.transact([&](Transaction& t) { return t.get(ids, include); });
    ASSERT_EQ(json_text(got), json_text(stored)) << "step " << step;
  }
}

// Reads on several threads while another rewrites every row (text, vector and metadata, with a
// key new each round) in one write per round: each read gives one round whole, every row's text,
// metadata and vector of that round, and no reader ever sees a round go back.
TEST_F(CollectionTest, ReadsRacingWritesSeeOneWriteWhole) {
  constexpr int kRows = 24;
  constexpr int kRounds = 150;
  SqliteCollection c("memories", db());
  Strings ids;
  for (int i = 0; i < kRows; ++i) ids.push_back(fmt::format("r{:02}", i));
  auto rewrite = [&](int round) {
    std::vector<Embedding> vectors;
    std::vector<std::optional<std::string>> documents;
    std::vector<Json> metadatas;
    for (int i = 0; i < kRows; ++i) {
      vectors.push_back(std::vector<float>{static_cast<float>(round), 1, 0, 0});
      // Texts of a length that changes with the round: each write makes new blocks.
      documents.push_back(fmt::format("round {} {}", round, std::string(round % 7 * 40, 'x')));
      metadatas.push_back({{"round", round}, {fmt::format("key-{}", round), i}});
    }
    c.add({.ids = ids, .embeddings = vectors, .documents = documents, .metadatas = metadatas});
  };
  rewrite(0);

  std::atomic<bool> writing{true};
  auto read = [&](bool with_vectors) {
    Strings asked = ids;
    asked.push_back("absent");
    int last = 0;
    Strings include = {"documents", "metadatas"};
    if (with_vectors) include.push_back("embeddings");
    do {
      const Json got = c.get({.ids = asked, .include = include});
      ASSERT_EQ(got["ids"].size(), static_cast<std::size_t>(kRows));
      const int round = got["metadatas"][0]["round"].get<int>();
      ASSERT_GE(round, last);
      last = round;
      for (int i = 0; i < kRows; ++i) {
        const Json& meta = got["metadatas"][i];
        ASSERT_EQ(meta["round"], round) << "row " << i;
        ASSERT_EQ(meta[fmt::format("key-{}", round)], i);
        ASSERT_EQ(got["documents"][i].get<std::string>(),
                  fmt::format("round {} {}", round, std::string(round % 7 * 40, 'x')));
        if (with_vectors) {
          ASSERT_EQ(got["embeddings"][i][0], round);
        }
      }
    } while (writing);
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(read, r == 0);
  for (int round = 1; round <= kRounds; ++round) rewrite(round);
  writing = false;
  for (auto& reader : readers) reader.join();
}

class DbTest : public ::testing::Test {
 protected:
  void TearDown() override { db::reset(); }
  void point_home_to(const fs::path& folder) { home_.set(folder.string()); }

  testing::TempDir first;
  testing::TempDir second;
  testing::ScopedEnv home_{"OLMEX_HOME", first.path().string()};
};

TEST_F(DbTest, SharedCollectionsOpenOnFirstUseAndResetForgetsThem) {
  db::reset();
  db::collection->add({.ids = {"m"}});
  db::projects_collection->add({.ids = {"olmex"}, .documents = std::vector<std::optional<std::string>>{"un projet"}});
  EXPECT_EQ(db::collection->table(), "memories");
  EXPECT_EQ(db::projects_collection->table(), "projects");
  // The collection stays on the path of its first use.
  point_home_to(second.path());
  EXPECT_EQ(db::collection->count(), 1);
  EXPECT_EQ(db::collection.get(), db::collection.get());
  db::reset();
  EXPECT_EQ(db::collection->count(), 0);
  EXPECT_TRUE(fs::exists(second.path() / "olmex.sqlite"));
}

TEST_F(DbTest, RacingFirstUsesCreateOneCollection) {
  db::reset();
  std::vector<std::shared_ptr<SqliteCollection>> seen(4);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = db::collection.get(); });
  for (auto& thread : threads) thread.join();
  for (const auto& collection : seen) EXPECT_EQ(collection, seen.front());
}

TEST_F(DbTest, LocalUser) {
  EXPECT_EQ(db::resolve_user(), "local");
  EXPECT_EQ(db::get_user_by_id("anyone"),
            Json::parse(R"({"id": "local", "username": "local", "plan": "local", "active": true})"));
}

}  // namespace
}  // namespace olmex::store
