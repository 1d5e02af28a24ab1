#include "olmex_core/server/transfer.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_reader.hpp"
#include "olmex_core/base/parallel.hpp"
#include "olmex_core/base/ids.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/plans/service.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/sqlite.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/tools/export.hpp"

namespace olmex::transfer {

namespace {

using Strings = std::vector<std::string>;

constexpr std::string_view kUnknownShape =
    "Format d'import inconnu : il faut un export Olmex (clé « memories »), le corps de "
    "/memory/import (clé « data ») ou une liste de souvenirs.";

// The three parts of an import document.
struct Items {
  const Json* memories = nullptr;
  const Json* projects = nullptr;  // null: none
  const Json* plans = nullptr;     // null: none
};

const Json* list_under(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_array() ? &*found : nullptr;
}

Items split(const Json& data) {
  if (data.is_array()) return {&data};
  if (data.is_object()) {
    const Json* memories = list_under(data, "memories");
    if (!memories) memories = list_under(data, "data");
    if (memories) return {memories, list_under(data, "projects"), list_under(data, "plans")};
  }
  throw ValueError(std::string(kUnknownShape));
}

// The item's id as text, or none when it is missing, null, empty or blank, zero or false.
std::optional<std::string> given_id(const Json& item) {
  const auto found = item.find("id");
  if (found == item.end() || !truthy(*found)) return std::nullopt;
  if (!found->is_string()) return display_text(*found);
  const std::string& id = found->get_ref<const std::string&>();
  if (text::trim_white_space(id).empty()) return std::nullopt;
  return id;
}

// Why `value` may not be stored: the first text inside it (list items and object keys
// included) that holds a secret or is too long, or a list or object whose stored JSON text is
// too long; none when it may. Each text is judged alone, so that a password line inside a list
// is seen as the line it is.
std::optional<std::string> stored_value_refusal(const Json& value) {
  if (value.is_string()) return export_::import_refusal(value.get_ref<const std::string&>());
  if (!value.is_structured()) return std::nullopt;
  for (const auto& [key, inner] : value.items()) {
    if (value.is_object()) {
      if (auto refused = export_::import_refusal(key)) return refused;
    }
    if (auto refused = stored_value_refusal(inner)) return refused;
  }
  if (text::length(json_text(value)) > export_::MAX_CONTENT_CHARS) return "too_long";
  return std::nullopt;
}

// Why the metadata an item brings may not be stored: a refused key or value (see above).
std::optional<std::string> metadata_refusal(const Json& item) {
  for (const auto& [key, value] : item.items()) {
    if (key == "id" || key == "content" || key == "embedding" || value.is_null()) continue;
    if (auto refused = export_::import_refusal(key)) return refused;
    if (auto refused = stored_value_refusal(value)) return refused;
  }
  return std::nullopt;
}

// The supplied vector when it holds exactly `dimension` (EMBED_DIM) finite numbers.
std::optional<std::vector<float>> supplied_vector(const Json& item, std::size_t dimension) {
  const auto found = item.find("embedding");
  if (found == item.end() || !found->is_array()) return std::nullopt;
  if (found->size() != dimension) return std::nullopt;
  std::vector<float> vector;
  vector.reserve(dimension);
  for (const Json& value : *found) {
    if (!value.is_number()) return std::nullopt;
    const double real = value.get<double>();
    const auto single = static_cast<float>(real);
    if (!std::isfinite(real) || !std::isfinite(single)) return std::nullopt;
    vector.push_back(single);
  }
  return vector;
}

// The stored metadata of an imported memory: defaults, then every key of the item but id,
// content, embedding and null values (maps kept as their JSON text), then content_updated_at.
Json imported_meta(const Json& item, const std::string& now) {
  Json meta = Json::object();
  meta["type"] = "note";
  meta["project"] = "";
  meta["tags"] = Json::array();
  meta["importance"] = 5;
  meta["created_at"] = now;
  meta["updated_at"] = now;
  meta["archived"] = false;
  for (const auto& [key, value] : item.items()) {
    if (key == "id" || key == "content" || key == "embedding" || value.is_null()) continue;
    meta[key] = value.is_object() ? Json(json_text(value)) : value;
  }
  if (!meta.contains("content_updated_at")) meta["content_updated_at"] = meta["created_at"];
  return helpers::serialize_meta(meta);
}

// Records with their lists of vectors, documents and metadata, empty.
store::Records no_records() {
  store::Records records;
  records.embeddings.emplace();
  records.documents.emplace();
  records.metadatas.emplace();
  return records;
}

// The records at `places` of `rows` (made by no_records), copied.
store::Records records_at(const store::Records& rows, const std::vector<std::size_t>& places) {
  store::Records records = no_records();
  for (const std::size_t i : places) {
    records.ids.push_back(rows.ids[i]);
    records.embeddings->push_back((*rows.embeddings)[i]);
    records.documents->push_back((*rows.documents)[i]);
    records.metadatas->push_back((*rows.metadatas)[i]);
  }
  return records;
}

// What can be judged of one item alone, ahead of its turn and on any thread: whether it is
// refused, its id, its supplied vector and its stored metadata. The item's turn then judges what
// depends on the items before it, in input order.
struct Prepared {
  std::exception_ptr refused;  // not a map, no text, or a refused text: the item is an error
  std::string id;
  std::string content;
  std::optional<std::vector<float>> vector;
  Json meta;
  std::exception_ptr meta_failed;  // the metadata could not be built: an error at its turn
};

Prepared prepare(const Json& item, std::size_t dimension) {
  Prepared prepared;
  try {
    if (!item.is_object()) throw ValueError("élément qui n'est pas un objet");
    const auto content = item.find("content");
    if (content == item.end() || !content->is_string() ||
        text::trim_white_space(content->get_ref<const std::string&>()).empty()) {
      throw ValueError("content vide");
    }
    prepared.content = content->get_ref<const std::string&>();
    if (const auto refused = export_::import_refusal(prepared.content)) {
      throw ValueError("contenu refusé (" + *refused + ")");
    }
    if (const auto refused = metadata_refusal(item)) {
      throw ValueError("métadonnée refusée (" + *refused + ")");
    }
    prepared.id = given_id(item).value_or(new_uuid());
  } catch (...) {
    prepared.refused = std::current_exception();
    return prepared;
  }
  prepared.vector = supplied_vector(item, dimension);
  try {
    prepared.meta = imported_meta(item, helpers::now_iso());
  } catch (...) {
    prepared.meta_failed = std::current_exception();
  }
  return prepared;
}

// Items judged together ahead of their turn, and the threads that judge them.
constexpr std::size_t kPreparedTogether = 1024;
constexpr std::size_t kPreparingThreads = 4;

// Prepares the item at a place of the list.
using PrepareItem = std::function<Prepared(std::size_t place)>;

// The items [first, last) of a list, prepared on several threads.
std::vector<Prepared> prepare_range(const PrepareItem& prepare_item, std::size_t first, std::size_t last) {
  std::vector<Prepared> prepared(last - first);
  const std::size_t parts = std::clamp<std::size_t>(prepared.size() / 64, 1, kPreparingThreads);
  const std::size_t per = (prepared.size() + parts - 1) / parts;
  run_parts(parts, [&](std::size_t part) {
    for (std::size_t i = part * per; i < std::min(prepared.size(), (part + 1) * per); ++i) {
      prepared[i] = prepare_item(first + i);
    }
  });
  return prepared;
}

// The next items prepared, in input order; none once every item has been given.
using NextPrepared = std::function<std::optional<std::vector<Prepared>>()>;

// The `count` items of a list, kPreparedTogether at a time: the next ones are prepared while the
// current ones take their turns and are written. `prepare_item` must outlive what is returned.
NextPrepared prepared_ahead(std::size_t count, const PrepareItem& prepare_item) {
  struct Ahead {
    std::size_t first = 0;
    std::future<std::vector<Prepared>> next;
  };
  const auto prepare_from = [count, &prepare_item](std::size_t first) {
    return std::async(std::launch::async | std::launch::deferred, prepare_range, std::cref(prepare_item), first,
                      std::min(count, first + kPreparedTogether));
  };
  auto ahead = std::make_shared<Ahead>();
  if (count > 0) ahead->next = prepare_from(0);
  return [ahead, count, prepare_from]() -> std::optional<std::vector<Prepared>> {
    if (ahead->first >= count) return std::nullopt;
    std::vector<Prepared> prepared = ahead->next.get();
    ahead->first += kPreparedTogether;
    if (ahead->first < count) ahead->next = prepare_from(ahead->first);
    return prepared;
  };
}

// An import document whose memories are still the texts of its items: the rest of it read, the
// list of memories left empty in its place.
struct CutDocument {
  Json shell;
  std::vector<std::string_view> items;
  int item_depth = 0;  // how deep an item may nest
};

bool starts_a_list(std::string_view value) {
  const std::size_t at = value.find_first_not_of(" \n\r\t");
  return at != std::string_view::npos && value[at] == '[';
}

// The document `text` cut around the list that split would choose, or none where the quick
// reader declines its frame or any part but the items (which are read later), or where an
// object holds a key twice (the general parser keeps its first place and its last value).
std::optional<CutDocument> cut_document(std::string_view text) {
  std::optional<QuickParts> parts = cut_quickly(text);
  if (!parts) return std::nullopt;
  CutDocument cut;
  if (!parts->object) {
    cut.shell = Json::array();
    cut.items = std::move(parts->values);
    cut.item_depth = MAX_DOCUMENT_DEPTH - 1;
    return cut;
  }
  const auto list_named = [&](std::string_view key) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < parts->keys.size(); ++i) {
      if (parts->keys[i] == key && starts_a_list(parts->values[i])) return i;
    }
    return std::nullopt;
  };
  std::optional<std::size_t> list = list_named("memories");
  if (!list) list = list_named("data");
  cut.shell = Json::object();
  for (std::size_t i = 0; i < parts->keys.size(); ++i) {
    const std::string& key = parts->keys[i];
    if (cut.shell.contains(key)) return std::nullopt;
    if (i == list) {
      cut.items = std::move(parts->items[i]);
      cut.item_depth = MAX_DOCUMENT_DEPTH - 2;
      cut.shell[key] = Json::array();
      continue;
    }
    std::optional<Json> value = read_json_quickly(parts->values[i], MAX_DOCUMENT_DEPTH - 1);
    if (!value) return std::nullopt;
    cut.shell[key] = std::move(*value);
  }
  return cut;
}

