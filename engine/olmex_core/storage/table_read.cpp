#include "olmex_core/storage/table_read.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "olmex_core/storage/store.hpp"

namespace olmex::store {

namespace {

using vault::index::TableIndex;
using vault::index::TableLoad;
using Batch = TableLoad::Batch;

// Rows are handed to the workers in batches of an eighth of the table, within these bounds: a
// table of some thousands of rows is then prepared by several workers at once instead of mostly
// by one, while a large table is not cut in more batches than pays (each batch stems its own
// vocabulary, and interns it again when the index is put together).
constexpr std::size_t kRowsPerBatch = 8192;
constexpr std::size_t kFewestRowsPerBatch = 1024;

std::size_t batch_rows(std::size_t rows) {
  return std::clamp<std::size_t>(rows / 8, kFewestRowsPerBatch, kRowsPerBatch);
}

// Threads that only prepare, beside those that read. More save little (they wait on memory)
// and leave the allocator holding more memory once they are gone.
constexpr std::size_t kMostPreparingThreads = 4;

// A table is read on a further connection for every kFewestRowsPerRun rows, up to
// kMostRuns connections: below that, opening one and finding where its rows start cost about
// what it saves.
constexpr std::size_t kFewestRowsPerRun = 4096;
constexpr std::size_t kMostRuns = 8;

const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());

// The rowids of a run of rows, both ends included.
struct RunBounds {
  std::int64_t first = std::numeric_limits<std::int64_t>::min();
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
};

std::int64_t rowid_at(sqlite::Connection& c, std::string_view table, std::string_view order) {
  auto end = c.prepare(fmt::format("SELECT rowid FROM {} ORDER BY rowid {} LIMIT 1", table, order));
  end.step();
  return end.integer(0);
}

// The runs a table of `rows` rows is read in, their rowids spread evenly from the lowest to the
// highest; one run over every rowid when the table is read on one connection.
std::vector<RunBounds> plan_runs(sqlite::Connection& c, std::string_view table, std::size_t rows, bool spread) {
  const std::size_t runs = spread ? std::clamp<std::size_t>(rows / kFewestRowsPerRun, 1, std::min(hardware, kMostRuns)) : 1;
  std::vector<RunBounds> planned(runs);
  if (runs == 1) return planned;
  const std::int64_t lowest = rowid_at(c, table, "ASC"), highest = rowid_at(c, table, "DESC");
  const auto span = static_cast<unsigned __int128>(static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest));
  for (std::size_t r = 1; r < runs; ++r) {
    const auto offset = static_cast<std::uint64_t>(span * r / runs);
    planned[r].first = static_cast<std::int64_t>(static_cast<std::uint64_t>(lowest) + offset);
    planned[r - 1].last = planned[r].first - 1;
  }
  return planned;
}

// The rows of `table` whose rowid is below `rowid`, counted on the smallest index that holds
// the rowids: the table itself would have every row read.
std::size_t rows_before(sqlite::Connection& c, std::string_view table, std::int64_t rowid) {
  auto counting = c.prepare(fmt::format("SELECT count(*) FROM {} WHERE +rowid < ?1", table));
  counting.bind(1, rowid);
  counting.step();
  return static_cast<std::size_t>(counting.integer(0));
}

// The number of values of the table's first vector in table order, 0 when no row has one.
std::size_t first_dimension(sqlite::Connection& c, std::string_view table) {
  auto first = c.prepare(fmt::format(
      "SELECT length(CAST(embedding AS BLOB)) FROM {} WHERE embedding IS NOT NULL ORDER BY rowid LIMIT 1", table));
  return first.step() ? static_cast<std::size_t>(first.integer(0)) / sizeof(float) : 0;
}

// The batches of a table load on their way from the runs that read them to the threads that
// prepare them. Safe to share between the threads of one load.
class Handoff {
 public:
  Handoff(TableLoad& load, std::size_t runs) : load_(load), batches_(runs), reading_(runs) {}

  // Passes on `batch`, read by run `run`, to be prepared. While more rows follow, a batch
  // gets a thread of its own up to the limit; the last one is left to the readers, so that a
  // small table starts no thread at all.
  void hand_on(std::size_t run, Batch batch, bool more_to_read) {
    {
      std::lock_guard guard(lock_);
      batches_[run].push_back(std::move(batch));
      waiting_.push_back(&batches_[run].back());
      if (more_to_read && workers_.size() < std::min(hardware, kMostPreparingThreads)) {
        try {
          workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          // The threads already started (or the readers, once done) take the batch.
        }
      }
    }
    handed_on_.notify_one();
  }

  // Tells that one run hands on no more batches.
  void run_done() {
    {
      std::lock_guard guard(lock_);
      --reading_;
    }
    handed_on_.notify_all();
  }

