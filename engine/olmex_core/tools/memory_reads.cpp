#include "olmex_core/tools/memory_reads.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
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

// The importance a sort reads: a number as it is, anything else as the default 5.
double importance_key(const Json& meta) {
  const auto found = meta.find("importance");
  return found != meta.end() && found->is_number() ? found->get<double>() : 5.0;
}

// The text under `key` when it is a non-empty text, else none.
const std::string* text_value(const Json& meta, std::string_view key) {
  const auto found = meta.find(key);
  if (found == meta.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &found->get_ref<const std::string&>();
}

// The time a listing sorts by: updated_at, else created_at, else the empty text.
std::string_view date_key(const Json& meta) {
  static const std::string none;
  if (const std::string* updated = text_value(meta, "updated_at")) return *updated;
  if (const std::string* created = text_value(meta, "created_at")) return *created;
  return none;
}

// Positions 0..n-1 stably sorted by `key` of each row's metadata, largest first.
template <typename Key>
std::vector<std::size_t> descending(const Json& metadatas, Key key) {
  std::vector<std::size_t> order(metadatas.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return key(metadatas[a]) > key(metadatas[b]);
  });
  return order;
}

Json output_maps(const Json& found, const std::vector<std::size_t>& order, std::size_t most) {
  Json out = Json::array();
  for (std::size_t i = 0; i < order.size() && i < most; ++i) {
    const std::size_t at = order[i];
    const Json& document = found["documents"][at];
    out.push_back(helpers::format_memory(document.is_string() ? document.get<std::string>() : "",
                                         found["metadatas"][at],
                                         found["ids"][at].get<std::string>()));
  }
  return out;
}

// ---- Statistics

// The counter key of `key` in `meta`: a text as it is, another value as its JSON text, and
// `none` for a missing, null or empty value.
std::string counter_key(const Json& meta, std::string_view key, std::string_view none) {
  const auto found = meta.find(key);
  if (found == meta.end() || found->is_null() ||
      (found->is_string() && found->get_ref<const std::string&>().empty())) {
    return std::string(none);
  }
  return display_text(*found);
}

// Counts in first-met order, then sorted by count, largest first, ties in that order.
class Tally {
 public:
  void add(const std::string& key) {
    const auto [it, fresh] = index_.try_emplace(key, counts_.size());
    if (fresh) counts_.emplace_back(key, 0);
    ++counts_[it->second].second;
  }
  Json by_count() {
    std::stable_sort(counts_.begin(), counts_.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Json out = Json::object();
    for (const auto& [key, count] : counts_) out[key] = count;
    return out;
  }

 private:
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

Json compute_stats(store::SqliteCollection& memories) {
  const Json found = memories.get({.include = Strings{"metadatas"}});
  const Json& metadatas = found["metadatas"];
  if (metadatas.empty()) return empty_stats();

  std::int64_t archived = 0;
  Tally projects, types;
  // Latest updated_at per project, in first-met order.
  std::unordered_map<std::string, std::size_t> latest_index;
  std::vector<std::pair<std::string, std::string>> latest;
  for (const Json& meta : metadatas) {
    if (!meta.is_object()) continue;
    const auto flag = meta.find("archived");
    if (flag != meta.end() && *flag == true) ++archived;

    const std::string project_key = counter_key(meta, "project", kNoProject);
    projects.add(project_key);
    types.add(counter_key(meta, "type", kNoType));

    if (const std::string* updated = text_value(meta, "updated_at")) {
      const auto [it, fresh] = latest_index.try_emplace(project_key, latest.size());
      if (fresh) {
        latest.emplace_back(project_key, *updated);
      } else if (*updated > latest[it->second].second) {
        latest[it->second].second = *updated;
      }
    }
  }
  std::stable_sort(latest.begin(), latest.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  const auto total = static_cast<std::int64_t>(metadatas.size());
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

  const Json found = db::collection->get(
      {.where = helpers::build_where(project, type, !include_archived),
       .include = Strings{"metadatas", "documents"}});
  const Json& metadatas = found["metadatas"];
  const std::vector<std::size_t> order = sort_by == "importance"
                                             ? descending(metadatas, importance_key)
                                             : descending(metadatas, date_key);
  Json out = Json::object();
  out["memories"] = output_maps(found, order, static_cast<std::size_t>(limit));
  out["count"] = found["ids"].size();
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
    const Json found =
        memories->get({.where = where, .include = Strings{"metadatas", "documents"}});
    kept = output_maps(found, descending(found["metadatas"], importance_key),
                       static_cast<std::size_t>(limit));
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
