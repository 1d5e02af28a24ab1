/*
 * Exercises the upkeep of stored memories against a real SQLite file: read marks, merging of
 * near-duplicate notes, the merge log and the archiving of memories long unread. Most tests write
 * rows with chosen vectors through a fixture, call an upkeep function, often with a fixed time,
 * then read back metadata, live ids and the table's version counter. The open collection, the
 * installed config and the embedder are shared by the whole process, so the fixture sets them up
 * for each test and the order of resets and reopenings matters. The race tests run readers in
 * child processes or threads beside a writer, and check that a read mark never overwrites the
 * writer's newer metadata.
 */
#include "olmex_core/tools/maintenance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core_process.hpp"
#include "fake_embedder.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/tools/memory.hpp"
#include "olmex_core/tools/memory_reads.hpp"
#include "olmex_core/tools/search.hpp"
#include "test_support.hpp"

namespace olmex::maintenance {
namespace {

using testing::FakeEmbedder;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

using testing::at;

// Default for the timestamps `add` writes, and the present moment passed to the archiving tests,
// so that ages in days come out the same on each run. The +00:00 form matters, because stored
// stamps are compared with it as text.
const std::string kNow = "2026-04-03T07:05:09+00:00";

// Matches a part of a line, since several expected log messages end in an error text that the
// tests do not fix.
bool contains(const Strings& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// Each test works on the shared memories collection of a fresh data folder, with the fake
// embedder and the merge log inside that folder. Rows are written directly, with chosen vectors.
class UpkeepTest : public ::testing::Test {
 protected:
  // The members below are already built when this runs, so `history` points inside the temporary
  // folder before the config takes it.
  void SetUp() override {
    config::Config settings;
    settings.MERGE_HISTORY_PATH = history;
    config::install(settings);
  }
  // Runs before the members are destroyed, so no installed config still names the log path once
  // the folder's owner is gone.
  void TearDown() override { config::install(config::Config{}); }

  // Adds a memory with `meta` laid over a live note's metadata.
  static void add(const std::string& id, const std::string& text, const embedder::Vector& vector,
                  Json meta = Json::object()) {
    Json full = {{"type", "note"},        {"project", "maison"},
                 {"tags", Json::array()}, {"importance", 5},
                 {"created_at", kNow},    {"updated_at", kNow},
                 {"last_accessed_at", kNow}, {"related_ids", Json::array()},
                 {"archived", false}};
    // Replaces whole top-level keys: tags given by a test take the place of the empty list and are
    // not joined to it. Values are not checked here, which lets a test plant an importance that is
    // a text or a date that cannot be read.
    full.update(meta);
    // The vector is handed over ready-made, so adding a row makes no call to the fake embedder and
    // leaves its list of calls to the code under test.
    db::collection->add({.ids = {id},
                         .embeddings = std::vector<store::Embedding>{vector},
                         .documents = std::vector<std::optional<std::string>>{text},
                         .metadatas = std::vector<Json>{helpers::serialize_meta(full)}});
  }
  // Gives null for an id that is not stored. A field looked up on that null is null too, so a
  // missing row shows up as a failed comparison and not as a crash.
  static Json meta_of(const std::string& id) {
    const Json found = db::collection->get({.ids = Strings{id}});
    if (found["ids"].empty()) return nullptr;
    return helpers::deserialize_meta(found["metadatas"][0]);
  }
  // Read before and after a call to show that no counted edit reached the table. Read marks leave
  // this number still, so it cannot prove that a mark was not written; for that the metadata
  // itself has to be compared.
  static std::int64_t version() {
    return store::table_version(store::connect(config::db_path()), "memories");
  }
  // The rows come back in id order, not in order of adding: the archiving test adds "bad" last and
  // expects it first.
  static Strings live_ids() {
    const Json rows = db::collection->get({.where = {{"archived", {{"$eq", false}}}}});
    return rows["ids"].get<Strings>();
  }

  // Order of declaration matters: `history` is derived from `tmp`, and `use` installs `fake`, so
  // each must come after what it needs. Destruction runs the other way, which takes the embedder
  // out of use before the folder's owner goes.
  testing::TempHome tmp;
  fs::path history = tmp.path() / "logs" / "merge_history.jsonl";
  std::shared_ptr<FakeEmbedder> fake = std::make_shared<FakeEmbedder>();
  testing::ScopedEmbedder use{fake};
};

// ---- Read mark

TEST_F(UpkeepTest, TouchSetsOneTimeOnTheListedMemoriesWithoutMovingTheCounter) {
  add("a", "Le chat dort.", FakeEmbedder::basis(0));
  add("b", "Le chien aboie.", FakeEmbedder::basis(1));
  add("c", "Le poisson nage.", FakeEmbedder::basis(2));
  const Json before_c = meta_of("c");
  const std::int64_t before = version();

  // The unknown id stands between two known ones, so the call has to skip it and still reach "b".
  touch_memories({"a", "gone", "b"}, at("2026-05-01T10:00:00Z"));

  // A read mark is not a counted edit: neither the counter nor updated_at moves. The time given
  // with Z is stored in the +00:00 form.
  EXPECT_EQ(version(), before);
  EXPECT_EQ(meta_of("a")["last_accessed_at"], "2026-05-01T10:00:00+00:00");
  EXPECT_EQ(meta_of("b")["last_accessed_at"], "2026-05-01T10:00:00+00:00");
  EXPECT_EQ(meta_of("a")["updated_at"], kNow);
  EXPECT_EQ(meta_of("c"), before_c);
}

// The metadata is compared as well as the counter, because a stray read mark would not move the
// counter.
TEST_F(UpkeepTest, TouchOfMissingIdsOrNoIdsDoesNothing) {
  add("a", "Le chat dort.", FakeEmbedder::basis(0));
  const Json before = meta_of("a");
  const std::int64_t counter = version();
  EXPECT_NO_THROW(touch_memories({}));
  EXPECT_NO_THROW(touch_memories({"gone", "also-gone"}));
  EXPECT_EQ(meta_of("a"), before);
  EXPECT_EQ(version(), counter);
}

// A read mark that cannot be written ends as a log line, so the caller sees no exception. The
// reset has to come before the folder changes, or the collection already open on the good file
// would take the mark and nothing would fail.
TEST_F(UpkeepTest, TouchFailureIsLoggedAndSwallowed) {
  add("a", "Le chat dort.", FakeEmbedder::basis(0));
  // A database path that is a folder makes the collection fail to open.
  db::reset();
  ::setenv("OLMEX_HOME", (tmp.path() / "blocked").c_str(), 1);
  fs::create_directories(tmp.path() / "blocked" / "olmex.sqlite");
  testing::LogCapture logs;
  EXPECT_NO_THROW(touch_memories({"a"}));
  EXPECT_TRUE(contains(logs.messages(), "touch_memories échoué : ")) << ::testing::PrintToString(logs.messages());
}

// What a data folder's file holds, the clock's own timestamps of the access log left out:
// every memory row with its stored metadata text and row version, the counters, the log rows.
std::string file_rows() {
  auto& c = store::connect(config::db_path());
  std::string out;
  // The inner loop reads four columns from each query, which is why the counters are padded with
  // two empty ones. The ORDER BY clauses make two dumps comparable as plain text.
  for (const char* sql :
       {"SELECT id, document, metadata, row_version FROM memories ORDER BY id",
        "SELECT key, value, '', '' FROM meta ORDER BY key",
        "SELECT id, memory_id, surface, query FROM access_log ORDER BY id"}) {
    auto rows = c.prepare(sql);
    while (rows.step()) {
      // Nulls get a text of their own, so a null query and an empty one do not look alike in the
      // dump.
      for (int k = 0; k < 4; ++k) out += (rows.is_null(k) ? "<null>" : rows.text(k)) + "|";
      out += '\n';
    }
  }
  return out;
}

// The marks and the log written together give the rows that the two writes made apart give,
// with another writer's adds, deletes, counted edits and bare read marks in between that the
// collection has to catch up with.
TEST_F(UpkeepTest, TouchAndLogWritesWhatTheTwoWritesApartWrite) {
  // Builds one data folder from a fixed random sequence and returns its rows. The two runs are
  // comparable because they draw the same numbers in the same order; the branch on `together`
  // draws none. A `pick` added to one side of that branch would shift the later draws and make the
  // dumps differ for no real reason.
  const auto run = [&](const fs::path& home, bool together) {
    // Drops the collection open on the previous folder, so that the next use opens one under the
    // new home.
    db::reset();
    ::setenv("OLMEX_HOME", home.c_str(), 1);
    std::mt19937 rng(77);
    const auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    for (int i = 0; i < 30; ++i) add("m" + std::to_string(i), "note " + std::to_string(i), FakeEmbedder::basis(i % 8));
    // A second collection object on the same file. What it writes is not known in advance to the
    // shared collection, which has to notice it before its own next write.
    store::SqliteCollection other("memories", config::db_path());
    for (int round = 0; round < 40; ++round) {
      const std::string id = "m" + std::to_string(pick(34));  // some never were
      switch (pick(4)) {
        case 0:
          // The quote and the accented letter need care in JSON text, and the dump compares the
          // stored metadata text as it is.
          other.patch_meta({{.id = id, .set = {{"importance", pick(10)}, {"note", "é\"" + std::to_string(round)}}}});
          break;
        case 1:
          // Months run from 01 to 09, so this mark can be older or newer than the ones written
          // below in May: 2026-09-01 is later than any of them.
          other.patch_meta({{.id = id, .set = {{"last_accessed_at", "2026-0" + std::to_string(1 + pick(9)) + "-01T00:00:00+00:00"}}}});
          break;
        case 2:
          other.delete_({.ids = Strings{id}});
          break;
        default:
          // The id may still exist or may have been deleted in an earlier round, so a memory can
          // also come back under an id used before.
          other.add({.ids = {id},
                     .embeddings = std::vector<store::Embedding>{FakeEmbedder::basis(pick(8))},
                     .documents = std::vector<std::optional<std::string>>{"again " + id},
                     .metadatas = std::vector<Json>{helpers::serialize_meta({{"type", "note"}, {"archived", false}})}});
      }
      Strings ids;
      // Draws 0 to 5 ids once, at the start of the loop. The list can be empty, name the same
      // memory twice or name one that is not stored.
      for (int k = pick(6); k > 0; --k) ids.push_back("m" + std::to_string(pick(34)));
      const auto now = at("2026-05-01T10:00:00Z") + std::chrono::minutes(pick(3));
      // The second draw gives 0 or 300 extra question marks, so a difference in how the two paths
      // record long queries would show in the dump.
      const std::string query = "question " + std::to_string(round) + std::string(pick(2) * 300, '?');
      if (together) {
        // An empty result means that the log rows were written too.
        EXPECT_EQ(touch_and_log(ids, now, "memory_search", query), std::nullopt);
      } else {
        touch_memories(ids, now);
        db::log_access(ids, "memory_search", query);
      }
    }
    return file_rows();
  };
  const std::string apart = run(tmp.path() / "apart", false);
  const std::string together = run(tmp.path() / "together", true);
  // Guards the comparison that follows: without it, two runs that logged nothing would also be
  // equal.
  EXPECT_NE(apart.find("|memory_search|question"), std::string::npos);
  EXPECT_EQ(together, apart);
}

// A log that cannot be written leaves the marks of the same write in place.
TEST_F(UpkeepTest, TouchAndLogKeepsTheMarksWhenTheLogFails) {
  add("a", "Le chat dort.", FakeEmbedder::basis(0));
  // With this table gone the log insert fails while the memories table can still be written, which
  // separates the two halves of the call.
  store::connect(config::db_path()).exec("DROP TABLE access_log");
  const std::optional<std::string> failed =
      touch_and_log({"a"}, at("2026-05-01T10:00:00Z"), "memory_search", "chat");
  ASSERT_TRUE(failed.has_value());
  // The failure is returned, not thrown, and what comes back is the name of the exception's type,
  // not its message.
  EXPECT_EQ(*failed, "olmex::sqlite::Error");
  EXPECT_EQ(meta_of("a")["last_accessed_at"], "2026-05-01T10:00:00+00:00");
}

// ---- Read marks beside writers

// A store into the project "maison", as an assistant makes it.
Json store_note(const std::string& text, Json extra = Json::object()) {
  // `extra` is laid over these arguments last, so it can add a field such as supersedes or replace
  // one of the three.
  Json args = {{"content", text}, {"type", "note"}, {"project", "maison"}};
  args.update(extra);
  return memory::memory_store(args);
}

// Reads as assistants make them, each ending in a read mark, until `done`: a search of `query`
// and the project context of "maison". `started` runs once, after the first round. False when
// a read did not answer as it should.
bool read_until(const std::function<bool()>& done, const std::string& query,
                const std::function<void()>& started) {
  // `first` makes the body run once before `done` is asked, so a reader does at least one full
  // round even when the writer has already ended.
  for (bool first = true; first || !done(); first = false) {
    const Json found = search::memory_search({{"query", query}});
    const Json context =
        memory::memory_get_project_context({{"project", "maison"}, {"limit", 100}});
    // The tests that use this add a "maison" memory before any reader starts, so an empty project
    // context counts as a wrong answer.
    if (!found.contains("results") || context.value("count", 0) == 0) return false;
    if (first) started();
  }
  return true;
}

// Two reader processes loop on read_until while `write` runs in a third; the readers start
// first and stop once the writer has ended. Whether every process ended well.
bool race_readers_in_processes(const std::string& query, const std::function<bool()>& write) {
  // Two signals between processes. On `ready` each reader sends one byte after its first round. On
  // `stop` nothing is ever written: closing its last write end is the signal.
  int stop[2], ready[2];
  if (::pipe(stop) != 0 || ::pipe(ready) != 0) return false;
  db::reset();  // each child opens collections of its own
  std::vector<pid_t> readers;
  for (int i = 0; i < 2; ++i) {
    // Every child inherits copies of the pipe ends. A reader must close its copy of the write end
    // of `stop`, or it would itself keep that pipe open and wait for ever for the hang-up.
    readers.push_back(testing::in_child([&] {
      ::close(stop[1]);
      ::close(ready[0]);
      const auto writer_done = [&] {
        // With a timeout of 0 the poll returns at once: 0 while a write end of `stop` is open,
        // above 0 once the hang-up is reported.
        pollfd hang_up{stop[0], POLLIN, 0};
        return ::poll(&hang_up, 1, 0) > 0;
      };
      // The odd cast only quiets the warning about an unused result. A byte that is not sent shows
      // up in the parent's reads.
      return read_until(writer_done, query, [&] { (void)!::write(ready[1], "r", 1); });
    }));
  }
  ::close(ready[1]);
  char byte;
  // Takes one byte for each reader, so the writer starts only after both have read once. The
  // parent has closed its own write end of `ready`; once both readers are gone, a read returns 0
  // and does not block.
  bool ok = ::read(ready[0], &byte, 1) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  const pid_t writer = testing::in_child([&] {
    ::close(stop[1]);
    return write();
  });
  // The wait stands to the left of `&&` so that it happens even when `ok` is already false; the
  // loop over the readers does the same. The write end of `stop` is closed only after this wait,
  // which keeps the readers busy for the writer's whole run.
  ok = testing::exited_cleanly(writer) && ok;
  ::close(stop[1]);
  for (const pid_t reader : readers) ok = testing::exited_cleanly(reader) && ok;
  ::close(stop[0]);
  return ok;
}

// Enough stores in a row for the readers' marks to fall between them many times. The first store
// of a text counts as one confirmation, so the tests expect 200 + 1 = 201.
constexpr int kRepeats = 200;
const std::string kRepeated = "La clé du garage est sous le pot de fleurs.";

// Stops at the first answer other than "reinforced", for instance when the text was stored as a
// new memory.
bool repeat_store(const std::string& text) {
  for (int i = 0; i < kRepeats; ++i) {
    if (store_note(text)["status"] != "reinforced") return false;
  }
  return true;
}

// A mark that wrote back the whole metadata it had read earlier would put an old confirmation
// count over a newer one. A single lost reinforcement leaves the total under 201.
TEST_F(UpkeepTest, ReadMarksOfOtherProcessesNeverUndoAReinforcement) {
  // Set before the children are forked, so that they inherit the same vector for this text.
  fake->set(kRepeated, FakeEmbedder::basis(0));
  const std::string id = store_note(kRepeated)["id"].get<std::string>();
  EXPECT_TRUE(race_readers_in_processes(kRepeated, [] { return repeat_store(kRepeated); }));
  EXPECT_EQ(meta_of(id)["confirmations"], kRepeats + 1);
}

// The same rule as with processes, with the readers as threads of this one.
TEST_F(UpkeepTest, ReadMarksOfOtherThreadsNeverUndoAReinforcement) {
  fake->set(kRepeated, FakeEmbedder::basis(0));
  const std::string id = store_note(kRepeated)["id"].get<std::string>();
  std::atomic<bool> done = false;
  std::atomic<int> started = 0;
  std::vector<bool> answered(2, false);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      answered[i] = read_until([&] { return done.load(); }, kRepeated, [&] { ++started; });
    });
  }
  // Holds the stores back until both readers have finished a round, so that reads and
  // reinforcements overlap.
  ASSERT_TRUE(testing::eventually([&] { return started == 2; }, std::chrono::seconds(30)));
  const bool stored = repeat_store(kRepeated);
  // Set after the last store, which lets the readers end; they must be joined before their answers
  // are looked at.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(stored);
  EXPECT_EQ(answered, std::vector<bool>(2, true));
  EXPECT_EQ(meta_of(id)["confirmations"], kRepeats + 1);
}

