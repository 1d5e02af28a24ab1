#include "olmex_core/storage/index.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/storage/store.hpp"

namespace olmex::vault::index {
namespace {

using Strings = std::vector<std::string>;

Row row(std::string id, std::optional<Vector> emb, std::string document = "",
        Json meta = Json::object()) {
  return Row{std::move(id), std::move(document), std::move(meta), std::move(emb)};
}

Strings ids_of(const std::vector<Scored>& hits) {
  Strings ids;
  for (const auto& [r, distance] : hits) ids.emplace_back(r->id());
  return ids;
}

Strings ids_of(const std::vector<RowRef>& rows) {
  Strings ids;
  for (const RowRef r : rows) ids.emplace_back(r->id());
  return ids;
}

TEST(TableIndexTest, IdenticalVectorsComeOutInIdOrderWithEqualDistances) {
  // Lengths that are and are not a multiple of the SIMD width; the identical rows are spread so
  // that the product handles them in different row blocks.
  for (const std::size_t dimension : {3u, 17u, 384u}) {
    TableIndex index;
    Vector same(dimension);
    for (std::size_t i = 0; i < dimension; ++i) same[i] = 0.1f + 0.37f * static_cast<float>(i % 7);
    // 23 rows: the product takes them in blocks of 8, then 4, 2 and 1; the copies sit at
    // positions 1, 11, 17 and 22 of the id order.
    for (int i = 0; i < 19; ++i) {
      Vector other = same;
      other[static_cast<std::size_t>(i) % dimension] += 3.0f + static_cast<float>(i);
      index.upsert(row("r" + std::to_string(100 + i), other));
    }
    for (const char* id : {"r118", "r100", "r114", "r109"}) {
      index.upsert(row(std::string(id) + "x", same));
    }
    for (int q = 0; q < 4; ++q) {
      Vector query(dimension);
      for (std::size_t i = 0; i < dimension; ++i) query[i] = std::sin(static_cast<float>(i * (q + 1)));
      std::vector<Scored> tied;
      for (const auto& hit : index.dense(query, 100, nullptr)) {
        if (hit.first->id().ends_with("x")) tied.push_back(hit);
      }
      ASSERT_EQ(ids_of(tied), (Strings{"r100x", "r109x", "r114x", "r118x"})) << dimension;
      for (const auto& hit : tied) EXPECT_EQ(hit.second, tied.front().second) << dimension;
    }
  }
}

TEST(TableIndexTest, RowWithoutVectorIsOnlyOutsideDenseResults) {
  TableIndex index;
  index.upsert(row("a", Vector{1, 0}, "pomme"));
  index.upsert(row("b", std::nullopt, "poire mûre", {{"kind", "fruit"}}));
  EXPECT_EQ(ids_of(index.dense(Vector{1, 0}, 10, nullptr)), Strings{"a"});
  EXPECT_EQ(ids_of(index.matching(Json{{"kind", "fruit"}})), Strings{"b"});
  EXPECT_EQ(ids_of(index.matching(nullptr)), (Strings{"a", "b"}));
  EXPECT_EQ(ids_of(index.lexical("poires", 5, nullptr)), Strings{"b"});
}

TEST(TableIndexTest, DenseFilterKeepsTheNearestSatisfyingRows) {
  TableIndex index;
  for (int i = 0; i < 1000; ++i) {
    index.upsert(row("near" + std::to_string(i), Vector{1, 0.001f * static_cast<float>(i)}, "",
                     {{"keep", false}}));
  }
  index.upsert(row("far1", Vector{0, 1}, "", {{"keep", true}}));
  index.upsert(row("far2", Vector{0.2f, 1}, "", {{"keep", true}}));
  const auto hits = index.dense(Vector{1, 0}, 5, Json{{"keep", true}});
  EXPECT_EQ(ids_of(hits), (Strings{"far2", "far1"}));
  EXPECT_LT(hits[0].second, hits[1].second);
  EXPECT_NEAR(hits[1].second, 1.0, 1e-6);
}

TEST(TableIndexTest, DenseEdgeCases) {
  TableIndex index;
  EXPECT_TRUE(index.dense(Vector{1, 0}, 3, nullptr).empty());
  index.upsert(row("b", Vector{0, 5}));
  index.upsert(row("a", Vector{3, 4}));
  index.upsert(row("c", Vector{-1, 0}));
  index.upsert(row("z", Vector{0, 0}));
  EXPECT_TRUE(index.dense(Vector{1, 0}, 0, nullptr).empty());
  // A zero query: every distance 1, in id order.
  const auto zero = index.dense(Vector{0, 0}, 10, nullptr);
  EXPECT_EQ(ids_of(zero), (Strings{"a", "b", "c", "z"}));
  for (const auto& [r, distance] : zero) EXPECT_EQ(distance, 1.0);
  // Cosine distances: 0 same direction, 2 opposite, 1 for the zero vector.
  const auto hits = index.dense(Vector{2, 0}, 10, nullptr);
  EXPECT_EQ(ids_of(hits), (Strings{"a", "b", "z", "c"}));
  EXPECT_NEAR(hits[0].second, 0.4, 1e-6);
  EXPECT_NEAR(hits[3].second, 2.0, 1e-6);
  EXPECT_THROW(index.dense(Vector{1, 0, 0}, 3, nullptr), ValueError);
}

TEST(TableIndexTest, MatrixFollowsEveryChangeOfRows) {
  TableIndex index;
  index.upsert(row("a", Vector{1, 0}));
  index.upsert(row("b", Vector{0, 1}));
  index.dense(Vector{1, 0}, 1, nullptr);
  index.set_meta("a", {{"tag", "x"}});
  index.set_meta("missing", {{"tag", "x"}});
  EXPECT_EQ(ids_of(index.dense(Vector{1, 0}, 1, Json{{"tag", "x"}})), Strings{"a"});

  index.upsert(row("c", Vector{1, 0.01f}));
  EXPECT_EQ(ids_of(index.dense(Vector{0, 1}, 2, nullptr)), (Strings{"b", "c"}));
  index.remove("b");
  index.remove("missing");
  EXPECT_EQ(ids_of(index.dense(Vector{0, 1}, 1, nullptr)), Strings{"c"});
  // A row that loses its vector leaves the matrix; the one that took its place keeps its own.
  index.upsert(row("a", std::nullopt));
  EXPECT_EQ(ids_of(index.dense(Vector{1, 0}, 5, nullptr)), Strings{"c"});
  index.upsert(row("a", Vector{-1, 0}));
  const auto hits = index.dense(Vector{1, 0}, 5, nullptr);
  EXPECT_EQ(ids_of(hits), (Strings{"c", "a"}));
  EXPECT_NEAR(hits[1].second, 2.0, 1e-6);
}

// Metadata is held in a packed form: every kind of value comes back as it was given, in its key
// order, and filters read it.
TEST(TableIndexTest, MetadataComesBackAsGiven) {
  TableIndex index;
  const Json meta = Json::parse(
      R"({"z": "dernier", "type": "note", "n": -42, "big": 18446744073709551615, "r": 0.1,)"
      R"( "ok": true, "no": false, "none": null, "tags": "[\"a\", \"b\"]", "map": {"k": [1, "é"]},)"
      R"( "long": "une valeur bien plus longue que seize octets", "zero": 0})");
  index.upsert(row("a", Vector{1, 0}, "texte", meta));
  index.upsert(row("b", std::nullopt, "", {{"n", 3}}));
  EXPECT_EQ(json_text(index.find("a")->meta()), json_text(meta));
  EXPECT_EQ(index.find("a")->document(), "texte");
  EXPECT_EQ(ids_of(index.matching(Json{{"n", {{"$lt", 0}}}})), Strings{"a"});
  EXPECT_EQ(ids_of(index.matching(Json{{"tags", {{"$contains", "b"}}}})), Strings{"a"});
  EXPECT_EQ(ids_of(index.matching(Json{{"ok", true}, {"none", nullptr}})), Strings{"a"});
  EXPECT_EQ(ids_of(index.matching(Json{{"$or", Json::array({Json{{"n", 3}}, Json{{"z", "dernier"}}})}})),
            (Strings{"a", "b"}));
  index.set_meta("a", {{"type", "fait"}});
  EXPECT_EQ(index.find("a")->meta(), Json({{"type", "fait"}}));
  EXPECT_EQ(index.find("a")->document(), "texte");
  EXPECT_EQ(ids_of(index.dense(Vector{1, 0}, 1, Json{{"type", "fait"}})), Strings{"a"});
}

TEST(TableIndexTest, VectorOfAnotherLengthIsRefused) {
  TableIndex index;
  index.upsert(row("a", Vector{1, 0}, "pomme"));
  index.upsert(row("b", Vector{0, 1}));
  EXPECT_THROW(index.upsert(row("c", Vector{1, 0, 0}, "poire")), ValueError);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_TRUE(index.lexical("poire", 3, nullptr).empty());
  EXPECT_THROW(index.upsert_all({row("d", Vector{1, 1}), row("e", Vector{1})}), ValueError);
  EXPECT_EQ(index.find("d"), nullptr);
  // Once every vector of the old length is being replaced, the new length is the table's.
  const Vector three{1, 0, 0};
  EXPECT_NO_THROW(index.check_vectors({{"a", &three}, {"b", nullptr}}));
  EXPECT_THROW(index.check_vectors({{"a", &three}}), ValueError);
  index.remove("b");
  index.upsert(row("a", three));
  EXPECT_EQ(ids_of(index.dense(three, 1, nullptr)), Strings{"a"});
}

TEST(TableIndexTest, UpsertReplacesTextAndMetadata) {
  TableIndex index;
  index.upsert(row("a", std::nullopt, "ancienne pomme", {{"v", 1}}));
  index.upsert(row("a", std::nullopt, "nouvelle poire", {{"v", 2}}));
  EXPECT_EQ(index.size(), 1u);
  EXPECT_TRUE(index.lexical("pomme", 3, nullptr).empty());
  EXPECT_EQ(ids_of(index.lexical("poire", 3, Json{{"v", 2}})), Strings{"a"});
  EXPECT_TRUE(index.lexical("poire", 3, Json{{"v", 1}}).empty());
  EXPECT_TRUE(index.matching(Json{{"v", 1}}).empty());
}

// Rows written again with the texts they hold (another process stamping their last access)
// must not make the text index grow, and must leave it ranking as an index built from the final
// rows does, a row that comes back to its held text within one call included.
TEST(TableIndexTest, RewritingUnchangedTextsKeepsTheTextIndexAsItWas) {
  const std::vector<std::string> words = {"pomme", "poire", "chat", "chien", "serveur", "sauvegarde",
                                          "réunion", "mardi", "base", "locale", "dimanche", "heure"};
  std::mt19937 random(35);
  std::vector<Row> rows;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int w = 0; w < 6; ++w) text += words[random() % words.size()] + " ";
    rows.push_back(row("m" + std::to_string(i), Vector{float(i % 7), 1}, text, {{"n", i}}));
  }
  TableIndex followed;
  followed.upsert_all(rows);
  const std::size_t text_bytes = followed.footprint().text_index;
  for (int round = 0; round < 50; ++round) {
    std::vector<Row> touched;
    for (int k = 0; k < 20; ++k) {
      Row again = rows[random() % rows.size()];
      again.meta["last_accessed_at"] = "2026-12-17T09:" + std::to_string(round);
      touched.push_back(again);
    }
    followed.upsert_all(touched);
  }
  EXPECT_EQ(followed.footprint().text_index, text_bytes);

