#include "olmex_core/plans/codec.hpp"

#include <filesystem>

#include "olmex_core/base/config.hpp"
#include "olmex_core/plans/store.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"

namespace olmex::plans::codec {

namespace fs = std::filesystem;

Codec::Codec(std::string user_id, std::optional<std::string> /*key*/)
    : user_id_(std::move(user_id)) {}

Packed Codec::pack(std::string_view, std::string_view, const Json& body) const {
  return Packed{json_text(body), std::nullopt};
}

Json Codec::unpack(std::string_view table, std::string_view row_id,
                   std::optional<std::string_view> body, std::optional<std::string_view>) const {
  if (!body || body->empty()) return Json::object();
  Json parsed;
  try {
    parsed = Json::parse(*body);
  } catch (const Json::exception&) {
    // Out-of-range numbers and bad UTF-8 raise other parser errors than bad syntax; a reader
    // of plan rows sees one error for all of them.
    parsed = nullptr;
  }
  if (!parsed.is_object()) {
    throw DamagedBody("olmex: damaged body in " + std::string(table) + " row " +
                      std::string(row_id));
  }
  return parsed;
}

namespace detail {

namespace {

sqlite::Connection& prepared_connection() {
  const fs::path path = config::db_path();
  auto& connection = olmex::store::connect(path);
  // The same key as the engine store's: two paths to one file share their schema state.
  store::ensure_schema(connection, fs::weakly_canonical(fs::absolute(path)).string());
  return connection;
}

void roll_back(sqlite::Connection& connection) {
  try {
    connection.exec("ROLLBACK");
  } catch (const sqlite::Error&) {
    // SQLite already ended the transaction by itself (it does so on some errors).
  }
}

}  // namespace

Transaction::Transaction(Access access)
    : connection_(prepared_connection()), codec_(std::string(db::LOCAL_USER)) {
  connection_.exec(access == Access::write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (open_) roll_back(connection_);
}

void Transaction::commit() {
  open_ = false;
  try {
    connection_.exec("COMMIT");
  } catch (...) {
    // A failed COMMIT can leave the transaction open; the next one on this thread must begin.
    roll_back(connection_);
    throw;
  }
}

}  // namespace detail

}  // namespace olmex::plans::codec