// Items checked together on one thread.
constexpr std::size_t kCheckedTogether = 256;

// Whether the quick reader reads every one of `texts` at most `max_depth` deep, checked on
// several threads.
bool all_read_quickly(const std::vector<std::string_view>& texts, int max_depth) {
  std::atomic<bool> declined{false};
  run_each((texts.size() + kCheckedTogether - 1) / kCheckedTogether, [&](std::size_t part) {
    for (std::size_t i = part * kCheckedTogether; i < std::min(texts.size(), (part + 1) * kCheckedTogether); ++i) {
      if (declined || !reads_quickly(texts[i], max_depth)) {
        declined = true;
        return;
      }
    }
  });
  return !declined;
}

// While it lives, the calling thread's connection to the database copies its write-ahead log
// back into the file (a checkpoint, which waits on the disk) only every kImportCheckpointPages
// pages rather than every thousand: an import is one long run of small transactions. What a
// checkpoint makes durable is then made so later, never lost to a crash of the process.
class SpacedCheckpoints {
 public:
  static constexpr std::int64_t kImportCheckpointPages = 16384;

  explicit SpacedCheckpoints(sqlite::Connection& connection) : connection_(connection) {
    auto current = connection_.prepare("PRAGMA wal_autocheckpoint");
    if (current.step()) former_ = current.integer(0);
    connection_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(kImportCheckpointPages));
  }
  ~SpacedCheckpoints() {
    try {
      connection_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(former_));
    } catch (const std::exception& error) {
      spdlog::warn("Import : intervalle des points de reprise non rétabli ({})", error_kind(error));
    }
  }
  SpacedCheckpoints(const SpacedCheckpoints&) = delete;
  SpacedCheckpoints& operator=(const SpacedCheckpoints&) = delete;

 private:
  sqlite::Connection& connection_;
  std::int64_t former_ = 1000;
};