  // Within one call: "m0" passes by another text and comes back to its own; "m1" changes.
  followed.upsert_all({row("m0", Vector{0, 1}, "zèbre"), rows[0], row("m1", Vector{1, 1}, "zèbre girafe")});
  rows[1] = row("m1", Vector{1, 1}, "zèbre girafe");
  TableIndex built;
  built.upsert_all(rows);
  for (const std::string query : {"zèbre", "girafe", "pomme chat", "serveur mardi base", "heure"}) {
    EXPECT_EQ(ids_of(followed.lexical(query, 20, nullptr)), ids_of(built.lexical(query, 20, nullptr))) << query;
  }
  EXPECT_EQ(ids_of(followed.lexical("zèbre", 5, nullptr)), Strings{"m1"});
}

TEST(TableIndexTest, BulkLoadMatchesRowByRowUpserts) {
  std::vector<Row> rows = {row("b", Vector{0, 1}, "un chat noir"), row("a", Vector{1, 0}, "un chien"),
                           row("b", Vector{1, 1}, "un chat blanc")};
  TableIndex one_by_one;
  for (const auto& r : rows) one_by_one.upsert(r);
  TableIndex bulk;
  bulk.upsert_all(rows);
  for (auto* index : {&one_by_one, &bulk}) {
    EXPECT_EQ(index->size(), 2u);
    EXPECT_TRUE(index->lexical("noir", 3, nullptr).empty());
    EXPECT_EQ(ids_of(index->lexical("chat blanc", 3, nullptr)), Strings{"b"});
    EXPECT_EQ(ids_of(index->dense(Vector{1, 1}, 1, nullptr)), Strings{"b"});
  }
}

