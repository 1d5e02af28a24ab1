#include "olmex_core/server/background_load.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "olmex_core/base/config.hpp"
#include "olmex_core/storage/store.hpp"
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

}  // namespace
}  // namespace olmex
