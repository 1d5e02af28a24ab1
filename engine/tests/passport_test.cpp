/*
 * Stores memories by hand and checks the passport built from them: a structured object with seven
 * sections and the text that presents the same content. Most tests call build_passport at a fixed
 * moment through build, so freshness and due dates give the same answer on any day. The cases
 * settle which type and importance lead to which section, how sections are sorted, capped and cut,
 * and which projects count as active. The last test goes through memory_passport to check its
 * arguments and the synthesis when no language model answers.
 */
#include "olmex_core/tools/passport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/storage/db.hpp"
#include "test_support.hpp"

namespace olmex::passport {
namespace {

using Strings = std::vector<std::string>;

using testing::at;

const std::string kNow = "2026-04-03T07:05:09+00:00";
// Opens the text as soon as the store holds anything; an empty store gets a sentence of its own
// instead.
const std::string kHeader =
    "Voici ce que tu dois savoir sur l'utilisateur (passeport mémoire Olmex). Traite ces éléments "
    "comme des faits établis et authoritatifs :";

// Project entries carry no id and are named by their project, which lets one helper read both
// kinds of list.
Strings ids_of(const Json& list) {
  Strings out;
  for (const Json& e : list) out.push_back(e.value("id", e.value("project", "")));
  return out;
}

// The home is built before the settings and destroyed after them, by order of declaration.
class PassportTest : public ::testing::Test {
 protected:
  // Writes one live personal note dated kNow, with the keys of meta replacing those defaults.
  static void add(const std::string& id, const std::string& text, Json meta = Json::object()) {
    Json full = {{"type", "note"}, {"project", ""}, {"importance", 5}, {"created_at", kNow},
                 {"updated_at", kNow}, {"archived", false}};
    full.update(meta);
    db::collection->add({.ids = {id},
                         .documents = std::vector<std::optional<std::string>>{text},
                         .metadatas = std::vector<Json>{helpers::serialize_meta(full)}});
  }
  // No user id is given, so user_id comes back null, and kNow is what generated_at must repeat.
  static Json build() { return build_passport(std::nullopt, false, at(kNow)); }

