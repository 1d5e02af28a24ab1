#include "olmex_core/tools/export.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <stdexcept>
#include <vector>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/ids.hpp"
#include "olmex_core/base/json_reader.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/sqlite.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/storage/where.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/sensitive_content.hpp"

namespace olmex::export_ {

namespace {

using Serializer = nlohmann::detail::serializer<Json>;

// The creation time an export sorts by: a text as it is, anything else as the empty text.
std::string_view created_key(vault::index::RowRef row) {
  const vault::index::Cell cell = row.cell(vault::index::Column::created_at);
  return cell.kind == vault::index::Cell::Kind::text ? cell.text : std::string_view();
}

Json export_entry(std::string_view id, std::string_view document, const Json& stored_meta) {
  Json entry = Json::object();
  entry["id"] = id;
  entry["content"] = document;
  Json meta = helpers::deserialize_meta(stored_meta);
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    // A stored key named like the entry's own fields cannot replace them.
    if (it.key() == "id" || it.key() == "content") continue;
    entry[it.key()] = std::move(it.value());
  }
  return entry;
}

// What an export holds: the stripped project (none: every one) and the filter of its memories.
struct Selection {
  std::string project;
  Json where;
};

Selection selection_of(const Json& arguments) {
  std::string project(text::trim_white_space(args::text(arguments, "project")));
  const bool include_archived = args::boolean(arguments, "include_archived", false);
  Json where = helpers::build_where(project, "", !include_archived);
  return {std::move(project), std::move(where)};
}

Json plans_for(const std::string& project, const PlansOf& plans_of) {
  return project.empty() ? plans_of(std::nullopt) : plans_of(project);
}

// Gives `count` the number of the selection's memories, then `visit` each one's export entry in
// export order (by creation text, ties in id order), all under the collection's lock.
template <typename Count, typename Visit>
void each_entry(const Selection& selection, Count count, Visit visit) {
  db::collection->pick([&](const vault::index::TableIndex& index) {
    std::vector<std::pair<std::string_view, vault::index::RowRef>> rows;
    for (const auto row : index.matching(selection.where)) rows.emplace_back(created_key(row), row);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    count(rows.size());
    for (const auto& [created, row] : rows) visit(export_entry(row.id(), row.document(), row.meta()));
    return std::vector<vault::index::RowRef>{};
  });
}

// The members of a document's object written one after the other, in json_text's one-line style,
// to `write`: a piece per item of a list, and one for what lies between. Values are checked
// against the document's nesting limit at the depth where they sit in it.
class LineText {
 public:
  explicit LineText(const Write& write) : write_(write) {}

  void open() { text_ += '{'; }

  // One member whose value sits one level down.
  void member(std::string_view key, const Json& value) {
    start_member(key);
    if (nests_deeper_than(value, JSON_MAX_DEPTH - 1)) throw JsonTooDeep();
    text_ += json_text(value);
  }

  // A member whose value is a list, its items given one by one (two levels down) between
  // open_list and close_list.
  void open_list(std::string_view key) {
    start_member(key);
    text_ += '[';
    items_ = 0;
  }
  void item(const Json& value) {
    if (nests_deeper_than(value, JSON_MAX_DEPTH - 2)) throw JsonTooDeep();
    if (items_++ > 0) text_ += ", ";
    text_ += json_text(value);
    flush();
  }
  void close_list() { text_ += ']'; }

  void close() {
    text_ += '}';
    flush();
  }

 private:
  void start_member(std::string_view key) {
    if (members_++ > 0) text_ += ", ";
    text_ += json_text(Json(key));
    text_ += ": ";
  }

  void flush() {
    write_(text_);
    text_.clear();
  }

  const Write& write_;
  std::string text_;  // written since the last piece went out
  std::size_t members_ = 0;
  std::size_t items_ = 0;
};

// The members of a document's object written one after the other, laid out as
// json_text_indented(document, 1) lays them out: one space per level, invalid UTF-8 as U+FFFD.
// The text goes to `write` in pieces; what is written between the pieces gathers in a small
// text of its own, so that the memories' list goes out from where it lies.
class IndentedText {
 public:
  explicit IndentedText(const Write& write) : write_(write), serializer_(output_to(text_)) {}