class Importer {
 public:
  Importer(std::shared_ptr<store::SqliteCollection> memories, bool overwrite, IndexUpkeep index)
      : memories_(std::move(memories)), overwrite_(overwrite), indexed_(index == IndexUpkeep::kept) {}

  std::int64_t imported = 0, skipped = 0, errors = 0;

  // The item's turn: its error, or the checks against the items before it and the store.
  void item(Prepared& item) {
    if (item.refused) std::rethrow_exception(item.refused);
    if (!seen_.insert(item.id).second) {
      ++skipped;
      return;
    }
    // Checked here to spare the embedding of a memory that stays; checked again at the write.
    const bool exists = indexed_ ? memories_->contains(item.id) : memories_->stored(item.id);
    if (exists && !overwrite_) {
      ++skipped;
      return;
    }
    std::optional<std::vector<float>> vector = std::move(item.vector);
    if (!vector) vector = embedder::embed(item.content);
    if (item.meta_failed) std::rethrow_exception(item.meta_failed);
    pending_.ids.push_back(item.id);
    pending_.embeddings->push_back(std::move(*vector));
    pending_.documents->push_back(std::move(item.content));
    pending_.metadatas->push_back(std::move(item.meta));
    ++imported;
  }

  bool batch_full() const { return pending_.ids.size() >= BATCH; }

