#include "olmex_core/server/background_load.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "fake_embedder.hpp"
#include "memory_rows.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/tools/search.hpp"
#include "test_support.hpp"

namespace olmex {
namespace {

namespace fs = std::filesystem;

std::int64_t user_version() {
  auto read = store::connect(config::db_path()).prepare("PRAGMA user_version");
  read.step();
  return read.integer(0);
}

// Request threads give their connections back when idle; the log of the database must not go
// with the last of them, nor be left empty, or the next request's write makes and syncs it anew.
TEST(BackgroundLoad, LeavesTheDatabaseLogStartedOnceRequestConnectionsClose) {
  testing::TempHome home;
  store::connect(config::db_path()).exec("PRAGMA user_version = 7");
  store::release_thread_connections();
  const fs::path log = config::db_path().string() + "-wal";
  ASSERT_FALSE(fs::exists(log));  // the last connection took it away

  background_load::MemoryLoad load;
  load.start();
  load.wait();
  store::release_thread_connections();

  ASSERT_TRUE(fs::exists(log));
  EXPECT_GT(fs::file_size(log), 0u);  // its header written
  EXPECT_EQ(user_version(), 7);       // and nothing changed
  store::release_thread_connections();
}

// The load ends with a rehearsal of the search tool on memories it finds: that search must mark
// nothing as read and log no access, or every start would change the user's memories.
TEST(BackgroundLoad, RehearsesTheSearchWithoutWritingToTheMemories) {
  testing::TempHome home;
  const auto fake = std::make_shared<testing::FakeEmbedder>();
  testing::ScopedEmbedder use(fake);
  {
    // On an empty store the load only embeds its sample, which tells the test what it is.
    background_load::MemoryLoad first;
    first.start();
  }
  ASSERT_EQ(fake->calls().size(), 1u);
  const std::string sample = fake->calls()[0].first;
  // The sample points the same way as the memory's vector, so that a search finds the memory.
  fake->set(sample, embedder::Vector(embedder::DIMENSION, 1.0f / std::sqrt(float(embedder::DIMENSION))));
  testing::put_memory("a", "Une note", testing::live_meta("travail"));
  const Json mark = testing::stored_meta("a")["last_accessed_at"];

  background_load::MemoryLoad load;
  load.start();
  load.wait();
  ASSERT_EQ(fake->calls().size(), 3u);  // its sample again, then the rehearsal's search
  EXPECT_EQ(fake->calls()[2].first, sample);
  EXPECT_EQ(testing::stored_meta("a")["last_accessed_at"], mark);
  EXPECT_TRUE(db::query_access_log(std::nullopt, 10).empty());

  // The same search asked by a client finds the memory and marks it.
  search::memory_search({{"query", sample}});
  EXPECT_NE(testing::stored_meta("a")["last_accessed_at"], mark);
  store::release_thread_connections();
}

}  // namespace
}  // namespace olmex
