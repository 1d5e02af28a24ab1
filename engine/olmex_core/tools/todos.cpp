#include "olmex_core/tools/todos.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/ids.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/memory.hpp"

namespace olmex::todos {

namespace {

using Collection = store::SqliteCollection;
using Strings = std::vector<std::string>;

constexpr int kDefaultPriority = 2;
// A todo without due date sorts after any date.
constexpr std::string_view kNoDueSortKey = "9999";

std::string trimmed(std::string_view s) { return std::string(olmex::text::trim_white_space(s)); }

// An explicit null counts as absent, so a caller may send every key and fill in only those that
// matter.
bool given(const Json& args, std::string_view key) {
  const auto found = args.find(key);
  return found != args.end() && !found->is_null();
}

bool is_todo_type(const Json& meta) {
  const std::string type = string_field(meta, "type");
  return type == "todo" || type == "intention";
}

// ---- Priorities

// `value` read as an integer: a whole number, a real cut toward zero, or a text of an optional
// sign and digits (white space around allowed). Anything else is refused. A value too large for
// an integer lies outside the table anyway, so it comes back as 0, which does too.
long long priority_integer(const Json& value) {
  const auto refused = [&] { return ValueError("priority invalide : " + display_text(value)); };
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double real = value.get<double>();
    if (!std::isfinite(real)) throw refused();
    // The size is tested before the cast because converting a real outside the range of long long
    // is undefined; 1e18 is well inside that range. 2.9 becomes 2 and -0.5 becomes 0.
    return std::abs(real) > 1e18 ? 0 : static_cast<long long>(real);
  }
  // A boolean is neither a number nor a text in JSON, so it is refused here along with lists and
  // objects.
  if (!value.is_string()) throw refused();
  std::string digits = trimmed(value.get<std::string>());
  const std::size_t sign = !digits.empty() && (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
  // A digit must follow the optional sign. This has to run before the plus is erased: otherwise
  // "+-3" would shrink to "-3" and be accepted.
  if (digits.size() == sign || digits[sign] < '0' || digits[sign] > '9') throw refused();
  if (digits[0] == '+') digits.erase(0, 1);  // from_chars takes a minus sign only
  long long out = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, out);
  // On overflow from_chars still moves `stop` past all the digits, so a text of thirty nines
  // passes this test and gives 0 below, while "12abc" stops at the "a" and is refused.
  if (stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
    throw refused();
  }
  return error == std::errc::result_out_of_range ? 0 : out;
}

// The name of a priority number, none for a number outside the table.
std::optional<std::string> name_in_table(long long priority) {
  // The range is tested before narrowing to int, since 4294967297 could otherwise wrap to 1 and
  // pass for the highest priority. The last key of the ordered table is its upper bound.
  if (priority < 1 || priority > static_cast<long long>(config::TODO_PRIORITIES.rbegin()->first)) {
    return std::nullopt;
  }
  const auto found = config::TODO_PRIORITIES.find(static_cast<int>(priority));
  if (found == config::TODO_PRIORITIES.end()) return std::nullopt;
  return found->second;
}

// The priority a todo is written with: 1, 2 or 3; 2 for none and for a number outside these.
int normalised_priority(const Json& value) {
  if (value.is_null()) return kDefaultPriority;
  const long long priority = priority_integer(value);
  // Malformed values have already thrown in priority_integer, so only well-formed numbers fall
  // back here: 7 gives 2, and "3" gives 3.
  return name_in_table(priority) ? static_cast<int>(priority) : kDefaultPriority;
}

// The priority a stored todo keeps when none is given: as an argument would be read, but a stored
// value that no argument could be (a word, a list) reads as 2 instead of failing the update.
int stored_priority(const Json& value) {
  try {
    return normalised_priority(value);
  } catch (const ValueError&) {
    return kDefaultPriority;
  }
}

// The name a stored priority shows: "normal" for anything that is not a number of the table.
std::string priority_name(const Json& priority) {
  if (!priority.is_number()) return "normal";
  const double real = priority.get<double>();
  // Nothing is cut here, unlike for an argument: 1.0 is named as 1, but 1.5 is "normal". NaN
  // differs from its own floor, and infinity, which equals its floor, is caught by the size test,
  // so the cast below stays in range.
  if (real != std::floor(real) || std::abs(real) > 1e18) return "normal";
  return name_in_table(priority.is_number_integer() ? priority.get<long long>()
                                                    : static_cast<long long>(real))
      .value_or("normal");
}

// Importance of a todo of a normalised priority: 9 urgent, 6 normal, 4 low.
int importance_of(int priority) { return priority == 1 ? 9 : priority == 3 ? 4 : 6; }

std::string scope_of(std::string_view project) {
  return project.empty() ? "personnel" : "projet:" + std::string(project);
}

// ---- Reading the store

struct Row {
  std::string id;
  std::string document;
  Json meta;  // as stored
};

// The store answers in columns: position i of ids, documents and metadatas describes one row. A
// document that is not text becomes empty and metadata that is not an object becomes {}, so
// callers can read fields without checking the shape.
std::vector<Row> all_rows(Collection& memories) {
  const Json found = memories.get();
  std::vector<Row> rows;
  for (std::size_t i = 0; i < found.at("ids").size(); ++i) {
    const Json& document = found.at("documents").at(i);
    const Json& meta = found.at("metadatas").at(i);
    rows.push_back({found.at("ids").at(i).get<std::string>(),
                    document.is_string() ? document.get<std::string>() : std::string{},
                    meta.is_object() ? meta : Json::object()});
  }
  return rows;
}

bool is_archived(const Json& meta) {
  const auto found = meta.find("archived");
  // Only a JSON true archives a row; a missing field, null, 1 or "true" leaves it live.
  return found != meta.end() && *found == true;
}

// Todo maps of the live todos and intentions that `keep` lets through, in todo order.
template <typename Keep>
Json live_todos(Keep keep) {
  // The shared pointer keeps this collection alive for the whole read.
  const std::shared_ptr<Collection> memories = db::collection.get();
  std::vector<Json> todos;
  if (memories->count() == 0) return Json::array();
  for (const Row& row : all_rows(*memories)) {
    // `keep` receives the metadata as stored, before format_todo fills in defaults, so each filter
    // must supply its own default, such as "open" for a missing status.
    if (!is_todo_type(row.meta) || is_archived(row.meta) || !keep(row.meta)) continue;
    todos.push_back(format_todo(row.document, row.meta, row.id));
  }
  // The smaller priority number comes first, whatever the dates: a priority 1 without due date
  // precedes a dated priority 2. Due dates compare as text, which is chronological only when they
  // are written year first with padded parts. Equal keys keep the store's order.
  std::stable_sort(todos.begin(), todos.end(), [](const Json& a, const Json& b) {
    const auto key = [](const Json& todo) {
      const std::int64_t priority = args::stored_integer(todo, "priority_num", kDefaultPriority);
      const Json& due = todo.at("due");
      return std::make_pair(priority, due.is_string() ? due.get<std::string>()
                                                      : std::string(kNoDueSortKey));
    };
    return key(a) < key(b);
  });
  return Json(todos);
}

Json first(const Json& todos, std::int64_t limit) {
  Json out = Json::array();
  // The index is compared as a signed number, so a negative limit gives an empty list instead of
  // turning into a huge unsigned one.
  for (std::size_t i = 0; i < todos.size() && static_cast<std::int64_t>(i) < limit; ++i) {
    out.push_back(todos.at(i));
  }
  return out;
}

// ---- Closing

Json set_todo_status(const Json& arguments, std::string_view status,
                     helpers::Clock::time_point now) {
  const Json args = arguments.is_object() ? arguments : Json::object();
  const std::string id = display_text(args.value("id", Json("")));
  // Checked and closed in one write, on the todo as stored then.
  db::collection->transact([&](store::Transaction& write) {
    // Both refusals come before the patch, so a refused call changes no field.
    const std::optional<vault::index::Row> row = write.find(id);
    if (!row) throw ValueError("Todo introuvable : " + id);
    if (!is_todo_type(row->meta)) throw ValueError("Ce souvenir n'est pas un todo : " + id);
    write.patch_meta({{.id = id,
                       .set = {{"todo_status", status},
                               {"updated_at", helpers::iso_utc(now)},
                               {"archived", true}}}});
  });
  spdlog::info("Todo {} | id={}", status, helpers::short_id(id));
  return {{"status", status}, {"id", id}};
}

}  // namespace

