#pragma once
// A row of the memory index read as the reading tools read a decoded metadata map (lists held as
// JSON text given back as lists), one field at a time: the typed columns answer without decoding,
// other keys decode only their own value. For reads that rank or count every row and show few.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/index.hpp"

namespace olmex::row_fields {

using vault::index::Column;
using vault::index::RowRef;

// The column's value when the decoded map holds a text there (a text that reads as a JSON list
// is a list, not a text), else none. The view is valid as long as the row.
std::optional<std::string_view> text(RowRef row, Column column);

// As string_field over the decoded map: the text under `key`, else `fallback`.
std::string text_or(RowRef row, std::string_view key, std::string_view fallback = "");

// The decoded value under `key`, or none when absent.
std::optional<Json> value(RowRef row, std::string_view key);

// The importance that ranks: a number as it is, anything else `fallback`.
double importance(RowRef row, double fallback = 5);

// When the row was last written: its updated_at text when not "", else its created_at text,
// else "" (the order of the index's live groups).
std::string_view freshness(RowRef row);

// A value worked out once per distinct text of a column (Cell::code), for scans that group
// many rows on few distinct texts.
template <typename T>
class PerCode {
 public:
  explicit PerCode(std::uint32_t codes) : values_(codes) {}
  // The value of `code`, made by `make()` on its first use.
  template <typename Make>
  const T& get(std::uint32_t code, const Make& make) {
    std::optional<T>& value = values_[code];
    if (!value) value = make();
    return *value;
  }

 private:
  std::vector<std::optional<T>> values_;
};

// The index's value groups of a column (project or type) merged under the key each value is
// counted by. Positions are in id order; `latest` is the largest in byte order ("" when none).
struct KeyedGroup {
  std::string key;
  std::size_t rows = 0;
  std::size_t live = 0;  // rows not archived
  std::size_t first = vault::index::TableIndex::ValueGroup::kNone;
  std::size_t first_live = vault::index::TableIndex::ValueGroup::kNone;
  std::size_t first_dated = vault::index::TableIndex::ValueGroup::kNone;
  std::string_view latest;
};
// The groups merged by `key_of(value)` (none: the group is left out), in no promised order.
// None when some row holds a number, a list or a map there, whose key is each value's own: the
// caller then reads the rows.
std::optional<std::vector<KeyedGroup>> keyed_groups(
    const vault::index::TableIndex& index, Column column,
    const std::function<std::optional<std::string>(const vault::index::Cell&)>& key_of);

// As text(row, column), for the row's cell of that column read already.
std::optional<std::string_view> text(const vault::index::Cell& cell);
// text(cell) for a text that may read as a JSON list (it opens with white space or "[").
std::optional<std::string_view> list_or_text(const vault::index::Cell& cell);
inline std::optional<std::string_view> text(const vault::index::Cell& cell) {
  if (cell.kind != vault::index::Cell::Kind::text) return std::nullopt;
  // Dates, names and types open with neither: they are texts without a parse.
  const std::string_view t = cell.text;
  if (t.empty() || (t.front() != '[' && t.front() != ' ' && t.front() != '\t' && t.front() != '\n' &&
                    t.front() != '\r')) {
    return t;
  }
  return list_or_text(cell);
}

// As text(cell), worked out once per text code of the column through `known`.
std::optional<std::string_view> text(const vault::index::Cell& cell,
                                     PerCode<std::optional<std::string_view>>& known);

}  // namespace olmex::row_fields