  // Opens the document's object; the members follow.
  void open() { text_ += '{'; }

  // One member of the document's object whose value is `value`.
  void member(std::string_view key, const Json& value) {
    start_member(key);
    // Inside the document the value sits one level down: the document's limit counts it.
    if (nests_deeper_than(value, JSON_MAX_DEPTH - 1)) throw JsonTooDeep();
    serializer_.dump(value, true, false, 1, 1);
  }

  // One member whose value is the list of `items`, each already written as it sits in the list,
  // two spaces deep.
  void list_member(std::string_view key, const std::vector<std::string_view>& items) {
    start_member(key);
    if (items.empty()) {
      text_ += "[]";
      return;
    }
    text_ += "[\n  ";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) text_ += ",\n  ";
      flush();
      write_(items[i]);
    }
    text_ += "\n ]";
  }

  // Closes the document's object and writes what is left of it.
  void close() {
    text_ += members_ == 0 ? "}" : "\n}";
    flush();
  }

  // A writer of JSON values into `text` in the document's style.
  static Serializer output_to(std::string& text) {
    return Serializer(nlohmann::detail::output_adapter<char>(text), ' ', Json::error_handler_t::replace);
  }

 private:
  void start_member(std::string_view key) {
    text_ += members_++ == 0 ? "\n " : ",\n ";
    serializer_.dump(Json(key), true, false, 1, 1);
    text_ += ": ";
  }

  void flush() {
    write_(text_);
    text_.clear();
  }

  const Write& write_;
  std::string text_;  // written since the last piece went out
  Serializer serializer_;
  std::size_t members_ = 0;
};

// Stored metadata as the collection's index decodes it: {} for a text that is not a map.
Json decoded_metadata(std::string_view stored) {
  std::optional<Json> read = read_json_quickly(stored, JSON_MAX_DEPTH);
  if (!read) return store::decode_metadata(stored);
  return read->is_object() ? std::move(*read) : Json::object();
}

// The memories of an export read from one read transaction of the database, so that a reply
// that leaves as slowly as its client reads holds neither the collection's lock nor the
// memories' text: the ids in export order first, then each row by its id as it is written.
// Writers go on meanwhile; the export shows the table as it was when the transaction began.
class SnapshotRows {
 public:
  explicit SnapshotRows(const store::SqliteCollection& collection)
      : connection_(store::connect(collection.path())), table_(collection.table()) {
    connection_.exec("BEGIN");
  }
  ~SnapshotRows() {
    try {
      connection_.exec("COMMIT");
    } catch (const sqlite::Error&) {
      // A read transaction has nothing to lose.
    }
  }
  SnapshotRows(const SnapshotRows&) = delete;
  SnapshotRows& operator=(const SnapshotRows&) = delete;

  // Reads the ids of the rows that `where` lets through (null: every row) in export order: by
  // creation text (a text created_at, else ""), ties in id order.
  void select(const Json& where) {
    auto rows = connection_.prepare(fmt::format("SELECT id, metadata FROM {}", table_));
    while (rows.step()) {
      const Json meta = decoded_metadata(rows.text_view(1));
      if (!where.is_null() && !vault::where::match(meta, where)) continue;
      const auto created = meta.find("created_at");
      keys_.push_back({text_.size(), rows.text_view(0).size(), 0});
      text_ += rows.text_view(0);
      if (created != meta.end() && created->is_string()) {
        const std::string& at = created->get_ref<const std::string&>();
        keys_.back().created_size = at.size();
        text_ += at;
      }
    }
    std::sort(keys_.begin(), keys_.end(), [this](const Key& a, const Key& b) {
      const auto a_created = created(a), b_created = created(b);
      return a_created != b_created ? a_created < b_created : id(a) < id(b);
    });
  }

  std::size_t size() const { return keys_.size(); }

  // Gives `visit` the export entry of each row selected, in export order.
  template <typename Visit>
  void each(Visit visit) {
    auto row = connection_.prepare(fmt::format("SELECT document, metadata FROM {} WHERE id = ?", table_));
    for (const Key& key : keys_) {
      row.reset();
      row.bind(1, id(key));
      if (!row.step()) throw std::logic_error("a row of the export's snapshot went missing");
      visit(export_entry(id(key), row.text_view(0), decoded_metadata(row.text_view(1))));
    }
  }

