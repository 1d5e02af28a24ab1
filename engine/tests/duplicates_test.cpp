/*
 * Checks which stored memories are reported as duplicates of a new text and which as
 * contradictions of it. The new text is the vector on axis 0, and add() stores rows at a chosen
 * similarity to it, so each test sets up exact distances and compares the ids that come back, best
 * first. find_similar gets its threshold as an argument, while detect_contradictions takes its
 * bounds from the installed configuration and also compares the subjects and values of the texts.
 * The configuration is shared by the whole process, so the fixture puts the defaults back before
 * and after every test.
 */
#include "olmex_core/tools/duplicates.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_embedder.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/storage/store.hpp"
#include "test_support.hpp"

namespace olmex::search {
namespace {

using testing::FakeEmbedder;
using Strings = std::vector<std::string>;

// The two sentences differ only in the amount: same subject, diverging value. A row with the first
// text contradicts the second whenever its similarity lies in the band.
const std::string kLoyer1200 = "Le loyer de l'appartement est de 1 200 €.";
const std::string kLoyer1350 = "Le loyer de l'appartement est de 1 350 €.";

// Keys in `extra` replace the defaults or add to them but cannot remove one; tests that need a key
// missing erase it from the result.
Json note_of(const std::string& project, Json extra = Json::object()) {
  Json meta = {{"type", "note"}, {"project", project}, {"tags", Json::array({"maison"})},
               {"importance", 5}, {"archived", false}};
  for (auto it = extra.begin(); it != extra.end(); ++it) meta[it.key()] = it.value();
  return meta;
}

Strings ids_of(const Json& entries) {
  Strings out;
  for (const Json& e : entries) out.push_back(e.at("id").get<std::string>());
  return out;
}

// Every stored memory gets an axis of its own, so its similarity to the new text (axis 0) is
// exactly the one chosen, whatever the other rows.
class DuplicatesTest : public ::testing::Test {
 protected:
  // Tests install configurations of their own, so each one starts from the defaults whatever ran
  // before it.
  void SetUp() override { config::install(config::Config{}); }
  void TearDown() override {
    config::install(config::Config{});
    store::close_all();
  }

  void add(const std::string& id, double similarity, const std::string& text,
           const Json& meta = note_of("maison")) {
    // Taking a new axis for every row keeps two rows of the same similarity from being the same
    // vector. The counter goes on after rows are deleted, so axes are not used twice within a
    // test.
    memories.add({.ids = {id},
                  .embeddings = std::vector<store::Embedding>{
                      FakeEmbedder::blend(0, next_axis++, similarity)},
                  .documents = std::vector<std::optional<std::string>>{text},
                  .metadatas = std::vector<Json>{helpers::serialize_meta(meta)}});
  }

  static std::vector<float> fresh() { return FakeEmbedder::basis(0); }

  // The similarity the collection reports for `id`, to put a threshold exactly on it.
  double reported(const std::string& id) {
    // Asks for as many rows as the collection holds, with the floor at 0.0, so that the store's
    // usual cut does not hide the row looked for.
    const Json found = memories.query(
        {.query_embeddings = {fresh()}, .n_results = memories.count(), .min_similarity = 0.0});
    for (std::size_t i = 0; i < found["ids"][0].size(); ++i) {
      // The vectors hold floats, so this value can differ from the 0.92 given to add() in its last
      // digits; a threshold meant to lie exactly on a row has to be taken from here.
      if (found["ids"][0][i] == id) return 1.0 - found["distances"][0][i].get<double>();
    }
    throw std::logic_error("no row " + id);
  }

  Strings similar(double threshold, const std::string& project = "maison",
                  const std::string& type = "note") {
    return ids_of(find_similar(memories, fresh(), project, type, threshold));
  }
  // The default text holds the other rent, so rows stored with kLoyer1200 diverge from it without
  // further setup.
  Strings contradictions(const std::string& text = kLoyer1350,
                         const std::string& project = "maison",
                         const std::string& type = "note") {
    return ids_of(detect_contradictions(memories, fresh(), project, type, text));
  }

