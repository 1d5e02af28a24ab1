/*
 * Checks the SQLite store against real files: connections kept per thread, counted write
 * transactions, the embedding and metadata codecs, and the access log. Every test has its own
 * temporary folder, where connect creates the database and its schema at first use. A Write object
 * holds a transaction until commit, which also moves the counter of the named table; table_version
 * reads that counter back. Some effects are observed from outside the store, through file modes,
 * the descriptors in /proc, a second thread and a forked process.
 */
#include "olmex_core/storage/store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace olmex::store {
namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps only the nine permission bits; the file type, also held in st_mode, would spoil a
  // comparison with 0600 or 0700.
  return st.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 protected:
  // Runs before tmp is destroyed, so the connections are closed while the database's folder still
  // exists.
  void TearDown() override { close_all(); }
  // The sub folder is left for connect to create, which lets a test check the mode it is given.
  fs::path db() const { return tmp.path() / "sub" / "olmex.sqlite"; }
  testing::TempDir tmp;
};

// Reads the first column of the first row, so the query must yield a row, as count(*) does even on
// an empty table.
std::int64_t count_rows(sqlite::Connection& c, const std::string& sql) {
  auto s = c.prepare(sql);
  s.step();
  return s.integer(0);
}

TEST_F(StoreTest, FirstConnectCreatesPrivateFolderFileAndSchema) {
  auto& c = connect(db());
  EXPECT_EQ(mode_of(db().parent_path()), 0700u);
  EXPECT_EQ(mode_of(db()), 0600u);
  // The write-ahead journal holds rows not yet copied into the database file, so it has to be just
  // as private.
  EXPECT_EQ(mode_of(fs::path(db().string() + "-wal")), 0600u);
  EXPECT_EQ(count_rows(c, "SELECT count(*) FROM sqlite_master WHERE name IN ('memories', "
                          "'projects', 'access_log', 'meta', 'access_log_memory_ts', "
                          "'access_log_ts')"),
            6);
  auto mode = c.prepare("PRAGMA journal_mode");
  mode.step();
  EXPECT_EQ(mode.text(0), "wal");
}

TEST_F(StoreTest, ConnectionIsPerThreadAndSharedAcrossPathsToOneFile) {
  auto& first = connect(db());
  // One path goes through a symlink and the next through "..", yet both lead to the same file, so
  // both must give the same Connection object.
  fs::create_directory_symlink(db().parent_path(), tmp.path() / "link");
  EXPECT_EQ(&connect(tmp.path() / "link" / "olmex.sqlite"), &first);
  EXPECT_EQ(&connect(tmp.path() / "sub" / ".." / "sub" / "olmex.sqlite"), &first);
  // Only the address leaves the thread. It is compared, never dereferenced, because the connection
  // is closed before the thread ends.
  sqlite::Connection* other = nullptr;
  std::thread([&] {
    other = &connect(db());
    close_all();
  }).join();
  EXPECT_NE(other, &first);
}

// Descriptors of this process open on the database's journal, one per open connection. (Those
// on the file itself are not counted: SQLite keeps a closed connection's descriptor of a file
// that another connection of the process has locked, for the next connection to reuse.)
int handles_on(const fs::path& file) {
  // The links in /proc/self/fd show resolved paths, so the database path is resolved too. The file
  // must exist, or canonical throws.
  const fs::path journal = fs::canonical(file).string() + "-wal";
  int count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can vanish while the folder is listed; the error code makes that a skipped
    // entry instead of an exception.
    std::error_code error;
    if (fs::read_symlink(fd.path(), error) == journal && !error) ++count;
  }
  return count;
}

TEST_F(StoreTest, AThreadsConnectionsCloseWhenItEndsOrGivesThemBack) {
  auto& mine = connect(db());
  // Both baselines are taken with this thread's connection already open, so the checks below are
  // relative to them.
  const std::size_t open = open_connections();
  const int handles = handles_on(db());

  std::thread([&] {
    // Nothing is closed by hand here: the end of the thread alone must bring both counts back.
    connect(db());
    EXPECT_EQ(open_connections(), open + 1);
    EXPECT_GT(handles_on(db()), handles);
  }).join();
  EXPECT_EQ(open_connections(), open);
  EXPECT_EQ(handles_on(db()), handles);

  // A thread that lives on, idle: what it gives back is closed at once, and it opens again.
  std::thread([&] {
    connect(db());
    release_thread_connections();
    EXPECT_EQ(open_connections(), open);
    EXPECT_EQ(handles_on(db()), handles);
    // After the release this connect has to open a new connection, which the count on the next
    // line shows.
    EXPECT_EQ(table_version(connect(db()), "memories"), 0);
    EXPECT_EQ(open_connections(), open + 1);
  }).join();
  EXPECT_EQ(table_version(mine, "memories"), 0);  // another thread's release leaves this one open
  EXPECT_EQ(&connect(db()), &mine);
}