// Texts tokenised beforehand, in parts, load as the rows' own texts would; parts that do not
// hold one text per row are refused before anything changes.
TEST(TableIndexTest, BulkLoadOfTokenisedTextsMatchesRowByRowUpserts) {
  const std::vector<Row> rows = {row("b", Vector{0, 1}, "un chat noir"), row("a", Vector{1, 0}, "un chien"),
                                 row("c", std::nullopt, "le chien noir"), row("b", Vector{1, 1}, "un chat blanc")};
  TableIndex one_by_one;
  for (const auto& r : rows) one_by_one.upsert(r);
  std::vector<text::BM25::Tokenised> parts;
  parts.push_back(text::BM25::tokenise({rows[0].document, rows[1].document}));
  parts.push_back(text::BM25::tokenise({rows[2].document, rows[3].document}));
  TableIndex bulk;
  bulk.upsert_all(rows, parts);
  for (const char* query : {"noir", "chat blanc", "chien", "chat chien noir"}) {
    EXPECT_EQ(ids_of(bulk.lexical(query, 5, nullptr)), ids_of(one_by_one.lexical(query, 5, nullptr))) << query;
  }
  EXPECT_EQ(bulk.size(), 3u);
  EXPECT_EQ(ids_of(bulk.dense(Vector{1, 1}, 3, nullptr)), ids_of(one_by_one.dense(Vector{1, 1}, 3, nullptr)));

  parts.pop_back();
  TableIndex refused;
  EXPECT_THROW(refused.upsert_all(rows, parts), std::invalid_argument);
  EXPECT_EQ(refused.size(), 0u);
  EXPECT_TRUE(refused.lexical("chat", 5, nullptr).empty());
}

