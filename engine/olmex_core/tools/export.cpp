#include "olmex_core/tools/export.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/ids.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/sensitive_content.hpp"

namespace olmex::export_ {

namespace {

// The creation time an export sorts by: a text as it is, anything else as the empty text.
std::string_view created_key(vault::index::RowRef row) {
  const vault::index::Cell cell = row.cell(vault::index::Column::created_at);
  return cell.kind == vault::index::Cell::Kind::text ? cell.text : std::string_view();
}

Json export_entry(vault::index::RowRef row) {
  Json entry = Json::object();
  entry["id"] = row.id();
  entry["content"] = row.document();
  Json meta = helpers::deserialize_meta(row.meta());
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    // A stored key named like the entry's own fields cannot replace them.
    if (it.key() == "id" || it.key() == "content") continue;
    entry[it.key()] = std::move(it.value());
  }
  return entry;
}

// The value of `key` in `entry` when present and not null, else `fallback`.
Json given_or(const Json& entry, std::string_view key, Json fallback) {
  const auto found = entry.find(key);
  return found != entry.end() && !found->is_null() ? *found : fallback;
}

// The nine metadata keys a minimal import keeps, with their defaults.
Json minimal_meta(const Json& entry, const std::string& now) {
  Json meta = Json::object();
  meta["type"] = given_or(entry, "type", "note");
  meta["project"] = given_or(entry, "project", "");
  meta["tags"] = given_or(entry, "tags", Json::array());
  meta["importance"] = given_or(entry, "importance", 5);
  meta["created_at"] = given_or(entry, "created_at", now);
  meta["updated_at"] = given_or(entry, "updated_at", now);
  meta["content_updated_at"] =
      given_or(entry, "content_updated_at", given_or(entry, "created_at", now));
  meta["related_ids"] = given_or(entry, "related_ids", Json::array());
  meta["archived"] = given_or(entry, "archived", false);
  return helpers::serialize_meta(meta);
}

}  // namespace

std::optional<std::string> import_refusal(std::string_view content) {
  if (text::length(content) > MAX_CONTENT_CHARS) return "too_long";
  if (const auto kind = sensitive_content::sensitive_kind(content)) return std::string(*kind);
  return std::nullopt;
}

Json memory_export(const Json& arguments, const PlansOf& plans_of) {
  const std::string project(text::trim_white_space(args::text(arguments, "project")));
  const bool include_archived = args::boolean(arguments, "include_archived", false);

  const Json where = helpers::build_where(project, "", !include_archived);
  Json memories = Json::array();
  db::collection->pick([&](const vault::index::TableIndex& index) {
    std::vector<std::pair<std::string_view, vault::index::RowRef>> rows;
    for (const auto row : index.matching(where)) rows.emplace_back(created_key(row), row);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [created, row] : rows) memories.push_back(export_entry(row));
    return std::vector<vault::index::RowRef>{};
  });

  Json plans = project.empty() ? plans_of(std::nullopt) : plans_of(project);
  spdlog::info("Export | count={} plans={}", memories.size(), plans.size());

  Json out = Json::object();
  out["exported_at"] = helpers::now_iso();
  out["project_filter"] = project.empty() ? "(all)" : project;
  out["count"] = memories.size();
  out["memories"] = std::move(memories);
  out["plan_count"] = plans.size();
  out["plans"] = std::move(plans);
  return out;
}

Json memory_import(const Json& arguments) {
  const auto data = arguments.is_object() ? arguments.find("data") : arguments.end();
  if (!arguments.is_object() || data == arguments.end() || !data->is_array()) {
    throw ValueError("data doit être une liste de souvenirs");
  }
  const bool overwrite = args::boolean(arguments, "overwrite", false);
  auto memories = db::collection.get();
  std::int64_t imported = 0, skipped = 0, errors = 0;
  for (const Json& entry : *data) {
    try {
      if (!entry.is_object()) throw ValueError("souvenir invalide : objet attendu");
      const auto given_id = entry.find("id");
      const std::string id = given_id != entry.end() && !given_id->is_null()
                                 ? display_text(*given_id)
                                 : new_uuid();
      const std::string content(text::trim_white_space(string_field(entry, "content")));
      if (content.empty()) throw ValueError("content vide");
      if (const auto refused = import_refusal(content)) {
        throw ValueError("contenu refusé : " + *refused);
      }
      const bool exists = memories->contains(id);
      if (exists && !overwrite) {
        ++skipped;
        continue;
      }
      const store::Records row{
          .ids = {id},
          .embeddings = std::vector<store::Embedding>{embedder::embed(content)},
          .documents = std::vector<std::optional<std::string>>{content},
          .metadatas = std::vector<Json>{minimal_meta(entry, helpers::now_iso())}};
      // Existence is judged again inside the write: a memory that another writer added under
      // this id meanwhile is not overwritten unless asked.
      const bool written = memories->transact([&](store::Transaction& write) {
        if (!overwrite && write.find(id)) return false;
        write.add(row);
        return true;
      });
      if (written) {
        ++imported;
      } else {
        ++skipped;
      }
    } catch (const std::exception& error) {
      spdlog::warn("Import item error: {}", error_kind(error));
      ++errors;
    }
  }
  spdlog::info("Import | imported={} skipped={} errors={}", imported, skipped, errors);
  Json out = Json::object();
  out["status"] = "done";
  out["imported"] = imported;
  out["skipped"] = skipped;
  out["errors"] = errors;
  return out;
}

}  // namespace olmex::export_
