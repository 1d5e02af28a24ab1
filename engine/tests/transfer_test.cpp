/*
 * These tests drive an import and export of memories and project records against real store files,
 * with a fake embedding model, and compare the reply counts with the rows that end up stored. An
 * import takes a parsed value or the document's text, settles which items are refused, skipped or
 * written, embeds texts that bring no usable vector, and writes in batches. The later tests run
 * one document down two paths, with or without the index and from value or text, and require equal
 * rows. State lives in global collections, so a test that needs an empty store opens a fresh
 * temporary home first.
 */
#include "olmex_core/server/transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_test.hpp"
#include "fake_embedder.hpp"
#include "memory_rows.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/plans/service.hpp"
#include "plan_fixtures.hpp"
#include "test_support.hpp"

namespace olmex::transfer {
namespace {

using Strings = std::vector<std::string>;
using testing::FakeEmbedder;
using testing::ids_of;
using testing::keys_of;
using testing::live_meta;
using testing::put_memory;
using testing::stored_meta;

// Embeds like the fake until `budget` texts have been embedded, then the model is missing.
class FailingAfter : public embedder::Embedder {
 public:
  // The count is tested before it is lowered: a budget of 70 lets 70 texts through and the 71st
  // call throws, as does any call after it.
  explicit FailingAfter(int budget) : budget_(budget) {}
  embedder::Vector embed(std::string_view text, std::string_view kind) override {
    if (budget_-- <= 0) throw models::ModelMissing("modèle absent");
    return fake_.embed(text, kind);
  }

 private:
  // Atomic, so the count stays exact if texts are embedded from several threads at once.
  std::atomic<int> budget_;
  FakeEmbedder fake_;
};

// A vector that the collection refuses beside 384-value ones, for the text "bad row".
class ShortForOneText : public embedder::Embedder {
 public:
  embedder::Vector embed(std::string_view text, std::string_view kind) override {
    // Three values cannot stand beside 384-value vectors, so the embedding succeeds and the
    // failure comes later, when the row is written.
    if (text == "bad row") return embedder::Vector(3, 0.5f);
    return fake_.embed(text, kind);
  }

