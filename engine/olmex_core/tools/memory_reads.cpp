#include "olmex_core/tools/memory_reads.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/maintenance.hpp"
#include "olmex_core/tools/row_fields.hpp"

namespace olmex::memory {

namespace {

using Strings = std::vector<std::string>;

constexpr std::int64_t kListDefault = 50;
constexpr std::int64_t kListMost = 200;
constexpr std::int64_t kContextDefault = 30;
constexpr std::int64_t kContextMost = 100;
constexpr std::string_view kNoProject = "(global)";
constexpr std::string_view kNoType = "unknown";

std::string strip(std::string_view s) { return std::string(text::trim_white_space(s)); }

using vault::index::Cell;
using vault::index::Column;
using vault::index::RowRef;

// The non-empty text of a column, else none.
std::optional<std::string_view> text_cell(RowRef row, Column column) {
  const Cell cell = row.cell(column);
  if (cell.kind != Cell::Kind::text || cell.text.empty()) return std::nullopt;
  return cell.text;
}

// How a listing ranks the memories, largest first: by importance (a number as it is, anything
// else as the default 5), or by time (updated_at, else created_at, else the empty text,
// timestamps compared as text).
enum class Rank { importance, date };

// The page of a listing: the `most` rows that `where` lets through with the largest rank (equal
// ranks in id order), as output maps, and how many rows it let through.
std::pair<Json, std::size_t> ranked_page(store::SqliteCollection& memories, const Json& where,
                                         std::size_t most, Rank rank) {
  std::size_t count = 0;
  const Json found = memories.pick([&](const vault::index::TableIndex& index) {
    auto ranked = rank == Rank::importance
                      ? index.largest(where, Column::importance, 5.0, most)
                      : index.latest(where, {Column::updated_at, Column::created_at}, most);
    count = ranked.matched;
    return std::move(ranked.rows);
  });
  Json out = Json::array();
  for (std::size_t at = 0; at < found["ids"].size(); ++at) {
    out.push_back(helpers::format_memory(found["documents"][at].get<std::string>(),
                                         found["metadatas"][at],
                                         found["ids"][at].get<std::string>()));
  }
  return {std::move(out), count};
}

// ---- Statistics

// The counter key of a row's value `cell` of a column: a text as it is, another value as its
// JSON text, and `none` for a missing, null or empty value.
std::string counter_key(RowRef row, const Cell& cell, Column column, std::string_view none) {
  switch (cell.kind) {
    case Cell::Kind::absent:
    case Cell::Kind::null: return std::string(none);
    case Cell::Kind::text: return std::string(cell.text.empty() ? none : cell.text);
    default: return display_text(*row.field(std::string(vault::index::column_key(column))));
  }
}

// Counts in first-met order, then sorted by count, largest first, ties in that order. A key met
// through a column's text code is made and looked up once per code.
class Tally {
 public:
  Tally(const vault::index::TableIndex& index, Column column, std::string_view none)
      : column_(column), none_(none), by_code_(index.text_codes(column)) {}

