/*
 * Checks how projects are listed, created, arranged as a tree, renamed and deleted across two
 * collections: project rows, whose id is their name, and memories, which name their project in
 * their metadata. Most tests write rows and memories straight into the collections, call a tool
 * function with JSON arguments, and read the collections back. Names in arguments are trimmed
 * before use. Stored memory names are treated in two ways: the listing groups them by trimmed
 * name, while rename touches exact matches alone.
 */
#include "olmex_core/tools/projects.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_test.hpp"
#include "fake_embedder.hpp"
#include "memory_rows.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/model/models.hpp"
#include "test_support.hpp"

namespace olmex::projects {
namespace {

using Strings = std::vector<std::string>;
using testing::FakeEmbedder;
using testing::ids_of;
using testing::keys_of;
using testing::live_meta;
using testing::put_memory;
using testing::stored_meta;

// Writes a project row without going through project_create, so a test can set up states such as
// parent cycles or an empty name. The fixed creation date allows whole JSON texts to be compared.
void put_project(const std::string& name, const std::string& description, Json meta = Json::object()) {
  Json full = {{"name", name}, {"created_at", "2026-01-01T00:00:00+00:00"}};
  // Merged last, so meta can add a parent and would also win over the name and date set above.
  full.update(meta);
  // Each row gets the same fixed vector, which is enough because no test here searches by
  // similarity.
  db::projects_collection->add({.ids = {name},
                                .embeddings = std::vector<store::Embedding>{FakeEmbedder::basis(1)},
                                .documents = std::vector<std::optional<std::string>>{description},
                                .metadatas = std::vector<Json>{full}});
}

Strings names_of(const Json& entries) {
  Strings out;
  for (const Json& e : entries) out.push_back(e["name"].get<std::string>());
  return out;
}

Strings project_ids() { return db::projects_collection->get()["ids"].get<Strings>(); }

class ProjectsTest : public testing::EngineTest {};

TEST_F(ProjectsTest, ListShowsRowsInNameOrderThenCountedNamesByCount) {
  put_project("global", "Notes générales");   // a default project without memories: hidden
  put_project("sport", "Activités");          // a default project with a memory: shown
  put_project("zeta", "Mon projet", {{"parent", "sport"}});  // no memory: shown with 0
  put_memory("1", "t", live_meta("sport"));
  put_memory("2", "t", live_meta("beta"));
  put_memory("3", "t", live_meta(" alpha "));
  put_memory("4", "t", live_meta("alpha"));
  put_memory("5", "t", live_meta("alpha", {{"archived", true}}));  // does not count
  Json keyless = live_meta("beta");
  keyless.erase("archived");
  put_memory("6", "t", keyless);                                   // counts
  put_memory("7", "t", live_meta("gamma"));
  // A blank name gives no entry of its own, so the count below stays at 5.
  put_memory("8", "t", live_meta("   "));

  const Json out = project_list();
  EXPECT_EQ(keys_of(out), (Strings{"projects", "count"}));
  // beta is met before alpha (ids "2" < "3") and both count 2; gamma counts 1.
  EXPECT_EQ(names_of(out["projects"]), (Strings{"sport", "zeta", "beta", "alpha", "gamma"}));
  EXPECT_EQ(out["count"], 5);
  // Comparing the text rather than the value also fixes the order of the members. A row without
  // memories still shows a memory_count of 0.
  EXPECT_EQ(json_text(out["projects"][1]),
            R"({"name": "zeta", "description": "Mon projet", "created_at": "2026-01-01T00:00:00+00:00", )"
            R"("memory_count": 0, "parent": "sport"})");
  // A name known from memories alone has the same members as a row, with empty texts. Its count of
  // 2 comes from " alpha " and "alpha"; the archived memory is left out.
  EXPECT_EQ(json_text(out["projects"][3]),
            R"({"name": "alpha", "description": "", "created_at": "", "memory_count": 2, "parent": ""})");
}

TEST_F(ProjectsTest, ListOfAnEmptyStore) {
  EXPECT_EQ(project_list(), (Json{{"projects", Json::array()}, {"count", 0}}));
}

TEST_F(ProjectsTest, CreateWritesOneRowEmbeddingTheDescriptionOrElseTheName) {
  EXPECT_EQ(project_create({{"name", "  Maison "}, {"description", " Travaux "}, {"parent", " perso "}}),
            (Json{{"status", "created"}, {"project", "Maison"}}));
  project_create({{"name", "Jardin"}});

  const Json rows = db::projects_collection->get({.include = Strings{"documents", "metadatas"}});
  // Rows come back in id order, not in order of creation: Maison was created first. The embedder
  // calls below are in call order, so calls[0] belongs to Maison and calls[1] to Jardin.
  EXPECT_EQ(rows["ids"], Json::array({"Jardin", "Maison"}));
  EXPECT_EQ(rows["documents"], Json::array({"", "Travaux"}));
  EXPECT_EQ(keys_of(rows["metadatas"][1]), (Strings{"name", "created_at", "parent"}));
  EXPECT_EQ(rows["metadatas"][1]["parent"], "perso");
  // Without a parent the member is absent rather than empty.
  EXPECT_EQ(keys_of(rows["metadatas"][0]), (Strings{"name", "created_at"}));
  const auto calls = fake->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "Travaux");
  EXPECT_EQ(calls[1].first, "Jardin");
}

TEST_F(ProjectsTest, CreateRefusesATakenOrBlankNameAndAMissingModelWritesNothing) {
  project_create({{"name", "Maison"}});
  try {
    project_create({{"name", " Maison  "}, {"description", "autre"}});
    FAIL() << "no error";
  } catch (const ValueError& error) {
    // The name is compared after trimming, so " Maison  " collides with the existing row, and the
    // message shows the trimmed form.
    EXPECT_STREQ(error.what(), "Projet déjà existant : Maison");
  }
  EXPECT_THROW(project_create({{"name", "  "}}), ValueError);
  // A name that is not text is refused like a blank one, not converted.
  EXPECT_THROW(project_create({{"name", 4}}), ValueError);
  {
    testing::ScopedEmbedder none(std::make_shared<testing::MissingModel>());
    EXPECT_THROW(project_create({{"name", "Jardin"}}), models::ModelMissing);
  }
  // The failed embedding left no row for Jardin, so a project never appears half created.
  EXPECT_EQ(project_ids(), Strings{"Maison"});
}

TEST_F(ProjectsTest, TreeHangsChildrenUnderListedParentsAndDropsCycles) {
  put_project("a", "", {{"parent", ""}});
  put_project("b", "", {{"parent", "a"}});
  put_project("c", "", {{"parent", "a"}});
  // No row has this parent's name, so d becomes a root instead of disappearing.
  put_project("d", "", {{"parent", "unknown"}});
  // x and y name each other, and s names itself. No root leads to any of them, so all three are
  // missing from the tree.
  put_project("x", "", {{"parent", "y"}});
  put_project("y", "", {{"parent", "x"}});
  put_project("s", "", {{"parent", "s"}});
  put_memory("1", "t", live_meta("c"));

  const Json tree = project_tree()["tree"];
  EXPECT_EQ(names_of(tree), (Strings{"a", "d"}));
  // c has one memory and b has none, so c comes first although b precedes it by name.
  EXPECT_EQ(names_of(tree[0]["children"]), (Strings{"c", "b"}));  // by memory count
  EXPECT_EQ(tree[0]["children"][0]["children"], Json::array());
  EXPECT_EQ(keys_of(tree[1]),
            (Strings{"name", "description", "created_at", "memory_count", "parent", "children"}));
}

TEST_F(ProjectsTest, RenameMovesTheRowAndExactlyThatProjectsMemories) {
  put_project("old", "Description", {{"parent", "p"}});
  put_memory("1", "t", live_meta("old"));
  put_memory("2", "t", live_meta("old", {{"archived", true}}));
  put_memory("3", "t", live_meta("Old"));
  put_memory("4", "t", live_meta("old ", {{"tags", Json::array({"x"})}}));

  // Two memories move: the live one and the archived one. "Old" differs by case and "old " by its
  // final space, so both keep their project.
  EXPECT_EQ(project_rename({{"old_name", " old"}, {"new_name", "new "}}),
            (Json{{"status", "renamed"}, {"old_name", "old"}, {"new_name", "new"}, {"updated", 2}}));
  EXPECT_EQ(project_ids(), Strings{"new"});
  const Json row = db::projects_collection->get({.include = Strings{"documents", "metadatas"}});
  EXPECT_EQ(row["documents"][0], "Description");
  EXPECT_EQ(keys_of(row["metadatas"][0]), (Strings{"name", "created_at"}));
  EXPECT_EQ(stored_meta("1")["project"], "new");
  EXPECT_EQ(stored_meta("2")["project"], "new");
  EXPECT_EQ(stored_meta("3")["project"], "Old");
  EXPECT_EQ(stored_meta("4")["project"], "old ");
  EXPECT_EQ(stored_meta("4")["tags"], Json::array({"x"}));
}

TEST_F(ProjectsTest, RenameRefusalsAndAMissingModelLeaveEverythingInPlace) {
  put_project("old", "Description");
  put_project("taken", "");
  put_memory("1", "t", live_meta("old"));
  struct Case {
    const char* name;
    Json args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"unknown", {{"old_name", "nope"}, {"new_name", "x"}}, "Projet introuvable : nope"},
      {"taken", {{"old_name", "old"}, {"new_name", " taken"}}, "Nom déjà utilisé : taken"},
  };
  // Both refusals come before any change, as the checks after the loop show: the two rows and the
  // memory are as they were.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      project_rename(c.args);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  {
    testing::ScopedEmbedder none(std::make_shared<testing::MissingModel>());
    // Renaming needs an embedding for the new row. As it fails before anything has moved, the old
    // row and its memory still agree on the name.
    EXPECT_THROW(project_rename({{"old_name", "old"}, {"new_name", "new"}}), models::ModelMissing);
  }
  EXPECT_EQ(project_ids(), (Strings{"old", "taken"}));
  EXPECT_EQ(stored_meta("1")["project"], "old");
}