// The mark at stake here is superseded_by: it must survive a read mark made by a process that read
// the memory just before it was replaced.
TEST_F(UpkeepTest, MemoriesSupersededWhileOtherProcessesReadThemKeepTheirMark) {
  constexpr int kReplaced = 60;
  for (int i = 0; i < kReplaced; ++i) {
    // Above the newer memories' importance, so that the project context reads every one of them.
    add("old-" + std::to_string(i), "Ancienne version " + std::to_string(i) + ".",
        FakeEmbedder::basis(static_cast<std::size_t>(i)), {{"importance", 8}});
  }
  const bool ok = race_readers_in_processes("Ancienne version", [] {
    for (int i = 0; i < kReplaced; ++i) {
      const std::string old = "old-" + std::to_string(i);
      const Json result = store_note("Nouvelle version numéro " + std::to_string(i) + ".",
                                     {{"supersedes", {old}}});
      // A missing field yields null, which differs from the expected list, so an answer without
      // "superseded" ends the writer with a failure.
      if (result.value("superseded", Json()) != Json::array({old})) return false;
    }
    return true;
  });
  EXPECT_TRUE(ok);
  int unmarked = 0;
  for (int i = 0; i < kReplaced; ++i) {
    // A memory that has vanished counts as unmarked too, since looking for a field in null finds
    // nothing.
    unmarked += meta_of("old-" + std::to_string(i)).contains("superseded_by") ? 0 : 1;
  }
  EXPECT_EQ(unmarked, 0);
}