  // Counts the row under its key; returns the key's place in first-met order.
  std::size_t add(RowRef row) {
    const Cell cell = row.cell(column_);
    const std::size_t place =
        cell.code != Cell::kNoCode
            ? by_code_.get(cell.code, [&] { return place_of(counter_key(row, cell, column_, none_)); })
            : place_of(counter_key(row, cell, column_, none_));
    ++counts_[place].second;
    return place;
  }
  const std::string& key(std::size_t place) const { return counts_[place].first; }
  Json by_count() {
    std::stable_sort(counts_.begin(), counts_.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Json out = Json::object();
    for (const auto& [key, count] : counts_) out[key] = count;
    return out;
  }

 private:
  std::size_t place_of(const std::string& key) {
    const auto [it, fresh] = index_.try_emplace(key, counts_.size());
    if (fresh) counts_.emplace_back(key, 0);
    return it->second;
  }

  Column column_;
  std::string_view none_;
  row_fields::PerCode<std::size_t> by_code_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, std::int64_t>> counts_;
};

Json empty_stats() {
  Json out = Json::object();
  out["total"] = 0;
  out["active"] = 0;
  out["by_project"] = Json::object();
  out["by_type"] = Json::object();
  out["archived"] = 0;
  return out;
}

// The key a value of a column is counted under, as counter_key makes it; a boolean's JSON text.
std::function<std::optional<std::string>(const Cell&)> counted_as(std::string_view none) {
  return [none](const Cell& value) -> std::optional<std::string> {
    if (value.kind == Cell::Kind::boolean) return value.flag ? "true" : "false";
    return std::string(value.kind == Cell::Kind::text && !value.text.empty() ? value.text : none);
  };
}

// Groups by count, largest first, ties in the order of their first rows.
Json by_count(std::vector<row_fields::KeyedGroup> groups) {
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.rows > b.rows; });
  Json out = Json::object();
  for (const auto& group : groups) out[group.key] = group.rows;
  return out;
}

// The statistics from the counts that the index keeps by value, without reading the rows; none
// when some project or type is a number, a list or a map.
std::optional<Json> stats_of_groups(const vault::index::TableIndex& index) {
  auto projects = row_fields::keyed_groups(index, Column::project, counted_as(kNoProject));
  auto types = row_fields::keyed_groups(index, Column::type, counted_as(kNoType));
  if (!projects || !types) return std::nullopt;
  if (index.size() == 0) return empty_stats();
  const auto total = static_cast<std::int64_t>(index.size());
  std::int64_t active = 0;
  for (const auto& group : *projects) active += static_cast<std::int64_t>(group.live);
  // Latest activity first; equal dates in the order of each project's first dated row.
  std::vector<row_fields::KeyedGroup> dated;
  for (const auto& group : *projects) {
    if (group.first_dated != vault::index::TableIndex::ValueGroup::kNone) dated.push_back(group);
  }
  std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first_dated < b.first_dated; });
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.latest > b.latest; });

  Json out = Json::object();
  out["total"] = total;
  out["active"] = active;
  out["archived"] = total - active;
  out["by_project"] = by_count(std::move(*projects));
  out["by_type"] = by_count(std::move(*types));
  Json activity = Json::object();
  for (const auto& group : dated) activity[group.key] = group.latest;
  out["last_activity"] = std::move(activity);
  return out;
}

// The statistics read row by row.
Json stats_of_rows(const vault::index::TableIndex& index) {
  std::int64_t total = 0;
  std::int64_t archived = 0;
  Tally projects(index, Column::project, kNoProject), types(index, Column::type, kNoType);
  // Latest updated_at per project, in first-met order, and the entry of each project's place.
  std::vector<std::pair<std::string, std::string>> latest;
  std::vector<std::size_t> latest_of;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  for (const RowRef row : index.matching(nullptr)) {
    ++total;
    if (row.cell(Column::archived).is_true()) ++archived;
    const std::size_t project = projects.add(row);
    types.add(row);
    if (const auto updated = text_cell(row, Column::updated_at)) {
      if (project >= latest_of.size()) latest_of.resize(project + 1, kNone);
      if (latest_of[project] == kNone) {
        latest_of[project] = latest.size();
        latest.emplace_back(projects.key(project), *updated);
      } else if (std::string& at = latest[latest_of[project]].second; *updated > at) {
        at = *updated;
      }
    }
  }
  if (total == 0) return empty_stats();
  std::stable_sort(latest.begin(), latest.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  Json out = Json::object();
  out["total"] = total;
  out["active"] = total - archived;
  out["archived"] = archived;
  out["by_project"] = projects.by_count();
  out["by_type"] = types.by_count();
  Json activity = Json::object();
  for (const auto& [project, at] : latest) activity[project] = at;
  out["last_activity"] = std::move(activity);
  return out;
}

Json compute_stats(store::SqliteCollection& memories) {
  Json out;
  memories.pick([&](const vault::index::TableIndex& index) {
    std::optional<Json> counted = stats_of_groups(index);
    out = counted ? std::move(*counted) : stats_of_rows(index);
    return std::vector<RowRef>{};
  });
  return out;
}

// The last statistics computed, with the collection and the table version they describe. The
// dashboard polls the statistics every few seconds while the memory rarely changes.
struct StatsCache {
  std::mutex lock;  // guards the members below
  std::weak_ptr<store::SqliteCollection> collection;
  std::int64_t version = -1;
  Json result;
};

StatsCache& stats_cache() {
  static StatsCache cache;
  return cache;
}

// ---- Deletion

// Gives back their standing to the memories that `deleted` (its stored metadata `meta`)
// superseded and that still name it as their replacement.
void free_superseded(store::Transaction& memories, const std::string& deleted, const Json& meta) {
  const Json supersedes = helpers::deserialize_meta(meta).value("supersedes", Json());
  if (!supersedes.is_array() || supersedes.empty()) return;
  Strings ids;
  for (const Json& id : supersedes) ids.push_back(display_text(id));
  const Json found = memories.get(ids, Strings{"metadatas"});
  std::vector<store::MetaPatch> freed;
  for (std::size_t i = 0; i < found["ids"].size(); ++i) {
    const Json& stored = found["metadatas"][i];
    if (!stored.is_object() || stored.value("superseded_by", Json()) != deleted) continue;
    freed.push_back({.id = found["ids"][i].get<std::string>(),
                     .remove = {"superseded_by", "superseded_at"}});
  }
  memories.patch_meta(freed);
}

}  // namespace