// A call large enough to be stored on several threads leaves every row as one upsert at a
// time does: same blocks, typed columns and normalised vectors, whether the rows are new, held
// already (their vectors kept, replaced or taken away), or bring metadata keys first met late.
TEST(TableIndexTest, LargeBulkStoreMatchesRowByRowUpserts) {
  constexpr int kHeld = 3'000, kRows = 20'000;
  std::mt19937 random(41);
  const auto vector = [&] {
    Vector v(5);
    for (float& x : v) x = std::uniform_real_distribution<float>(-1, 1)(random);
    return v;
  };
  const auto make = [&](int i, int no_vector_every) {
    Json meta = {{"project", "p" + std::to_string(i % 7)}, {"importance", i % 10}, {"archived", i % 5 == 0}};
    if (i % 997 == 0) meta["rare_" + std::to_string(i)] = i;  // keys numbered late in the call
    if (i % 3 == 0) meta["type"] = "note";
    return row("r" + std::to_string(i * 7919 % 100'003), i % no_vector_every == 0 ? std::nullopt : std::optional(vector()),
               "texte " + std::to_string(i), meta);
  };
  std::vector<Row> held, rows;
  for (int i = 0; i < kHeld; ++i) held.push_back(make(i, 13));
  // Half of the held ones again, with vectors where they had none and none where they had one.
  for (int i = kHeld / 2; i < kHeld / 2 + kRows; ++i) rows.push_back(make(i, 11));

  TableIndex one_by_one, bulk;
  for (const auto& r : held) one_by_one.upsert(r);
  for (const auto& r : rows) one_by_one.upsert(r);
  bulk.upsert_all(held);
  bulk.upsert_all(rows);

  ASSERT_EQ(bulk.size(), one_by_one.size());
  const auto everything = one_by_one.matching(nullptr);
  ASSERT_EQ(ids_of(bulk.matching(nullptr)), ids_of(everything));
  for (const RowRef expected : everything) {
    const RowRef got = bulk.find(expected.id());
    ASSERT_TRUE(got) << expected.id();
    EXPECT_EQ(got.document(), expected.document());
    EXPECT_EQ(got.meta(), expected.meta()) << expected.id();
    for (const Column column : {Column::project, Column::type, Column::archived, Column::importance}) {
      const Cell a = got.cell(column), b = expected.cell(column);
      EXPECT_EQ(a.kind, b.kind);
      EXPECT_EQ(a.flag, b.flag);
      EXPECT_EQ(a.number, b.number);
      EXPECT_EQ(a.text, b.text);
    }
    const auto x = got.normalised(), y = expected.normalised();
    EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << expected.id();
  }
  for (int q = 0; q < 5; ++q) {
    const Vector query = vector();
    const auto want = one_by_one.dense(query, 50, Json{{"project", {{"$ne", "p2"}}}});
    const auto got = bulk.dense(query, 50, Json{{"project", {{"$ne", "p2"}}}});
    ASSERT_EQ(ids_of(got), ids_of(want));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, want[i].second);
  }
}