// ---- Clusters

TEST(FindClusters, JoinsTransitivelyAndOrdersByFirstMember) {
  // 0~1 (0.95), 1~2 (0.95 to 1 but only 0.8 to 0), 3 alone, 4~5.
  const auto v0 = FakeEmbedder::basis(0);
  const auto v1 = FakeEmbedder::blend(0, 1, 0.95);
  embedder::Vector v2(embedder::DIMENSION, 0.0f);
  // v2 at similarity 0.95 with v1 and lower with v0: rotate v1 further in the same plane.
  const double angle = 2 * std::acos(0.95);
  // Twice the angle whose cosine is 0.95 has cosine 2 × 0.95² − 1 = 0.805. That is under the
  // threshold of 0.92, so v0 and v2 can share a cluster only by way of v1.
  v2[0] = static_cast<float>(std::cos(angle));
  v2[1] = static_cast<float>(std::sin(angle));
  const auto v3 = FakeEmbedder::basis(5);
  const auto v4 = FakeEmbedder::basis(7);
  const auto v5 = FakeEmbedder::blend(7, 8, 0.93);
  // Shuffled so that the members of the two groups alternate. The cluster {0, 4} comes first
  // because its lowest index is 0, ahead of {1, 3, 5}.
  const std::vector<embedder::Vector> vectors = {v5, v0, v3, v1, v4, v2};
  // Store order 0..5: v5, v0, v3, v1, v4, v2.
  const auto clusters = find_clusters(vectors, {0, 1, 2, 3, 4, 5}, 0.92);
  // Index 2 is close to nothing and appears nowhere: a vector alone is not a cluster.
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0], (std::vector<std::size_t>{0, 4}));
  EXPECT_EQ(clusters[1], (std::vector<std::size_t>{1, 3, 5}));
  EXPECT_LT(std::cos(angle), 0.92) << "the ends of the chain are apart";
}