Json memory_list(const Json& arguments) {
  const std::string project = args::text(arguments, "project");
  const std::string type = args::text(arguments, "type");
  const std::int64_t limit =
      args::integer(arguments, "limit", kListDefault, {.min = 0, .max = kListMost});
  const bool include_archived = args::boolean(arguments, "include_archived", false);
  const std::string sort_by = args::text(arguments, "sort_by", "date");

  const Json where = helpers::build_where(project, type, !include_archived);
  const auto most = static_cast<std::size_t>(limit);
  auto [memories, count] = ranked_page(*db::collection.get(), where, most,
                                       sort_by == "importance" ? Rank::importance : Rank::date);
  Json out = Json::object();
  out["memories"] = std::move(memories);
  out["count"] = count;
  return out;
}

Json memory_get_project_context(const Json& arguments) {
  const std::string project = strip(args::text(arguments, "project"));
  const std::int64_t limit =
      args::integer(arguments, "limit", kContextDefault, {.min = 0, .max = kContextMost});
  auto memories = db::collection.get();
  Json kept = Json::array();
  if (memories->count() > 0) {
    // The project condition is written out: an empty name means the memories without project,
    // not every memory.
    const Json where = {{"$and", Json::array({{{"project", {{"$eq", project}}}},
                                              {{"archived", {{"$eq", false}}}}})}};
    kept = ranked_page(*memories, where, static_cast<std::size_t>(limit), Rank::importance).first;
    Strings ids;
    for (const Json& memory : kept) ids.push_back(memory["id"].get<std::string>());
    maintenance::touch_memories(ids);
  }
  Json out = Json::object();
  const std::size_t count = kept.size();
  out["project"] = project;
  out["memories"] = std::move(kept);
  out["count"] = count;
  return out;
}

Json memory_stats(const Json& /*arguments*/) {
  std::shared_ptr<store::SqliteCollection> memories = db::collection.get();
  const std::int64_t version =
      store::table_version(store::connect(config::db_path()), memories->table());
  StatsCache& cache = stats_cache();
  {
    std::lock_guard lock(cache.lock);
    if (cache.version == version && cache.collection.lock() == memories) return cache.result;
  }
  // Computed outside the cache's lock; figures newer than `version` only make the next call
  // compute again.
  Json result = compute_stats(*memories);
  std::lock_guard lock(cache.lock);
  cache.collection = memories;
  cache.version = version;
  cache.result = result;
  return result;
}

Json memory_delete(const Json& arguments) {
  const std::string id = args::text(arguments, "id");
  db::collection->transact([&](store::Transaction& memories) {
    const std::optional<vault::index::Row> row = memories.find(id);
    if (!row) throw ValueError("Souvenir introuvable : " + id);
    memories.delete_({id});
    free_superseded(memories, id, row->meta);
  });
  spdlog::info("Deleted | id={}", helpers::short_id(id));
  Json out = Json::object();
  out["status"] = "deleted";
  out["id"] = id;
  return out;
}

}  // namespace olmex::memory
