#pragma once
// Reading a whole table into a new index, on several threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "olmex_core/storage/index.hpp"
#include "olmex_core/storage/sqlite.hpp"

namespace olmex::store {

// Further connections a table's reading may use: the file's own, on the threads of the reading,
// each reading only when the table's version counter there is `version`, the counter that the
// connection of the reading saw (in a read transaction: a write transaction's own changes are
// seen by its connection only).
struct SpreadReading {
  std::filesystem::path file;
  std::int64_t version = 0;
};

// A new index of every row of `table` as `connection` sees it, in the transaction it has open.
// The table is read while other threads prepare what is read; with `spread`, a large table is
// read in runs of rowids at once, one on `connection` and the others on further connections,
// and read again on `connection` alone should another one see a different version of the table.
// Throws what reading, decoding or indexing the rows throws, once every thread has stopped.
vault::index::TableIndex read_table_index(sqlite::Connection& connection, std::string_view table,
                                          const std::optional<SpreadReading>& spread);

}  // namespace olmex::store