// Two equal vectors have similarity 1.0 and still join at a threshold of 1.0. The result names
// positions in `vectors`, not in the list of candidates: the second candidate comes back as 2, not
// 1.
TEST(FindClusters, ThresholdIsInclusiveAndIndicesAreKept) {
  const std::vector<embedder::Vector> vectors = {FakeEmbedder::basis(0), FakeEmbedder::basis(3),
                                                 FakeEmbedder::basis(0)};
  EXPECT_EQ(find_clusters(vectors, {0, 2}, 1.0), (std::vector<std::vector<std::size_t>>{{0, 2}}));
  EXPECT_TRUE(find_clusters(vectors, {0, 1}, 0.5).empty());
}

// ---- Dedup

TEST_F(UpkeepTest, TwoCloseNotesMergeIntoTheLongerTextWithUnitedMetadata) {
  // The two sources differ in each merged field. The result takes the higher importance (7), the
  // earlier creation, the later content date and the united tags in sorted order. The related ids
  // {b, x} and {y, a} become {x, y}, because the sources themselves drop out. The text comes from
  // "b" while spoken_at comes from "a", so no single source supplies everything.
  add("a", "Le loyer est de 1 200 €.", FakeEmbedder::basis(0),
      {{"tags", {"maison", "argent"}}, {"importance", 4}, {"related_ids", {"b", "x"}},
       {"created_at", "2026-01-10T08:00:00+00:00"}, {"updated_at", "2026-03-01T08:00:00+00:00"},
       {"content_updated_at", "2026-02-01T08:00:00+00:00"}, {"spoken_at", "dit en mars"}});
  add("b", "Le loyer de l'appartement est de 1 200 € par mois.", FakeEmbedder::blend(0, 1, 0.95),
      {{"tags", {"loyer", "argent"}}, {"importance", 7}, {"related_ids", {"y", "a"}},
       {"created_at", "2026-01-20T08:00:00+00:00"}, {"updated_at", "2026-02-01T08:00:00+00:00"},
       {"content_updated_at", "2026-02-15T08:00:00+00:00"}, {"spoken_at", "dit en février"}});
  add("p", "Le loyer est de 1 200 €.", FakeEmbedder::basis(0), {{"type", "preference"}});
  add("t", "Le loyer est de 1 200 €.", FakeEmbedder::basis(0), {{"type", "todo"}});
  add("u", "Le loyer est de 1 200 €.", FakeEmbedder::basis(0), {{"type", "todo"}});
  testing::LogCapture logs;

  // Leaves the language model allowed. The attempt fails here, as the warning checked below shows,
  // and the longer text is used.
  const Json result = memory_dedup({{"no_llm", false}}, at("2026-04-05T12:00:00Z"));

  ASSERT_EQ(result["status"], "merged") << result.dump();
  EXPECT_EQ(result["scanned"], 5);
  EXPECT_EQ(result["merge_count"], 1);
  const Json record = result["merges"][0];
  const std::string id = record["new_id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(record["source_ids"], Json({"a", "b"}));
  EXPECT_EQ(record["project"], "maison");
  EXPECT_EQ(record["type"], "note");
  EXPECT_EQ(record["content"], "Le loyer de l'appartement est de 1 200 € par mois.");
  EXPECT_EQ(record["merged_at"], "2026-04-05T12:00:00+00:00");

  const std::string now = "2026-04-05T12:00:00+00:00";
  EXPECT_EQ(json_text(meta_of(id)),
            json_text(Json{{"type", "note"},
                           {"project", "maison"},
                           {"tags", {"argent", "loyer", "maison"}},
                           {"importance", 7},
                           {"created_at", "2026-01-10T08:00:00+00:00"},
                           {"content_updated_at", "2026-02-15T08:00:00+00:00"},
                           {"updated_at", now},
                           {"last_accessed_at", now},
                           {"spoken_at", "dit en mars"},
                           {"related_ids", {"x", "y"}},
                           {"archived", false},
                           {"merged_from", {"a", "b"}}}));
  // The sources are not deleted. They stay as archived rows that name the new memory, so an old id
  // still leads to its replacement.
  for (const std::string source : {"a", "b"}) {
    const Json meta = meta_of(source);
    EXPECT_EQ(meta["archived"], true);
    EXPECT_EQ(meta["archived_reason"], "merged");
    EXPECT_EQ(meta["merged_into"], id);
    EXPECT_EQ(meta["updated_at"], now);
  }
  EXPECT_EQ(live_ids().size(), 4u) << "the preference and both todos stay, beside the new memory";
  EXPECT_EQ(meta_of("p")["archived"], false);
  EXPECT_EQ(meta_of("t")["archived"], false);

  // The merged text was embedded as a passage.
  const auto calls = fake->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::pair<std::string, std::string>{record["content"], "passage"}));

  const Strings messages = logs.messages();
  EXPECT_TRUE(contains(messages, "Fusion LLM échouée, fallback contenu le plus long : "));
  EXPECT_TRUE(contains(messages, "Dedup | 5 scannés | 1 fusions"));

  // One line in the log, non-ASCII kept, read back newest first.
  std::ifstream in(history);
  std::string line, rest;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("1 200 € par mois"), std::string::npos);
  EXPECT_FALSE(std::getline(in, rest));
  const Json history_read = merge_history(Json::object());
  EXPECT_EQ(history_read["count"], 1);
  EXPECT_EQ(history_read["merges"], Json::array({record}));
}

