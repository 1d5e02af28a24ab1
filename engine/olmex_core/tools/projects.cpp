/*
 * Keeps two stores of projects in step: the rows of projects_collection, whose id is the project's
 * name, and the project field of the memories. counts_by_project counts the memories not archived;
 * project_list joins those counts with the rows and adds names found in memories alone, and
 * project_tree nests that list by parent. project_create writes one row, whereas project_rename
 * and project_delete change the row and the memories in a single transaction over both
 * collections. Names taken from arguments are stripped before any lookup.
 */
#include "olmex_core/tools/projects.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/categorizer.hpp"
#include "olmex_core/tools/row_fields.hpp"

namespace olmex::projects {

namespace {

using Strings = std::vector<std::string>;

std::string strip(std::string_view s) { return std::string(text::trim_white_space(s)); }

// Sets all five fields, with "" for what is unknown, because project_tree reads parent as a string
// from each entry.
Json project_entry(std::string name, std::string description, std::string created_at,
                   std::int64_t count, std::string parent) {
  Json entry = Json::object();
  entry["name"] = std::move(name);
  entry["description"] = std::move(description);
  entry["created_at"] = std::move(created_at);
  entry["memory_count"] = count;
  entry["parent"] = std::move(parent);
  return entry;
}

// The memories whose project is exactly `name`, archived ones included, with their stored
// metadata, from the collection's index.
Json memories_of(store::SqliteCollection& memories, const std::string& name) {
  return memories.get({.where = {{"project", {{"$eq", name}}}}, .include = Strings{}});
}

void sort_by_count(Json& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["memory_count"].get<std::int64_t>() > b["memory_count"].get<std::int64_t>();
  });
}

}  // namespace

// The number of memories not archived under each project name, in the order the names are first
// met. Names are stripped before counting, so " atlas " and "atlas" share one entry; memories with
// no project or a blank one are left out.
std::vector<std::pair<std::string, std::int64_t>> counts_by_project() {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  std::unordered_map<std::string, std::size_t> index;
  // The entry of a project name, made when first met; none for a name that strips to nothing.
  const auto entry_of = [&](std::string name) -> std::optional<std::size_t> {
    if (name.empty()) return std::nullopt;
    const auto [it, fresh] = index.try_emplace(name, counts.size());
    if (fresh) counts.emplace_back(std::move(name), 0);
    return it->second;
  };
  db::collection->pick([&](const vault::index::TableIndex& rows) {
    using vault::index::Cell;
    using vault::index::Column;
    // From the counts the index keeps by value, when every project is a text, null or a boolean.
    const auto named = [](const Cell& value) -> std::optional<std::string> {
      // Booleans count under the names "true" and "false"; null and blank text belong to no
      // project.
      if (value.kind == Cell::Kind::boolean) return value.flag ? "true" : "false";
      if (value.kind != Cell::Kind::text) return std::nullopt;
      std::string name = strip(value.text);
      return name.empty() ? std::nullopt : std::optional(std::move(name));
    };
    if (auto groups = row_fields::keyed_groups(rows, Column::project, named)) {
      // Groups of archived memories alone would appear with a count of 0, where the row by row
      // count has no entry for them.
      std::erase_if(*groups, [](const auto& group) { return group.live == 0; });
      // Sorting by first live row gives the order in which a pass over the rows would meet the
      // names.
      std::sort(groups->begin(), groups->end(),
                [](const auto& a, const auto& b) { return a.first_live < b.first_live; });
      for (const auto& group : *groups) counts.emplace_back(group.key, static_cast<std::int64_t>(group.live));
      return std::vector<vault::index::RowRef>{};
    }
    // One place per text code, so a project text shared by many rows is stripped and looked up
    // once. An empty result is kept too, for text that is blank.
    row_fields::PerCode<std::optional<std::size_t>> entry_of_code(rows.text_codes(Column::project));
    rows.each_matching({{"archived", {{"$ne", true}}}}, [&](const vault::index::RowRef row) {
      const Cell project = row.cell(Column::project);
      if (project.kind == Cell::Kind::absent || project.kind == Cell::Kind::null) return;
      // Coded text goes through the cache and text without a code is handled directly. Other
      // values count under their displayed text, which is why the whole field is read.
      const std::optional<std::size_t> entry =
          project.code != Cell::kNoCode
              ? entry_of_code.get(project.code, [&] { return entry_of(strip(project.text)); })
          : project.kind == Cell::Kind::text ? entry_of(strip(project.text))
                                             : entry_of(strip(display_text(*row.field("project"))));
      if (entry) ++counts[*entry].second;
    });
    return std::vector<vault::index::RowRef>{};
  });
  return counts;
}

