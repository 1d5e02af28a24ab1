#pragma once
// How plan rows keep their content, and the transaction in which every plan operation runs.
//
// A plan operation calls `transaction` once; inside, it hands the connection and codec to the row
// functions of plans/store.hpp, which never begin, commit or roll back anything themselves.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/sqlite.hpp"

namespace olmex::plans::codec {

// A stored body that is not the JSON object text this module writes (a damaged row, or one a
// foreign writer left). The message names the table and the row, never the bytes found.
class DamagedBody : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A row's content as stored: `body` is JSON object text, `body_ct` is always none here.
struct Packed {
  std::string body;
  std::optional<std::string> body_ct;
};

// Turns a row's content map into its stored columns and back. The table and row id name the row
// being written or read; the local engine keeps bodies in the clear, so neither they nor the key
// change anything. Cheap to make; not to be shared between threads.
class Codec {
 public:
  explicit Codec(std::string user_id, std::optional<std::string> key = std::nullopt);

  const std::string& user_id() const { return user_id_; }

  // `body` as JSON text in the shared style (non-ASCII characters as themselves), no `body_ct`.
  Packed pack(std::string_view table, std::string_view row_id, const Json& body) const;

  // The content map of a stored row: the body text parsed as JSON, an empty object for an empty
  // or null body. `body_ct` is not read. Throws DamagedBody for a body that is not a JSON object
  // (text that does not parse, a number out of range, a list), whatever the parser's reason.
  Json unpack(std::string_view table, std::string_view row_id,
              std::optional<std::string_view> body,
              std::optional<std::string_view> body_ct = std::nullopt) const;

 private:
  std::string user_id_;
};

enum class Access { read, write };

namespace detail {

// One open transaction on this thread's connection to the engine's database; rolls back in its
// destructor unless committed. Use `transaction` below rather than this class.
class Transaction {
 public:
  explicit Transaction(Access access);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  sqlite::Connection& connection() { return connection_; }
  Codec& codec() { return codec_; }
  // Commits. When the commit fails, rolls back so that the connection leaves the transaction,
  // then rethrows.
  void commit();

 private:
  sqlite::Connection& connection_;
  Codec codec_;
  bool open_ = true;
};

}  // namespace detail

// Runs `body(connection, codec)` in one transaction on this thread's connection to the engine's
// database file, after making sure the file has the plan tables. A write takes the file's write
// lock at once ("BEGIN IMMEDIATE", waiting up to 5 s for another writer, then throwing
// sqlite::Error with SQLITE_BUSY); a read sees one snapshot of every table. A normal return
// commits and gives back what `body` returned; an exception rolls everything back and passes on.
// The thread must not already be inside a transaction on that file.
template <class Body>
auto transaction(Access access, Body&& body) {
  detail::Transaction open(access);
  using Result = std::invoke_result_t<Body&, sqlite::Connection&, Codec&>;
  if constexpr (std::is_void_v<Result>) {
    body(open.connection(), open.codec());
    open.commit();
  } else {
    Result result = body(open.connection(), open.codec());
    open.commit();
    return result;
  }
}

}  // namespace olmex::plans::codec