TEST_F(UpkeepTest, ADryRunListsTheClustersAndWritesNothing) {
  // All three pairs are above 0.92: a and b at 0.95, a and c at 0.99, b and c at 0.95 × 0.99 =
  // 0.94. They form one cluster.
  add("a", "Première version du texte.", FakeEmbedder::basis(0), {{"importance", 8}});
  add("b", "Deuxième.", FakeEmbedder::blend(0, 1, 0.95), {{"importance", "haute"}});
  add("c", std::string(200, 'x'), FakeEmbedder::blend(0, 2, 0.99));
  const std::int64_t before = version();

  const Json result = memory_dedup({{"dry_run", true}});

  EXPECT_EQ(result["status"], "dry_run");
  EXPECT_EQ(result["scanned"], 3);
  EXPECT_EQ(result["cluster_count"], 1);
  EXPECT_DOUBLE_EQ(result["threshold"].get<double>(), 0.92);
  // An importance that is not a number is listed as 5, and the 200 characters of "c" are cut to
  // 150. The listing shows these values without writing them back.
  EXPECT_EQ(json_text(result["clusters"]),
            json_text(Json::array({Json::array({
                {{"id", "a"}, {"content", "Première version du texte."}, {"importance", 8}},
                {{"id", "b"}, {"content", "Deuxième."}, {"importance", 5}},
                {{"id", "c"}, {"content", std::string(150, 'x')}, {"importance", 5}},
            })})));
  EXPECT_EQ(version(), before);
  EXPECT_EQ(live_ids(), (Strings{"a", "b", "c"}));
  EXPECT_FALSE(fs::exists(history));
}