  // Writes what is pending in one transaction; when it fails, row by row, a row that fails alone
  // counting as one error. When every row of a batch of several fails alone too, the store
  // itself is failing: its error reaches the caller.
  void flush() {
    const store::Records rows = std::exchange(pending_, no_records());
    if (rows.ids.empty()) return;
    try {
      write(rows);
      return;
    } catch (const std::exception& error) {
      spdlog::warn("Import : lot de {} souvenirs refusé ({}), écrit ligne par ligne", rows.ids.size(),
                   error_kind(error));
    }
    std::exception_ptr last;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < rows.ids.size(); ++i) {
      try {
        write(records_at(rows, {i}));
      } catch (const std::exception& error) {
        spdlog::warn("Import : élément ignoré ({})", error_kind(error));
        last = std::current_exception();
        ++failed;
        --imported;
        ++errors;
      }
    }
    if (rows.ids.size() > 1 && failed == rows.ids.size()) std::rethrow_exception(last);
  }

 private:
  // Upserts `rows` (text, vector and whole metadata) in one write transaction. Without
  // overwrite, a memory that another writer added under one of their ids since `item` looked
  // is left as it is and counted as skipped.
  void write(const store::Records& rows) {
    const auto work = [&](store::Transaction& memories) {
      std::vector<std::size_t> kept;
      for (std::size_t i = 0; i < rows.ids.size(); ++i) {
        if (overwrite_ || !memories.find(rows.ids[i])) kept.push_back(i);
      }
      // Nearly always every row: written as it is, not copied.
      if (kept.size() == rows.ids.size()) {
        memories.add(rows);
      } else {
        memories.add(records_at(rows, kept));
      }
      return rows.ids.size() - kept.size();
    };
    const std::size_t left = indexed_ ? memories_->transact(work) : memories_->transact_unindexed(work);
    imported -= static_cast<std::int64_t>(left);
    skipped += static_cast<std::int64_t>(left);
  }

  std::shared_ptr<store::SqliteCollection> memories_;
  const bool overwrite_;
  const bool indexed_;
  std::unordered_set<std::string> seen_;
  store::Records pending_ = no_records();
};

// The record's project name: its trimmed `name` text, or the text of a number; "" otherwise.
std::string project_name(const Json& record) {
  const auto name = record.find("name");
  if (name == record.end()) return "";
  if (name->is_number()) return display_text(*name);
  if (!name->is_string()) return "";
  return std::string(text::trim_white_space(name->get_ref<const std::string&>()));
}