// Stored metadata texts of every shape the loader packs: texts with escapes and accents, each
// kind of number (those past 64 bits, or past a real's range, left to the general parser),
// nested values, a repeated key, white space, and texts that are no map at all.
const std::vector<std::string> kStoredMetadata = {
    R"({"project": "p1", "type": "note", "importance": 3, "archived": false, "tags": "[\"a\", \"b\"]"})",
    R"({"esc": "l\u00e9 \"q\" \\ \/ \n\t \ud83d\ude00", "accent": "éè ß œ", "empty": ""})",
    R"({"n": -2, "u": 18446744073709551615, "big": 18446744073709551616, "r": 1.5, "e": 1e300,
        "tiny": 1e-400, "z": -0, "r0": 0.0, "neg": -9223372036854775808, "t": true, "f": null})",
    R"({"nested": [1, {"x": [true, null]}], "map": {"k": "v"}, "list": []})",
    R"({"dup": 1, "other": "x", "dup": "last"})",
    "  {\"spaced\" :\t\"x\" ,\n \"archived\": true }  ",
    R"({"project": 7, "type": ["a"], "updated_at": "2026-01-02T03:04:05+00:00"})",
    "{}", "[1, 2]", "\"a text\"", R"({"broken": )", "{\"bad\": \"\xff\"}", "", "{\"a\": 1} x",
};

// `got` holds what `want` holds: the same rows with their texts, metadata, typed columns and
// normalised vectors (6 values), and gives the same dense, lexical and filtered answers.
void expect_same_rows_and_answers(const TableIndex& got, const TableIndex& want, std::mt19937& random) {
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(ids_of(got.matching(nullptr)), ids_of(want.matching(nullptr)));
  for (const RowRef expected : want.matching(nullptr)) {
    const RowRef held = got.find(expected.id());
    ASSERT_TRUE(held) << expected.id();
    EXPECT_EQ(held.document(), expected.document());
    EXPECT_EQ(json_text(held.meta()), json_text(expected.meta())) << expected.id();
    for (std::size_t c = 0; c < kColumns; ++c) {
      const Cell a = held.cell(static_cast<Column>(c)), b = expected.cell(static_cast<Column>(c));
      EXPECT_EQ(a.kind, b.kind) << expected.id();
      EXPECT_EQ(a.flag, b.flag);
      EXPECT_EQ(a.number, b.number);
      EXPECT_EQ(a.text, b.text);
    }
    ASSERT_EQ(held.has_vector(), expected.has_vector()) << expected.id();
    const auto x = held.normalised(), y = expected.normalised();
    EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << expected.id();
  }
  const std::vector<Json> filters = {nullptr, {{"project", "p1"}}, {{"archived", {{"$ne", true}}}}};
  for (const Json& where : filters) {
    for (int q = 0; q < 4; ++q) {
      Vector query(6);
      for (float& x : query) x = std::uniform_real_distribution<float>(-1, 1)(random);
      const auto expected = want.dense(query, 40, where), found = got.dense(query, 40, where);
      ASSERT_EQ(ids_of(found), ids_of(expected));
      for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].second, expected[i].second);
    }
    for (const char* text : {"ete", "chat maison", "le de", "VÉLO jardin x9", "oeuvre", "repris"}) {
      EXPECT_EQ(ids_of(got.lexical(text, 30, where)), ids_of(want.lexical(text, 30, where))) << text;
    }
  }
}