  // Prepares the batches handed on until every run is done and none is left.
  void work() {
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock guard(lock_);
        handed_on_.wait(guard, [&] { return !waiting_.empty() || reading_ == 0; });
        if (waiting_.empty()) return;
        batch = waiting_.front();
        waiting_.pop_front();
      }
      try {
        load_.prepare(*batch);
      } catch (...) {
        std::lock_guard guard(lock_);
        if (!error_) error_ = std::current_exception();
      }
    }
  }

  // Once every run is done: waits for the threads started, then gives the batches in table
  // order.
  std::vector<Batch> finish() {
    std::vector<std::jthread> workers;
    {
      std::lock_guard guard(lock_);
      workers.swap(workers_);
    }
    workers.clear();  // joins them
    std::vector<Batch> ordered;
    for (auto& run : batches_) ordered.insert(ordered.end(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
    return ordered;
  }

  // After finish: rethrows the first error of preparing, if any.
  void rethrow_error() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  TableLoad& load_;
  std::mutex lock_;  // guards every member below
  std::condition_variable handed_on_;
  // By run; growing at the end keeps the batches that workers hold in place.
  std::vector<std::deque<Batch>> batches_;
  std::deque<Batch*> waiting_;
  std::size_t reading_;  // runs not done
  std::exception_ptr error_;
  std::vector<std::jthread> workers_;
};

// What the runs of one load share.
struct Reading {
  std::string_view table;
  TableLoad& load;
  Handoff& handoff;
  std::size_t batch_size;
  std::atomic<bool> stop{false};  // a run failed, or saw another version of the table
};

// Reads the rows of `bounds` on `c`, handing them on as run `run`, whose first row has
// `first_row` rows of the table before it.
void read_run(sqlite::Connection& c, Reading& reading, std::size_t run, RunBounds bounds, std::size_t first_row) {
  auto statement = c.prepare(fmt::format(
      "SELECT id, document, embedding, metadata FROM {} WHERE rowid BETWEEN ?1 AND ?2", reading.table));
  statement.bind(1, bounds.first).bind(2, bounds.last);
  TableLoad::Run rows = reading.load.run(first_row);
  Batch batch;
  while (!reading.stop.load(std::memory_order_relaxed) && statement.step()) {
    // Each column's type asked before its value is read: reading may convert it.
    std::optional<std::string_view> vector, metadata;
    if (!statement.is_null(2)) vector = statement.blob(2);
    if (!statement.is_null(3)) metadata = statement.text_view(3);
    reading.load.add(rows, batch, statement.text_view(0), statement.text_view(1), metadata, vector);
    if (batch.size() == reading.batch_size) reading.handoff.hand_on(run, std::exchange(batch, Batch{}), true);
  }
  if (batch.size() > 0) reading.handoff.hand_on(run, std::move(batch), false);
}

// Reads run `run` on this thread's connection to the file, in a read transaction of its own;
// false, reading nothing, when the table there is not at the version of the reading.
bool read_run_beside(const SpreadReading& spread, Reading& reading, std::size_t run, RunBounds bounds) {
  auto& c = connect(spread.file);
  c.exec("BEGIN");
  bool same = false;
  try {
    same = table_version(c, reading.table) == spread.version;
    if (same) read_run(c, reading, run, bounds, rows_before(c, reading.table, bounds.first));
  } catch (...) {
    c.exec("COMMIT");
    throw;
  }
  c.exec("COMMIT");
  return same;
}

// The index of the rows read in `runs`, the first on `c` and the others beside it; none when
// a run beside saw another version of the table, or found no thread to run on.
std::optional<TableIndex> load_in_runs(sqlite::Connection& c, std::string_view table, std::size_t rows,
                                       const std::vector<RunBounds>& runs, const std::optional<SpreadReading>& spread) {
  TableLoad load(rows, first_dimension(c, table));
  Handoff handoff(load, runs.size());
  Reading reading{.table = table, .load = load, .handoff = handoff, .batch_size = batch_rows(rows)};
  std::atomic<bool> alike{true};
  std::vector<std::exception_ptr> errors(runs.size());
  const auto guarded = [&](std::size_t run, const auto& read) {
    try {
      read();
    } catch (...) {
      errors[run] = std::current_exception();
      reading.stop = true;
    }
    handoff.run_done();
  };
  {
    std::vector<std::jthread> beside;
    for (std::size_t run = 1; run < runs.size(); ++run) {
      try {
        beside.emplace_back([&, run] {
          guarded(run, [&] {
            if (!read_run_beside(*spread, reading, run, runs[run])) {
              alike = false;
              reading.stop = true;
            }
          });
          handoff.work();
        });
      } catch (const std::system_error&) {
        alike = false;
        reading.stop = true;
        handoff.run_done();
      }
    }
    guarded(0, [&] { read_run(c, reading, 0, runs[0], 0); });
    handoff.work();
  }
  std::vector<Batch> batches = handoff.finish();
  if (!alike) return std::nullopt;
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  handoff.rethrow_error();
  return std::move(load).finish(std::move(batches));
}

}  // namespace

TableIndex read_table_index(sqlite::Connection& connection, std::string_view table,
                            const std::optional<SpreadReading>& spread) {
  auto counting = connection.prepare(fmt::format("SELECT count(*) FROM {}", table));
  counting.step();
  const auto rows = static_cast<std::size_t>(counting.integer(0));
  const std::vector<RunBounds> runs = plan_runs(connection, table, rows, spread.has_value());
  if (runs.size() > 1) {
    if (auto index = load_in_runs(connection, table, rows, runs, spread)) return std::move(*index);
  }
  return *load_in_runs(connection, table, rows, {RunBounds{}}, std::nullopt);
}

}  // namespace olmex::store