TEST_F(StoreTest, CountedWritesMoveTheCounterByOne) {
  auto& c = connect(db());
  EXPECT_EQ(table_version(c, "memories"), 0);
  for (std::int64_t expected = 1; expected <= 3; ++expected) {
    // Declared inside the loop, so each transaction is over before the next one begins on the same
    // connection.
    Write write(c, "memories");
    // Deletes nothing: still a counted write.
    c.exec("DELETE FROM memories WHERE id = 'none'");
    write.commit();
    EXPECT_EQ(write.version(), expected);
  }
  EXPECT_EQ(table_version(c, "projects"), 0);
  // With false the transaction commits without moving the counter: version() stays empty and the
  // count remains 3 from the loop above.
  Write uncounted(c, "memories", false);
  uncounted.commit();
  EXPECT_EQ(uncounted.version(), std::nullopt);
  EXPECT_EQ(table_version(c, "memories"), 3);
}

TEST_F(StoreTest, FailedWriteLeavesDataAndCounterUnchanged) {
  auto& c = connect(db());
  {
    Write write(c, "memories");
    c.exec("INSERT INTO memories (id) VALUES ('a')");
    write.commit();
  }
  // The second insert throws before commit is reached, so leaving the block must undo 'b' as well:
  // one row and counter 1 remain.
  EXPECT_THROW(
      {
        Write write(c, "memories");
        c.exec("INSERT INTO memories (id) VALUES ('b')");
        c.exec("INSERT INTO memories (id) VALUES ('a')");  // primary key violation
        write.commit();
      },
      sqlite::Error);
  EXPECT_EQ(count_rows(c, "SELECT count(*) FROM memories"), 1);
  EXPECT_EQ(table_version(c, "memories"), 1);
  // The connection is usable again: no transaction was left open.
  Write next(c, "memories");
  next.commit();
  // The failed write used up no number, so this one gets 2 and not 3.
  EXPECT_EQ(next.version(), 2);
}