// A table loaded in runs added at once, in batches prepared on several threads, holds what
// upserting its decoded rows one at a time holds: the same rows, metadata, typed columns, normalised vectors, and the same
// dense, lexical and filtered answers; the last row of a repeated id stays.
TEST(TableIndexTest, TableLoadMatchesRowByRowUpserts) {
  std::mt19937 random(83);
  const Strings words = {"Été", "ete", "le", "de", "chat", "chats", "Maison", "jardin", "vélo", "x9", "œuvre"};
  struct Stored {
    std::string id, document;
    std::optional<std::string> metadata, vector;
  };
  std::vector<Stored> table;
  for (int i = 0; i < 5'000; ++i) {
    // Half the ids share their first eight bytes and more, which sorting them must look past.
    const std::string prefix = i % 2 == 0 ? "r-partagé-" : "r";
    Stored stored{prefix + std::to_string(i * 7919 % 10'007), "", std::nullopt, std::nullopt};
    for (int w = static_cast<int>(random() % 8); w > 0; --w) stored.document += words[random() % words.size()] + " ";
    if (i % 9 != 0) stored.metadata = kStoredMetadata[random() % kStoredMetadata.size()];
    if (i % 13 != 0) {
      Vector v(6);
      for (float& x : v) x = std::uniform_real_distribution<float>(-1, 1)(random);
      if (i % 17 == 0) v.assign(6, 0.0f);
      stored.vector = store::encode_embedding(v);
    }
    table.push_back(stored);
  }
  table.push_back({"r7919", "repris chat", kStoredMetadata[1], std::nullopt});  // repeats row 1's id

  TableIndex one_by_one;
  for (const Stored& s : table) {
    one_by_one.upsert(Row{s.id, s.document, s.metadata ? store::decode_metadata(*s.metadata) : Json::object(),
                          s.vector ? std::optional(store::decode_embedding(*s.vector)) : std::nullopt});
  }
  // Three runs of rows added at once, two batches each; the first row has no vector, so every
  // run's vectors end up one matrix row lower than the room left for them.
  constexpr std::size_t kRuns = 3, kBatchesPerRun = 2;
  ASSERT_FALSE(table[0].vector);
  TableLoad load(table.size(), 6);
  std::vector<TableLoad::Batch> batches(kRuns * kBatchesPerRun);
  {
    std::vector<std::jthread> adding;
    for (std::size_t r = 0; r < kRuns; ++r) {
      adding.emplace_back([&, r] {
        const std::size_t first = r * table.size() / kRuns, end = (r + 1) * table.size() / kRuns;
        TableLoad::Run run = load.run(first);
        for (std::size_t i = first; i < end; ++i) {
          const Stored& s = table[i];
          load.add(run, batches[r * kBatchesPerRun + (i - first) * kBatchesPerRun / (end - first)], s.id, s.document,
                   s.metadata, s.vector);
        }
      });
    }
  }
  {
    std::vector<std::jthread> preparing;
    for (auto& batch : batches) preparing.emplace_back([&] { load.prepare(batch); });
  }
  const TableIndex loaded = std::move(load).finish(std::move(batches));

  expect_same_rows_and_answers(loaded, one_by_one, random);
  // Sized exactly: the matrix holds the vectors and no room beside them.
  std::size_t vectors = 0;
  for (const RowRef r : loaded.matching(nullptr)) vectors += r.has_vector();
  EXPECT_EQ(loaded.footprint().vectors, vectors * (6 * sizeof(float) + sizeof(std::uint32_t)));
}

// An index that many replacements, metadata rewrites (longer and shorter) and removals went
// through, its row blocks and occurrence lists moved together again and again on the way, holds
// and answers what an index given only the surviving rows holds and answers.
TEST(TableIndexTest, ChurnedIndexMatchesOneGivenOnlyTheRowsLeft) {
  std::mt19937 random(29);
  const Strings words = {"Été", "ete", "le", "chat", "chats", "Maison", "jardin", "vélo", "x9", "œuvre", "repris"};
  const auto make = [&](int i) {
    std::string text;
    for (int w = static_cast<int>(random() % 30); w > 0; --w) text += words[random() % words.size()] + " ";
    Json meta = {{"project", "p" + std::to_string(random() % 4)}, {"archived", random() % 3 == 0}};
    if (random() % 2) meta["updated_at"] = "2026-01-0" + std::to_string(1 + random() % 9) + "T00:00:00+00:00";
    std::optional<Vector> emb;
    if (random() % 7 != 0) {
      emb = Vector(6);
      for (float& x : *emb) x = std::uniform_real_distribution<float>(-1, 1)(random);
    }
    return row("r" + std::to_string(i), std::move(emb), text, meta);
  };
  std::map<std::string, Row> live;
  std::vector<Row> first;
  for (int i = 0; i < 2'000; ++i) first.push_back(make(i));
  for (const Row& r : first) live[r.id] = r;
  TableIndex churned;
  churned.upsert_all(std::move(first));
  for (int step = 0; step < 6'000; ++step) {
    const int i = static_cast<int>(random() % 2'500);
    const std::string id = "r" + std::to_string(i);
    switch (random() % 4) {
      case 0: {
        Row r = make(i);
        live[id] = r;
        churned.upsert(std::move(r));
        break;
      }
      case 1: {  // as a read stamps it, or a key taken away again
        const auto it = live.find(id);
        if (it == live.end()) break;
        Json& meta = it->second.meta;
        if (meta.contains("last_accessed_at")) {
          meta.erase("last_accessed_at");
        } else {
          meta["last_accessed_at"] = "2026-02-" + std::to_string(10 + step % 18) + "T12:00:00.123456+00:00";
        }
        churned.set_meta(id, meta);
        break;
      }
      default:
        live.erase(id);
        churned.remove(id);
    }
  }
  TableIndex fresh;
  for (const auto& [id, r] : live) fresh.upsert(r);
  expect_same_rows_and_answers(churned, fresh, random);
}

// A vector of another length stops the load with the error upsert gives, naming its row.
TEST(TableIndexTest, TableLoadRefusesVectorsOfTwoLengths) {
  TableLoad load(3, 3);
  TableLoad::Run run = load.run(0);
  TableLoad::Batch batch;
  load.add(run, batch, "a", "", std::nullopt, std::nullopt);
  load.add(run, batch, "b", "", std::nullopt, store::encode_embedding({1, 2, 3}));
  try {
    load.add(run, batch, "c", "", std::nullopt, store::encode_embedding({1, 2}));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Longueur de vecteur incohérente pour c : 2 au lieu de 3");
  }
}

TEST(TableIndexTest, SizeEstimateCountsCharactersAndVectorValues) {
  TableIndex index;
  index.upsert(row("a", Vector(384, 0.5f), "été"));
  index.upsert(row("b", std::nullopt, ""));
  EXPECT_EQ(index.find("a")->nbytes(), 2 * 3 + 384 * 4 + 512u);
  EXPECT_EQ(index.nbytes(), 2 * 3 + 384 * 4 + 512 + 512u);
}

// A cache driven by a hand-moved clock.
class TenantCacheTest : public ::testing::Test {
 protected:
  TenantCache make(CacheLimits limits) {
    return TenantCache(limits, [this] { return now; });
  }
  TenantCache::Loader loader(const std::string& user, std::string key, std::int64_t version,
                             std::size_t rows = 0) {
    return [=, this] {
      ++loads;
      auto entry = std::make_shared<TenantIndex>(user, key, version);
      for (std::size_t i = 0; i < rows; ++i) entry->memories.upsert(row("m" + std::to_string(i), std::nullopt));
      return entry;
    };
  }

  TenantCache::Clock::time_point now{};
  std::atomic<int> loads = 0;
};

TEST_F(TenantCacheTest, FittingEntryIsReusedOtherwiseReloaded) {
  auto cache = make({});
  const auto first = cache.get("u", "key", 1, loader("u", "key", 1));
  EXPECT_EQ(cache.get("u", "key", 1, loader("u", "key", 1)), first);
  EXPECT_EQ(loads, 1);
  EXPECT_NE(cache.get("u", "key", 2, loader("u", "key", 2)), first);
  EXPECT_EQ(loads, 2);
  cache.get("u", "other", 2, loader("u", "other", 2));
  EXPECT_EQ(loads, 3);
  EXPECT_EQ(cache.cached_dek("u"), "other");
  EXPECT_EQ(cache.cached_dek("nobody"), std::nullopt);
}

TEST_F(TenantCacheTest, IdleAndLeastRecentlyUsedEntriesAreEvictedButNeverTheRequester) {
  const std::size_t entry_bytes = 10 * 512;
  auto cache = make({.idle_seconds = 60, .max_bytes = 2 * entry_bytes});
  cache.get("a", "k", 1, loader("a", "k", 1, 10));
  now += std::chrono::seconds(30);
  cache.get("b", "k", 1, loader("b", "k", 1, 10));
  now += std::chrono::seconds(31);
  // a idle for 61 s: dropped; b kept.
  cache.get("b", "k", 1, loader("b", "k", 1, 10));
  EXPECT_EQ(cache.peek("a"), nullptr);
  EXPECT_NE(cache.peek("b"), nullptr);
  cache.get("c", "k", 1, loader("c", "k", 1, 10));
  cache.get("b", "k", 1, loader("b", "k", 1, 10));  // b now most recent
  cache.get("d", "k", 1, loader("d", "k", 1, 10));  // over the limit: c goes
  EXPECT_EQ(cache.peek("c"), nullptr);
  EXPECT_NE(cache.peek("b"), nullptr);
  EXPECT_NE(cache.peek("d"), nullptr);
  // An entry alone over the limit is still kept for its requester.
  cache.get("big", "k", 1, loader("big", "k", 1, 50));
  EXPECT_NE(cache.peek("big"), nullptr);
  EXPECT_EQ(cache.peek("b"), nullptr);
}

TEST_F(TenantCacheTest, AfterWriteAppliesOnlyOnTheNextVersion) {
  auto cache = make({});
  cache.after_write("u", 2, [](TenantIndex&) { FAIL() << "no entry to change"; });
  cache.get("u", "k", 1, loader("u", "k", 1));
  cache.after_write("u", 2, [](TenantIndex& entry) { entry.memories.upsert(row("new", std::nullopt)); });
  ASSERT_NE(cache.peek("u"), nullptr);
  EXPECT_EQ(cache.peek("u")->version, 2);
  EXPECT_NE(cache.peek("u")->memories.find("new"), nullptr);
  cache.touch("u", [](TenantIndex& entry) { entry.memories.set_meta("new", {{"seen", true}}); });
  EXPECT_EQ(cache.peek("u")->version, 2);
  EXPECT_EQ(cache.peek("u")->memories.find("new")->meta(), Json({{"seen", true}}));
  // Someone else wrote version 3: the entry is stale and goes.
  cache.after_write("u", 4, [](TenantIndex&) { FAIL() << "stale entry changed"; });
  EXPECT_EQ(cache.peek("u"), nullptr);
}

TEST_F(TenantCacheTest, ConcurrentRequestsLoadAUserOnce) {
  auto cache = make({});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { cache.get("u", "k", 1, loader("u", "k", 1)); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(loads, 1);
  cache.clear();
  EXPECT_EQ(cache.peek("u"), nullptr);
}

TEST(TenantIndexTest, TablesAndSize) {
  TenantIndex entry("u", "k", 1);
  entry.table("projects").upsert(row("p", std::nullopt));
  entry.entities["e1"] = Json::object();
  EXPECT_EQ(entry.nbytes(), 512 + 256u);
  EXPECT_THROW(entry.table("users"), ValueError);
}

TEST(CacheLimitsTest, ReadFromTheEnvironment) {
  EXPECT_EQ(cache_limits({}).idle_seconds, 900);
  EXPECT_EQ(cache_limits({}).max_bytes, 512u * 1048576);
  const auto set = cache_limits({{"OLMEX_VAULT_CACHE_IDLE_S", " 1.5 "}, {"OLMEX_VAULT_CACHE_MAX_MB", "0.5"}});
  EXPECT_EQ(set.idle_seconds, 1.5);
  EXPECT_EQ(set.max_bytes, 524288u);
  // A size beyond what the machine can count means no limit, not a wrapped-around one.
  EXPECT_EQ(cache_limits({{"OLMEX_VAULT_CACHE_MAX_MB", "1e300"}}).max_bytes,
            std::numeric_limits<std::size_t>::max());
  for (const char* bad : {"", "abc", "12MB", "nan"}) {
    EXPECT_THROW(cache_limits({{"OLMEX_VAULT_CACHE_MAX_MB", bad}}), config::ConfigError) << bad;
  }
}

}  // namespace
}  // namespace olmex::vault::index