// live_todos sorts on the "priority_num" and "due" of this map. A missing due date must therefore
// be null, not an empty text, which would sort before every date.
Json format_todo(std::string_view text, const Json& metadata, std::string_view id) {
  const Json meta = metadata.is_object() ? metadata : Json::object();
  const std::string project = string_field(meta, "project");
  const std::string scope = string_field(meta, "todo_scope");
  const std::string due = string_field(meta, "todo_due");
  // The number is passed on as stored, and only its absence or null is replaced by 2; "priority"
  // carries the name derived from it.
  const Json priority_num = meta.contains("todo_priority") && !meta.at("todo_priority").is_null()
                                ? meta.at("todo_priority")
                                : Json(kDefaultPriority);
  const std::string priority = priority_name(priority_num);
  return {{"id", id},
          {"content", text},
          {"type", string_field(meta, "type", "todo")},
          {"project", project},
          {"scope", scope.empty() ? scope_of(project) : scope},
          {"status", string_field(meta, "todo_status", "open")},
          {"priority", priority},
          {"priority_num", priority_num},
          {"due", due.empty() ? Json() : Json(due)},
          {"created_at", string_field(meta, "created_at")},
          {"updated_at", string_field(meta, "updated_at")}};
}

Json memory_todo_add(const Json& arguments) {
  return memory_todo_add(arguments, helpers::Clock::now());
}