TEST_F(StoreTest, FailedCommitIsRolledBackAtOnce) {
  auto& c = connect(db());
  // The deferred reference moves the check from the INSERT to COMMIT, so it is commit() that
  // fails. This relies on foreign key enforcement being on for the connection.
  c.exec("CREATE TABLE parent (id TEXT PRIMARY KEY); "
         "CREATE TABLE child (parent_id TEXT REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  Write write(c, "memories");
  c.exec("INSERT INTO memories (id) VALUES ('a')");
  c.exec("INSERT INTO child VALUES ('no such parent')");  // refused only at COMMIT
  EXPECT_THROW(write.commit(), sqlite::Error);
  // Even while the Write object lives on, its transaction is gone and nothing of it is visible.
  EXPECT_EQ(count_rows(c, "SELECT count(*) FROM memories"), 0);
  EXPECT_EQ(table_version(c, "memories"), 0);
  EXPECT_EQ(write.version(), std::nullopt);
}

TEST_F(StoreTest, SecondProcessWaitsForTheWriteLockAndBothCommitsCount) {
  auto& c = connect(db());
  // Carries one byte from the child, to tell the parent that it is running and about to connect.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Begun before the fork, so the lock is already held when the child starts.
  Write held(c, "memories");
  c.exec("INSERT INTO memories (id) VALUES ('parent')");

  const pid_t child = ::fork();
  if (child == 0) {
    // The child opens its own connection and writes while the parent holds the lock.
    close_all();
    char byte = 'r';
    (void)!::write(ready[1], &byte, 1);
    // Exit status 0 means that the child's commit got version 2, following the parent's 1; 3 means
    // another version and 4 an exception.
    int status = 0;
    try {
      auto& mine = connect(db());
      Write write(mine, "memories");
      mine.exec("INSERT INTO memories (id) VALUES ('child')");
      write.commit();
      status = write.version() == 2 ? 0 : 3;
    } catch (...) {
      status = 4;
    }
    ::_exit(status);
  }
  char byte;
  // Blocks until the child has written its byte, so the 300 ms below are not spent waiting for the
  // child to start.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // Hold the lock a while so that the child is made to wait (well within its 5 s budget).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held.commit();
  EXPECT_EQ(held.version(), 1);

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(count_rows(c, "SELECT count(*) FROM memories"), 2);
  // The parent's connection sees the child's step of the counter as well as its own.
  EXPECT_EQ(table_version(c, "memories"), 2);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(StoreTest, EmbeddingCodecIsLittleEndianFloat32) {
  const std::vector<float> v = {1.0f, -0.5f, 0.0f};
  const std::string blob = encode_embedding(v);
  ASSERT_EQ(blob.size(), 12u);
  // 1.0f is 0x3f800000, stored lowest byte first as 00 00 80 3f. The explicit length 4 is needed
  // because the text begins with zero bytes, where a C string would end.
  EXPECT_EQ(blob.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
  EXPECT_EQ(decode_embedding(blob), v);
  // 384 floats of 4 bytes make 1536, so the blob has no room for a header.
  EXPECT_EQ(encode_embedding(std::vector<float>(384)).size(), 1536u);
}

TEST_F(StoreTest, MetadataCodecKeepsNonAsciiAndOrder) {
  const Json meta = {{"type", "note"}, {"projet", "café"}, {"tags", "[\"a\", \"b\"]"}};
  // Compared byte for byte: a space after each colon and comma, é left unescaped, and the keys in
  // insertion order, not sorted.
  EXPECT_EQ(encode_metadata(meta),
            R"({"type": "note", "projet": "café", "tags": "[\"a\", \"b\"]"})");
  EXPECT_EQ(decode_metadata(encode_metadata(meta)), meta);
  // Text that does not hold a JSON object, be it a valid array or no JSON at all, decodes to an
  // empty object instead of throwing.
  EXPECT_EQ(decode_metadata("[1]"), Json::object());
  EXPECT_EQ(decode_metadata("not json"), Json::object());
}

TEST_F(StoreTest, AccessLogRows) {
  // One row is written per id, so this call makes three and the next, with no ids, makes none.
  log_access(db(), {"m1", "m2", "m3"}, "memory_search", std::string(300, 'q'));
  log_access(db(), {}, "memory_get");
  const Json rows = activity_since(db());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["memory_id"], "m1");
  EXPECT_LT(rows[0]["id"].get<int>(), rows[1]["id"].get<int>());
  EXPECT_EQ(rows[0]["ts"], rows[2]["ts"]);
  EXPECT_EQ(rows[0]["surface"], "memory_search");
  // The given id is an exclusive lower bound, so asking from the last row on yields nothing.
  EXPECT_EQ(activity_since(db(), rows[2]["id"].get<std::int64_t>()), Json::array());
  EXPECT_EQ(activity_since(db(), 0, 2).size(), 2u);

  const Json one = query_access_log(db(), "m2");
  ASSERT_EQ(one.size(), 1u);
  // The query of 300 characters is cut to its first 200.
  EXPECT_EQ(one[0]["query"], std::string(200, 'q'));
  EXPECT_EQ(query_access_log(db(), "nobody"), Json::array());
  EXPECT_EQ(query_access_log(db())[0]["memory_id"], "m3");  // equal ts: newest id first
  // Access-log writes never move a collection's counter.
  EXPECT_EQ(table_version(connect(db()), "memories"), 0);
}

TEST_F(StoreTest, AccessLogStoresEmptyTextForAbsentSurfaceAndQuery) {
  // A default string_view has a null data pointer; it must be stored as empty text, not as SQL
  // NULL.
  log_access(db(), {"m"}, std::string_view(), std::string_view());
  const Json rows = query_access_log(db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["surface"], "");
  EXPECT_EQ(rows[0]["query"], "");
}

TEST_F(StoreTest, AccessLogCutsQueriesInCharactersNotBytes) {
  const std::string accents = [] {
    std::string s;
    // é takes two bytes in UTF-8, so the query has 500 bytes, and a cut at 200 bytes would keep
    // only 100 characters.
    for (int i = 0; i < 250; ++i) s += "é";
    return s;
  }();
  log_access(db(), {"m"}, "memory_search", accents);
  const std::string stored = query_access_log(db())[0]["query"];
  EXPECT_EQ(stored.size(), 400u);  // 200 two-byte characters
}

TEST_F(StoreTest, AccessRowsOutliveTheirMemory) {
  auto& c = connect(db());
  {
    Write write(c, "memories");
    c.exec("INSERT INTO memories (id) VALUES ('gone')");
    write.commit();
  }
  log_access(db(), {"gone"}, "memory_store");
  {
    Write write(c, "memories");
    c.exec("DELETE FROM memories WHERE id = 'gone'");
    write.commit();
  }
  // Deleting the memory takes no log rows with it, so its id still finds the row written before.
  EXPECT_EQ(query_access_log(db(), "gone").size(), 1u);
}

}  // namespace
}  // namespace olmex::store