// Projects with a row come first, in the order the collection returns them, followed by those
// known from memories alone, largest count first.
Json project_list(const Json& /*arguments*/) {
  const auto counts = counts_by_project();
  std::unordered_map<std::string, std::int64_t> count_of(counts.begin(), counts.end());
  const Json rows = db::projects_collection->get({.include = Strings{"metadatas", "documents"}});

  Json entries = Json::array();
  std::unordered_map<std::string, bool> has_row;
  for (std::size_t i = 0; i < rows["ids"].size(); ++i) {
    const std::string name = rows["ids"][i].get<std::string>();
    has_row[name] = true;
    const auto found = count_of.find(name);
    const std::int64_t count = found != count_of.end() ? found->second : 0;
    // A default project stays hidden until a live memory uses it; other projects with a row are
    // listed even at 0.
    if (count == 0 && categorizer::is_default_project(name)) continue;
    const Json& meta = rows["metadatas"][i];
    const Json& document = rows["documents"][i];
    entries.push_back(project_entry(name, document.is_string() ? document.get<std::string>() : "",
                                    string_field(meta, "created_at"), count,
                                    string_field(meta, "parent")));
  }
  Json unlisted = Json::array();
  for (const auto& [name, count] : counts) {
    if (!has_row.contains(name)) unlisted.push_back(project_entry(name, "", "", count, ""));
  }
  sort_by_count(unlisted);
  for (Json& entry : unlisted) entries.push_back(std::move(entry));

  const std::size_t count = entries.size();
  Json out = Json::object();
  out["projects"] = std::move(entries);
  out["count"] = count;
  return out;
}

Json project_create(const Json& arguments) {
  const std::string name = strip(args::text(arguments, "name"));
  const std::string description = strip(args::text(arguments, "description"));
  const std::string parent = strip(args::text(arguments, "parent"));
  if (name.empty()) throw ValueError("Nom de projet vide");

  // Computed before the transaction opens, so the model does not run inside it. Without a
  // description the name is embedded instead, while the stored document stays empty.
  const std::vector<float> embedding = embedder::embed(description.empty() ? name : description);
  Json meta = Json::object();
  meta["name"] = name;
  meta["created_at"] = helpers::now_iso();
  if (!parent.empty()) meta["parent"] = parent;

  db::projects_collection->transact([&](store::Transaction& projects) {
    // Tested in the transaction that adds the row, so the name cannot be taken between the two
    // steps.
    if (projects.find(name)) throw ValueError("Projet déjà existant : " + name);
    projects.add({.ids = {name},
                  .embeddings = std::vector<store::Embedding>{embedding},
                  .documents = std::vector<std::optional<std::string>>{description},
                  .metadatas = std::vector<Json>{helpers::serialize_meta(meta)}});
  });
  spdlog::info("Project created");
  Json out = Json::object();
  out["status"] = "created";
  out["project"] = name;
  return out;
}

// Children are collected as positions first and copied into nodes afterwards, so a child may come
// before its parent in the list.
Json project_tree(const Json& /*arguments*/) {
  const Json entries = project_list()["projects"];
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    position.emplace(entries[i]["name"].get<std::string>(), i);
  }
  std::vector<std::vector<std::size_t>> children(entries.size());
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto parent = position.find(entries[i]["parent"].get<std::string>());
    // A parent that matches no entry, an empty one included, makes the project a root.
    if (parent != position.end()) {
      children[parent->second].push_back(i);
    } else {
      roots.push_back(i);
    }
  }
  // Built from the roots down: an entry in a cycle is reached from no root.
  std::function<Json(std::size_t)> node = [&](std::size_t i) {
    Json out = entries[i];
    Json kids = Json::array();
    // The recursion ends because an entry has one parent at most and no cycle can be reached from
    // a root.
    for (const std::size_t child : children[i]) kids.push_back(node(child));
    sort_by_count(kids);
    out["children"] = std::move(kids);
    return out;
  };
  Json tree = Json::array();
  for (const std::size_t root : roots) tree.push_back(node(root));
  sort_by_count(tree);
  Json out = Json::object();
  out["tree"] = std::move(tree);
  return out;
}

