#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine_test.hpp"
#include "fake_embedder.hpp"
#include "memory_rows.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/base/json_reader.hpp"
#include "olmex_core/plans/service.hpp"
#include "olmex_core/server/transfer.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/store.hpp"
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

// The export as the HTTP server sends it, its pieces gathered.
std::string export_line(const std::optional<std::string>& project = std::nullopt) {
  std::string text;
  write_export_line(project, [&text](std::string_view piece) { text += piece; });
  return text;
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

  for (const std::optional<std::string>& project : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("p1"),
                                                   std::optional<std::string>(" Straße "),
                                                   std::optional<std::string>("absent")}) {
    const std::string expected = json_text_indented(export_all(project), 1);
    EXPECT_EQ(without_time(export_text(project)), without_time(expected)) << project.value_or("(none)");
    EXPECT_EQ(without_time(export_line(project)), without_time(json_text(export_all(project))))
        << project.value_or("(none)");
  }
}

// Stored metadata texts as any writer of the file may leave them, drawn at random: every form of
// string, escape and number that JSON allows, lists kept as text (deep ones, and texts that only
// look like lists), nested values, repeated keys, and texts that do not read at all.
class StoredTexts {
 public:
  explicit StoredTexts(unsigned seed) : random_(seed) {}

  std::string metadata() {
    switch (pick(20)) {
      case 0: return pick_of({"", "null", "[1, 2]", "\"text\"", "{", "{\"a\": 1} x", "{\"a\": \xff}", "{\"a\": 1e999}",
                              "{\"a\": \"\xc3(\"}", "\xef\xbb\xbf{\"a\": 1}", "{\"a\": 1, \"a\": [2]}"});
      case 1: return "{}";
      default: break;
    }
    std::string text = "{" + space();
    const int members = pick(9);
    for (int i = 0; i < members; ++i) {
      if (i > 0) text += "," + space();
      text += key() + space() + ":" + space() + value(0) + space();
    }
    return text + "}";
  }

  std::string document() {
    std::string text;
    for (int i = pick(6); i > 0; --i) {
      text += pick_of({"mot ", "é", "😀", "東京", "\"", "\\", "\n", "\t", std::string(1, '\x01'), "\x7f", "\xff", "\xc3"});
    }
    return text;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::string pick_of(const std::vector<std::string>& choices) { return choices[pick(static_cast<int>(choices.size()))]; }
  std::string space() { return pick_of({"", "", "", " ", "\n ", "\t"}); }

  std::string key() {
    return pick_of({"\"created_at\"", "\"created_at\"", "\"tags\"", "\"type\"", "\"project\"", "\"importance\"",
                    "\"id\"", "\"content\"", "\"clé é\"", "\"k\\u00e9\"", "\"quote\\\"d\"", "\"\\/slash\"",
                    "\"x" + std::to_string(pick(6)) + "\""});
  }

  // The inside of a string as JSON text writes it: plain, and every escape.
  std::string string_inside() {
    std::string text;
    for (int i = pick(5); i > 0; --i) {
      text += pick_of({"2026-03-0" + std::to_string(pick(9) + 1), "mot", "é", "😀", "\\\"", "\\\\", "\\/", "\\n",
                       "\\t", "\\b", "\\u00e9", "\\u00E9", "\\u0001", "\\u001f", "\\u007f", "\\ud83d\\ude00", "[", " "});
    }
    return text;
  }

  std::string number() {
    return pick_of({"0", "-0", "7", "-42", "1.5", "1.50", "1e5", "1E+5", "-2.5e-3", "0.1", "-0.0", "1e300",
                    "5e-324", "1e-400", "123456789012345678", "18446744073709551615", "18446744073709551616",
                    "-9223372036854775809"});
  }

  // A list written as JSON text, then kept as a string.
  std::string list_text(int depth) {
    std::string list;
    switch (pick(6)) {
      case 0: list = pick_of({"[draft] note", "[1, 2", "[]", " [\"a\"] ", "[1] x", "[[[[[[[[[[1]]]]]]]]]]",
                              std::string(33, '[') + std::string(33, ']')});
              break;
      default: {
        list = "[" + space();
        for (int i = pick(4); i > 0; --i) {
          list += value(depth + 1) + (i > 1 ? "," + space() : "");
        }
        list += "]";
      }
    }
    // Only valid text can be held as a string of the file: a list that is not is dropped.
    const std::optional<Json> inside = read_json_quickly("\"" + escaped(list) + "\"", 1);
    return inside ? "\"" + escaped(list) + "\"" : "\"[draft]\"";
  }

  static std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string value(int depth) {
    switch (pick(depth < 3 ? 8 : 5)) {
      case 0:
      case 1: return "\"" + string_inside() + "\"";
      case 2: return number();
      case 3: return pick_of({"true", "false", "null"});
      case 4: return depth < 2 ? list_text(depth) : "\"x\"";
      case 5: {
        std::string list = "[" + space();
        for (int i = pick(4); i > 0; --i) list += value(depth + 1) + (i > 1 ? "," + space() : "");
        return list + "]";
      }
      default: {
        std::string map = "{" + space();
        for (int i = pick(4); i > 0; --i) {
          map += "\"k" + std::to_string(i) + "\":" + space() + value(depth + 1) + (i > 1 ? "," + space() : "");
        }
        return map + "}";
      }
    }
  }

  std::mt19937 random_;
};

// Rows written into the file by another writer, their metadata texts of every form: the
// exported text must be the bytes that the document of values gives, for the whole export and
// for one project's.
TEST_F(ExportTextTest, WritesStoredTextsOfEveryFormAsTheDocumentOfValues) {
  put_memory("m-own", "mine", {{"project", "p1"}, {"tags", Json::array({"a"})}});
  StoredTexts texts(32);
  {
    store::Write write(store::connect(config::db_path()), "memories");
    auto insert = write.connection().prepare("INSERT INTO memories (id, document, metadata) VALUES (?1, ?2, ?3)");
    for (int i = 0; i < 400; ++i) {
      std::string metadata = texts.metadata();
      // Some of them in one project, for the export of that project.
      if (i % 5 == 0 && metadata.size() > 2 && metadata.front() == '{' && metadata[1] != '}') {
        metadata.insert(1, "\"project\": \"p1\", ");
      }
      insert.bind(1, i % 50 == 7 ? "id \xff " + std::to_string(i) : "row-" + std::to_string(i))
          .bind(2, texts.document())
          .bind(3, metadata);
      insert.run();
      insert.reset();
    }
    write.commit();
  }
  for (const std::optional<std::string>& project : {std::optional<std::string>(), std::optional<std::string>("p1")}) {
    const std::string expected = without_time(json_text_indented(export_all(project), 1));
    EXPECT_EQ(without_time(export_text(project)), expected) << project.value_or("(all)");
    EXPECT_EQ(without_time(export_line(project)), without_time(json_text(export_all(project))))
        << project.value_or("(all)");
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