 private:
  // A row's id, then its creation text, in text_.
  struct Key {
    std::size_t at;
    std::size_t id_size;
    std::size_t created_size;
  };
  std::string_view id(const Key& key) const { return std::string_view(text_).substr(key.at, key.id_size); }
  std::string_view created(const Key& key) const {
    return std::string_view(text_).substr(key.at + key.id_size, key.created_size);
  }

  sqlite::Connection& connection_;
  const std::string table_;
  std::string text_;
  std::vector<Key> keys_;
};

// The export's memories as they are met, each written at once as an item of the document's list
// (two spaces deep); then put in the export's order. The texts go into blocks that never move,
// so a whole export's worth of text is not copied again each time it outgrows its room.
class ExportedEntries {
 public:
  ExportedEntries() : serializer_(IndentedText::output_to(entry_)) {}

  // Writes the entry {id, content, then each metadata key but id and content in stored order,
  // as deserialize_meta gives it}: the text that dumping export_entry(...) gives, for the
  // metadata's stored text `stored_meta`.
  void add(std::string_view id, std::string_view document, std::string_view stored_meta) {
    entry_.clear();
    created_.clear();
    entry_ += "{\n   \"id\": ";
    append_json_string(entry_, id);
    entry_ += ",\n   \"content\": ";
    append_json_string(entry_, document);
    const std::size_t members = entry_.size();
    if (!write_stored_quickly(stored_meta)) {
      entry_.resize(members);
      created_.clear();
      write_decoded(decoded_metadata(stored_meta));
    }
    entry_ += "\n  }";
    entries_.push_back({created_, std::string(id), keep(entry_)});
  }

  // Whether an entry nests deeper than the document may.
  bool too_deep() const { return too_deep_; }

  // The entries by creation text, ties in id order (ids are unique), as memory_export sorts them.
  std::vector<std::string_view> in_order() {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.created != b.created ? a.created < b.created : a.id < b.id;
    });
    std::vector<std::string_view> items;
    items.reserve(entries_.size());
    for (const Entry& entry : entries_) items.push_back(entry.text);
    return items;
  }

 private:
  static constexpr std::size_t kFirstBlock = std::size_t{1} << 16;
  static constexpr std::size_t kBlock = std::size_t{1} << 22;

  struct Entry {
    std::string created;
    std::string id;
    std::string_view text;
  };

  // Room for texts, its pages mapped at once: touched one by one, each page of a large export
  // would cost a fault of its own.
  class Block {
   public:
    explicit Block(std::size_t size) : size_(size) {
      void* bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (bytes == MAP_FAILED) throw std::bad_alloc();
      bytes_ = static_cast<char*>(bytes);
    }
    ~Block() { ::munmap(bytes_, size_); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    std::size_t room() const { return size_ - used_; }
    std::string_view add(std::string_view text) {
      char* start = bytes_ + used_;
      std::memcpy(start, text.data(), text.size());
      used_ += text.size();
      return {start, text.size()};
    }

   private:
    char* bytes_ = nullptr;
    std::size_t size_;
    std::size_t used_ = 0;
  };

  // `text` copied into the last block, or a new one when it has no room left: each new block
  // twice the last, up to kBlock, so that a small export maps little.
  std::string_view keep(const std::string& text) {
    if (blocks_.empty() || blocks_.back().room() < text.size()) {
      blocks_.emplace_back(std::max(next_block_, text.size()));
      next_block_ = std::min(2 * next_block_, kBlock);
    }
    return blocks_.back().add(text);
  }

  // The metadata members from their stored text, each value written as it is decoded, without
  // making the values. False where the text holds what the general path alone writes as it
  // should (a repeated key, a text in a list's form that does not read as one, deep nesting).
  bool write_stored_quickly(std::string_view stored) {
    if (!members_.read(stored, JSON_MAX_DEPTH)) return false;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const std::string& key = members_.key(i);
      if (key == "id" || key == "content") continue;
      entry_ += ",\n   ";
      append_json_string(entry_, key);
      entry_ += ": ";
      const std::string_view value = members_.value(i);
      if (value.front() != '"') {
        if (!write_indented_quickly(value, 3, kQuickDepth, entry_)) return false;
        continue;
      }
      text_.clear();
      if (!read_string_quickly(value, text_)) return false;
      if (key == "created_at") created_ = text_;
      const std::size_t first = text_.find_first_not_of(" \t\n\r");
      if (first != std::string::npos && text_[first] == '[') {
        // A list kept as its text (see deserialize_meta).
        if (!write_indented_quickly(text_, 3, kQuickDepth, entry_)) return false;
      } else {
        append_json_string(entry_, text_);
      }
    }
    return true;
  }

  // The metadata members from the decoded metadata.
  void write_decoded(const Json& stored_meta) {
    for (const auto& [key, value] : stored_meta.items()) {
      if (key == "id" || key == "content") continue;
      const Json shown = helpers::deserialize_value(value);
      // The document, its list and the entry sit above the value. The export fails then: no
      // need to write it (nor to go down that deep).
      if (nests_deeper_than(shown, JSON_MAX_DEPTH - 3)) {
        too_deep_ = true;
        continue;
      }
      entry_ += ",\n   ";
      append_json_string(entry_, key);
      entry_ += ": ";
      serializer_.dump(shown, true, false, 1, 3);
    }
    const auto created = stored_meta.find("created_at");
    if (created != stored_meta.end() && created->is_string()) created_ = created->get<std::string>();
  }

  // Values nested deeper than this are left to the general path, which alone knows where a
  // list's text stays text and where the document's limit is passed; the engine's own lists
  // are flat, or hold flat maps.
  static constexpr int kQuickDepth = 8;

  std::string entry_;    // the entry being written
  std::string created_;  // its stored created_at when that is a text, else empty
  std::string text_;     // a text value of its metadata, decoded
  QuickMembers members_;
  Serializer serializer_;
  std::deque<Block> blocks_;  // a deque: adding a block moves none of the others
  std::size_t next_block_ = kFirstBlock;  // the size of the next block
  std::vector<Entry> entries_;
  bool too_deep_ = false;
};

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
  const Selection selection = selection_of(arguments);
  const std::string& project = selection.project;
  Json memories = Json::array();
  each_entry(selection, [](std::size_t) {}, [&](Json entry) { memories.push_back(std::move(entry)); });

  Json plans = plans_for(project, plans_of);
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

