/*
 * Checks, on a real SQLite collection, that scheduling graph extraction reports false both for a
 * stored memory and for an unknown id with null metadata, and that the stored rows stay as they
 * were.
 */
#include "olmex_core/tools/graph_extract.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olmex_core/storage/store.hpp"
#include "test_support.hpp"

namespace olmex::graph_extract {
namespace {

TEST(GraphExtract, NothingIsEverScheduledNorWritten) {
  testing::TempDir tmp;
  {
    // The collection lives in an inner scope so that it is gone before close_all, which in turn
    // runs while the temporary directory still exists.
    store::SqliteCollection memories{"memories", tmp.path() / "olmex.sqlite"};
    memories.add({.ids = {"m1"},
                  .documents = std::vector<std::optional<std::string>>{"Valdemar chez Acme."},
                  .metadatas = std::vector<Json>{{{"type", "note"}, {"archived", false}}}});
    const Json before = memories.get();

    EXPECT_FALSE(graph_extraction_enabled());
    EXPECT_FALSE(schedule_graph_extraction(memories, "m1", "Valdemar chez Acme.",
                                           {{"type", "note"}}));
    EXPECT_FALSE(schedule_graph_extraction(memories, "absent", "", nullptr));

    EXPECT_EQ(memories.get(), before);
    EXPECT_FALSE(memories.get()["metadatas"][0].contains("graph_extracted_at"));
  }
  store::close_all();
}

}  // namespace
}  // namespace olmex::graph_extract