Json memory_todo_add(const Json& arguments, helpers::Clock::time_point now) {
  const Json args = arguments.is_object() ? arguments : Json::object();
  const std::string content = trimmed(string_field(args, "content"));
  if (content.empty()) throw ValueError("content vide");
  const int priority = normalised_priority(args.value("priority", Json()));
  const std::string type = args::text(args, "type") == "intention" ? "intention" : "todo";
  const std::string project = args::text(args, "project");
  const std::string due = args::text(args, "due");
  const std::string scope = scope_of(project);
  const Json tags = given(args, "tags") ? args.at("tags") : Json::array();

  // Embedding comes after the arguments are read and before the write: a bad priority costs no
  // embedding, and a failed embedding leaves no row behind.
  const std::vector<float> embedding = embedder::embed(content);
  const std::string id = new_uuid();
  const std::string at = helpers::iso_utc(now);
  Json meta = Json::object();
  meta["type"] = type;
  meta["project"] = project;
  meta["tags"] = tags;
  // Importance follows from the priority, 1 giving 9 for instance; memory_todo_update recomputes
  // it so that the two stay in step.
  meta["importance"] = importance_of(priority);
  meta["created_at"] = at;
  meta["updated_at"] = at;
  meta["related_ids"] = Json::array();
  meta["archived"] = false;
  meta["todo_status"] = "open";
  meta["todo_priority"] = priority;
  // No due date is stored as an empty text, which format_todo turns into null.
  meta["todo_due"] = due;
  meta["todo_scope"] = scope;
  // The store takes parallel lists, so each field here holds exactly one entry for the single new
  // row.
  db::collection->add({.ids = {id},
                       .embeddings = std::vector<store::Embedding>{embedding},
                       .documents = std::vector<std::optional<std::string>>{content},
                       .metadatas = std::vector<Json>{helpers::serialize_meta(meta)}});

  const std::string name = priority_name(Json(priority));
  spdlog::info("Todo added | id={} | priority={} | scope={} | due={}", helpers::short_id(id), name, scope,
               due.empty() ? "none" : due);
  return {{"status", "added"}, {"id", id},       {"type", type},
          {"priority", name},  {"scope", scope}, {"due", due.empty() ? Json() : Json(due)}};
}