TEST_F(UpkeepTest, DedupReportsEmptyAndNoDuplicatesAndHonoursProjectAndThreshold) {
  // A store with nothing in it has a status of its own, apart from "no_duplicates", which means
  // that memories were looked at.
  EXPECT_EQ(json_text(memory_dedup(Json::object())),
            json_text(Json{{"status", "empty"}, {"clusters", Json::array()}}));

  // Each row stays out for its own reason: "b" is close enough at 0.95 but belongs to another
  // project, "c" at 0.90 is under the default threshold, and "d" is archived and not even counted.
  // That leaves 3 scanned.
  add("a", "Un.", FakeEmbedder::basis(0));
  add("b", "Deux.", FakeEmbedder::blend(0, 1, 0.95), {{"project", "ailleurs"}});
  add("c", "Trois.", FakeEmbedder::blend(0, 2, 0.90));
  add("d", "Quatre.", FakeEmbedder::basis(0), {{"archived", true}});

  const Json none = memory_dedup(Json::object());
  EXPECT_EQ(none["status"], "no_duplicates");
  EXPECT_EQ(none["scanned"], 3);
  EXPECT_EQ(none["clusters"], Json::array());

  EXPECT_EQ(memory_dedup({{"project", "ailleurs"}})["scanned"], 1);
  // At 0.89 the pair a and c, at 0.90, becomes a cluster. "b" is still kept out by its project,
  // hence 2 members.
  const Json lower = memory_dedup({{"threshold", 0.89}, {"dry_run", true}});
  ASSERT_EQ(lower["status"], "dry_run");
  EXPECT_EQ(lower["clusters"][0].size(), 2u);
}

TEST_F(UpkeepTest, AMissingModelStopsTheMergeBeforeAnyWrite) {
  add("a", "Un.", FakeEmbedder::basis(0));
  add("b", "Deux.", FakeEmbedder::blend(0, 1, 0.95));
  // Fails at the moment the merged text is embedded. That step comes before the first write, so
  // the exception can pass to the caller with both sources still live and no line in the merge
  // log.
  struct Missing : embedder::Embedder {
    embedder::Vector embed(std::string_view, std::string_view) override {
      throw models::ModelMissing("modèle absent");
    }
  };
  testing::ScopedEmbedder missing(std::make_shared<Missing>());
  EXPECT_THROW(memory_dedup(Json::object()), models::ModelMissing);
  EXPECT_EQ(live_ids(), (Strings{"a", "b"}));
  EXPECT_FALSE(fs::exists(history));
}

TEST_F(UpkeepTest, AnUnwritableMergeLogIsOnlyLogged) {
  fs::create_directories(history);  // a folder where the file should be
  testing::LogCapture logs;
  // Returns normally although the log cannot be opened; the warning is the only trace of the
  // failure.
  log_merge({{"new_id", "n"}});
  EXPECT_TRUE(contains(logs.messages(), "Écriture merge_history échouée : "));
}

TEST_F(UpkeepTest, MergeHistoryReturnsTheLastRecordsNewestFirst) {
  // A log file that does not exist yet reads as an empty history, not as an error.
  EXPECT_EQ(json_text(merge_history(Json::object())),
            json_text(Json{{"merges", Json::array()}, {"count", 0}}));
  for (int i = 0; i < 4; ++i) log_merge({{"new_id", std::to_string(i)}});
  { std::ofstream(history, std::ios::app) << "\n   \n"; }

  // `count` is the number of records in the whole log, 4, while `merges` holds the 2 asked for.
  // The blank lines appended above are not counted.
  const Json last_two = merge_history({{"limit", 2}});
  EXPECT_EQ(last_two["count"], 4);
  EXPECT_EQ(last_two["merges"], Json::parse(R"([{"new_id": "3"}, {"new_id": "2"}])"));
  EXPECT_EQ(merge_history(Json::object())["merges"].size(), 4u);
}

// The lengths are 3, 4, 4 and 2, so the first text of length 4 wins. In the second call "ééé"
// takes 6 bytes but only 3 code points, which makes "abcd" the longer one.
TEST(MergedText, FallsBackToTheFirstOfTheLongest) {
  EXPECT_EQ(merged_text({"abc", "défg", "hijk", "ab"}, true), "défg");
  EXPECT_EQ(merged_text({"ééé", "abcd"}, false), "abcd") << "code points, not bytes";
}

// ---- Stale archiving