// Adds the project `record` unless it has no name or its name is already a project; returns
// whether it was added. A record whose texts hold a secret or are too long is passed over with
// a warning naming the kind. Other errors, a missing model included, reach the caller.
bool import_project(const Json& record, const std::string& now) {
  if (!record.is_object()) return false;
  const std::string name = project_name(record);
  if (name.empty()) return false;
  auto projects = db::projects_collection.get();
  if (projects->contains(name)) return false;

  const auto description_value = record.find("description");
  const std::string description =
      description_value == record.end() || description_value->is_null()
          ? std::string()
          : (description_value->is_string() ? description_value->get<std::string>()
                                            : display_text(*description_value));
  Json meta = Json::object();
  meta["name"] = name;
  const std::string created = string_field(record, "created_at");
  meta["created_at"] = created.empty() ? now : created;
  const auto parent = record.find("parent");
  if (parent != record.end() && truthy(*parent)) {
    meta["parent"] = parent->is_string() ? parent->get<std::string>() : display_text(*parent);
  }
  for (const Json& stored : {Json(description), meta}) {
    if (const auto refused = stored_value_refusal(stored)) {
      spdlog::warn("Import : projet ignoré ({})", *refused);
      return false;
    }
  }
  const std::vector<float> embedding = embedder::embed(description.empty() ? name : description);
  return projects->transact([&](store::Transaction& rows) {
    if (rows.find(name)) return false;
    rows.add({.ids = {name},
              .embeddings = std::vector<store::Embedding>{embedding},
              .documents = std::vector<std::optional<std::string>>{description},
              .metadatas = std::vector<Json>{meta}});
    return true;
  });
}

std::string wanted_project(const std::optional<std::string>& project) {
  return std::string(text::trim_white_space(project.value_or("")));
}

// The memory export's arguments for a full export of `wanted` (empty: every project).
Json export_arguments(const std::string& wanted) {
  Json arguments = Json::object();
  arguments["project"] = wanted;
  arguments["include_archived"] = true;
  return arguments;
}

// The members a full export adds after the memory export's: source and the project records
// (those whose names equal `wanted` ignoring letter case, or every one when it is empty).
Json export_tail(const std::string& wanted) {
  const std::string folded = text::case_fold(wanted);
  const Json rows = db::projects_collection->get({.include = Strings{"metadatas", "documents"}});
  Json records = Json::array();
  for (std::size_t i = 0; i < rows["ids"].size(); ++i) {
    const std::string name = rows["ids"][i].get<std::string>();
    if (!wanted.empty() && text::case_fold(name) != folded) continue;
    const Json& meta = rows["metadatas"][i];
    const Json& description = rows["documents"][i];
    Json record = Json::object();
    record["name"] = name;
    record["description"] = description.is_string() ? description : Json("");
    record["created_at"] = string_field(meta, "created_at");
    record["parent"] = string_field(meta, "parent");
    records.push_back(std::move(record));
  }
  Json tail = Json::object();
  tail["source"] = "olmex-local";
  tail["projects"] = std::move(records);
  return tail;
}