Json memory_todo_list(const Json& arguments) {
  const Json args = arguments.is_object() ? arguments : Json::object();
  const std::string project = args::text(args, "project");
  const std::string status = args::text(args, "status", "open");
  const bool personal_only = args::boolean(args, "personal_only", false);
  const std::int64_t limit =
      args::integer(args, "limit", DEFAULT_LIST_LIMIT, {.min = 0, .max = MAX_LIST_LIMIT});

  const Json todos = live_todos([&](const Json& meta) {
    const std::string own = string_field(meta, "project");
    // An empty status accepts every status, and a row without one counts as open. The conditions
    // add up, so personal_only together with a project matches nothing: one needs an empty
    // project, the other a non-empty one.
    return (status.empty() || string_field(meta, "todo_status", "open") == status) &&
           (!personal_only || own.empty()) && (project.empty() || own == project);
  });
  return {{"todos", first(todos, limit)}, {"count", todos.size()}};
}

Json memory_todo_done(const Json& arguments) {
  return memory_todo_done(arguments, helpers::Clock::now());
}
Json memory_todo_done(const Json& arguments, helpers::Clock::time_point now) {
  return set_todo_status(arguments, "done", now);
}
Json memory_todo_cancel(const Json& arguments) {
  return memory_todo_cancel(arguments, helpers::Clock::now());
}
Json memory_todo_cancel(const Json& arguments, helpers::Clock::time_point now) {
  return set_todo_status(arguments, "cancelled", now);
}

Json memory_todo_update(const Json& arguments) {
  return memory_todo_update(arguments, helpers::Clock::now());
}

Json memory_todo_update(const Json& arguments, helpers::Clock::time_point now) {
  const Json args = arguments.is_object() ? arguments : Json::object();
  const std::string id = display_text(args.value("id", Json("")));
  const std::shared_ptr<Collection> memories = db::collection.get();
  const std::optional<memory::Stored> current = memory::read_one(*memories, id);
  if (!current) throw ValueError("Todo introuvable : " + id);

  // Blank content means "keep the text": the rewrite below then receives no new text.
  const std::string given_text = trimmed(string_field(args, "content"));
  // The arguments are read before anything is embedded or written.
  const std::optional<int> given_priority =
      given(args, "priority") ? std::optional(normalised_priority(args.at("priority"))) : std::nullopt;
  // Null or absent keeps the stored due date, whereas an empty text is a given value and clears
  // it.
  const std::optional<std::string> given_due =
      given(args, "due") ? std::optional(args::text(args, "due")) : std::nullopt;
  const std::string at = helpers::iso_utc(now);
  const bool written = memory::rewrite(
      *memories, id, given_text.empty() ? std::nullopt : std::optional(given_text), *current,
      [&](Json meta, bool text_changed) {
        // The argument of value_or is evaluated even when a priority was given, so stored_priority
        // must tolerate a malformed stored value or it would fail an update meant to replace it.
        // The result is written back either way, which normalises the stored priority.
        const int priority =
            given_priority.value_or(stored_priority(meta.value("todo_priority", Json())));
        meta["todo_priority"] = priority;
        meta["todo_due"] = given_due.value_or(string_field(meta, "todo_due"));
        meta["importance"] = importance_of(priority);
        meta["updated_at"] = at;
        // This date moves only with the text; a change of priority or due date alone moves just
        // updated_at.
        if (text_changed) meta["content_updated_at"] = at;
        return meta;
      });
  // The row was found above but may be gone by the time of the write, so absence is reported a
  // second time here.
  if (!written) throw ValueError("Todo introuvable : " + id);
  spdlog::info("Todo updated | id={}", helpers::short_id(id));
  return {{"status", "updated"}, {"id", id}};
}

Json get_open_todos(const std::optional<std::string>& project, std::int64_t limit) {
  const Json todos = live_todos([&](const Json& meta) {
    const std::string own = string_field(meta, "project");
    return string_field(meta, "todo_status", "open") == "open" &&
           (own.empty() || (project && own == *project));
  });
  return first(todos, limit);
}

}  // namespace olmex::todos
