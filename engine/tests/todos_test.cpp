#include "olmex_core/tools/todos.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "engine_test.hpp"
#include "fake_embedder.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/tools/memory.hpp"
#include "test_support.hpp"

namespace olmex::todos {
namespace {

using testing::FakeEmbedder;
using Strings = std::vector<std::string>;

using testing::at;

// Two fixed instants, so that a field that moved can be told from one that was kept. They are
// written as the engine stores them, ending in +00:00, and can be compared directly with metadata.
const std::string kAddedAt = "2026-04-03T07:05:09+00:00";
const std::string kLaterAt = "2026-04-05T10:00:00+00:00";

// Returns the keys in iteration order, so that a test can check the order of a map as well as its
// values.
Strings keys_of(const Json& map) {
  Strings out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

Strings contents_of(const Json& todos) {
  Strings out;
  for (const Json& t : todos) out.push_back(t.at("content").get<std::string>());
  return out;
}

// An embedder whose model is not installed.
class AbsentModel : public embedder::Embedder {
 public:
  // Throws without giving a vector, so a tool that needs an embedding fails at exactly that step.
  embedder::Vector embed(std::string_view, std::string_view) override {
    throw models::ModelMissing("modèle absent");
  }
};

// Each test works on the shared memories collection of a fresh data folder, with the fake
// embedder.
class TodosTest : public testing::EngineTest {
 protected:
  // Pins the add to kAddedAt, which is then the expected created_at and updated_at.
  static Json add(Json args) { return memory_todo_add(args, at(kAddedAt)); }
  static std::string add_id(Json args) { return add(std::move(args))["id"].get<std::string>(); }

  static Json meta_of(const std::string& id) {
    const Json found = db::collection->get({.ids = Strings{id}});
    // An unknown id gives empty lists, in which [0] would be out of range; the caller gets a JSON
    // null instead.
    if (found["ids"].empty()) return nullptr;
    return helpers::deserialize_meta(found["metadatas"][0]);
  }
  // get answers with parallel lists, so index 0 belongs to the one id asked for.
  static std::string document_of(const std::string& id) {
    return db::collection->get({.ids = Strings{id}})["documents"][0].get<std::string>();
  }
  static std::vector<float> vector_of(const std::string& id) {
    // Names the embeddings in include, whereas the helpers above rely on what get returns by
    // default.
    const Json found = db::collection->get({.ids = Strings{id}, .include = Strings{"embeddings"}});
    return found["embeddings"][0].get<std::vector<float>>();
  }
};

TEST_F(TodosTest, AnAddWritesTheTodoMetadataInOrderAndLogsIt) {
  // The vector is tied to the trimmed text, so finding it in the store below shows that the
  // surrounding spaces were removed before embedding.
  fake->set("Appeler le plombier", FakeEmbedder::basis(3));
  testing::LogCapture logs;
  const Json result = add({{"content", "  Appeler le plombier \n"},
                           {"project", "maison"},
                           {"due", "2026-04-20"},
                           {"priority", 1},
                           {"tags", {"travaux"}}});

  // The order of the keys is part of the answer, so it is checked apart from the values.
  EXPECT_EQ(keys_of(result), (Strings{"status", "id", "type", "priority", "scope", "due"}));
  const std::string id = result["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // Groups of 8 and 4 digits with their dashes fill positions 0 to 13, so index 14 opens the third
  // group, whose first digit is the version.
  EXPECT_EQ(id[14], '4') << "a version 4 UUID";
  EXPECT_EQ(result, (Json{{"status", "added"},
                          {"id", id},
                          {"type", "todo"},
                          {"priority", "urgent"},
                          {"scope", "projet:maison"},
                          {"due", "2026-04-20"}}));

  EXPECT_EQ(document_of(id), "Appeler le plombier");
  EXPECT_EQ(vector_of(id), FakeEmbedder::basis(3));
  // A single pair means that the whole add embeds once, with the trimmed text.
  EXPECT_EQ(fake->calls(), (std::vector<std::pair<std::string, std::string>>{
                               {"Appeler le plombier", "query"}}));
  // Compared as text, which fixes the order of the stored keys too. Priority 1 becomes importance
  // 9, and project maison becomes scope projet:maison.
  EXPECT_EQ(json_text(meta_of(id)), json_text(Json{{"type", "todo"},
                                                   {"project", "maison"},
                                                   {"tags", {"travaux"}},
                                                   {"importance", 9},
                                                   {"created_at", kAddedAt},
                                                   {"updated_at", kAddedAt},
                                                   {"related_ids", Json::array()},
                                                   {"archived", false},
                                                   {"todo_status", "open"},
                                                   {"todo_priority", 1},
                                                   {"todo_due", "2026-04-20"},
                                                   {"todo_scope", "projet:maison"}}));
  // The log carries only the first eight characters of the id, and the list has one entry, so the
  // add must log nothing else.
  EXPECT_EQ(logs.messages(),
            Strings{"Todo added | id=" + id.substr(0, 8) +
                    " | priority=urgent | scope=projet:maison | due=2026-04-20"});
}

TEST_F(TodosTest, AnAddWithoutOptionsIsAPersonalNormalTodoWithoutDueDate) {
  testing::LogCapture logs;
  const Json result = add({{"content", "Lire le livre"}});
  const std::string id = result["id"].get<std::string>();
  EXPECT_EQ(result["priority"], "normal");
  EXPECT_EQ(result["scope"], "personnel");
  // A missing due date has three forms: null in the answer, an empty string in the metadata and
  // "none" in the log.
  EXPECT_TRUE(result["due"].is_null());
  const Json meta = meta_of(id);
  EXPECT_EQ(meta["project"], "");
  EXPECT_EQ(meta["tags"], Json::array());
  EXPECT_EQ(meta["todo_due"], "");
  EXPECT_EQ(meta["todo_scope"], "personnel");
  EXPECT_EQ(logs.messages(), Strings{"Todo added | id=" + id.substr(0, 8) +
                                     " | priority=normal | scope=personnel | due=none"});
}

TEST_F(TodosTest, PriorityAndTypeAreNormalisedAndImportanceFollowsThePriority) {
  struct Case {
    Json priority;
    Json type;
    int stored_priority;
    int importance;
    std::string type_stored;
  };
  const std::vector<Case> cases = {
      {1, "intention", 1, 9, "intention"},
      {2, "todo", 2, 6, "todo"},
      {3, nullptr, 3, 4, "todo"},
      {7, "todo", 2, 6, "todo"},
      {0, "todo", 2, 6, "todo"},
      {-1, "todo", 2, 6, "todo"},
      {"3", "note", 3, 4, "todo"},
      {" 1 ", "bug", 1, 9, "todo"},
      {"+3", "todo", 3, 4, "todo"},
      {1.9, "todo", 1, 9, "todo"},
      {nullptr, "intention", 2, 6, "intention"},
      {"99999999999999999999999", "todo", 2, 6, "todo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json_text(c.priority) + " " + json_text(c.type));
    const std::string id = add_id({{"content", "t" + json_text(c.priority)},
                                   {"priority", c.priority},
                                   {"type", c.type}});
    const Json meta = meta_of(id);
    EXPECT_EQ(meta["todo_priority"], c.stored_priority);
    EXPECT_EQ(meta["importance"], c.importance);
    EXPECT_EQ(meta["type"], c.type_stored);
  }
}

TEST_F(TodosTest, AnAddFailsBeforeAnyWrite) {
  EXPECT_THROW(
      {
        try {
          // Content made only of whitespace is trimmed to nothing and refused like empty content.
          add({{"content", " \t\n"}});
        } catch (const ValueError& e) {
          // EXPECT_THROW looks only at the type, so the message is checked here and the error
          // thrown on to the outer check.
          EXPECT_STREQ(e.what(), "content vide");
          throw;
        }
      },
      ValueError);
  // A priority that cannot be read as a whole number is refused, not replaced by 2. The text "1.5"
  // fails although the number 1.9 is cut to 1, and a sign must stand alone, directly before its
  // digits.
  for (const Json& priority : {Json("haute"), Json("1.5"), Json(""), Json("+-1"), Json("- 1"), Json(true),
                              Json::array()}) {
    SCOPED_TRACE(json_text(priority));
    EXPECT_THROW(add({{"content", "Réparer le vélo"}, {"priority", priority}}), ValueError);
  }
  EXPECT_TRUE(fake->calls().empty()) << "nothing embedded before the checks";
  {
    testing::ScopedEmbedder absent{std::make_shared<AbsentModel>()};
    EXPECT_THROW(add({{"content", "Réparer le vélo"}}), models::ModelMissing);
  }
  // The missing model leaves no record either, so the embedding has to be made before anything is
  // written.
  EXPECT_EQ(db::collection->count(), 0);
}

TEST_F(TodosTest, ATodoFromTheOrdinaryStoreReadsWithTheDefaults) {
  const Json stored = memory::memory_store(
      {{"content", "Arroser les plantes"}, {"type", "todo"}, {"project", "alpha"}, {"auto_tag", false}},
      at(kAddedAt));
  const std::string id = stored["id"].get<std::string>();
  const Json found = db::collection->get({.ids = Strings{id}});
  // This record was written by memory_store, not memory_todo_add. Status, priority and due come
  // out as open, normal and null, and the scope is derived from the project: alpha gives
  // projet:alpha.
  const Json map = format_todo(found["documents"][0].get<std::string>(), found["metadatas"][0], id);
  EXPECT_EQ(json_text(map), json_text(Json{{"id", id},
                                           {"content", "Arroser les plantes"},
                                           {"type", "todo"},
                                           {"project", "alpha"},
                                           {"scope", "projet:alpha"},
                                           {"status", "open"},
                                           {"priority", "normal"},
                                           {"priority_num", 2},
                                           {"due", nullptr},
                                           {"created_at", kAddedAt},
                                           {"updated_at", kAddedAt}}));
}

TEST_F(TodosTest, TheTodoMapReadsWhatIsStoredAndFillsWhatIsMissing) {
  // With no metadata at all, the empty project gives the scope personnel. The missing due date
  // reads as null, but the missing timestamps read as empty strings.
  const Json bare = format_todo("x", Json::object(), "id-1");
  EXPECT_EQ(json_text(bare), json_text(Json{{"id", "id-1"},
                                            {"content", "x"},
                                            {"type", "todo"},
                                            {"project", ""},
                                            {"scope", "personnel"},
                                            {"status", "open"},
                                            {"priority", "normal"},
                                            {"priority_num", 2},
                                            {"due", nullptr},
                                            {"created_at", ""},
                                            {"updated_at", ""}}));

  // The stored scope names another project than the project field does, so the result tells which
  // of the two was used.
  const Json imported = format_todo("y",
                                    {{"type", "intention"},
                                     {"project", "beta"},
                                     {"todo_scope", "projet:ancien"},
                                     {"todo_status", "done"},
                                     {"todo_priority", 3},
                                     {"todo_due", "2026-05-01"}},
                                    "id-2");
  EXPECT_EQ(imported["type"], "intention");
  EXPECT_EQ(imported["scope"], "projet:ancien") << "a stored scope wins over the project";
  EXPECT_EQ(imported["status"], "done");
  EXPECT_EQ(imported["priority"], "low");
  EXPECT_EQ(imported["priority_num"], 3);
  EXPECT_EQ(imported["due"], "2026-05-01");

  // For an unknown number the two priority fields differ: the label falls back to normal while
  // priority_num shows the stored 7.
  const Json odd = format_todo("z", {{"todo_priority", 7}}, "id-3");
  EXPECT_EQ(odd["priority"], "normal");
  EXPECT_EQ(odd["priority_num"], 7);
}

TEST_F(TodosTest, AnEmptyStoreListsNothing) {
  EXPECT_EQ(memory_todo_list(Json::object()), (Json{{"todos", Json::array()}, {"count", 0}}));
  EXPECT_EQ(get_open_todos(), Json::array());
}

TEST_F(TodosTest, ListsComeInPriorityThenDueOrder) {
  // Added in an order unlike the expected one, so that insertion order cannot pass for sorting.
  add({{"content", "normale sans date"}});
  add({{"content", "basse"}, {"priority", 3}, {"due", "2026-01-01"}});
  add({{"content", "normale tardive"}, {"due", "2026-09-01"}});
  add({{"content", "urgente"}, {"priority", 1}});
  add({{"content", "normale proche"}, {"due", "2026-04-10"}});

  const Strings expected = {"urgente", "normale proche", "normale tardive", "normale sans date",
                            "basse"};
  EXPECT_EQ(contents_of(memory_todo_list(Json::object())["todos"]), expected);
  EXPECT_EQ(contents_of(get_open_todos()), expected);

  // The limit cuts the sorted list, so 2 keeps the first two names above and not the first two
  // added.
  const Json cut = memory_todo_list({{"limit", 2}});
  EXPECT_EQ(contents_of(cut["todos"]), (Strings{"urgente", "normale proche"}));
  EXPECT_EQ(cut["count"], 5) << "the count is of every match, not of the page";
  EXPECT_EQ(contents_of(get_open_todos(std::nullopt, 1)), Strings{"urgente"});
}

TEST_F(TodosTest, ListFiltersByProjectStatusAndScope) {
  add({{"content", "perso"}, {"due", "2026-04-01"}});
  add({{"content", "alpha"}, {"project", "alpha"}, {"due", "2026-04-02"}});
  add({{"content", "beta"}, {"project", "beta"}, {"type", "intention"}, {"due", "2026-04-03"}});
  const std::string closed = add_id({{"content", "fini"}, {"project", "alpha"}});
  memory_todo_done({{"id", closed}}, at(kLaterAt));
  memory::memory_store({{"content", "une note"}, {"type", "note"}, {"auto_tag", false}},
                       at(kAddedAt));
  // An imported record that was closed without being archived.
  db::collection->add({.ids = {"imported"},
                       .documents = std::vector<std::optional<std::string>>{"importé"},
                       .metadatas = std::vector<Json>{
                           {{"type", "todo"}, {"project", "alpha"}, {"todo_status", "done"}}}});

  const auto listed = [](Json args) { return contents_of(memory_todo_list(args)["todos"]); };
  EXPECT_EQ(listed(Json::object()), (Strings{"perso", "alpha", "beta"}));
  EXPECT_EQ(listed({{"project", "alpha"}}), Strings{"alpha"});
  EXPECT_EQ(listed({{"personal_only", true}}), Strings{"perso"});
  EXPECT_EQ(listed({{"status", "done"}}), Strings{"importé"}) << "closed todos are archived";
  // An empty status lifts the status filter but not the archive filter, so "fini" is still
  // missing. The imported record has no due date and therefore comes last.
  EXPECT_EQ(listed({{"status", ""}}), (Strings{"perso", "alpha", "beta", "importé"}));
  EXPECT_EQ(listed({{"limit", -3}}), Strings{});

  EXPECT_EQ(contents_of(get_open_todos()), Strings{"perso"});
  EXPECT_EQ(contents_of(get_open_todos("alpha")), (Strings{"perso", "alpha"}));
}

TEST_F(TodosTest, ClosingATodoArchivesIt) {
  struct Case {
    // Both closing tools have the same signature, so one loop can check them through a plain
    // function pointer.
    Json (*close)(const Json&, helpers::Clock::time_point);
    std::string status;
  };
  for (const Case& c : {Case{memory_todo_done, "done"}, Case{memory_todo_cancel, "cancelled"}}) {
    SCOPED_TRACE(c.status);
    const std::string id = add_id({{"content", "à fermer " + c.status}, {"tags", {"x"}}});
    // Begun after the add, so that only the message of the close is captured.
    testing::LogCapture logs;
    EXPECT_EQ(c.close({{"id", id}}, at(kLaterAt)), (Json{{"status", c.status}, {"id", id}}));
    const Json meta = meta_of(id);
    EXPECT_EQ(meta["todo_status"], c.status);
    EXPECT_EQ(meta["archived"], true);
    EXPECT_EQ(meta["updated_at"], kLaterAt);
    EXPECT_EQ(meta["created_at"], kAddedAt);
    EXPECT_EQ(meta["tags"], Json({"x"})) << "the rest of the metadata is kept";
    EXPECT_EQ(logs.messages(), Strings{"Todo " + c.status + " | id=" + id.substr(0, 8)});
    EXPECT_EQ(memory_todo_list({{"status", ""}})["count"], 0);
  }
}

TEST_F(TodosTest, ClosingRefusesAbsentMemoriesAndOtherTypes) {
  const std::string note = memory::memory_store(
      {{"content", "une note"}, {"type", "note"}, {"auto_tag", false}}, at(kAddedAt))["id"].get<std::string>();
  // Turns a refusal into its text. A call that succeeds yields "no error" and so fails the
  // comparison, while an exception of another type escapes and fails the test.
  const auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const ValueError& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(message([&] { memory_todo_done({{"id", note}}); }),
            "Ce souvenir n'est pas un todo : " + note);
  EXPECT_EQ(message([&] { memory_todo_cancel({{"id", "absent"}}); }),
            "Todo introuvable : absent");
  EXPECT_EQ(message([&] { memory_todo_update({{"id", "absent"}}); }),
            "Todo introuvable : absent");
  // The type is checked before the write, so the refused note is not archived.
  EXPECT_EQ(meta_of(note)["archived"], false);
}

TEST_F(TodosTest, AnUpdateRewritesTextPriorityAndDue) {
  const std::string id = add_id({{"content", "Ancien texte"}, {"priority", 3}, {"due", "2026-05-01"}});
  // Tied to the trimmed new text; finding this vector in the store shows that the update embedded
  // the text again.
  fake->set("Nouveau texte", FakeEmbedder::basis(5));
  testing::LogCapture logs;
  EXPECT_EQ(memory_todo_update({{"id", id}, {"content", " Nouveau texte "}, {"priority", 1}},
                               at(kLaterAt)),
            (Json{{"status", "updated"}, {"id", id}}));
  EXPECT_EQ(document_of(id), "Nouveau texte");
  EXPECT_EQ(vector_of(id), FakeEmbedder::basis(5));
  Json meta = meta_of(id);
  EXPECT_EQ(meta["todo_priority"], 1);
  // Importance follows the new priority: it was 4 for priority 3 and is 9 for priority 1.
  EXPECT_EQ(meta["importance"], 9);
  EXPECT_EQ(meta["todo_due"], "2026-05-01") << "a due date not given is kept";
  EXPECT_EQ(meta["updated_at"], kLaterAt);
  EXPECT_EQ(meta["content_updated_at"], kLaterAt);
  EXPECT_EQ(meta["todo_scope"], "personnel");
  EXPECT_EQ(logs.messages(), Strings{"Todo updated | id=" + id.substr(0, 8)});

  // Blank content keeps the text; the stored priority is kept; the text is unchanged.
  memory_todo_update({{"id", id}, {"content", "  "}, {"due", ""}}, at("2026-04-06T00:00:00Z"));
  meta = meta_of(id);
  EXPECT_EQ(document_of(id), "Nouveau texte");
  EXPECT_EQ(meta["todo_priority"], 1);
  // An empty due date clears the stored one, whereas an absent argument keeps it.
  EXPECT_EQ(meta["todo_due"], "");
  // The instant was given with Z and is stored with +00:00.
  EXPECT_EQ(meta["updated_at"], "2026-04-06T00:00:00+00:00");
  EXPECT_EQ(meta["content_updated_at"], kLaterAt) << "moves only when the text changes";

  EXPECT_THROW(memory_todo_update({{"id", id}, {"priority", "haute"}}), ValueError);
  // The refused update left the stored priority as it was.
  EXPECT_EQ(meta_of(id)["todo_priority"], 1);
}

TEST_F(TodosTest, AnUpdateOfAStoredTodoGivesItTheTodoKeys) {
  const std::string id = memory::memory_store(
      {{"content", "Tondre"}, {"type", "todo"}, {"importance", 8}, {"auto_tag", false}},
      at(kAddedAt))["id"].get<std::string>();
  // 9 is out of range and reads as 2, so the importance of 8 given at the store is replaced by 6.
  memory_todo_update({{"id", id}, {"priority", 9}}, at(kLaterAt));
  const Json meta = meta_of(id);
  EXPECT_EQ(meta["todo_priority"], 2);
  EXPECT_EQ(meta["importance"], 6);
  // The due key is written even though the update gave no date, with the empty string that stands
  // for none.
  EXPECT_EQ(meta["todo_due"], "");
  // No text was given, so this holds the time of the store and not that of the update.
  EXPECT_EQ(meta["content_updated_at"], kAddedAt);
}

// Imported rows may carry any value; arguments are checked by type.
TEST_F(TodosTest, OddStoredValuesNeverThrowAndArgumentsAreChecked) {
  const std::string huge = add_id({{"content", "énorme"}});
  const std::string word = add_id({{"content", "mot"}});
  // The values are put straight into the collection, because memory_todo_add refuses a word such
  // as "haute" as a priority.
  for (const auto& [id, priority] : {std::pair{huge, Json(1e300)}, std::pair{word, Json("haute")}}) {
    // The whole metadata is read, changed and written back, so the other keys survive whether
    // update merges or replaces.
    Json meta = db::collection->get({.ids = Strings{id}})["metadatas"][0];
    meta["todo_priority"] = priority;
    db::collection->update({.ids = {id}, .metadatas = std::vector<Json>{meta}});
  }
  EXPECT_EQ(memory_todo_list(Json::object())["count"], 2);
  // Only the due date is given, so the update has to read the stored word as the priority to keep.
  memory_todo_update({{"id", word}, {"due", "2026-05-01"}}, at(kLaterAt));
  EXPECT_EQ(meta_of(word)["todo_priority"], 2) << "an unreadable stored priority reads as 2";

  struct Case {
    const char* name;
    Json args;
    std::optional<std::size_t> listed;  // none: refused
  };
  const std::vector<Case> cases = {
      {"limit below 0 is 0", {{"limit", -3}}, 0},
      {"huge limit is the cap", {{"limit", 1e300}}, 2},
      {"limit as text", {{"limit", "dix"}}, std::nullopt},
      {"limit with a fraction", {{"limit", 1.5}}, std::nullopt},
      {"personal_only as text", {{"personal_only", "oui"}}, std::nullopt},
      {"status as number", {{"status", 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.listed) {
      EXPECT_EQ(memory_todo_list(c.args)["todos"].size(), *c.listed) << c.name;
    } else {
      EXPECT_THROW(memory_todo_list(c.args), ValueError) << c.name;
    }
  }
}

}  // namespace
}  // namespace olmex::todos