Json project_rename(const Json& arguments) {
  const std::string old_name = strip(args::text(arguments, "old_name"));
  const std::string new_name = strip(args::text(arguments, "new_name"));
  const auto not_found = [&] { return ValueError("Projet introuvable : " + old_name); };
  const auto taken = [&] { return ValueError("Nom déjà utilisé : " + new_name); };

  // A first look outside the transaction, to refuse a bad name before the model runs; it also
  // supplies the description carried to the new row. Giving the old name again as the new one is
  // refused as taken.
  const Json old_row =
      db::projects_collection->get({.ids = Strings{old_name}, .include = Strings{"documents"}});
  if (old_row["ids"].empty()) throw not_found();
  if (!db::projects_collection->get({.ids = Strings{new_name}, .include = Strings{}})["ids"].empty()) {
    throw taken();
  }
  const std::string description =
      old_row["documents"][0].is_string() ? old_row["documents"][0].get<std::string>() : "";
  // The new row's vector first: a missing model must find the old row still in place.
  const std::vector<float> embedding = embedder::embed(description);
  Json meta = Json::object();
  meta["name"] = new_name;
  meta["created_at"] = helpers::now_iso();

  auto projects = db::projects_collection.get();
  auto memories = db::collection.get();
  // One transaction for both collections: if a step fails, neither the row nor the memories
  // change. Its result is the number of memories moved.
  const std::size_t updated = store::SqliteCollection::transact(
      *projects, *memories, [&](store::Transaction& project_rows, store::Transaction& memory_rows) {
        // Tested again, since the rows may have changed while the vector was computed.
        if (!project_rows.find(old_name)) throw not_found();
        if (project_rows.find(new_name)) throw taken();
        // The name is the row's id, so renaming means deleting one row and adding another.
        project_rows.delete_({old_name});
        project_rows.add({.ids = {new_name},
                          .embeddings = std::vector<store::Embedding>{embedding},
                          .documents = std::vector<std::optional<std::string>>{description},
                          .metadatas = std::vector<Json>{meta}});
        const Json moved = memories_of(memory_rows.collection(), old_name);
        std::vector<store::MetaPatch> moves;
        for (const Json& id : moved["ids"]) {
          moves.push_back({.id = id.get<std::string>(), .set = {{"project", new_name}}});
        }
        memory_rows.patch_meta(moves);
        return moves.size();
      });
  spdlog::info("Project renamed | memories updated: {}", updated);
  Json out = Json::object();
  out["status"] = "renamed";
  out["old_name"] = old_name;
  out["new_name"] = new_name;
  out["updated"] = updated;
  return out;
}

Json project_delete(const Json& arguments) {
  const std::string name = strip(args::text(arguments, "name"));
  // An empty name must never turn into an empty condition, which would delete every memory.
  if (name.empty()) throw ValueError("Nom de projet vide");

  auto projects = db::projects_collection.get();
  auto memories = db::collection.get();
  const std::size_t deleted = store::SqliteCollection::transact(
      *projects, *memories, [&](store::Transaction& project_rows, store::Transaction& memory_rows) {
        // Thrown before anything is deleted. A name found in memories but without a row is refused
        // as well.
        if (!project_rows.find(name)) throw ValueError("Projet introuvable : " + name);
        // Archived memories are deleted and counted too: with 8 live and 3 archived ones the
        // result says 11, where project_list showed 8.
        const Strings ids = memories_of(memory_rows.collection(), name)["ids"].get<Strings>();
        if (!ids.empty()) memory_rows.delete_(ids);
        project_rows.delete_({name});
        return ids.size();
      });
  spdlog::info("Project deleted | memories deleted: {}", deleted);
  Json out = Json::object();
  out["status"] = "deleted";
  out["project"] = name;
  out["deleted_memories"] = deleted;
  return out;
}

}  // namespace olmex::projects