TEST_F(ProjectsTest, DeleteRemovesTheRowAndEveryMemoryOfExactlyThatProject) {
  put_project("p", "");
  put_memory("1", "t", live_meta("p"));
  put_memory("2", "t", live_meta("p", {{"archived", true}}));
  put_memory("3", "t", live_meta("P"));
  put_memory("4", "t", live_meta(""));

  // The count includes the archived memory. "P" and the empty project name are different projects,
  // so memories 3 and 4 stay.
  EXPECT_EQ(project_delete({{"name", " p "}}),
            (Json{{"status", "deleted"}, {"project", "p"}, {"deleted_memories", 2}}));
  EXPECT_EQ(project_ids(), Strings{});
  EXPECT_EQ(db::collection->get()["ids"], Json::array({"3", "4"}));
}

TEST_F(ProjectsTest, DeleteNeverRunsOnABlankOrUnknownName) {
  put_project("", "");  // even a row named by the empty text
  put_memory("1", "t", live_meta(""));
  put_memory("2", "t", live_meta("p"));
  // The blank name trims to the empty text, which would match the row and memory 1 set up above.
  // It therefore has to be refused before any lookup.
  EXPECT_THROW(project_delete({{"name", "   "}}), ValueError);
  // A missing name is refused in the same way as a blank one.
  EXPECT_THROW(project_delete(Json::object()), ValueError);
  try {
    project_delete({{"name", "nope"}});
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Projet introuvable : nope");
  }
  EXPECT_EQ(db::collection->count(), 2);
  EXPECT_EQ(project_ids(), Strings{""});
}

}  // namespace
}  // namespace olmex::projects