TEST_F(UpkeepTest, StaleArchivingSparesProtectedOpenAndRecentlyReadMemories) {
  const std::string year_ago = "2025-04-01T00:00:00+00:00";
  auto old = [&](Json extra) {
    Json meta = {{"created_at", year_ago}, {"updated_at", year_ago}, {"last_accessed_at", year_ago}};
    meta.update(extra);
    return meta;
  };
  add("old", "Vieux souvenir.", FakeEmbedder::basis(0), old(Json::object()));
  add("important", "Important.", FakeEmbedder::basis(1), old({{"importance", 9}}));
  add("open-todo", "À faire.", FakeEmbedder::basis(2), old({{"type", "todo"}}));
  add("done-todo", "Fait.", FakeEmbedder::basis(3), old({{"type", "todo"}, {"todo_status", "done"}}));
  add("read", "Lu hier.", FakeEmbedder::basis(4), old({{"last_accessed_at", "2026-04-02T07:00:00Z"}}));
  add("naive", "Sans fuseau.", FakeEmbedder::basis(5),
      old({{"last_accessed_at", ""}, {"updated_at", "2026-01-01T07:05:09"}}));
  add("bad", "Illisible.", FakeEmbedder::basis(6),
      old({{"last_accessed_at", "hier"}}));
  testing::LogCapture logs;

  const Json dry = memory_archive_stale({{"dry_run", true}}, at(kNow));
  EXPECT_EQ(dry["status"], "dry_run");
  EXPECT_EQ(live_ids().size(), 7u);

  const Json result = memory_archive_stale({{"days", 90}}, at(kNow));
  EXPECT_EQ(result["status"], "archived");
  EXPECT_EQ(result["days"], 90);
  EXPECT_EQ(result["archived_count"], 3);
  // From 2025-04-01 to 2026-04-01 is 365 days, and two more make 367. For "naive", 90 days lead
  // from January 1 to April 1, and two more make exactly 92.
  EXPECT_EQ(json_text(result["memories"]),
            json_text(Json::array({
                {{"id", "done-todo"}, {"content", "Fait."}, {"project", "maison"}, {"age_days", 367}},
                {{"id", "naive"}, {"content", "Sans fuseau."}, {"project", "maison"}, {"age_days", 92}},
                {{"id", "old"}, {"content", "Vieux souvenir."}, {"project", "maison"}, {"age_days", 367}},
            })));
  // The dry run must name the same memories, with the same ages, as the call that archives them.
  EXPECT_EQ(dry["memories"], result["memories"]);
  EXPECT_EQ(live_ids(), (Strings{"bad", "important", "open-todo", "read"}));
  const Json archived = meta_of("old");
  // The reason carries the limit that was used, so a row tells later why it was archived.
  EXPECT_EQ(archived["archived_reason"], "stale_90d");
  EXPECT_EQ(archived["updated_at"], kNow);
  EXPECT_TRUE(contains(logs.messages(), "Archive stale | 3 souvenirs archivés (> 90j sans accès)"));
}

TEST_F(UpkeepTest, StaleArchivingCountsWholeDaysAndRefusesANonInteger) {
  // The last read is 30 days minus one second before `kNow`, which counts as 29 whole days. That
  // is too few for a limit of 30 but enough for 29, so the limit itself is included.
  add("a", "Un.", FakeEmbedder::basis(0), {{"last_accessed_at", "2026-03-04T07:05:10+00:00"}});
  EXPECT_EQ(memory_archive_stale({{"days", 30}, {"dry_run", true}}, at(kNow))["archived_count"], 0)
      << "one second short of 30 days";
  EXPECT_EQ(memory_archive_stale({{"days", 29}, {"dry_run", true}}, at(kNow))["archived_count"], 1);
  EXPECT_THROW(memory_archive_stale({{"days", "beaucoup"}}), ValueError);
}