// Writes the export document into `out`: its members in memory_export's order, the memories'
// count and list written by `write_memories` (which returns the count).
template <typename Document, typename WriteMemories>
auto export_document(Document out, const Selection& selection, const PlansOf& plans_of, const More& more,
                            WriteMemories write_memories) {
  out.open();
  out.member("exported_at", helpers::now_iso());
  out.member("project_filter", selection.project.empty() ? "(all)" : selection.project);
  const std::size_t count = write_memories(out);
  const Json plans = plans_for(selection.project, plans_of);
  spdlog::info("Export | count={} plans={}", count, plans.size());
  out.member("plan_count", plans.size());
  out.member("plans", plans);
  const Json tail = more();
  for (const auto& [key, value] : tail.items()) out.member(key, value);
  return std::move(out).close();
}

void write_memory_export(const Json& arguments, const PlansOf& plans_of, const More& more, const Write& write) {
  const Selection selection = selection_of(arguments);
  export_document(IndentedText(write), selection, plans_of, more, [&](IndentedText& out) {
    ExportedEntries entries;
    db::collection->scan([&](std::string_view id, std::string_view document, std::string_view meta) {
      if (selection.where.is_null() || vault::where::match(decoded_metadata(meta), selection.where)) {
        entries.add(id, document, meta);
      }
    });
    const std::vector<std::string_view> memories = entries.in_order();
    out.member("count", memories.size());
    if (entries.too_deep()) throw JsonTooDeep();
    out.list_member("memories", memories);
    return memories.size();
  });
}

void write_memory_export_line(const Json& arguments, const PlansOf& plans_of, const More& more, const Write& write) {
  const Selection selection = selection_of(arguments);
  export_document(LineText(write), selection, plans_of, more, [&](LineText& out) {
    SnapshotRows rows(*db::collection.get());
    rows.select(selection.where);
    out.member("count", rows.size());
    out.open_list("memories");
    rows.each([&](const Json& entry) { out.item(entry); });
    out.close_list();
    return rows.size();
  });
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