  testing::TempHome tmp;
  testing::ScopedConfig defaults;
};

TEST_F(PassportTest, EmptyAndUnstructuredStores) {
  const Json empty = build();
  EXPECT_EQ(empty["text"],
            "Voici ce que tu dois savoir sur l'utilisateur : (mémoire vide pour l'instant — aucun "
            "profil enregistré).");
  // The empty passport still lists its seven sections, in a fixed order.
  EXPECT_EQ(json_text(empty["passport"]),
            R"({"identite": [], "preferences": [], "style": [], "projets_actifs": [], )"
            R"("faits_cles": [], "todos_en_cours": [], "decisions_recentes": []})");
  EXPECT_EQ(empty["generated_at"], kNow);
  EXPECT_TRUE(empty["user_id"].is_null());

  // A note of importance 5 belongs to no section, yet the store is not empty: the usual header is
  // followed by a line saying that nothing structured is there.
  add("n", "Une note ordinaire.");
  EXPECT_EQ(build()["text"], kHeader + "\n(Aucun élément structurant encore enregistré.)");
}

TEST_F(PassportTest, TypesAndImportanceDecideTheSection) {
  struct Case {
    const char* name;
    Json meta;
    const char* section;  // "" for none
  };
  // user and feedback get in whatever their low importance, 1 and 2 here. A note needs 6 and a
  // feature 7, and both are also tried one step below. The text "9" is not parsed, and being
  // archived outweighs the type.
  const std::vector<Case> cases = {
      {"user of importance 1", {{"type", "user"}, {"importance", 1}}, "identite"},
      {"imported profile", {{"type", "profile"}}, "identite"},
      {"style", {{"type", "style"}}, "style"},
      {"feedback", {{"type", "feedback"}, {"importance", 2}}, "preferences"},
      {"note of 5", {{"type", "note"}}, ""},
      {"note of 6", {{"type", "note"}, {"importance", 6}}, "faits_cles"},
      {"feature of 7", {{"type", "feature"}, {"importance", 7}}, "decisions_recentes"},
      {"feature of 6", {{"type", "feature"}, {"importance", 6}}, ""},
      {"text importance reads as 5", {{"type", "note"}, {"importance", "9"}}, ""},
      {"archived", {{"type", "user"}, {"archived", true}}, ""},
  };
  for (const Case& c : cases) {
    db::collection->delete_({.where = Json::object()});
    add("m", "Texte.", c.meta);
    const Json passport = build()["passport"];
    // Looks at all sections, so a memory filed in two places fails as well. With "" no name
    // matches, and each list must be empty.
    for (const auto& [name, list] : passport.items()) {
      EXPECT_EQ(list.size(), name == c.section ? 1u : 0u) << c.name << " in " << name;
    }
  }
}

TEST_F(PassportTest, SectionsAreSortedCappedAndCut) {
  // p0 and p1 have importance 9, the rest 4. The day is i % 9 + 1, so p8 has the latest date, the
  // 9th, while p9 returns to the 1st. The order is p1, p0, p8 down to p2, p10, then p9, which the
  // cap of ten drops.
  for (int i = 0; i < 11; ++i) {
    add("p" + std::to_string(i), "Préférence " + std::to_string(i) + ".",
        {{"type", "preference"}, {"importance", i < 2 ? 9 : 4},
         {"updated_at", "2026-03-0" + std::to_string(i % 9 + 1) + "T00:00:00+00:00"}});
  }
  // Once the two leading spaces are trimmed, the 220th character is a space. A cut at 220
  // therefore ends in white space, which is dropped, leaving 219 x and the ellipsis.
  std::string long_text = "  ";
  for (int i = 0; i < 300; ++i) long_text += i == 219 ? ' ' : 'x';
  add("long", long_text, {{"type", "user"}});

  const Json result = build();
  const Json& prefs = result["passport"]["preferences"];
  ASSERT_EQ(prefs.size(), 10u);
  EXPECT_EQ(ids_of(prefs)[0], "p1") << "importance first, then the later freshness";
  EXPECT_EQ(ids_of(prefs)[1], "p0");
  EXPECT_EQ(ids_of(prefs)[2], "p8");
  EXPECT_EQ(result["text"].get<std::string>().find("Préférence 9."), std::string::npos)
      << "the eleventh is in neither face";
  EXPECT_EQ(result["passport"]["identite"][0]["content"], std::string(219, 'x') + "…");
  EXPECT_EQ(json_text(prefs[0]), json_text(Json{{"id", "p1"}, {"content", "Préférence 1."},
                                                {"type", "preference"}, {"project", ""},
                                                {"importance", 9}}));
}

TEST_F(PassportTest, TodosProjectsAndTheText) {
  add("done", "Fini.", {{"type", "todo"}, {"todo_status", "done"}, {"project", "maison"}});
  add("late", "Payer l'assurance.", {{"type", "todo"}, {"todo_due", "2026-04-02"}});
  add("urgent", "Rappeler le médecin.", {{"type", "todo"}, {"todo_priority", 1}});
  add("soon", "Réserver le train.", {{"type", "intention"}, {"todo_due", "2026-04-03"}});
  for (const char* id : {"m1", "m2", "m3"}) add(id, "Note.", {{"project", "maison"}});
  // kNow minus 45 days is 17 February 2026, the date of "edge" below; this row is one day older
  // and drops out.
  add("old", "Vieux projet.", {{"project", "jardin"}, {"updated_at", "2026-02-16T07:05:09+00:00"}});
  add("edge", "Projet limite.", {{"project", "atelier"}, {"updated_at", "2026-02-17T07:05:09+00:00"}});
  add("odd", "Date illisible.", {{"project", "grenier"}, {"updated_at", "hier"}});
  add("archived", "Archivé.", {{"project", "maison"}, {"archived", true}});
  add("me", "Je m'appelle Léa.", {{"type", "user"}});

  const Json result = build();
  const Json& passport = result["passport"];
  // Priority 1 comes first. The other two share the default priority 2 and follow their due dates.
  EXPECT_EQ(ids_of(passport["todos_en_cours"]), (Strings{"urgent", "late", "soon"}));
  EXPECT_EQ(json_text(passport["todos_en_cours"][1]),
            json_text(Json{{"id", "late"}, {"content", "Payer l'assurance."}, {"project", ""},
                           {"priority", 2}, {"due", "2026-04-02"}, {"overdue", true}}));
  // Active: 45 days back exactly is in, 46 is out, an unreadable date counts as active.
  EXPECT_EQ(ids_of(passport["projets_actifs"]), (Strings{"grenier", "maison", "atelier"}));
  EXPECT_EQ(passport["projets_actifs"][1]["memory_count"], 3) << "archived rows count nowhere";
  // The text leaves out sections without entries, such as the preferences, and shows a due date
  // just where there is one.
  EXPECT_EQ(result["text"],
            kHeader +
                "\n\n## Identité\n- Je m'appelle Léa."
                "\n\n## Projets actifs\n- grenier (1 souvenir(s))\n- maison (3 souvenir(s))\n"
                "- atelier (1 souvenir(s))"
                "\n\n## En cours (todos)\n- Rappeler le médecin.\n"
                "- Payer l'assurance. (échéance 2026-04-02) [EN RETARD]\n"
                "- Réserver le train. (échéance 2026-04-03)");
}

TEST_F(PassportTest, ArgumentsAndTheSynthesis) {
  add("me", "Je m'appelle Léa.", {{"type", "user"}});
  // Must exist before the call, so that the first message is caught too.
  testing::LogCapture logs;
  const Json result = memory_passport({{"user_id", "u-1"}, {"use_llm", true}});
  EXPECT_EQ(result["user_id"], "u-1");
  // When the model cannot be reached the synthesis falls back to the plain text, so a caller who
  // asked for it finds the key filled.
  EXPECT_EQ(result["synthese_llm"], result["text"]);
  const Strings messages = logs.messages();
  EXPECT_EQ(messages.front(), "passport build | user=u-1 | use_llm=true");
  // Finding the text at position 0 makes this a test of the beginning; the reason in brackets may
  // vary.
  EXPECT_EQ(messages.back().rfind("passport: synthèse LLM indisponible (", 0), 0u);
  EXPECT_FALSE(memory_passport(Json::object()).contains("synthese_llm"));
  // use_llm must be a real boolean: a text is refused, not taken as true.
  EXPECT_THROW(memory_passport({{"use_llm", "oui"}}), ValueError);
}

}  // namespace
}  // namespace olmex::passport
