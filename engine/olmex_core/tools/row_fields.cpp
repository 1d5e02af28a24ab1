/*
 * Gives index cells the values that a fully decoded metadata map would give, without decoding the
 * whole row. A text cell stands as it is unless it parses as a JSON list, and the parse is tried
 * only when the first non-blank character is a bracket. Keys without a typed column go through the
 * row's field and the JSON decoder. keyed_groups works one level higher: it folds the index's
 * ready-made value groups under keys chosen by the caller, so no row is read.
 */
#include "olmex_core/tools/row_fields.hpp"

#include <algorithm>
#include <unordered_map>

#include "olmex_core/base/helpers.hpp"

namespace olmex::row_fields {

namespace {

using vault::index::Cell;

// Whether the decoded map would hold a list where this text is stored.
bool reads_as_list(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || text[first] != '[') return false;
  // A bracket alone is not enough: the text counts as a list only when decoding gives something
  // other than a string.
  return !helpers::deserialize_value(Json(std::string(text))).is_string();
}

}  // namespace

std::optional<std::string_view> list_or_text(const Cell& cell) {
  if (cell.kind != Cell::Kind::text || reads_as_list(cell.text)) return std::nullopt;
  return cell.text;
}

std::optional<std::string_view> text(RowRef row, Column column) { return text(row.cell(column)); }

std::optional<std::string_view> text(const Cell& cell, PerCode<std::optional<std::string_view>>& known) {
  if (cell.code == Cell::kNoCode) return text(cell);
  // The cached view points into the first cell met with this code, so `known` must not outlive
  // that text, and it must be sized for this column's codes.
  return known.get(cell.code, [&] { return text(cell); });
}

std::string text_or(RowRef row, std::string_view key, std::string_view fallback) {
  if (const auto column = vault::index::column_named(key)) return std::string(text(row, *column).value_or(fallback));
  const std::optional<Json> found = value(row, key);
  return found && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

std::optional<Json> value(RowRef row, std::string_view key) {
  std::optional<Json> stored = row.field(std::string(key));
  if (stored) stored = helpers::deserialize_value(*stored);
  return stored;
}

double importance(RowRef row, double fallback) {
  const Cell cell = row.cell(Column::importance);
  return cell.kind == Cell::Kind::number ? cell.number : fallback;
}

std::string_view freshness(RowRef row) {
  const std::string_view updated = text(row, Column::updated_at).value_or("");
  return updated.empty() ? text(row, Column::created_at).value_or("") : updated;
}

std::optional<std::vector<KeyedGroup>> keyed_groups(
    const vault::index::TableIndex& index, Column column,
    const std::function<std::optional<std::string>(const Cell&)>& key_of) {
  std::vector<KeyedGroup> out;
  std::unordered_map<std::string, std::size_t> place;
  for (const auto& group : index.value_groups(column)) {
    // One such group voids the whole merge, including groups already folded.
    if (group.value.kind == Cell::Kind::number || group.value.kind == Cell::Kind::other) return std::nullopt;
    std::optional<std::string> key = key_of(group.value);
    if (!key) continue;
    // The map holds positions in `out`, not pointers, because emplace_back may move the entries.
    const auto [at, fresh] = place.try_emplace(*key, out.size());
    if (fresh) {
      out.emplace_back();
      out.back().key = std::move(*key);
    }
    KeyedGroup& merged = out[at->second];
    merged.rows += group.rows;
    // Two values sharing a key, with 7 rows (2 archived) and 3 rows (none archived), merge to 10
    // rows and 8 live.
    merged.live += group.rows - group.archived;
    merged.first = std::min(merged.first, group.first);
    merged.first_live = std::min(merged.first_live, group.first_live);
    merged.first_dated = std::min(merged.first_dated, group.first_dated);
    merged.latest = std::max(merged.latest, group.latest);
  }
  return out;
}

}  // namespace olmex::row_fields