// The import of the document `data`, split into `items`, its memories given by `next`: see
// import_all.
Json import_prepared(const Json& data, const Items& items, bool overwrite, IndexUpkeep index,
                     const NextPrepared& next) {
  if (!overwrite && data.is_object() && data.contains("overwrite")) {
    overwrite = truthy(data["overwrite"]);
  }

  Importer importer(db::collection.get(), overwrite, index);
  const SpacedCheckpoints checkpoints(store::connect(db::collection->path()));
  while (std::optional<std::vector<Prepared>> prepared = next()) {
    for (Prepared& item : *prepared) {
      try {
        importer.item(item);
      } catch (const models::ModelMissing&) {
        throw;
      } catch (const std::exception& error) {
        spdlog::warn("Import : élément ignoré ({})", error_kind(error));
        ++importer.errors;
      }
      if (importer.batch_full()) importer.flush();
    }
  }
  importer.flush();

  std::int64_t projects_imported = 0;
  if (items.projects) {
    const std::string now = helpers::now_iso();
    for (const Json& record : *items.projects) {
      if (import_project(record, now)) ++projects_imported;
    }
  }
  const std::int64_t plans_skipped = items.plans ? static_cast<std::int64_t>(items.plans->size()) : 0;
  spdlog::info("Import | imported={} skipped={} errors={} projects={}", importer.imported,
               importer.skipped, importer.errors, projects_imported);

  Json out = Json::object();
  out["status"] = "done";
  out["imported"] = importer.imported;
  out["skipped"] = importer.skipped;
  out["errors"] = importer.errors;
  out["projects_imported"] = projects_imported;
  out["plans_skipped"] = plans_skipped;
  return out;
}

}  // namespace

Json parse_document(std::string_view text) {
  // Nearly every document is plain JSON of a bounded depth: the quick reader gives its value.
  // What it declines (faults among them) goes to the general parser, whose messages and limits
  // stay those of the import.
  if (auto value = read_json_quickly(text, MAX_DOCUMENT_DEPTH)) return std::move(*value);
  const Json::parser_callback_t depth_check = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= MAX_DOCUMENT_DEPTH) {
      throw DocumentError("imbrication de plus de " + std::to_string(MAX_DOCUMENT_DEPTH) +
                          " niveaux");
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), depth_check);
  } catch (const Json::exception& error) {
    // A syntax error, and also a number beyond the range of a real (1e999).
    throw DocumentError(error.what());
  }
}

Json export_all(const std::optional<std::string>& project) {
  const std::string wanted = wanted_project(project);
  Json document = export_::memory_export(export_arguments(wanted), plans::export_plans);
  Json tail = export_tail(wanted);
  for (auto& [key, value] : tail.items()) document[key] = std::move(value);
  return document;
}

void write_export(const std::optional<std::string>& project, const Write& write) {
  const std::string wanted = wanted_project(project);
  export_::write_memory_export(export_arguments(wanted), plans::export_plans,
                               [&wanted] { return export_tail(wanted); }, write);
}

std::string export_text(const std::optional<std::string>& project) {
  std::string text;
  write_export(project, [&text](std::string_view piece) { text += piece; });
  return text;
}

void write_export_line(const std::optional<std::string>& project, const Write& write) {
  const std::string wanted = wanted_project(project);
  export_::write_memory_export_line(export_arguments(wanted), plans::export_plans,
                                    [&wanted] { return export_tail(wanted); }, write);
}

Json import_all(const Json& data, bool overwrite, IndexUpkeep index) {
  const Items items = split(data);
  const Json& list = *items.memories;
  const auto dimension = static_cast<std::size_t>(config::current().EMBED_DIM);
  const PrepareItem prepare_item = [&list, dimension](std::size_t place) { return prepare(list[place], dimension); };
  return import_prepared(data, items, overwrite, index, prepared_ahead(list.size(), prepare_item));
}

Json import_text(std::string_view text, bool overwrite, IndexUpkeep index) {
  // Every item is checked before the first write, so that a document that the quick reader
  // declines anywhere is read whole by the general parser, which finds the fault before
  // anything is written. Then each item is read straight from its text, ahead of its turn.
  const std::optional<CutDocument> cut = cut_document(text);
  if (!cut || !all_read_quickly(cut->items, cut->item_depth)) {
    return import_all(parse_document(text), overwrite, index);
  }
  const Items items = split(cut->shell);
  const auto dimension = static_cast<std::size_t>(config::current().EMBED_DIM);
  const PrepareItem prepare_item = [&cut, dimension](std::size_t place) {
    // Checked above: the reader gives a value.
    return prepare(read_json_quickly(cut->items[place], cut->item_depth).value(), dimension);
  };
  return import_prepared(cut->shell, items, overwrite, index, prepared_ahead(cut->items.size(), prepare_item));
}

}  // namespace olmex::transfer
