#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine_test.hpp"
#include "fake_embedder.hpp"
#include "memory_rows.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/plans/service.hpp"
#include "olmex_core/server/transfer.hpp"
#include "olmex_core/storage/collection.hpp"
#include "plan_fixtures.hpp"
#include "test_support.hpp"

namespace olmex::transfer {
namespace {

using testing::FakeEmbedder;
using testing::put_memory;

// The document with its clock reading taken out: two exports differ in it alone.
std::string without_time(const std::string& text) {
  static const std::regex exported_at(R"("exported_at": "[^"]*")");
  return std::regex_replace(text, exported_at, R"("exported_at": "")", std::regex_constants::format_first_only);
}

void add_project(const std::string& name, const std::string& description, const Json& meta) {
  db::projects_collection->add({.ids = {name},
                                .embeddings = std::vector<store::Embedding>{FakeEmbedder::basis(3)},
                                .documents = std::vector<std::optional<std::string>>{description},
                                .metadatas = std::vector<Json>{meta}});
}

class ExportTextTest : public testing::EngineTest {};

// The command's writer and the HTTP server's against the documents they replace, over a store
// of every kind of value a memory can hold: the bytes must not move.
TEST_F(ExportTextTest, WritesTheBytesOfTheWholeDocument) {
  put_memory("m-unicode", "Café à 8 h, 東京, 😀", {{"project", "Straße"}, {"created_at", "2026-03-01"},
                                                    {"archived", false}, {"tags", Json::array({"été", "x"})}});
  put_memory("m-escapes", "quote \" backslash \\ newline \n tab \t bell \x07 slash /",
             {{"project", "STRASSE"}, {"created_at", "2026-03-01"}, {"custom \"key\"", "v\\"}});
  put_memory("m-invalid", "octet \xff seul", {{"project", "p1"}, {"note", "\xc3("}});
  put_memory("m-numbers", "nombres", {{"project", "p1"}, {"importance", 9}, {"weight", 0.1}, {"big", 1e300},
                                      {"zero", -0.0}, {"long", 123456789012345678LL}, {"neg", -42},
                                      {"third", 1.0 / 3.0}, {"created_at", 20260101}});
  put_memory("m-missing", "", {{"type", nullptr}, {"project", "p1"}});
  put_memory("m-nested", "imbriqué", {{"project", "p1"}, {"object", R"({"a": [1, {"b": null}]})"},
                                      {"list", Json::array({Json::array({1, 2}), Json::object()})},
                                      {"archived", true}, {"created_at", "2025-12-31"}});
  put_memory("m-empty", "vide", Json::object());
  plans::create_plan("p1", "Livrer", plans::fixtures::two_phases(), "ai:desktop");
  plans::create_plan("Straße", "Écrire « vite »", plans::fixtures::two_phases(), "ai:desktop");
  add_project("p1", "Projet \"un\"", {{"name", "p1"}, {"created_at", "2026-01-01"}, {"parent", "racine"}});
  add_project("Straße", "", {{"name", "Straße"}});
  add_project("STRASSE", "même nom, autre casse", {{"name", "STRASSE"}, {"created_at", nullptr}});

  for (const std::optional<std::string> project : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("p1"),
                                                   std::optional<std::string>(" Straße "),
                                                   std::optional<std::string>("absent")}) {
    const std::string expected = json_text_indented(export_all(project), 1);
    EXPECT_EQ(without_time(export_text(project)), without_time(expected)) << project.value_or("(none)");
    EXPECT_EQ(without_time(export_line(project)), without_time(json_text(export_all(project))))
        << project.value_or("(none)");
  }
}

// A metadata value stored as a nested list (not as text) comes out as a list: at the depth where
// the document would nest deeper than the writer's limit, both ways refuse it.
void put_nested(const std::string& id, int levels) {
  Json value = "x";
  for (int i = 0; i < levels; ++i) value = Json::array({value});
  db::collection->add({.ids = {id},
                       .embeddings = std::vector<store::Embedding>{FakeEmbedder::basis(1)},
                       .documents = std::vector<std::optional<std::string>>{"profond"},
                       .metadatas = std::vector<Json>{{{"list", value}}}});
}

TEST_F(ExportTextTest, AnEmptyStoreAndTheNestingLimit) {
  EXPECT_EQ(without_time(export_text()), without_time(json_text_indented(export_all(), 1)));
  EXPECT_EQ(without_time(export_line()), without_time(json_text(export_all())));
  // Document, memories, entry: three levels above the value.
  put_nested("deep", JSON_MAX_DEPTH - 3);
  EXPECT_EQ(without_time(export_text()), without_time(json_text_indented(export_all(), 1)));
  EXPECT_EQ(without_time(export_line()), without_time(json_text(export_all())));
  put_nested("deep", JSON_MAX_DEPTH - 2);
  EXPECT_THROW(json_text_indented(export_all(), 1), JsonTooDeep);
  EXPECT_THROW(export_text(), JsonTooDeep);
  EXPECT_THROW(json_text(export_all()), JsonTooDeep);
  EXPECT_THROW(export_line(), JsonTooDeep);
}

// The texts of a batch are tokenised on several threads: the index must come out as reading the
// same rows from the file builds it.
TEST_F(ExportTextTest, ABatchIndexedOnThreadsSearchesAsTheTableReadFromTheFile) {
  const std::vector<std::string> words = {"chaton", "moteur", "rivière", "étoile", "jardin", "piano"};
  store::Records batch;
  batch.embeddings.emplace();
  batch.documents.emplace();
  for (int i = 0; i < 50; ++i) {
    batch.ids.push_back("r" + std::to_string(i));
    batch.embeddings->push_back(FakeEmbedder::basis(i % 7));
    std::string text;
    for (int w = 0; w <= i % 5; ++w) text += words[(i + w * 3) % words.size()] + " ";
    batch.documents->push_back(text);
  }
  db::collection->transact([&](store::Transaction& rows) { rows.add(batch); });
  store::SqliteCollection from_file("memories", config::db_path());
  for (const std::string& word : words) {
    EXPECT_EQ(db::collection->bridge_query(word, 50), from_file.bridge_query(word, 50)) << word;
  }
}

}  // namespace
}  // namespace olmex::transfer