 private:
  FakeEmbedder fake_;
};

// Builds the whole reply, since the tests compare it with equality: a count left at its default of
// 0 is still checked. The last two arguments count project records added and plans passed over.
Json result(int imported, int skipped, int errors, int projects = 0, int plans = 0) {
  return {{"status", "done"},       {"imported", imported},         {"skipped", skipped},
          {"errors", errors},       {"projects_imported", projects}, {"plans_skipped", plans}};
}

// Keys in extra are merged last, so one named id or content would replace the argument of that
// name.
Json memory(const std::string& id, const std::string& content, Json extra = Json::object()) {
  Json item = {{"id", id}, {"content", content}};
  item.update(extra);
  return item;
}

// Reads the vector back from the collection rather than from the import's input. The id must be
// stored, because the first element is taken without a check.
std::vector<float> stored_vector(const std::string& id) {
  const Json found = db::collection->get({.ids = Strings{id}, .include = Strings{"embeddings"}});
  return found["embeddings"][0].get<std::vector<float>>();
}

// The ids come back with the rows although they are not asked for in the include list; the tests
// below read them as rows["ids"].
Json project_rows() {
  return db::projects_collection->get({.include = Strings{"documents", "metadatas"}});
}

class TransferTest : public testing::EngineTest {};

TEST_F(TransferTest, EveryAcceptedShapeImportsAndOthersAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    Json data;
    Json expected;
  };
  // No item has an id, so none can be a duplicate and an import of this list always adds three
  // rows.
  const Json three = Json::array({{{"content", "un"}}, {{"content", "deux"}}, {{"content", "trois"}}});
  // The wrapped shapes show the choice of list: null projects count as none, the two plans are
  // counted but not imported, and a "memories" value that is no list gives way to "data".
  const std::vector<Case> cases = {
      {"a plain list", three, result(3, 0, 0)},
      {"an export", {{"memories", three}, {"projects", nullptr}, {"plans", Json::array({1, 2})}},
       result(3, 0, 0, 0, 2)},
      {"an import body", {{"data", three}}, result(3, 0, 0)},
      {"memories not a list, data a list", {{"memories", 5}, {"data", three}}, result(3, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case; in a shared one the rows would add up and the count of 3 would
    // hold for the first case alone.
    testing::TempHome fresh;
    EXPECT_EQ(import_all(c.data), c.expected);
    EXPECT_EQ(db::collection->count(), 3);
  }
  // An empty object, a "memories" text with no "data" beside it, a number, a text and null: none
  // yields a list, so each must raise the same message.
  for (const Json& bad : {Json::object(), Json{{"memories", "x"}}, Json(4), Json("texte"), Json()}) {
    SCOPED_TRACE(bad.dump());
    try {
      import_all(bad);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(),
                   "Format d'import inconnu : il faut un export Olmex (clé « memories »), le corps de "
                   "/memory/import (clé « data ») ou une liste de souvenirs.");
    }
  }
  // The ids of a plain list are new random UUIDs.
  testing::TempHome fresh;
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens, which makes the 36 characters
  // expected here.
  import_all(three);
  for (const std::string& id : db::collection->get()["ids"].get<Strings>()) EXPECT_EQ(id.size(), 36u);
}

TEST_F(TransferTest, AnExportReimportedIsSkippedWholeOrRewrittenWithOverwrite) {
  put_memory("a", "premier", live_meta("Alpha", {{"confirmations", 3}, {"fact_status", "decision"}}));
  put_memory("b", "archivé", live_meta("Alpha", {{"archived", true}}));
  db::projects_collection->add({.ids = {"Alpha"},
                                .embeddings = std::vector<store::Embedding>{FakeEmbedder::basis(3)},
                                .documents = std::vector<std::optional<std::string>>{"Le projet"},
                                .metadatas = std::vector<Json>{{{"name", "Alpha"}, {"created_at", "2026-01-01"}}}});
  // The plan is there to be exported. An import does not restore it but reports it, which is the 1
  // at the end of both expected replies below.
  plans::create_plan("alpha", "Livrer", plans::fixtures::two_phases(), "ai:desktop");

  const Json document = export_all();
  EXPECT_EQ(keys_of(document), (Strings{"exported_at", "project_filter", "count", "memories", "plan_count",
                                        "plans", "source", "projects"}));
  EXPECT_EQ(document["source"], "olmex-local");
  EXPECT_EQ(document["count"], 2);  // archived memories included
  // The stored project row has no parent, yet the export writes the key with an empty text.
  // Comparing as text also fixes the order of the keys.
  EXPECT_EQ(json_text(document["projects"]),
            R"([{"name": "Alpha", "description": "Le projet", "created_at": "2026-01-01", "parent": ""}])");

  // Both ids are already stored, so without overwrite they are skipped; the project is known too
  // and adds nothing to the count.
  EXPECT_EQ(import_all(document), result(0, 2, 0, 0, 1));
  // Taken between the two imports, because the overwrite below replaces this row.
  const Json before = stored_meta("a");
  EXPECT_EQ(import_all(document, true), result(2, 0, 0, 0, 1));
  // Every key comes back; only content_updated_at, absent from the stored row, is added.
  Json after = stored_meta("a");
  EXPECT_EQ(after["confirmations"], 3);
  EXPECT_EQ(after["fact_status"], "decision");
  // The row had no date for its content, so the import falls back on the creation date instead of
  // the current time.
  EXPECT_EQ(after["content_updated_at"], before["created_at"]);
  // With the one added key removed, equality covers the rest of the metadata, including
  // updated_at, which an overwrite from an export must bring back unchanged.
  after.erase("content_updated_at");
  EXPECT_EQ(after, before);
  EXPECT_EQ(project_rows()["documents"], Json::array({"Le projet"}));
}

// Another writer adds or deletes the memory while the import embeds its text: the import
// judges again, at its write, whether the id is there.
TEST_F(TransferTest, ExistenceIsJudgedAgainAtTheWrite) {
  struct Case {
    const char* name;
    bool overwrite;
    bool there_before;
    std::function<void()> meanwhile;
    Json expected;
    std::string text;  // of memory "a" afterwards
  };
  // In the first case the id is absent when the import starts and present when it writes, so the
  // item counts as skipped and the other writer's text stays. In the second it vanishes in
  // between, and the overwrite must insert a row instead of updating one that is gone. The
  // deletion goes through a second collection object on the same file, as another writer's would.
  const std::vector<Case> cases = {
      {"added meanwhile, no overwrite: kept", false, false,
       [] { put_memory("a", "écrit entre-temps", live_meta("Alpha")); }, result(0, 1, 0),
       "écrit entre-temps"},
      {"deleted meanwhile, overwrite: written", true, true,
       [] { store::SqliteCollection("memories", config::db_path()).delete_({.ids = Strings{"a"}}); },
       result(1, 0, 0), "importé"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome fresh;
    if (c.there_before) put_memory("a", "avant", live_meta("Alpha"));
    // The callback runs inside the import's embedding call, which falls between the first look at
    // the ids and the write. The item brings no vector, so that call does take place.
    fake->before_next(c.meanwhile);
    EXPECT_EQ(import_all(Json::array({memory("a", "importé")}), c.overwrite), c.expected);
    EXPECT_EQ(db::collection->get({.ids = Strings{"a"}})["documents"], Json::array({c.text}));
  }
}

TEST_F(TransferTest, TheOverwriteOfTheBodyCanOnlySwitchItOn) {
  // One store serves all the cases: an overwrite leaves the id in place, so "a" is still a stored
  // duplicate for the next case and imported is 1 exactly when overwriting is on.
  put_memory("a", "ancien", live_meta("p"));
  const Json items = Json::array({memory("a", "nouveau")});
  struct Case {
    const char* name;
    Json data;
    bool caller;
    int imported;
  };
  // The two flags combine as an "or", so a false in the body cannot cancel the caller's true. A
  // body value that is no boolean counts by whether it is empty or zero: "yes" switches
  // overwriting on, while 0, "" and [] do not.
  const std::vector<Case> cases = {
      {"body on, caller off", {{"data", items}, {"overwrite", true}}, false, 1},
      {"body off, caller on", {{"data", items}, {"overwrite", false}}, true, 1},
      {"body text", {{"data", items}, {"overwrite", "yes"}}, false, 1},
      {"body zero", {{"data", items}, {"overwrite", 0}}, false, 0},
      {"body empty text", {{"data", items}, {"overwrite", ""}}, false, 0},
      {"body empty list", {{"data", items}, {"overwrite", Json::array()}}, false, 0},
      {"both off", {{"data", items}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(import_all(c.data, c.caller)["imported"], c.imported);
  }
}

TEST_F(TransferTest, ItemsAreCheckedOneByOne) {
  // Ten items give 4 imported, 1 skipped and 5 errors. Imported are the first "a" and the items
  // with ids 0, false and 7; the second "a" is skipped; the errors are the plain text, the blank
  // content, the numeric content, the secret and the overlong text. A bad item never stops those
  // after it.
  const Json items = Json::array({
      memory("a", "premier"),
      memory("a", "doublon"),                          // the first occurrence wins
      "pas un objet",
      {{"id", "b"}, {"content", "  "}},
      {{"id", "c"}, {"content", 12}},
      memory("d", "mot de passe : hunter2-Secret!"),    // refused as sensitive
      memory("e", std::string(20'001, 'x')),            // longer than any way in allows
      {{"id", 0}, {"content", "id nul"}},
      {{"id", false}, {"content", "id faux"}},
      {{"id", 7}, {"content", "id nombre"}},
  });
  // Must exist before the import, so that the lines logged for refused items are captured.
  testing::LogCapture log;
  EXPECT_EQ(import_all(items), result(4, 1, 5));
  Strings ids = db::collection->get()["ids"].get<Strings>();
  EXPECT_EQ(ids.size(), 4u);
  // A number given as id becomes its text, so 7 is stored under "7".
  EXPECT_NE(std::find(ids.begin(), ids.end(), "7"), ids.end());
  EXPECT_EQ(db::collection->get({.ids = Strings{"a"}})["documents"][0], "premier");
  // A refusal may be logged, but no line may repeat the secret that caused it.
  for (const auto& line : log.messages()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

TEST_F(TransferTest, AnEmptyOrBlankIdGetsANewOneLikeAMissingOne) {
  // An id made of white space alone is replaced, tabs and line ends included. One with other
  // characters is kept with its surrounding spaces, so " x " is not trimmed to "x".
  const Json items = Json::array({{{"id", ""}, {"content", "vide"}},
                                  {{"id", "   "}, {"content", "blanc"}},
                                  {{"id", "\t\n"}, {"content", "contrôle"}},
                                  {{"id", " x "}, {"content", "gardé tel quel"}}});
  EXPECT_EQ(import_all(items), result(4, 0, 0));
  Strings ids = db::collection->get()["ids"].get<Strings>();
  // A space sorts before the hexadecimal digits that a UUID starts with, so " x " comes first and
  // the three generated ids follow.
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], " x ");
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i].size(), 36u) << ids[i];
}

TEST_F(TransferTest, EveryTextAnItemBringsPassesTheSecretAndLengthChecks) {
  // The first seven items are refused for something outside the content: in a list, a plain value,
  // a nested value or even a nested key. The long list holds short words, but 3,000 of 8
  // characters make 24,000 together, so length is judged on the whole value. The last item has the
  // same kinds of keys with harmless texts and passes.
  const Json items = Json::array({
      memory("card in tags", "ok", {{"tags", {"devis", "carte 4111 1111 1111 1111"}}}),
      memory("password in tags", "ok", {{"tags", {"mot de passe : hunter2-Secret!"}}}),
      memory("key in a text", "ok", {{"source", "sk-abcdefghij0123456789abcd"}}),
      memory("password in an object", "ok", {{"extra", {{"note", "password=hunter2-Secret!"}}}}),
      memory("password as a key", "ok", {{"extra", {{"password=hunter2-Secret!", 1}}}}),
      memory("long tag", "ok", {{"tags", {std::string(20'001, 'x')}}}),
      memory("long list", "ok", {{"tags", Json(Strings(3'000, "abcdefgh"))}}),
      memory("kept", "ok", {{"tags", {"devis", "budget"}}, {"note", "rien de secret"}, {"extra", {{"a", 1}}}}),
  });
  testing::LogCapture log;
  EXPECT_EQ(import_all(items), result(1, 0, 7));
  EXPECT_EQ(db::collection->get()["ids"], Json::array({"kept"}));
  EXPECT_EQ(stored_meta("kept")["tags"], Json::array({"devis", "budget"}));
  for (const auto& line : log.messages()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("4111"), std::string::npos) << line;
  }
}

TEST_F(TransferTest, ProjectRecordTextsAreCheckedAndANumberNamesItsProject) {
  // The numbers 2026 and 3.5 become the names "2026" and "3.5", while true is no name. The other
  // four are refused for a description, a name, a length and a parent.
  const Json projects = Json::array({
      {{"name", 2026}, {"description", "L'année"}},
      {{"name", 3.5}},
      {{"name", true}},
      {{"name", "Secret"}, {"description", "mot de passe : hunter2-Secret!"}},
      {{"name", "carte 4111 1111 1111 1111"}},
      {{"name", "Long"}, {"description", std::string(20'001, 'x')}},
      {{"name", "Enfant"}, {"parent", "sk-abcdefghij0123456789abcd"}},
  });
  testing::LogCapture log;
  // Refused project records leave the error count at 0: that count belongs to memories, and a
  // refused record shows only by its absence from projects_imported.
  EXPECT_EQ(import_all({{"memories", Json::array()}, {"projects", projects}}), result(0, 0, 0, 2));
  const Json rows = project_rows();
  EXPECT_EQ(rows["ids"], Json::array({"2026", "3.5"}));
  EXPECT_EQ(rows["metadatas"][0]["name"], "2026");
  EXPECT_EQ(rows["documents"][0], "L'année");
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(TransferTest, ASuppliedVectorIsKeptOnlyWhenItHoldsEnoughFiniteNumbers) {
  // 0.25 has an exact single-precision form, so the kept vector can be compared with equality
  // after the conversion from double.
  const Json good(std::vector<double>(384, 0.25));
  Json with_nan = good;
  with_nan[7] = std::numeric_limits<double>::quiet_NaN();
  Json with_text = good;
  with_text[0] = "0.25";
  Json too_large = good;
  too_large[1] = 1e300;  // finite as a double, not as a single-precision value
  struct Case {
    const char* name;
    Json embedding;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"384 numbers", good, true},
      {"383 numbers", Json(std::vector<double>(383, 0.25)), false},
      {"a NaN", with_nan, false},
      {"a text", with_text, false},
      {"out of float range", too_large, false},
      {"not a list", "vecteur", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id per case, since the cases share one store and a repeated id would be skipped
    // without its vector being looked at.
    const std::string id = "m" + std::to_string(n++);
    const std::string text = "texte " + id;
    import_all(Json::array({memory(id, text, {{"embedding", c.embedding}})}));
    // An unusable vector is not an error: the item is still imported, with the vector the fake
    // gives for its text. One bad value among 384 discards the whole vector.
    EXPECT_EQ(stored_vector(id), c.kept ? std::vector<float>(384, 0.25f) : fake->embed(text, "query"));
    // The vector is stored as a vector and must not be left in the metadata as well.
    EXPECT_FALSE(stored_meta(id).contains("embedding"));
  }
}

TEST_F(TransferTest, MetadataStartsFromDefaultsAndKeepsEveryOtherKey) {
  import_all(Json::array({memory("a", "  texte gardé tel quel ",
                                 {{"tags", Json::array({"x", "y"})}, {"importance", 9}, {"type", nullptr},
                                  {"extra", {{"clé", "é"}}}, {"created_at", "2025-05-05T10:00:00"},
                                  {"importance_text", "haute"}})}));
  const Json meta = stored_meta("a");
  // The order shows how the metadata is built: the defaults first, with the item's values put in
  // their places, then the item's other keys in their own order, and the content date last.
  EXPECT_EQ(keys_of(meta), (Strings{"type", "project", "tags", "importance", "created_at", "updated_at",
                                    "archived", "extra", "importance_text", "content_updated_at"}));
  // A null value counts as absent, so the default type stands.
  EXPECT_EQ(meta["type"], "note");
  EXPECT_EQ(meta["tags"], Json::array({"x", "y"}));
  EXPECT_EQ(meta["importance"], 9);
  // An object is stored as its JSON text, with accented letters left unescaped, whereas the list
  // of tags comes back as a list.
  EXPECT_EQ(meta["extra"], R"({"clé": "é"})");
  EXPECT_EQ(meta["created_at"], "2025-05-05T10:00:00");
  EXPECT_EQ(meta["content_updated_at"], "2025-05-05T10:00:00");
  // The item gives no updated_at, so the import sets one itself and does not copy created_at, as
  // it does for the content date.
  EXPECT_NE(meta["updated_at"], "2025-05-05T10:00:00");
  EXPECT_EQ(db::collection->get({.ids = Strings{"a"}})["documents"][0], "  texte gardé tel quel ");
}

TEST_F(TransferTest, AMissingModelStopsTheImportKeepingTheBatchesAlreadyWritten) {
  Json items = Json::array();
  for (int i = 0; i < 100; ++i) items.push_back(memory("m" + std::to_string(1000 + i), "texte " + std::to_string(i)));
  {
    // The failing model is in place for this block only; the second import below needs the usual
    // fake again.
    testing::ScopedEmbedder failing(std::make_shared<FailingAfter>(70));
    EXPECT_THROW(import_all(items), models::ModelMissing);
  }
  // Of the 70 texts that could be embedded, 64 fill batches written before the failure. The other
  // 6 belong to the batch that failed, and none of that batch is stored.
  EXPECT_EQ(db::collection->count(), 64);
  // A second run skips what was written and imports the rest.
  EXPECT_EQ(import_all(items), result(36, 64, 0));
}

TEST_F(TransferTest, AFailedBatchIsWrittenAgainRowByRow) {
  Json items = Json::array();
  for (int i = 0; i < 10; ++i) items.push_back(memory("m" + std::to_string(i), "texte " + std::to_string(i)));
  // One wrong vector makes the collection refuse the whole batch of 11. The retry row by row saves
  // the ten good rows and counts this one as the single error.
  items.push_back(memory("bad", "bad row"));
  testing::ScopedEmbedder short_one(std::make_shared<ShortForOneText>());
  EXPECT_EQ(import_all(items), result(10, 0, 1));
  EXPECT_EQ(db::collection->count(), 10);
}

TEST_F(TransferTest, ProjectRecordsAreAddedNeverChanged) {
  db::projects_collection->add({.ids = {"Alpha"},
                                .embeddings = std::vector<store::Embedding>{FakeEmbedder::basis(3)},
                                .documents = std::vector<std::optional<std::string>>{"Ancien"},
                                .metadatas = std::vector<Json>{{{"name", "Alpha"}, {"created_at", "2026-01-01"}}}});
  // " Alpha " is trimmed to a stored name and left alone, even though overwrite is on. "alpha"
  // differs in case and is a new project. The blank name and the plain text are passed over
  // without counting as errors, so 2 records are added.
  const Json projects = Json::array({{{"name", " Alpha "}, {"description", "Nouveau"}},
                                     {{"name", "alpha"}, {"description", ""}, {"parent", "Alpha"}},
                                     {{"name", "Beta"}, {"description", "Le B"}, {"created_at", ""}},
                                     {{"name", "  "}},
                                     "pas un objet"});
  EXPECT_EQ(import_all({{"memories", Json::array()}, {"projects", projects}}, true), result(0, 0, 0, 2));
  const Json rows = project_rows();
  // Rows come back in byte order of their ids, capitals first: index 1 is Beta and index 2 is
  // alpha below.
  EXPECT_EQ(rows["ids"], Json::array({"Alpha", "Beta", "alpha"}));
  EXPECT_EQ(rows["documents"], Json::array({"Ancien", "Le B", ""}));
  EXPECT_EQ(json_text(rows["metadatas"][2]).find(R"("parent": "Alpha")") != std::string::npos, true);
  EXPECT_FALSE(rows["metadatas"][1].contains("parent"));
  // An empty creation date is treated as missing and filled in.
  EXPECT_NE(rows["metadatas"][1]["created_at"], "");
  const auto calls = fake->calls();
  // Two calls for two added records: a record that is already stored costs no embedding. The calls
  // follow the document's order, alpha before Beta, unlike the rows.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "alpha");  // no description: the name
  EXPECT_EQ(calls[1].first, "Le B");
}

TEST_F(TransferTest, AProjectExportKeepsItsExactMemoriesAndRecordsOfAnyCase) {
  put_memory("1", "t", live_meta("Straße"));
  put_memory("2", "t", live_meta("STRASSE"));
  // "Straße" and "STRASSE" are equal once case is folded, since ß folds to ss; lowering letters
  // one by one would not match them.
  for (const std::string name : {"Straße", "STRASSE", "Autre"}) {
    db::projects_collection->add({.ids = {name},
                                  .embeddings = std::vector<store::Embedding>{FakeEmbedder::basis(3)},
                                  .documents = std::vector<std::optional<std::string>>{""},
                                  .metadatas = std::vector<Json>{{{"name", name}}}});
  }
  const Json document = export_all("Straße");
  // Memories are matched by the exact project name, so the one filed under "STRASSE" stays out,
  // while the project records below match in any case.
  EXPECT_EQ(ids_of(document["memories"]), Strings{"1"});
  Strings names;
  for (const Json& record : document["projects"]) names.push_back(record["name"]);
  EXPECT_EQ(names, (Strings{"STRASSE", "Straße"}));
  // The stored record has no creation date, and the export writes an empty text for it rather than
  // dropping the key.
  EXPECT_EQ(document["projects"][0]["created_at"], "");
}

// Every row of the memories table as the file holds it, in id order.
std::vector<vault::index::Row> rows_in_file() {
  // Opens a connection of its own instead of asking db::collection, so the comparison covers what
  // reached the file and not what an index in memory may hold.
  std::vector<vault::index::Row> rows = store::read_rows(store::connect(config::db_path()), "memories");
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return rows;
}

// An import document of random items over a small pool of ids (so that some repeat and some are
// already stored): vectors that fit or not, items that are errors, metadata of every kind.
Json random_items(std::mt19937& random, std::size_t count) {
  Json items = Json::array();
  // Gives 0 to n - 1, so n must be above zero. All chance comes from the generator passed in, and
  // a fixed seed therefore repeats the same document from run to run of one build.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (std::size_t i = 0; i < count; ++i) {
    // About one item in 20 is an error, either no object at all or an object with blank content.
    if (pick(20) == 0) {
      items.push_back(pick(2) == 0 ? Json("pas un objet") : Json{{"id", "blank"}, {"content", " "}});
      continue;
    }
    // At most 150 different ids, so a document of 400 items is bound to repeat some.
    Json item = memory("m" + std::to_string(pick(150)), "texte " + std::to_string(i) + " mot" + std::to_string(pick(9)));
    // The day runs from 1 to 9 and fits behind the fixed 0. Dates are always given because an
    // import would otherwise use its clock, and two runs over the same items would differ.
    item["created_at"] = "2026-02-0" + std::to_string(1 + pick(9)) + "T10:00:00+00:00";
    item["updated_at"] = item["created_at"];
    item["project"] = "p" + std::to_string(pick(4));
    if (pick(2) == 0) item["tags"] = Json::array({"t" + std::to_string(pick(5))});
    if (pick(3) == 0) item["extra"] = {{"n", pick(100)}, {"x", 0.5}};
    if (pick(4) == 0) item["type"] = nullptr;
    // 0 leaves the vector out, 1 makes one of 384 values that is kept, and 2 makes one of 383 that
    // is dropped, so the text is embedded instead.
    const int vector = pick(3);
    if (vector > 0) {
      std::vector<double> values(vector == 1 ? 384 : 383);
      // Thousandths from -1 to 1: a pick of 0 gives -1.0 and a pick of 2000 gives 1.0.
      for (double& value : values) value = static_cast<double>(pick(2001) - 1000) / 1000;
      item["embedding"] = values;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// The command line imports without its index: the rows written, the counts and the errors must
// be those of an import that keeps the index, over stores that hold some of the ids already and
// stored vectors of another length.
TEST_F(TransferTest, AnImportThatLeavesTheIndexWritesTheSameRows) {
  std::mt19937 random(3211);
  const Json items = random_items(random, 400);
  struct Case {
    const char* name;
    bool overwrite;
    std::function<void()> before;  // the store's rows before the import
    bool refused;                  // the store refuses every row: the import fails
  };
  const auto some_stored = [] {
    // Stores m0, m7 and so on up to m147, 22 of the 150 ids the items can use.
    for (int i = 0; i < 150; i += 7) put_memory("m" + std::to_string(i), "déjà là", live_meta("p1"));
  };
  // A row of 3 values: rewriting it is allowed, keeping it refuses every 384-value row.
  const auto short_vector = [](const std::string& id) {
    // The inner function copies the id, because it runs later, inside the loop over the cases,
    // when the reference passed in may no longer be valid.
    return [id] {
      db::collection->add({.ids = {id},
                           .embeddings = std::vector<store::Embedding>{std::vector<float>(3, 0.5f)},
                           .documents = std::vector<std::optional<std::string>>{"court"},
                           .metadatas = std::vector<Json>{live_meta("p1")}});
    };
  };
  // An item near the start of the document, so that its row is rewritten in the first batch. The
  // second item is used when the first is plain text and has no id.
  const std::string first_id = items[0].is_object() ? items[0]["id"].get<std::string>() : items[1]["id"].get<std::string>();
  // In the last case no item is called "ailleurs", so its 3-value row survives even with overwrite
  // on and the store refuses the 384-value rows. In the case before it the short row is itself
  // replaced, and the import goes through.
  const std::vector<Case> cases = {
      {"empty store", false, [] {}, false},
      {"some stored, kept", false, some_stored, false},
      {"some stored, overwritten", true, some_stored, false},
      {"a short vector rewritten by the first batch", true, short_vector(first_id), false},
      {"a short vector kept", true, short_vector("ailleurs"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      Json result;
      std::string error;
      std::vector<vault::index::Row> rows;
    };
    std::vector<Outcome> outcomes;
    // Both runs start from the same state: a new home, then the case's own rows. The order matters
    // below, where outcome 0 is the run that keeps the index and outcome 1 the run that leaves it.
    for (const IndexUpkeep index : {IndexUpkeep::kept, IndexUpkeep::left}) {
      testing::TempHome fresh;
      c.before();
      Outcome outcome;
      try {
        outcome.result = import_all(items, c.overwrite, index);
      } catch (const ValueError& error) {
        // A refused import leaves the result null and its message here, so that both runs can be
        // compared whether they fail or not.
        outcome.error = error.what();
      }
      // Read before the end of the loop body, where the temporary home goes away; after a refusal
      // it shows what the failed run left behind.
      outcome.rows = rows_in_file();
      outcomes.push_back(std::move(outcome));
    }
    EXPECT_EQ(outcomes[0].result, outcomes[1].result);
    EXPECT_EQ(outcomes[0].error, outcomes[1].error);
    EXPECT_EQ(outcomes[1].error.empty(), !c.refused) << outcomes[1].error;
    if (!c.refused) {
      // Keeps the comparison from passing on two imports that both wrote next to nothing.
      EXPECT_GT(outcomes[1].result["imported"], 100);
    }
    // Stops the test on a difference, since the loop indexes both lists with the same i.
    ASSERT_EQ(outcomes[0].rows.size(), outcomes[1].rows.size());
    for (std::size_t i = 0; i < outcomes[0].rows.size(); ++i) {
      const auto& kept = outcomes[0].rows[i];
      const auto& left = outcomes[1].rows[i];
      EXPECT_EQ(kept.id, left.id);
      EXPECT_EQ(kept.document, left.document) << kept.id;
      EXPECT_EQ(kept.emb, left.emb) << kept.id;
      EXPECT_EQ(kept.meta, left.meta) << kept.id;
    }
  }
}

// The text of `items` (as random_items makes them) with each vector spelt as a file may spell
// it: numbers of every JSON form, some a float cannot hold or a real rounds to zero, values that
// are no numbers, and white space of every kind between the items.
std::string spelt_items(std::mt19937& random, const Json& items) {
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Ten numbers and five values that are none. 3.4e39 is above the largest float, about 3.4e38;
  // 12345678901234567890 fits an unsigned 64-bit integer but not a signed one;
  // -9223372036854775808 is the smallest signed one. "-0" and "-0.0" test whether the sign of zero
  // survives.
  static const std::vector<std::string> odd = {"-0",  "-0.0", "1e-3", "1E2", "7", "-12", "0.1e+1",
                                               "12345678901234567890", "-9223372036854775808", "3.4e39",
                                               "\"1\"", "null", "[1]", "true", "{\"a\": 1}"};
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += pick(3) == 0 ? " ,\n\t" : ",";
    // A copy, because the vector is erased from it further down.
    Json item = items[i];
    if (!item.is_object() || !item.contains("embedding")) {
      text += item.dump();
      continue;
    }
    std::string vector = pick(4) == 0 ? "[ " : "[";
    for (std::size_t k = 0; k < item["embedding"].size(); ++k) {
      if (k > 0) vector += ", ";
      // One value in 50 is replaced, so a vector of 384 gets about 8 odd spellings on average.
      vector += pick(50) == 0 ? odd[static_cast<std::size_t>(pick(static_cast<int>(odd.size())))]
                              : item["embedding"][k].dump();
    }
    vector += pick(4) == 0 ? " ]" : "]";
    // Erased once its text is built, so that the dump below does not write the vector a second
    // time.
    item.erase("embedding");
    std::string object = item.dump();
    // Puts the vector before the closing brace: {"id":"m1"} becomes {"id":"m1", "embedding":
    // [...]}. The leading comma is valid because an item always has other keys.
    object.insert(object.size() - 1, ", \"embedding\": " + vector);
    text += object;
  }
  return text + "]";
}

// An import read straight from its text writes the rows, and gives the reply and the faults,
// that reading the whole document first and importing its value gives: over documents of every
// shape, contents with escapes, repeated ids, stores that hold some of them, with and without
// overwrite, and documents that the quick reader or both readers refuse.
TEST_F(TransferTest, AnImportReadFromItsTextWritesWhatTheWholeDocumentWrites) {
  std::mt19937 random(4409);
  Json items = random_items(random, 150);
  const std::vector<std::string> contents = {"guillemets \"cités\" et \\ barre", "ligne\nsuivante\ttab",
                                             "é \u00e8 \xe2\x82\xac \xf0\x9f\x98\x80", "crochets ] } , [ {"};
  // Every eleventh item from the fourth on gets a content with quotes, escapes, multi-byte
  // characters or brackets, which a reader that cuts the text into items must not mistake for
  // structure. Plain-text items are left as they are.
  for (std::size_t i = 3; i < items.size(); i += 11) {
    if (items[i].is_object()) items[i]["content"] = contents[i % contents.size()] + std::to_string(i);
  }
  const std::string list = spelt_items(random, items);
  // Dated, as every item of the fixture: an import dates an undated memory with its own clock.
  const std::string dated = ", \"created_at\": \"2026-02-01T10:00:00+00:00\", \"updated_at\": \"2026-02-01T10:00:00+00:00\"";
  const std::string unicode_list = "[{\"id\": \"u1\", \"content\": \"caf\\u00e9 \\ud83d\\ude00 \\\"x\\\\\"" + dated + "}]";
  // The nesting pair sits on either side of the limit: the object, the "memories" list and 62 more
  // levels make 64 and are accepted, while 63 more make 65 and are refused. The first three
  // documents must stay in front, because the loop below picks them by position.
  const std::vector<std::string> documents = {
      list,
      "{\"source\": \"olmex-local\", \"memories\": " + list + ", \"projects\": [{\"name\": \"p1\"}], \"plans\": [1, 2]}",
      "{\"data\": " + list + ", \"overwrite\": true}",
      "{\"memories\": {\"not\": \"a list\"}, \"data\" : " + list + "}",
      "{\"data\": [1], \"memories\": " + list + "}",
      "  \n" + unicode_list + "\n",
      "[]",
      // Left to the general parser: a real that rounds to zero, a key twice, a byte order mark.
      "[{\"id\": \"z\", \"content\": \"zéro\", \"importance\": 1e-400" + dated + "}]",
      "{\"memories\": [], \"memories\": " + unicode_list + "}",
      "\xef\xbb\xbf" + unicode_list,
      // Faults, found before anything is written.
      list.substr(0, list.size() / 2),
      list.substr(0, list.size() - 1) + ", {\"content\": \"x\", \"importance\": 1e999}]",
      list.substr(0, list.size() - 1) + ", {\"content\": \"\\x\"}]",
      "{\"memories\": " + list + " x}",
      "[" + list + "}",
      "{\"memories\": [" + std::string(62, '[') + std::string(62, ']') + "]}",
      "{\"memories\": [" + std::string(63, '[') + std::string(63, ']') + "]}",
      "{\"memories\": []",
      "{\"plans\": [1, 2]}",
  };
  struct Outcome {
    Json result;
    std::string error;
    std::vector<vault::index::Row> rows;
  };
  // Runs one import in a home of its own and records the reply or the error, then the rows. The
  // "document: " prefix keeps the two kinds of error apart even if their messages were alike.
  const auto outcome_of = [](bool stored, const std::function<Json()>& import) {
    testing::TempHome fresh;
    if (stored) {
      // Stores m0, m5 and so on up to m145, 30 of the 150 ids the items can use.
      for (int i = 0; i < 150; i += 5) put_memory("m" + std::to_string(i), "déjà là", live_meta("p1"));
    }
    Outcome outcome;
    try {
      outcome.result = import();
    } catch (const DocumentError& error) {
      outcome.error = std::string("document: ") + error.what();
    } catch (const ValueError& error) {
      outcome.error = error.what();
    }
    outcome.rows = rows_in_file();
    return outcome;
  };
  // The store's state and the overwrite flag matter only to documents that write.
  const std::size_t writing = 3;
  std::size_t refused = 0;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    for (const bool stored : {false, true}) {
      for (const bool overwrite : {false, true}) {
        // The first three documents run in four combinations of stored rows and overwrite; those
        // after them run once, on an empty store without overwrite.
        if (d >= writing && (stored || overwrite)) continue;
        SCOPED_TRACE("document " + std::to_string(d) + (stored ? ", some stored" : "") + (overwrite ? ", overwrite" : ""));
        const std::string& text = documents[d];
        // The reference result: the text is parsed whole and its value imported. The next line
        // gives the same text to the direct reader, in another fresh home and without the index.
        const Outcome whole = outcome_of(stored, [&] { return import_all(parse_document(text), overwrite); });
        const Outcome cut = outcome_of(stored, [&] { return import_text(text, overwrite, IndexUpkeep::left); });
        EXPECT_EQ(cut.result, whole.result);
        EXPECT_EQ(cut.error, whole.error);
        // Counted on the reference side; the equality of errors just above ties the other side to
        // it.
        if (!whole.error.empty()) ++refused;
        ASSERT_EQ(cut.rows.size(), whole.rows.size());
        for (std::size_t i = 0; i < cut.rows.size(); ++i) {
          EXPECT_EQ(cut.rows[i].id, whole.rows[i].id);
          EXPECT_EQ(cut.rows[i].document, whole.rows[i].document) << whole.rows[i].id;
          // Byte for byte: -0 and 0 are equal floats but not equal rows.
          ASSERT_EQ(cut.rows[i].emb.has_value(), whole.rows[i].emb.has_value()) << whole.rows[i].id;
          if (whole.rows[i].emb) {
            EXPECT_EQ(store::encode_embedding(*cut.rows[i].emb), store::encode_embedding(*whole.rows[i].emb))
                << whole.rows[i].id;
          }
          // Compared as text, so that the order of keys and the way numbers are written count too.
          EXPECT_EQ(json_text(cut.rows[i].meta), json_text(whole.rows[i].meta)) << whole.rows[i].id;
        }
      }
    }
  }
  // The fixture reaches both sides: documents imported and documents refused.
  EXPECT_EQ(refused, 8u);
  // Makes sure the random list really imports many rows, since two empty results would also be
  // equal.
  EXPECT_GT(outcome_of(false, [&] { return import_text(list); }).result["imported"], 50);
}

TEST(TransferDocumentTest, DocumentsAreReadWithTheNestingLimitOfProtocolFrames) {
  EXPECT_EQ(parse_document(R"({"data": [1, 2]})"), (Json{{"data", {1, 2}}}));
  const std::string deep(MAX_DOCUMENT_DEPTH, '[');
  EXPECT_NO_THROW(parse_document(deep + std::string(MAX_DOCUMENT_DEPTH, ']')));
  // The brackets are balanced, so the refusal comes from the one level too many and not from a
  // missing bracket.
  EXPECT_THROW(parse_document("[" + deep + std::string(MAX_DOCUMENT_DEPTH + 1, ']')), DocumentError);
  EXPECT_THROW(parse_document("{"), DocumentError);
  // The byte FF never occurs in UTF-8, so a text that holds it is refused even though its JSON
  // structure is complete.
  EXPECT_THROW(parse_document("[\"\xff\"]"), DocumentError);
  // A number beyond the range of a real is a fault of the document too, not of the engine.
  EXPECT_THROW(parse_document(R"([{"content": "x", "importance": 1e999}])"), DocumentError);
}

}  // namespace
}  // namespace olmex::transfer
