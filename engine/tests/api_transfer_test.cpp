/*
 * Runs the import, export and graph calls against a temporary home and a fake embedder. Tests that
 * need rows seed them with put_memory, then read counts out of the returned JSON to see which rows
 * a call touched or selected. Bad input is told apart by exception type: BodyError for a body that
 * cannot be parsed, ValueError for one that parses to an unusable shape.
 */
#include "olmex_core/server/api_transfer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_embedder.hpp"
#include "memory_rows.hpp"
#include "olmex_core/base/errors.hpp"
#include "test_support.hpp"

namespace olmex::api_transfer {
namespace {

class ApiTransferTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the home exists before the config
  // and embedder and outlasts both.
  testing::TempHome tmp;
  testing::ScopedConfig defaults_;
  testing::ScopedEmbedder use{std::make_shared<testing::FakeEmbedder>()};
};

TEST_F(ApiTransferTest, ImportReadsTheBodyAndTheOverwriteQuery) {
  testing::put_memory("a", "ancien", testing::live_meta("p"));
  // The body reuses the stored id "a", so the count shows the overwrite decision: 0 leaves the
  // row, 1 replaces it. The loop never resets the store, and each case still finds "a" there.
  const std::string body = R"({"data": [{"id": "a", "content": "nouveau"}]})";
  struct Case {
    const char* name;
    std::optional<std::string_view> overwrite;
    int imported;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 0}, {"YES", "YES", 1}, {"True", "True", 1},
      {"1", "1", 1},               {"on", "on", 0},   {"0", "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(import_memory(body, c.overwrite)["imported"], c.imported);
  }
}

TEST_F(ApiTransferTest, ABodyThatIsNotJsonOrTooDeepIsABadRequest) {
  EXPECT_THROW(import_memory("{", std::nullopt), BodyError);
  // The brackets balance, so depth alone causes this refusal.
  EXPECT_THROW(import_memory(std::string(100, '[') + std::string(100, ']'), std::nullopt), BodyError);
  // 1e999 is valid JSON syntax but exceeds the range of a double.
  EXPECT_THROW(import_memory(R"([{"content": "x", "importance": 1e999}])", std::nullopt), BodyError);
  // An empty body is null: a document of an unknown shape.
  EXPECT_THROW(import_memory("", std::nullopt), ValueError);
}

TEST_F(ApiTransferTest, ExportAndGraphTrimTheirProject) {
  testing::put_memory("a", "t", testing::live_meta("p"));
  testing::put_memory("b", "t", testing::live_meta("q"));
  EXPECT_EQ(export_memory(" p ")["count"], 1);
  // A project that is blank once trimmed means no filter, so both rows count.
  EXPECT_EQ(export_memory("  ")["count"], 2);
  EXPECT_EQ(Json::parse(memory_graph(" q", 500))["nodes"].size(), 1u);
  EXPECT_EQ(Json::parse(memory_graph("", 500))["nodes"].size(), 2u);
  EXPECT_EQ(graph_activity(0)["last"], 0);
}

}  // namespace
}  // namespace olmex::api_transfer