TEST_F(UpkeepTest, StaleDaysMustBeAWholeNumberUpToOneHundredYears) {
  add("a", "Un.", FakeEmbedder::basis(0), {{"last_accessed_at", "2026-03-04T07:05:10+00:00"}});
  struct Case {
    const char* name;
    Json days;
    bool accepted;
  };
  // The type counts as well as the value: 30.0 is a whole number and passes, while a text and a
  // boolean are refused even though they could be converted. 1e300 has to be refused before any
  // conversion, since it fits no integer type.
  const std::vector<Case> cases = {
      {"zero", 0, true},          {"the cap", 36'500, true},     {"integral real", 30.0, true},
      {"negative", -5, false},    {"past the cap", 36'501, false}, {"1e300", 1e300, false},
      {"a fraction", 2.5, false}, {"a text", "90", false},        {"a boolean", true, false},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      // A dry run, because a limit of 0 would otherwise archive "a" and spoil the check after the
      // loop.
      EXPECT_NO_THROW(memory_archive_stale({{"days", c.days}, {"dry_run", true}}, at(kNow))) << c.name;
    } else {
      // Not a dry run, so that a limit used before it is checked could archive "a" and be noticed.
      EXPECT_THROW(memory_archive_stale({{"days", c.days}}, at(kNow)), ValueError) << c.name;
    }
  }
  EXPECT_EQ(live_ids(), Strings{"a"}) << "a refused call archives nothing";
}

TEST_F(UpkeepTest, UpkeepArgumentsOfTheWrongTypeAreValueErrors) {
  add("a", "Un.", FakeEmbedder::basis(0));
  // Close enough to "a" to be merged, so a dedup that went on past a bad argument would change the
  // live ids checked below.
  add("b", "Deux.", FakeEmbedder::blend(0, 1, 0.95));
  const std::vector<std::pair<const char*, std::function<Json()>>> calls = {
      {"threshold", [] { return memory_dedup({{"threshold", "haut"}}); }},
      {"dry_run", [] { return memory_dedup({{"dry_run", "oui"}}); }},
      {"no_llm", [] { return memory_dedup({{"no_llm", 1}}); }},
      {"project", [] { return memory_dedup({{"project", 3}}); }},
      {"limit", [] { return merge_history({{"limit", "dix"}}); }},
      {"limit fraction", [] { return merge_history({{"limit", 2.5}}); }},
      {"stale dry_run", [] { return memory_archive_stale({{"dry_run", "non"}}); }},
  };
  for (const auto& [name, call] : calls) EXPECT_THROW(call(), ValueError) << name;
  EXPECT_EQ(live_ids(), (Strings{"a", "b"}));
  // A negative limit is a number of the right type, so it is brought up to 0 and not refused.
  EXPECT_EQ(merge_history({{"limit", -4}})["merges"].size(), 0u) << "a limit below 0 is 0";
}

TEST_F(UpkeepTest, AMergeThatFailsMidwayLeavesEverythingAsItWas) {
  add("a", "Le loyer est de 1 200 €.", FakeEmbedder::basis(0));
  add("b", "Le loyer est de 1 200 € par mois.", FakeEmbedder::blend(0, 1, 0.95));
  auto& raw = store::connect(config::db_path());
  const std::int64_t before = version();
  // The two triggers break the merge at different writes: the first when "b" is archived, the
  // second when the new memory is inserted. Both writes belong to one unit, so a failure in either
  // must undo the other.
  for (const char* trigger : {"BEFORE UPDATE ON memories WHEN NEW.id = 'b'",
                              "BEFORE INSERT ON memories"}) {
    SCOPED_TRACE(trigger);
    raw.exec(std::string("CREATE TRIGGER refuse ") + trigger +
             " BEGIN SELECT RAISE(ABORT, 'refusé'); END");
    EXPECT_THROW(memory_dedup({{"no_llm", true}}), sqlite::Error);
    // Removed before the checks and the next round, so that each round has one cause of failure.
    raw.exec("DROP TRIGGER refuse");
    EXPECT_EQ(version(), before);
    EXPECT_EQ(db::collection->count(), 2);
    // Opened afresh from the file, while the line above asks the collection already open. Both
    // must still count 2, which shows that neither the file nor the state in memory kept part of
    // the merge.
    EXPECT_EQ(store::SqliteCollection("memories", config::db_path()).count(), 2);
    EXPECT_EQ(live_ids(), (Strings{"a", "b"}));
    EXPECT_FALSE(fs::exists(history));
  }
}

// A merge reads its sources at the start and writes later (after the language model, after the
// embedding): what another caller did in between decides, not the early reading.
TEST_F(UpkeepTest, AMergeKeepsWhatChangedSinceItsSourcesWereRead) {
  add("a", "Le loyer est de 1 200 €.", FakeEmbedder::basis(0));
  add("b", "Le loyer est de 1 200 € par mois.", FakeEmbedder::blend(0, 1, 0.95));
  add("c", "Le loyer est de 1 200 € charges comprises.", FakeEmbedder::blend(0, 2, 0.95));
  // Takes the reading a merge starts from: the text, the parsed metadata and the metadata as
  // stored. Nothing refreshes it later.
  auto read = [](const std::string& id) {
    const Json row = db::collection->get({.ids = Strings{id}});
    return Source{id, row["documents"][0].get<std::string>(),
                  helpers::deserialize_meta(row["metadatas"][0]), row["metadatas"][0]};
  };
  // Both lists are read before anything changes, and "b" is in both, so each merge below works
  // from a reading that has gone out of date.
  const std::vector<Source> ab = {read("a"), read("b")};
  const std::vector<Source> bc = {read("b"), read("c")};
  // Meanwhile a store marks "a" as replaced.
  Json marked = db::collection->get({.ids = Strings{"a"}})["metadatas"][0];
  marked["superseded_by"] = "z";
  db::collection->update({.ids = {"a"}, .metadatas = std::vector<Json>{marked}});

  const Json record = merge_cluster(ab, true, at(kNow));
  ASSERT_TRUE(record.is_object());
  // The early reading of "a" has no superseded_by. Archiving "a" by writing that reading back
  // would have erased it.
  EXPECT_EQ(meta_of("a")["superseded_by"], "z");
  EXPECT_EQ(meta_of("a")["merged_into"], record["new_id"]);
  // "b" is archived by now: a second merge naming it writes nothing.
  const std::int64_t before = version();
  // Null means that no merge took place. The unmoved counter shows that "c" was not archived and
  // no new memory was added on the strength of the old reading.
  EXPECT_TRUE(merge_cluster(bc, true, at(kNow)).is_null());
  EXPECT_EQ(version(), before);
  EXPECT_EQ(meta_of("c")["archived"], false);
}

TEST_F(UpkeepTest, TheMergeLogIsPrivateAndADamagedLineIsSkipped) {
  log_merge({{"new_id", "1"}});
  // Opens the file to group and others, so the next record has to narrow an existing file again,
  // not just create a new one with the right mode.
  fs::permissions(history, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  { std::ofstream(history, std::ios::app) << "{\"new_id\": \"coupé\n[1, 2\n"; }
  log_merge({{"new_id", "2"}});
  struct stat file {};
  ASSERT_EQ(::stat(history.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  struct stat folder {};
  ASSERT_EQ(::stat(history.parent_path().c_str(), &folder), 0);
  // The folder did not exist before the first record, and it too must be closed to everyone but
  // its owner.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  const Json read = merge_history(Json::object());
  // The two damaged lines, an object and a list both cut short, are skipped without being counted
  // and without hiding the good record after them.
  EXPECT_EQ(read["count"], 2);
  EXPECT_EQ(read["merges"], Json::parse(R"([{"new_id": "2"}, {"new_id": "1"}])"));
}

}  // namespace
}  // namespace olmex::maintenance