  // Declared before the collection, so the folder exists when the database is opened and outlives
  // the collection object.
  testing::TempDir tmp;
  store::SqliteCollection memories{"memories", tmp.path() / "olmex.sqlite"};
  // Axis 0 is taken by the new text, so the rows start at 1.
  std::size_t next_axis = 1;
};

TEST_F(DuplicatesTest, AnEmptyStoreHasNeitherDuplicatesNorContradictions) {
  // Even with a threshold of 0.0 the result is an empty array, not null.
  EXPECT_EQ(find_similar(memories, fresh(), "maison", "note", 0.0), Json::array());
  EXPECT_EQ(detect_contradictions(memories, fresh(), "maison", "note", kLoyer1350), Json::array());
}

// The duplicate threshold is inclusive and bounds the contradiction band from above; the
// contradiction threshold is inclusive from below. Each bound follows the configuration.
TEST_F(DuplicatesTest, SimilarityBandsFollowTheirThresholdsAtTheEdges) {
  // Two pairs, each straddling a default bound: 0.92 and 0.9199 around the duplicate threshold,
  // 0.80 and 0.7999 around the contradiction threshold. All four share one text, so only the
  // similarity sorts them.
  add("dup", 0.92, kLoyer1200);
  add("edge", 0.9199, kLoyer1200);
  add("low", 0.80, kLoyer1200);
  add("under", 0.7999, kLoyer1200);

  struct Case {
    const char* name;
    config::Config config;
    Strings similar;
    Strings contradictions;
  };
  config::Config exact_edges, wider_duplicates, lower_contradictions, full_subject,
      demanding_subject;
  exact_edges.DEDUP_THRESHOLD = reported("dup");
  exact_edges.CONTRADICTION_THRESHOLD = reported("low");
  // No row reaches 0.95, so there are no duplicates, and "dup" at 0.92 falls into the
  // contradiction band, whose upper bound has moved with the setting.
  wider_duplicates.DEDUP_THRESHOLD = 0.95;
  lower_contradictions.CONTRADICTION_THRESHOLD = 0.79;
  full_subject.FAITS_SEUIL_SUJET = 1.0;  // identical subject roots make a proximity of exactly 1
  // Just above the highest proximity, so no subject can match: the contradictions vanish while the
  // duplicates, which don't look at the subject, stay.
  demanding_subject.FAITS_SEUIL_SUJET = 1.01;
  const std::vector<Case> cases = {
      {"defaults", config::Config{}, {"dup"}, {"edge", "low"}},
      {"thresholds exactly on two rows", exact_edges, {"dup"}, {"edge", "low"}},
      {"duplicates from 0.95", wider_duplicates, {}, {"dup", "edge", "low"}},
      {"contradictions from 0.79", lower_contradictions, {"dup"}, {"edge", "low", "under"}},
      {"subject proximity exactly reached", full_subject, {"dup"}, {"edge", "low"}},
      {"subject proximity out of reach", demanding_subject, {"dup"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::install(c.config);
    // The threshold is passed by hand here, while contradictions() on the next line sees the
    // change only because the configuration was installed first.
    EXPECT_EQ(similar(c.config.DEDUP_THRESHOLD), c.similar);
    EXPECT_EQ(contradictions(), c.contradictions);
  }
}

TEST_F(DuplicatesTest, AThresholdUnderTheStoreCutCanOnlyAddTheBestRow) {
  // At 0.14 the only row is also the best one, yet a threshold of 0.0 does not bring it back: a
  // floor below the cut still applies.
  add("faint", 0.14, kLoyer1200);
  EXPECT_EQ(similar(0.0), Strings{}) << "under the floor nothing comes back";

  // Both rows lie under the store's cut, so only the better one, 0.60, comes back as a fallback.
  // The caller's threshold still applies to it: with 0.7 nothing is left.
  add("weak", 0.50, kLoyer1200);
  add("fair", 0.60, kLoyer1200);
  EXPECT_EQ(similar(0.0), Strings{"fair"});
  EXPECT_EQ(similar(0.7), Strings{});

  // A row above the cut ends the fallback: "fair" at 0.60 is gone although the threshold is still
  // 0.0.
  add("close", 0.85, kLoyer1200);
  EXPECT_EQ(similar(0.0), Strings{"close"});
}

TEST_F(DuplicatesTest, FetchesOneRowMoreThanAskedAndLeavesOutTheGivenId) {
  // Stored out of order, so the expected order can only come from the similarities.
  add("e", 0.95, "e");
  add("b", 0.98, "b");
  add("a", 0.99, "a");
  add("d", 0.96, "d");
  add("c", 0.97, "c");
  // A limit of 2 yields three rows. The spare one makes up for the row left out: without "a", the
  // rows b and c still fill the limit of 2.
  EXPECT_EQ(ids_of(find_similar(memories, fresh(), "maison", "note", 0.9, 2)),
            (Strings{"a", "b", "c"}));
  EXPECT_EQ(ids_of(find_similar(memories, fresh(), "maison", "note", 0.9, 2, "a")),
            (Strings{"b", "c"}));
  EXPECT_EQ(ids_of(find_similar(memories, fresh(), "maison", "note", 0.9)),
            (Strings{"a", "b", "c", "d", "e"}));
}

TEST_F(DuplicatesTest, EntriesCutTheTextAndFillMissingKeys) {
  // 250 characters, two bytes each for the accented ones: the cut counts characters.
  std::string long_text = kLoyer1200;
  while (olmex::text::length(long_text) < 250) long_text += " é";
  // Each turn of the loop adds two characters and may overshoot by one, so the text is cut back to
  // exactly 250.
  long_text = std::string(olmex::text::prefix(long_text, 250));
  // 7 differs from the 5 used when no importance is stored, so the entry must have read it from
  // the row.
  add("long", 0.85, long_text, note_of("maison", {{"importance", 7}}));

  // Duplicates are cut at 200 characters, so the 250 here lose their last 50 and gain "...".
  const Json similar_entries = find_similar(memories, fresh(), "maison", "note", 0.8);
  ASSERT_EQ(similar_entries.size(), 1u);
  EXPECT_EQ(json_text(similar_entries[0]),
            json_text(Json{{"id", "long"},
                           {"content", std::string(olmex::text::prefix(long_text, 200)) + "..."},
                           {"similarity", 0.85},
                           {"type", "note"},
                           {"project", "maison"},
                           {"importance", 7}}));

  const Json contradiction_entries =
      detect_contradictions(memories, fresh(), "maison", "note", kLoyer1350);
  // Contradictions are cut at 300 characters instead, so the same text comes back whole and
  // without dots.
  ASSERT_EQ(contradiction_entries.size(), 1u);
  EXPECT_EQ(json_text(contradiction_entries[0]),
            json_text(Json{{"id", "long"},
                           {"content", long_text},
                           {"similarity", 0.85},
                           {"type", "note"},
                           {"project", "maison"},
                           {"importance", 7},
                           {"warning", CONTRADICTION_WARNING}}));

  // 250 + 60 = 310 characters, past the limit of 300. The amount stands at the start of the text,
  // so it still diverges, and 0.86 ranks it before "long".
  add("longer", 0.86, long_text + std::string(60, 'x'));
  const Json longer = detect_contradictions(memories, fresh(), "maison", "note", kLoyer1350);
  ASSERT_EQ(ids_of(longer), (Strings{"longer", "long"}));
  EXPECT_EQ(longer[0]["content"],
            std::string(olmex::text::prefix(long_text + std::string(60, 'x'), 300)) + "...");
}

TEST_F(DuplicatesTest, AnEntryOfAMemoryWithoutTypeProjectOrImportanceUsesDefaults) {
  add("bare", 0.9, "texte nu", {{"archived", false}});
  // Empty project and type lift both filters; with "maison" and "note" this row, which has neither
  // key, would not match.
  const Json entries = find_similar(memories, fresh(), "", "", 0.8);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["type"], "");
  EXPECT_EQ(entries[0]["project"], "");
  EXPECT_EQ(entries[0]["importance"], 5);
}

TEST_F(DuplicatesTest, AContradictionTakesTheSameSubjectAndADivergingValue) {
  struct Case {
    const char* name;
    std::string stored;
    std::string fresh;
    bool contradicts;
  };
  // Amounts are compared as numbers, so "1 200 €" and "1.200 euros" agree. A differing name counts
  // only when both texts state a decision, as "On a signé" does; one such side is not enough. A
  // value missing on either side is no contradiction.
  const std::vector<Case> cases = {
      {"another amount", kLoyer1200, kLoyer1350, true},
      {"the same amount written otherwise", kLoyer1200,
       "Le loyer de l'appartement est de 1.200 euros.", false},
      {"another date", "La livraison du canapé est prévue le 12 mai.",
       "La livraison du canapé est prévue le 14 mai.", true},
      {"another percentage", "La remise des adhérents du club est de 10 %.",
       "La remise des adhérents du club est de 15 %.", true},
      {"another duration", "Le préavis du bail de l'appartement est de 3 mois.",
       "Le préavis du bail de l'appartement est de 1 mois.", true},
      {"another name, both decided", "On a signé avec Korvel pour la livraison des meubles.",
       "On a signé avec Marlo pour la livraison des meubles.", true},
      {"another name, neither with a status", "La livraison des meubles passe par Korvel.",
       "La livraison des meubles passe par Marlo.", false},
      {"another name, one side with a status", "La livraison des meubles passe par Korvel.",
       "On a signé avec Marlo pour la livraison des meubles.", false},
      {"another subject", kLoyer1200, "Le forfait du téléphone portable est de 20 €.", false},
      {"no value on one side", kLoyer1200, "Le loyer de l'appartement est trop cher.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty filter deletes all rows, so each case is judged against its own row alone.
    memories.delete_({.where = Json::object()});
    // 0.85 lies inside the default band from 0.80 up to 0.92, which leaves the texts to decide the
    // outcome.
    add("stored", 0.85, c.stored);
    EXPECT_EQ(contradictions(c.fresh), c.contradicts ? Strings{"stored"} : Strings{});
  }
}

TEST_F(DuplicatesTest, WithoutAProjectDuplicatesComeFromEveryProjectButContradictionsDoNot) {
  add("in_project", 0.87, kLoyer1200, note_of("maison"));
  add("global", 0.86, kLoyer1200, note_of(""));
  Json no_project_key = note_of("");
  no_project_key.erase("project");
  add("unset", 0.85, kLoyer1200, no_project_key);

  // For duplicates an empty project means "any project"; for contradictions it means "no project",
  // which covers both an empty value and a missing key.
  EXPECT_EQ(similar(0.8, ""), (Strings{"in_project", "global", "unset"}));
  EXPECT_EQ(contradictions(kLoyer1350, ""), (Strings{"global", "unset"}));
}

TEST_F(DuplicatesTest, OtherProjectsOtherTypesAndArchivedMemoriesAreNeverCandidates) {
  add("elsewhere", 0.95, kLoyer1200, note_of("bureau"));
  add("preference", 0.94, kLoyer1200, note_of("maison", {{"type", "preference"}}));
  add("archived", 0.93, kLoyer1200, note_of("maison", {{"archived", true}}));
  // A row without the "archived" key is left out as well: a candidate must carry it with the value
  // false.
  Json unmarked = note_of("maison");
  unmarked.erase("archived");
  add("unmarked", 0.85, kLoyer1200, unmarked);
  // The archived row at 0.93 lies above the contradiction band and would be missing there anyway.
  // This one, at 0.84, lies inside it, so only the archived filter can keep it out.
  add("faded", 0.84, kLoyer1200, note_of("maison", {{"archived", true}}));

  EXPECT_EQ(similar(0.8), Strings{});
  EXPECT_EQ(contradictions(), Strings{});
  // Without project and type the first two rows return, but the archived and unmarked ones stay
  // out, although all of them reach 0.8.
  EXPECT_EQ(similar(0.8, "", ""), (Strings{"elsewhere", "preference"}));
}

TEST_F(DuplicatesTest, CollectionErrorsReachTheCaller) {
  add("one", 0.9, kLoyer1200);
  const std::vector<float> wrong_size(3, 1.0f);
  // The error must not turn into an empty array, which a caller would read as "no duplicate
  // found".
  EXPECT_THROW(find_similar(memories, wrong_size, "maison", "note", 0.9), ValueError);
  EXPECT_THROW(detect_contradictions(memories, wrong_size, "maison", "note", kLoyer1350),
               ValueError);
}

}  // namespace
}  // namespace olmex::search
