/*
 * Tests storing and updating memories, checking the reply together with the row, the access log
 * and the log messages it leaves. Most tests fix similarities with place, store through note or
 * store at a fixed instant, then read back with rows, meta_of and document_of. The later tests are
 * about writes being whole or absent: database triggers refuse a statement, a second writer steps
 * in during an update, two processes store at once and a child process is killed while storing.
 * They open a second SqliteCollection on the same database file to act as another writer or to
 * read what was really stored.
 */
#include "olmex_core/tools/memory.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_test.hpp"
#include "fake_embedder.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"
#include "test_support.hpp"

namespace olmex::memory {
namespace {

using testing::FakeEmbedder;
using Strings = std::vector<std::string>;

// The two sentences differ only in the amount, which makes them a contradiction about one subject
// and not two unrelated notes.
const std::string kLoyer1200 = "Le loyer de l'appartement est de 1 200 €.";
const std::string kLoyer1350 = "Le loyer de l'appartement est de 1 350 €.";

using testing::at;

Strings ids_of(const Json& entries) {
  Strings out;
  // at throws when an entry has no id, so a malformed reply fails the test and cannot pass as a
  // shorter list.
  for (const Json& e : entries) out.push_back(e.at("id").get<std::string>());
  return out;
}

// The order is kept because several tests check the position of keys, such as which one comes
// last.
Strings keys_of(const Json& map) {
  Strings out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

// Each test stores into the shared memories collection of a fresh data folder, with the fake
// embedder: texts given a vector with `place` get chosen similarities, any other text a vector
// of its own that is close to nothing.
class MemoryStoreTest : public testing::EngineTest {
 protected:
  // `text` embeds with similarity `similarity` to basis(0), on an axis of its own.
  void place(const std::string& text, double similarity) {
    // At 1.0 the text gets basis(0) itself and uses up no axis. Below that, two placed texts share
    // only axis 0, so their similarity to each other is the product of their values: 0.80 and 0.77
    // give about 0.62. The number given is therefore the one met only against a text placed at
    // 1.0.
    fake->set(text, similarity >= 1.0 ? FakeEmbedder::basis(0)
                                      : FakeEmbedder::blend(0, next_axis++, similarity));
  }

  // The fixed instant makes the written timestamps predictable. Tests that need a later moment
  // call memory_store themselves.
  static Json store(Json args) { return memory_store(args, at("2026-04-03T07:05:09Z")); }
  static Json note(const std::string& content, Json extra = Json::object()) {
    Json args = {{"content", content}, {"type", "note"}};
    // `extra` is laid over the defaults, so a test may also replace the type.
    args.update(extra);
    return store(args);
  }

  static Json rows() { return db::collection->get(); }
  static Json meta_of(const std::string& id) {
    const Json found = db::collection->get({.ids = Strings{id}});
    // Null stands for a memory that is gone, so callers can tell it from one with empty metadata.
    if (found["ids"].empty()) return nullptr;
    return helpers::deserialize_meta(found["metadatas"][0]);
  }
  // Expects the row to exist, since it takes the first document without looking; meta_of is the
  // one that copes with a missing id.
  static std::string document_of(const std::string& id) {
    return db::collection->get({.ids = Strings{id}})["documents"][0].get<std::string>();
  }

  // Axis 0 is the shared reference direction, so the texts' own axes start at 1.
  std::size_t next_axis = 1;
};

TEST_F(MemoryStoreTest, AStoreWritesOneRowWithEveryKeyInOrderAndLogsTheAccess) {
  testing::LogCapture logs;
  // The surrounding white space must be stripped, and the unknown key must be ignored without an
  // error or a trace in the row.
  const Json result = store({{"content", "  Le chat dort sur le canapé.\n"},
                             {"type", "note"},
                             {"project", "maison"},
                             {"tags", {"chat"}},
                             {"importance", 7},
                             {"source", "plan:42"},
                             {"extra", "ignored"}});

  EXPECT_EQ(keys_of(result), (Strings{"status", "id", "type", "project", "tags", "auto_tagged"}));
  EXPECT_EQ(result["status"], "stored");
  const std::string id = result["id"].get<std::string>();
  // A UUID is written as 32 hexadecimal digits and 4 hyphens. The version digit opens the third
  // group, at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4') << "a version 4 UUID";
  EXPECT_EQ(result["tags"], Json({"chat"}));
  EXPECT_EQ(result["auto_tagged"], false);

  const Json stored = rows();
  ASSERT_EQ(stored["ids"], Json({id}));
  EXPECT_EQ(stored["documents"][0], "Le chat dort sur le canapé.");
  const std::string now = "2026-04-03T07:05:09+00:00";
  // Comparing as text also pins the key order and the form of numbers, where 7 and 7.0 would
  // differ. The spoken date is in local time: 07:05 UTC becomes 09h05.
  EXPECT_EQ(json_text(meta_of(id)),
            json_text(Json{{"type", "note"},
                           {"project", "maison"},
                           {"tags", {"chat"}},
                           {"importance", 7},
                           {"created_at", now},
                           {"updated_at", now},
                           {"content_updated_at", now},
                           {"spoken_at", "vendredi 3 avril 2026 à 09h05"},
                           {"last_accessed_at", now},
                           {"related_ids", Json::array()},
                           {"archived", false},
                           {"confirmations", 1},
                           {"status", "confirmed"},
                           {"sensitivity", "normal"},
                           {"source", "plan:42"}}));

  // One embedding, of the stripped text, with the query prefix.
  EXPECT_EQ(fake->calls(), (std::vector<std::pair<std::string, std::string>>{
                               {"Le chat dort sur le canapé.", "query"}}));
  // A store counts as an access of the new memory, logged with an empty query since nothing was
  // searched for.
  const Json log = db::query_access_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["memory_id"], id);
  EXPECT_EQ(log[0]["surface"], "memory_store");
  EXPECT_EQ(log[0]["query"], "");
  const Strings messages = logs.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Stored | id=" + id.substr(0, 8) + " | type=note | importance=7"),
            messages.end());
  // The word is in both the text and the tag; the log may carry the shortened id, the type and the
  // importance, but not what was remembered.
  for (const std::string& m : messages) EXPECT_EQ(m.find("chat"), std::string::npos) << m;
}

TEST_F(MemoryStoreTest, OptionalKeysAreWrittenOnlyWhenTheyApply) {
  // The status argument is stored as fact_status, because the key status already holds the
  // confirmation state. Confidence is given as the integer 1 to check that it is stored as a real.
  const Json result = note("On a décidé de garder le loyer à 1 200 €.",
                           {{"status", "decision"},
                            {"confidence", 1},
                            {"due", "2026-05-20"},
                            {"sensitivity", "private"}});
  EXPECT_EQ(result["sensitivity"], "private");
  const Json meta = meta_of(result["id"].get<std::string>());
  const Strings keys = keys_of(meta);
  // Optional keys are appended after the fixed ones, so they are the last four here.
  EXPECT_EQ(Strings(keys.end() - 4, keys.end()),
            (Strings{"fact_status", "status_auto", "confidence", "due"}));
  EXPECT_EQ(meta["fact_status"], "decision");
  EXPECT_EQ(meta["status_auto"], "decision");
  EXPECT_TRUE(meta["confidence"].is_number_float());
  EXPECT_EQ(meta["sensitivity"], "private");

  // Blank strings count as not given, so no optional key follows source, and the reply mentions
  // sensitivity only when it is not the normal one.
  const Json plain = note("Une note sans rien de plus.", {{"status", ""}, {"due", ""}});
  EXPECT_FALSE(plain.contains("sensitivity"));
  const Json bare = meta_of(plain["id"].get<std::string>());
  EXPECT_EQ(keys_of(bare).back(), "source");
  EXPECT_EQ(bare["importance"], 5);
}

TEST_F(MemoryStoreTest, InvalidArgumentsRaiseBeforeAnythingIsEmbeddedOrWritten) {
  struct Case {
    Json args;
    const char* message;
  };
  // Content is checked before type, so a missing content gives the same error as a blank one. A
  // missing type is reported as null.
  const std::vector<Case> cases = {
      {{{"content", " \n\t "}, {"type", "note"}}, "content vide"},
      {{{"type", "note"}}, "content vide"},
      {{{"content", "texte"}, {"type", "bidule"}}, "type invalide : bidule"},
      {{{"content", "texte"}}, "type invalide : null"},
      {{{"content", "texte"}, {"type", "note"}, {"status", "final"}},
       "status invalide : final (proposal | decision)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      store(c.args);
      // ADD_FAILURE records the problem and goes on, where FAIL would leave the test and skip the
      // remaining cases.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Checked after the loop, so it covers all the refused calls at once.
  EXPECT_TRUE(fake->calls().empty());
  EXPECT_EQ(db::collection->count(), 0);
}

TEST_F(MemoryStoreTest, PrivateTextIsSkippedWhateverItsType) {
  testing::LogCapture logs;
  // The type is invalid, yet no error is raised: the private marker is looked for before the other
  // arguments are checked, and leading spaces do not hide it.
  const Json result = store({{"content", "  ## mon code secret"}, {"type", "bidule"}});
  EXPECT_EQ(json_text(result),
            json_text(Json{{"status", "skipped_private"},
                           {"message",
                            "Message privé (##) — non mémorisé, conformément au mode privé."}}));
  EXPECT_TRUE(fake->calls().empty());
  EXPECT_EQ(db::collection->count(), 0);
  EXPECT_TRUE(db::query_access_log().empty());
  // Equality with a single message shows that the line about skipping is the only one, and that it
  // does not repeat the private text.
  EXPECT_EQ(logs.messages(), Strings{"memory_store ignoré : marqueur privé ## (non mémorisé)"});
}

TEST_F(MemoryStoreTest, AnExactRepeatReinforcesTheMemoryInsteadOfAddingARow) {
  place("Le train part à 8 h.", 1.0);
  const std::string id = note("Le train part à 8 h.")["id"].get<std::string>();
  // Metadata is left out on purpose, since reinforcing changes it; only the text and the vector
  // must come back identical.
  const Json before = db::collection->get({.include = Strings{"documents", "embeddings"}});

  testing::LogCapture logs;
  // Calls memory_store directly to repeat the text a day later, so renewed dates can be told from
  // kept ones.
  const Json second =
      memory_store({{"content", "Le train part à 8 h."}, {"type", "note"}},
                   at("2026-04-04T10:00:00Z"));
  // One repeat takes confirmations from 1 to 2 and importance from the default 5 to 6.
  EXPECT_EQ(json_text(second),
            json_text(Json{{"status", "reinforced"},
                           {"id", id},
                           {"confirmations", 2},
                           {"importance", 6},
                           {"memory_status", "confirmed"},
                           {"message", "Fait déjà connu — mémoire renforcée (pas de doublon créé)."}}));
  EXPECT_EQ(logs.messages(),
            Strings{"Reinforced | id=" + id.substr(0, 8) + " | confirmations=2 | importance=6"});
  EXPECT_EQ(db::collection->get({.include = Strings{"documents", "embeddings"}}), before)
      << "text and embedding unchanged";
  const Json meta = meta_of(id);
  EXPECT_EQ(meta["created_at"], "2026-04-03T07:05:09+00:00");
  // These three dates move to the time of the repeat, while the creation date checked above stays
  // at the first store.
  for (const char* key : {"updated_at", "content_updated_at", "last_accessed_at"}) {
    EXPECT_EQ(meta[key], "2026-04-04T10:00:00+00:00") << key;
  }
  EXPECT_EQ(db::query_access_log().size(), 1u) << "a reinforcement adds no access row";

  EXPECT_EQ(note("Le train part à 8 h.")["confirmations"], 3);
  EXPECT_EQ(db::collection->count(), 1);
}

TEST_F(MemoryStoreTest, RepeatsIgnoreCasePunctuationAndSymbolsButNotRewording) {
  place("Le budget est de 5 000 €.", 1.0);
  // Differs from the first text only by the capital, the final point and the euro sign, so it
  // counts as the same fact. The third text uses other words and becomes a row of its own, with
  // the first one reported as similar.
  place("le budget est de 5 000", 0.97);
  place("Le budget prévu se monte à 5 000 €.", 0.93);
  const std::string id = note("Le budget est de 5 000 €.")["id"].get<std::string>();

  EXPECT_EQ(note("le budget est de 5 000")["status"], "reinforced");

  const Json reworded = note("Le budget prévu se monte à 5 000 €.");
  EXPECT_EQ(reworded["status"], "stored");
  ASSERT_EQ(ids_of(reworded["similar"]), Strings{id});
  EXPECT_EQ(reworded["similar"][0]["similarity"], 0.93);
  EXPECT_EQ(reworded["similar_message"],
            "1 souvenir(s) proche(s) conservé(s) tel(s) quel(s). Si le nouveau remplace l'un "
            "d'eux, l'enregistrer avec supersedes=[id].");
  EXPECT_EQ(db::collection->count(), 2);
}

TEST_F(MemoryStoreTest, ImportanceStopsAtTen) {
  place("Anniversaire de Léa le 12 mai.", 1.0);
  const std::string id =
      note("Anniversaire de Léa le 12 mai.", {{"importance", 10}})["id"].get<std::string>();
  // Importance would go from 10 to 11 and is held at 10; the confirmation is still counted.
  const Json reinforced = note("Anniversaire de Léa le 12 mai.");
  EXPECT_EQ(reinforced["importance"], 10);
  EXPECT_EQ(reinforced["confirmations"], 2);
}

// Rows that came in by import may lack counts or hold another status: a missing count reads as
// 1 (importance as 5), and the status becomes "confirmed" only from the third confirmation.
TEST_F(MemoryStoreTest, ReinforcingAnImportedMemoryFillsMissingCountsAndConfirmsFromThree) {
  place("Le wifi s'appelle Maison.", 1.0);
  struct Case {
    const char* name;
    Json meta;
    long long confirmations;
    long long importance;
    const char* memory_status;
  };
  // In the first case the missing counts read as 1 and 5 and become 2 and 6, too few confirmations
  // to change the status. In the second, 2 becomes 3 and the status turns to confirmed. In the
  // third, a missing status is reported as confirmed.
  const std::vector<Case> cases = {
      {"no counts", {{"type", "note"}, {"archived", false}, {"status", "provisional"}}, 2, 6,
       "provisional"},
      {"third confirmation",
       {{"type", "note"}, {"archived", false}, {"status", "provisional"}, {"confirmations", 2},
        {"importance", 3}},
       3, 4, "confirmed"},
      {"no status", {{"type", "note"}, {"archived", false}}, 2, 6, "confirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty filter deletes all rows, so the fixed id can be added again and the cases do not
    // influence each other.
    db::collection->delete_({.where = Json::object()});
    // Written directly to the collection, because memory_store would fill in the very keys that
    // must be missing.
    db::collection->add({.ids = {"imported"},
                         .embeddings = std::vector<store::Embedding>{FakeEmbedder::basis(0)},
                         .documents = std::vector<std::optional<std::string>>{
                             "Le wifi s'appelle Maison."},
                         .metadatas = std::vector<Json>{c.meta}});
    const Json result = note("Le wifi s'appelle Maison.");
    EXPECT_EQ(result["id"], "imported");
    EXPECT_EQ(result["confirmations"], c.confirmations);
    EXPECT_EQ(result["importance"], c.importance);
    EXPECT_EQ(result["memory_status"], c.memory_status);
    // The default makes a row without a status equal to a confirmed one, so the test does not
    // demand that the key be written.
    EXPECT_EQ(meta_of("imported").value("status", Json("confirmed")), c.memory_status);
  }
}

// What each mode does with and without a near-duplicate of different text (similarity 0.95).
TEST_F(MemoryStoreTest, ModesOfOnSimilar) {
  struct Case {
    const char* name;
    Json args;
    // Reply status expected when the second text meets the first.
    const char* with_duplicate;
    // Whether near-duplicates are looked for at all; on a stored reply it shows as the presence of
    // `similar`.
    bool searched;
  };
  // An explicit on_similar wins over force, which acts like "new" only when no mode is given. An
  // unknown mode behaves like "reinforce" and raises no error.
  const std::vector<Case> cases = {
      {"smart (default)", Json::object(), "stored", true},
      {"new", {{"on_similar", "new"}}, "stored", false},
      {"force without mode", {{"force", true}}, "stored", false},
      {"force with smart", {{"force", true}, {"on_similar", "smart"}}, "stored", true},
      {"skip", {{"on_similar", "skip"}}, "duplicate_candidate", true},
      {"reinforce", {{"on_similar", "reinforce"}}, "reinforced", true},
      {"unknown mode", {{"on_similar", "bizarre"}}, "reinforced", true},
      {"update", {{"on_similar", "update"}}, "updated_existing", true},
  };
  place("Le train part à 8 h.", 1.0);
  place("Le train de 8 h part du quai 3.", 0.95);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::collection->delete_({.where = Json::object()});

    // The mode is already passed on the first store, to show that it has no effect while the
    // collection is empty.
    Json first = c.args;
    first.update({{"content", "Le train part à 8 h."}, {"type", "note"}});
    EXPECT_EQ(store(first)["status"], "stored") << "no near-duplicate: every mode stores";
    const std::string old_id = rows()["ids"][0].get<std::string>();

    Json second = c.args;
    second.update({{"content", "Le train de 8 h part du quai 3."}, {"type", "note"}});
    const Json result = store(second);
    EXPECT_EQ(result["status"], c.with_duplicate);
    // Turned into a std::string because == between a const char* and a literal would compare
    // addresses, not text.
    const std::string status = c.with_duplicate;
    if (status == "stored") {
      EXPECT_EQ(result.contains("similar"), c.searched);
    }
    // A plain store is the only outcome that adds a row; the others leave the first memory alone
    // or change it in place.
    EXPECT_EQ(db::collection->count(), status == "stored" ? 2 : 1);
    if (status == "duplicate_candidate") {
      EXPECT_EQ(result["message"],
                "1 souvenir(s) très similaire(s). Utiliser on_similar='new'/'update'/'reinforce', "
                "force=true, ou memory_update.");
      EXPECT_EQ(ids_of(result["similar"]), Strings{old_id});
    }
    // Reinforcing keeps the old wording: the second text is not saved anywhere.
    if (status == "reinforced") {
      EXPECT_EQ(result["id"], old_id);
      EXPECT_EQ(document_of(old_id), "Le train part à 8 h.");
    }
    // Updating keeps the id but takes the new text, and the previous text moves into versions with
    // its date, importance and reason.
    if (status == "updated_existing") {
      EXPECT_EQ(result["versions"], 1);
      EXPECT_EQ(document_of(old_id), "Le train de 8 h part du quai 3.");
      const Json versions = meta_of(old_id)["versions"];
      EXPECT_EQ(json_text(versions),
                json_text(Json::array({{{"content", "Le train part à 8 h."},
                                        {"updated_at", "2026-04-03T07:05:09+00:00"},
                                        {"importance", 5},
                                        {"reason", "semantic upsert"}}})));
    }
  }
}

TEST_F(MemoryStoreTest, NearDuplicatesAreLookedForInTheSameTypeAndProjectOnly) {
  place("Réunion le lundi.", 1.0);
  const Json as_note = store({{"content", "Réunion le lundi."}, {"type", "note"}});
  const Json as_preference = store({{"content", "Réunion le lundi."}, {"type", "preference"}});
  EXPECT_EQ(as_preference["status"], "stored");
  EXPECT_FALSE(as_preference.contains("similar"));

  // A store with a project looks only inside that project, so the earlier note without one is not
  // a duplicate.
  const Json in_project = note("Réunion le lundi.", {{"project", "travail"}});
  EXPECT_EQ(in_project["status"], "stored") << "the global note is of no project";
  const Json in_other = note("Réunion le lundi.", {{"project", "maison"}});
  EXPECT_EQ(in_other["status"], "stored");
  // Without a project the search covers all of them, so the same text that was new three times
  // above now reinforces an existing note. Four rows remain from five stores.
  const Json everywhere = note("Réunion le lundi.");
  EXPECT_EQ(everywhere["status"], "reinforced") << "without a project every project counts";
  EXPECT_EQ(db::collection->count(), 4);
}

TEST_F(MemoryStoreTest, SupersedesMarksTheFirstFiveKnownIdsAndReportsTheRest) {
  Strings olds;
  for (int i = 0; i < 6; ++i) {
    olds.push_back(note("Ancienne version " + std::to_string(i), {{"project", "p"}})["id"]);
  }
  // Unknown and blank entries use up places in the limit: the first five are olds[0], "inconnu",
  // the blank, olds[1] and olds[2]. The last two entries are therefore neither marked nor
  // reported, and the blank one is dropped silently.
  const Json supersedes = {olds[0], "inconnu", "", olds[1], olds[2], olds[3], olds[4]};
  const Json result = memory_store(
      {{"content", "Nouvelle version."}, {"type", "note"}, {"supersedes", supersedes}},
      at("2026-04-05T12:00:00Z"));
  ASSERT_EQ(result["status"], "stored");
  const std::string id = result["id"].get<std::string>();
  EXPECT_EQ(result["superseded"], Json({olds[0], olds[1], olds[2]}));
  EXPECT_EQ(result["supersedes_ignored"], Json({"inconnu"}));
  EXPECT_EQ(meta_of(id)["supersedes"], Json({olds[0], olds[1], olds[2]}));
  for (int i = 0; i < 3; ++i) {
    const Json meta = meta_of(olds[i]);
    EXPECT_EQ(meta["superseded_by"], id);
    EXPECT_EQ(meta["superseded_at"], "2026-04-05T12:00:00+00:00");
    EXPECT_EQ(meta["archived"], false);
  }
  EXPECT_FALSE(meta_of(olds[3]).contains("superseded_by")) << "past the first five entries";
  // The new memory has no project, so the six rows found in p are exactly the old ones, the three
  // replaced ones included.
  const Json active = db::collection->get({.where = helpers::build_where("p", "note")});
  EXPECT_EQ(active["ids"].size(), 6u) << "replaced memories stay active";
}

TEST_F(MemoryStoreTest, ARepeatWithSupersedesMergesTheMarksIntoItsSortedList) {
  place("Le code du portail est 1234.", 1.0);
  const std::string b = note("Ancien code B.")["id"].get<std::string>();
  const std::string a = note("Ancien code A.")["id"].get<std::string>();
  // The first store already replaces b, so the repeat below has an existing list to merge a into.
  const std::string id = note("Le code du portail est 1234.", {{"supersedes", {b}}})["id"];

  // The repeat resolves to the memory `id` itself. Naming it in the list must not mark it as
  // replaced by itself, so it is reported as ignored next to the unknown id.
  const Json result = note("Le code du portail est 1234.", {{"supersedes", {a, id, "x"}}});
  EXPECT_EQ(result["status"], "reinforced");
  EXPECT_EQ(result["superseded"], Json({a}));
  EXPECT_EQ(result["supersedes_ignored"], Json({id, "x"})) << "never itself";
  // The ids are random, so their sorted order differs from run to run and has to be worked out
  // here.
  Strings sorted = {a, b};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(meta_of(id)["supersedes"], Json(sorted));
  EXPECT_EQ(meta_of(a)["superseded_by"], id);
  EXPECT_FALSE(meta_of(id).contains("superseded_by"));

  const Json plain = note("Le code du portail est 1234.", {{"supersedes", {"y"}}});
  // When the argument names nothing usable, the reply still carries the key with an empty list.
  EXPECT_EQ(plain["superseded"], Json::array());
  EXPECT_EQ(plain["supersedes_ignored"], Json({"y"}));
}

TEST_F(MemoryStoreTest, ContradictionsAreReportedEvenWithoutTheDuplicateSearch) {
  place(kLoyer1200, 1.0);
  place(kLoyer1350, 0.85);
  const std::string old_id = note(kLoyer1200, {{"project", "maison"}})["id"];
  // force turns off the search for near-duplicates, hence no `similar` below, but the check for
  // another value on the same subject runs all the same.
  const Json result = note(kLoyer1350, {{"project", "maison"}, {"force", true}});
  ASSERT_EQ(result["status"], "stored");
  EXPECT_EQ(ids_of(result["warnings"]), Strings{old_id});
  EXPECT_EQ(result["warning_message"],
            "1 souvenir(s) sur le même sujet avec une autre valeur. Si le nouveau souvenir les "
            "remplace, l'enregistrer avec supersedes=[id].");
  EXPECT_FALSE(result.contains("similar"));
  // At similarity 0.85 the old memory is also close enough to be listed as related, after the
  // warnings.
  EXPECT_EQ(keys_of(result).back(), "related_memories");
  EXPECT_FALSE(meta_of(old_id).contains("superseded_by")) << "reported, not touched";
}

TEST_F(MemoryStoreTest, RelatedMemoriesAreTheOtherCloseActiveMemoriesOfAnyProject) {
  place("Le chat s'appelle Tigre.", 1.0);
  place("Tigre est un chat roux.", 0.80);
  place("Tigre aime le thon.", 0.77);
  const Json first = note("Tigre est un chat roux.", {{"project", "maison"}, {"type", "user"}});
  EXPECT_FALSE(first.contains("related_memories")) << "alone in the store";
  // Starts over so that the memory can be stored again with an importance of its own, which the
  // related entry must show.
  db::collection->delete_({.where = Json::object()});

  const std::string close = note("Tigre est un chat roux.", {{"project", "maison"},
                                                             {"type", "user"},
                                                             {"importance", 8}})["id"];
  // At 0.77 to the last text this memory is not listed below while the one at 0.80 is, so the
  // floor lies between the two.
  note("Tigre aime le thon.");
  const Json result = note("Le chat s'appelle Tigre.");
  ASSERT_TRUE(result.contains("related_memories"));
  EXPECT_EQ(json_text(result["related_memories"]),
            json_text(Json::array({{{"id", close},
                                    {"content", "Tigre est un chat roux."},
                                    {"similarity", 0.8},
                                    {"type", "user"},
                                    {"project", "maison"},
                                    {"importance", 8}}})));

  // An archived memory is never proposed.
  Json meta = db::collection->get({.ids = Strings{close}})["metadatas"][0];
  // The metadata is read raw and written back raw, with its lists still encoded, so no conversion
  // is needed in between.
  meta["archived"] = true;
  db::collection->update({.ids = {close}, .metadatas = std::vector<Json>{meta}});
  // The earlier copy has to go first: otherwise the same text would reinforce it, and the missing
  // key would prove nothing about archived memories.
  db::collection->delete_({.ids = Strings{result["id"].get<std::string>()}});
  EXPECT_FALSE(note("Le chat s'appelle Tigre.").contains("related_memories"));
}

TEST_F(MemoryStoreTest, UpdateRewritesOneMemoryInPlace) {
  place("Le train part à 8 h.", 1.0);
  place("Le train part à 9 h.", 0.9);
  const std::string id = note("Le train part à 8 h.", {{"tags", {"train"}}})["id"];
  // Asks the fake directly for the vector of the old text, to compare with the stored one after
  // the rewrite.
  const std::vector<float> before = fake->embed("Le train part à 8 h.", "query");

  memory_update({{"id", id}, {"importance", 8}}, at("2026-04-04T00:00:00Z"));
  Json meta = meta_of(id);
  EXPECT_EQ(document_of(id), "Le train part à 8 h.");
  EXPECT_EQ(meta["importance"], 8);
  EXPECT_EQ(meta["tags"], Json({"train"}));
  EXPECT_EQ(meta["updated_at"], "2026-04-04T00:00:00+00:00");
  // updated_at follows any change, content_updated_at only a change of the text; here importance
  // alone was given.
  EXPECT_EQ(meta["content_updated_at"], "2026-04-03T07:05:09+00:00") << "text unchanged";

  testing::LogCapture logs;
  EXPECT_EQ(json_text(memory_update({{"id", id}, {"content", " Le train part à 9 h. "},
                                     {"project", "voyage"}},
                                    at("2026-04-05T00:00:00Z"))),
            json_text(Json{{"status", "updated"}, {"id", id}}));
  EXPECT_EQ(logs.messages(), Strings{"Updated | id=" + id.substr(0, 8)});
  meta = meta_of(id);
  EXPECT_EQ(document_of(id), "Le train part à 9 h.");
  EXPECT_EQ(meta["project"], "voyage");
  EXPECT_EQ(meta["content_updated_at"], "2026-04-05T00:00:00+00:00");
  // Embeddings are requested by name because the row's text and metadata have been checked
  // already.
  const Json row = db::collection->get({.ids = Strings{id}, .include = Strings{"embeddings"}});
  EXPECT_NE(row["embeddings"][0].get<std::vector<float>>(), before) << "embedded again";

  try {
    memory_update({{"id", "absent"}});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Souvenir introuvable : absent");
  }
}

// ---- Whole or nothing

// Everything a failed store must leave as it was: the rows as the process sees them, as a fresh
// reader sees them, and the table's counter.
struct Snapshot {
  // Rows through the collection this process already has open, including anything it keeps in
  // memory.
  std::string seen;
  // Rows through a collection opened for the occasion on the same file. Both views are compared
  // because a rollback could restore the file and leave the process with a change that no longer
  // exists there.
  std::string stored;
  // Table counter, which must not advance for a store that was undone.
  std::int64_t version;

  static Snapshot take() {
    // Embeddings are listed explicitly so that a changed vector counts as a difference too.
    const store::GetArgs all{.include = Strings{"documents", "metadatas", "embeddings"}};
    return {json_text(db::collection->get(all)),
            json_text(store::SqliteCollection("memories", config::db_path()).get(all)),
            store::table_version(store::connect(config::db_path()), "memories")};
  }
  // The defaulted comparison covers all three fields, so a difference in one of them is enough to
  // fail.
  bool operator==(const Snapshot&) const = default;
};

// Another writer changes the memory while memory_update embeds its text, between its read and
// its write: what that writer changed and memory_update does not change stays.
TEST_F(MemoryStoreTest, UpdateLaysItsChangesOnTheMemoryAsStoredAtItsWrite) {
  place("Le train part à 8 h.", 1.0);
  const std::string id = note("Le train part à 8 h.")["id"];
  // A collection object of its own on the same file plays the other writer.
  store::SqliteCollection other("memories", config::db_path());
  struct Case {
    const char* name;
    Json args;
    // Runs inside memory_update, after its read and before its write.
    std::function<void()> meanwhile;
    std::string text;
    Json expected;  // keys of the metadata afterwards
  };
  // The cases build on one another: they use one memory, so the confirmations set to 7 in the
  // first are still expected in the second. In the second, the other writer changes the text only,
  // so content_updated_at keeps its original date.
  const std::vector<Case> cases = {
      {"a key set meanwhile stays",
       {{"id", id}, {"importance", 8}},
       [&] { other.patch_meta({{.id = id, .set = {{"confirmations", 7}}}}); },
       "Le train part à 8 h.",
       {{"importance", 8}, {"confirmations", 7}}},
      {"a text rewritten meanwhile stays when no text is given",
       {{"id", id}, {"tags", {"train"}}},
       [&] {
         other.update({.ids = {id},
                       .documents = std::vector<std::optional<std::string>>{"Le train part à 10 h."}});
       },
       "Le train part à 10 h.",
       {{"tags", {"train"}}, {"confirmations", 7}, {"content_updated_at", "2026-04-03T07:05:09+00:00"}}},
      {"a given text replaces the text rewritten meanwhile",
       {{"id", id}, {"content", "Le train part à 11 h."}},
       [&] {
         other.update({.ids = {id},
                       .documents = std::vector<std::optional<std::string>>{"Le train part à 12 h."}});
       },
       "Le train part à 11 h.",
       {{"content_updated_at", "2026-04-06T00:00:00+00:00"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hooked to the next embedding, so the test relies on memory_update embedding even when only
    // importance or tags are given; otherwise the other writer's change would not happen.
    fake->before_next(c.meanwhile);
    memory_update(c.args, at("2026-04-06T00:00:00Z"));
    EXPECT_EQ(document_of(id), c.text);
    const Json meta = meta_of(id);
    // A missing key reads as null and fails the comparison under its own name, without an
    // exception that would end the test.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(meta.value(key, Json()), value) << key;
  }
  // When the memory disappears meanwhile, the update must fail and must not bring the row back.
  fake->before_next([&] { other.delete_({.ids = Strings{id}}); });
  EXPECT_THROW(memory_update({{"id", id}, {"importance", 3}}), ValueError);
  EXPECT_TRUE(rows()["ids"].empty());
}

TEST_F(MemoryStoreTest, AStoreThatFailsMidwayLeavesNoMarkAndNoCount) {
  place("Le code du portail est 1234.", 1.0);
  // Three memories to begin with: two that can be replaced, and one whose text the last two cases
  // repeat in order to reinforce it.
  const std::string old = note("Ancien code 1111.")["id"].get<std::string>();
  const std::string other = note("Ancien code 2222.")["id"].get<std::string>();
  const std::string kept = note("Le code du portail est 1234.")["id"].get<std::string>();
  struct Case {
    const char* name;
    std::string trigger;  // refuses one statement of the store's transaction
    Json args;
  };
  // The refusals hit different points of the transaction: the insert once the marks are set, the
  // second of two marks, a mark following a reinforcement, and the counter once the rows are
  // written. In each case the earlier steps must vanish too. The WHEN clause lets the other
  // updates through.
  const std::vector<Case> cases = {
      {"new row refused after the marks", "BEFORE INSERT ON memories",
       {{"content", "Nouveau code 5678."}, {"type", "note"}, {"supersedes", {old, other}}}},
      {"second mark refused", "BEFORE UPDATE ON memories WHEN NEW.id = '" + other + "'",
       {{"content", "Nouveau code 5678."}, {"type", "note"}, {"supersedes", {old, other}}}},
      {"mark refused after the reinforcement",
       "BEFORE UPDATE ON memories WHEN NEW.id = '" + old + "'",
       {{"content", "Le code du portail est 1234."}, {"type", "note"}, {"supersedes", {old}}}},
      {"counter refused at the commit", "BEFORE UPDATE ON meta",
       {{"content", "Le code du portail est 1234."}, {"type", "note"}, {"supersedes", {other}}}},
  };
  auto& raw = store::connect(config::db_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot before = Snapshot::take();
    // In SQLite, RAISE(ABORT) undoes only the statement that fired it and leaves the transaction
    // open, so undoing the earlier statements is up to the store's own rollback.
    raw.exec("CREATE TRIGGER refuse " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refusé'); END");
    EXPECT_THROW(store(c.args), sqlite::Error);
    // Reached even when the expectation above fails, because EXPECT_THROW does not leave the test;
    // the next case can then create a trigger of the same name.
    raw.exec("DROP TRIGGER refuse");
    EXPECT_EQ(Snapshot::take(), before);
  }
  // These checks name the visible effects of a partial write: no mark on the old memory, no extra
  // confirmation, and no access row beyond the three from the setup.
  EXPECT_FALSE(meta_of(old).contains("superseded_by"));
  EXPECT_EQ(meta_of(kept)["confirmations"], 1);
  EXPECT_EQ(db::query_access_log().size(), 3u);
  // The same stores go through once the database takes them.
  EXPECT_EQ(store(cases[2].args)["superseded"], Json({old}));
  EXPECT_EQ(meta_of(kept)["confirmations"], 2);
}

TEST_F(MemoryStoreTest, ACommittedStoreIsReportedStoredWhenItsAccessLogFails) {
  // Only the access log refuses its row. The memory is committed by then, so the caller must still
  // hear that it was stored.
  store::connect(config::db_path())
      .exec("CREATE TRIGGER refuse BEFORE INSERT ON access_log BEGIN SELECT RAISE(ABORT, 'plein'); END");
  testing::LogCapture logs;
  const Json result = note("Le vélo est au garage.");
  ASSERT_EQ(result["status"], "stored");
  EXPECT_EQ(document_of(result["id"].get<std::string>()), "Le vélo est au garage.");
  const Strings messages = logs.messages();
  // The message names the type of the error and not its text, so nothing from the database's
  // message reaches the log.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "log_access échoué : olmex::sqlite::Error"),
            messages.end());
}

// Counts that an import brought in can be anything a JSON number holds.
TEST_F(MemoryStoreTest, ReinforcingHugeStoredCountsSaturates) {
  place("Le chat s'appelle Tigre.", 1.0);
  const std::string id = note("Le chat s'appelle Tigre.")["id"].get<std::string>();
  struct Case {
    const char* name;
    Json confirmations;
    Json importance;
    // Expected confirmations once one more has been added.
    std::int64_t confirmed;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Adding 1 to the largest integer would overflow, so it stays there. 1e300 is first clamped to
  // that same limit and stays as well, while -1e300 is clamped to the smallest integer and then
  // rises by one, giving min + 1.
  const std::vector<Case> cases = {
      {"at the integer limit", kMax, kMax, kMax},
      {"huge reals", 1e300, 1e300, kMax},
      {"huge negative reals", -1e300, -1e300, std::numeric_limits<std::int64_t>::min() + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Raw metadata is changed and written back, standing in for values that memory_store itself
    // would not produce.
    Json meta = db::collection->get({.ids = Strings{id}})["metadatas"][0];
    meta["confirmations"] = c.confirmations;
    meta["importance"] = c.importance;
    db::collection->update({.ids = {id}, .metadatas = std::vector<Json>{meta}});
    const Json result = note("Le chat s'appelle Tigre.");
    EXPECT_EQ(result["confirmations"], c.confirmed);
    // Only the upper bound is checked, since a hugely negative importance may stay negative after
    // the increment.
    EXPECT_LE(result["importance"].get<std::int64_t>(), 10);
  }
}

using testing::exited_cleanly;
using testing::in_child;

TEST_F(MemoryStoreTest, TwoProcessesStoringOneTextAtOnceEndWithOneMemoryConfirmedTwice) {
  place("La réunion est jeudi à 10 h.", 1.0);
  // Which process comes first is left to the scheduler, so several rounds give different
  // interleavings a chance. Each has its own data folder and starts with no memory.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testing::TempHome fresh;
    // The pipe serves as a starting signal: both children block reading it, and the parent's
    // closing of the write end releases them together. A child must first close its own copy of
    // that end, or the end of file would not arrive.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      children.push_back(in_child([&] {
        ::close(go[1]);
        db::collection->count();  // the collection opened and loaded before the start
        char byte;
        // A return of 0 is the end of file; a byte or an error would mean that the start did not
        // go as planned.
        if (::read(go[0], &byte, 1) != 0) return false;  // released when the pipe closes
        // Either outcome is accepted here, because one child stores and the other reinforces, in
        // no fixed order.
        return note("La réunion est jeudi à 10 h.")["status"].is_string();
      }));
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t child : children) EXPECT_TRUE(exited_cleanly(child));
    // Opened after both children have ended, so it reads what they left in the file.
    const Json rows = store::SqliteCollection("memories", config::db_path()).get();
    ASSERT_EQ(rows["ids"].size(), 1u);
    // Two confirmations on one row show that both stores took effect. A lost update would leave 1,
    // and a missed duplicate would leave two rows.
    EXPECT_EQ(rows["metadatas"][0]["confirmations"], 2);
  }
}

// A child stores memory after memory, each replacing the one before, and reports each store
// once it returns; it is killed at a random moment, again and again.
TEST_F(MemoryStoreTest, AKilledWriterLeavesASoundStoreWithEveryReportedMemory) {
  // The seed appears in failure messages, so the same sequence of kill counts can be tried again,
  // though the exact moment of the kill still depends on timing.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  db::reset();
  std::set<std::string> reported;
  for (int round = 0; round < 5; ++round) {
    // The child reports ids over this pipe. The parent closes its copy of the write end after the
    // fork, so it sees the end of file once the child is dead.
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    const pid_t child = in_child([&] {
      ::close(reports[0]);
      // No memory has this id, so the first store has nothing to replace; later ones mark the
      // memory stored just before, which keeps marks and inserts together in the transactions
      // being interrupted.
      std::string previous = "absent";
      for (int i = 0;; ++i) {
        const std::string text =
            "Relevé " + std::to_string(round) + "-" + std::to_string(i) + " du compteur.";
        const Json result = memory_store(
            {{"content", text}, {"type", "note"}, {"supersedes", {previous, "inconnu"}}});
        previous = result.at("id").get<std::string>();
        // Written only after memory_store has returned, so a reported id is a promise that the
        // memory is already committed.
        const std::string line = previous + "\n";
        // A short or failed write ends the loop, which keeps the child from running on when its
        // reports can no longer be delivered.
        if (::write(reports[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          return false;
        }
      }
    });
    ::close(reports[1]);
    FILE* from_child = ::fdopen(reports[0], "r");
    ASSERT_NE(from_child, nullptr);
    // Waiting for at least one report guarantees some progress per round, which the final count of
    // five relies on.
    const int kill_after = std::uniform_int_distribution<int>(1, 25)(random);
    // A report is 36 characters and a newline, so one always fits with its terminator and fgets
    // does not split it.
    char line[128];
    for (int n = 0; n < kill_after && std::fgets(line, sizeof line, from_child); ++n) {
      reported.insert(std::string(line, std::strlen(line) - 1));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by signal proves that the child was still running its loop and had not stopped on an
    // error of its own.
    ASSERT_TRUE(WIFSIGNALED(status));
    // Reports already in the pipe survive the child and count as well. A last line without its
    // newline was cut short by the kill and is passed over.
    while (std::fgets(line, sizeof line, from_child)) {
      if (line[std::strlen(line) - 1] == '\n') reported.insert(std::string(line, std::strlen(line) - 1));
    }
    std::fclose(from_child);

    auto& raw = store::connect(config::db_path());
    // SQLite answers with the single row "ok" when it finds no damage to the file's structure.
    auto check = raw.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
    const Json rows = store::SqliteCollection("memories", config::db_path()).get();
    const Strings ids = rows["ids"].get<Strings>();
    const std::set<std::string> present(ids.begin(), ids.end());
    // The set grows over the rounds, so memories from earlier rounds are checked again after each
    // kill. The reverse is not required: a memory may be committed without having been reported.
    for (const std::string& id : reported) EXPECT_TRUE(present.contains(id)) << id;
    for (const Json& meta : rows["metadatas"]) {
      if (meta.contains("superseded_by")) {
        // The mark and the row it points to belong to one transaction, so after a kill either both
        // are there or neither is.
        EXPECT_TRUE(present.contains(meta["superseded_by"].get<std::string>()))
            << "marked as replaced by an absent memory";
      }
    }
  }
  EXPECT_GE(reported.size(), 5u);
}

}  // namespace
}  // namespace olmex::memory
