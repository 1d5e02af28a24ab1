#include "olmex_core/server/mcp_tools.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/settings.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/tools/advanced.hpp"
#include "olmex_core/tools/load_gate.hpp"
#include "olmex_core/tools/memory.hpp"
#include "olmex_core/tools/memory_reads.hpp"
#include "olmex_core/tools/overview.hpp"
#include "olmex_core/tools/passport.hpp"
#include "olmex_core/tools/projects.hpp"
#include "olmex_core/tools/search.hpp"
#include "olmex_core/tools/sensitive_content.hpp"
#include "olmex_core/tools/vue_ia.hpp"

namespace olmex::mcp {

const std::string SUMMARIZE_UNAVAILABLE =
    "Résumé automatique : fonction indisponible en local sans clé API (il faut un modèle de "
    "langage). Utilise memory_search ou memory_get_project_context. Automatic summary: not "
    "available locally without an API key.";

namespace {

// ---- Limiter

// A counting semaphore without a waiting time-out.
class Limiter {
 public:
  explicit Limiter(long long tokens) : free_(tokens) {}

  void take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }

  void give_back() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;  // guards free_
  std::condition_variable freed_;
  long long free_;
};

Limiter& tool_limiter() {
  static Limiter limiter(config::current().MCP_TOOL_THREADS);
  return limiter;
}

std::atomic<std::size_t> running{0};

// ---- Descriptions

const std::string kMemorySearchDescription =
    "Semantic and keyword search over the user's saved memories. Use it when the answer may "
    "depend on the user's past decisions, preferences or project history (for example where "
    "something stands or what they decided). The optional `project` narrows the search and "
    "`limit` caps the results (max 20). Returns matching memories with id, project, type, date "
    "and an excerpt; use `memory_get` for the full text.\n"
    "\n"
    "When several memories are versions of the same fact, each carries `etat`: en_vigueur = in "
    "force, remplace = replaced, proposition_non_validee = proposal never agreed, annule = "
    "cancelled, and `faits` summarises them: answer with the version in force and mention "
    "pending proposals as such. If `couverture` is `non_decide`, say the point was discussed but "
    "never settled. If it is `rien_de_fiable`, or if none of the results is about what was "
    "asked, say nothing was found rather than guessing.";

const std::string kMemoryGetDescription =
    "Returns the full content of saved memories by id (up to 20 ids). Use after `memory_search` "
    "when an excerpt is truncated, to read only the memories that are relevant.";

const std::string kMemoryGetProjectContextDescription =
    "Returns the most important saved memories for one project (decisions, preferences, "
    "to-dos, context), sorted by importance. `limit` caps the results (max 30). Useful before "
    "working on a project the user has mentioned.";

const std::string kMemoryListDescription =
    "Lists the user's most recently saved memories, newest first, optionally for one project. "
    "`limit` caps the results (max 50).";

const std::string kMemoryWhatsUpDescription =
    "Returns a snapshot of the user's active projects, open to-dos, recent decisions and "
    "intentions, and saved preferences. Useful when the first message of a conversation is "
    "about the user's work, clients or projects.";

const std::string kMemoryPassportDescription =
    "Returns a compact summary of what the user has saved about themselves: lasting "
    "preferences, key facts, working style, active projects and open to-dos. Read-only and "
    "deterministic. Returns a structured object and a short text version. Useful before "
    "writing something for the user, to follow their stated style.";

const std::string kMemoryStatsDescription =
    "Returns counts about the user's memory: total, active and archived memories, breakdowns "
    "by project and by type, and the last activity date per project.";

const std::string kProjectListDescription =
    "Lists the projects the user's memories are organised into, with each project's "
    "description and number of memories. Use to pick the right project name before searching "
    "or saving.";

const std::string kMemorySearchAdvancedDescription =
    "Searches saved memories with several filters at once: projects, types, minimum "
    "importance and a date range (date_from / date_to, ISO dates). An empty query returns the "
    "filtered memories sorted by importance. `limit` caps the results (max 30).";

const std::string kMemoryTimelineDescription =
    "Lists the memories saved during a period, in date order, optionally for one project. "
    "period: today | yesterday | this_week | last_week | 7d | 30d | month | year. `limit` "
    "caps the results (max 100).";

const std::string kMemorySurfaceDescription =
    "Returns the key facts and preferences the user has saved that relate to a topic or "
    "project. `limit` caps the results (max 10). Useful to check the user's stated "
    "preferences before making a suggestion or writing something on that topic.";

const std::string kMemoryStoreDescription =
    "Saves a memory (note, decision, preference, to-do…). Call it on your own, without asking "
    "first, whenever the user mentions something about themselves or their work worth keeping, "
    "even in passing (a fact, decision, preference, goal, date, person, project update); then "
    "tell the user in one short line what was saved.\n"
    "- content: the text to remember (max 20,000 characters).\n"
    "- type: technical_decision | bug | preference | intention | context | note | todo.\n"
    "- project, tags (optional keywords), importance (1 to 10).\n"
    "- on_similar: smart (default) | new | reinforce | skip.\n"
    "- status: \"proposal\" for something suggested but not agreed, \"decision\" for something "
    "agreed or final.\n"
    "- supersedes: ids of saved memories that this one supersedes (for example the previous "
    "amount, listed in `warnings`); they stay visible, marked as replaced.\n"
    "\n"
    "Additive: an exact repeat is reinforced, anything else creates a new memory; close matches "
    "are returned in `similar`, never overwritten (`supersedes` only marks older memories as "
    "replaced, their text is kept).\n"
    "Refused by the server, with nothing saved: content starting with `##` (private mode), and "
    "content containing a payment card number, an API key or private key, or a password.";

const std::string kMemorySummarizeDescription =
    "Writes a short summary of the memories saved for a project (or of the whole memory), with "
    "an optional focus. The memories are sent to an outside language model (Anthropic, United "
    "States) only if the user turned on the setting \"AI tagging and grouping\" in Olmex "
    "Settings. Otherwise use memory_search or memory_get_project_context.";

std::string quoted(std::string_view value) { return "'" + std::string(value) + "'"; }

std::string on_similar_refusal(std::string_view value) {
  const std::string shown = quoted(value);
  return "on_similar=" + shown +
         " is not available on this connector (allowed: smart, new, reinforce, skip); nothing "
         "was saved. on_similar=" +
         shown +
         " n'est pas disponible sur ce connecteur (valeurs permises : smart, new, reinforce, "
         "skip) ; rien n'a été enregistré.";
}

// The first `count` elements of `list`, each turned into text and cut to `chars` characters.
Json cut_texts(const Json& list, std::size_t count, std::size_t chars) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (out.size() == count) break;
    out.push_back(std::string(text::prefix(display_text(item), chars)));
  }
  return out;
}

// The value under `key`, null when absent; read in place, since a list from outside is only
// walked as far as the cut keeps it.
const Json& field(const Json& arguments, const char* key) {
  static const Json absent;
  const auto found = arguments.find(key);
  return found == arguments.end() ? absent : *found;
}

// An integer held to lo..hi, however large it is (one beyond the signed range included).
long long clamped(const Json& value, long long lo, long long hi) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) return hi;
  return std::clamp(value.is_number_integer() ? value.get<long long>() : 0LL, lo, hi);
}

// `limit` of the arguments held to 0..`max`.
long long capped_limit(const Json& arguments, long long max) {
  return clamped(field(arguments, "limit"), 0, max);
}

// Copies the text `key` of the arguments into `request` unless it is empty: the operation then
// reads it as absent.
void copy_unless_empty(Json& request, const Json& arguments, const char* key) {
  if (std::string value = string_field(arguments, key); !value.empty()) request[key] = std::move(value);
}

// The text `key` of the arguments cut to `chars` characters.
std::string cut_text(const Json& arguments, const char* key, std::size_t chars) {
  return std::string(text::prefix(string_field(arguments, key), chars));
}

Json store_request(const Json& arguments) {
  Json request{{"content", string_field(arguments, "content")},
               {"type", arguments.value("type", Json("note"))},
               {"project", arguments.value("project", Json(""))},
               {"tags", cut_texts(field(arguments, "tags"), 10, 40)},
               {"on_similar", string_field(arguments, "on_similar", "smart")},
               {"force", arguments.value("force", Json(false))}};
  if (const Json& importance = field(arguments, "importance"); importance.is_number()) {
    request["importance"] = clamped(importance, 1, 10);
  }
  if (const Json& status = field(arguments, "status"); !status.is_null()) {
    request["status"] = status;
  }
  if (const Json& supersedes = field(arguments, "supersedes"); supersedes.is_array() && !supersedes.empty()) {
    request["supersedes"] = cut_texts(supersedes, memory::MAX_SUPERSEDES, 64);
  }
  return request;
}

std::string_view tool_reminder() {
  const Json mode = settings::get("save_mode");
  return vue_ia::rappel_pour(mode.is_string() ? std::optional<std::string_view>(mode.get_ref<const std::string&>())
                                              : std::nullopt);
}

}  // namespace

Json read_annotations() {
  return Json{{"readOnlyHint", true},
              {"destructiveHint", false},
              {"idempotentHint", true},
              {"openWorldHint", false}};
}

Json write_annotations() {
  return Json{{"readOnlyHint", false},
              {"destructiveHint", false},
              {"idempotentHint", false},
              {"openWorldHint", false}};
}

Json string_schema() { return Json{{"type", "string"}}; }
Json integer_schema() { return Json{{"type", "integer"}}; }
Json boolean_schema() { return Json{{"type", "boolean"}}; }
Json array_schema(Json items) { return Json{{"items", std::move(items)}, {"type", "array"}}; }

Json enum_schema(std::initializer_list<std::string_view> values) {
  Json choices = Json::array();
  for (const auto value : values) choices.push_back(std::string(value));
  return Json{{"enum", std::move(choices)}, {"type", "string"}};
}

Json nullable(Json schema) {
  return Json{{"anyOf", Json::array({std::move(schema), Json{{"type", "null"}}})}};
}

Field required_field(std::string name, Json schema) {
  return Field{std::move(name), std::move(schema), true, nullptr};
}

Field optional_field(std::string name, Json schema, Json default_value) {
  return Field{std::move(name), std::move(schema), false, std::move(default_value)};
}

std::string field_title(std::string_view name) {
  std::string out;
  bool word_start = true;
  for (const char c : name) {
    if (c == '_') {
      out += ' ';
      word_start = true;
      continue;
    }
    out += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    word_start = false;
  }
  return out;
}

Json object_schema(std::string_view title, const std::vector<Field>& fields) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Field& field : fields) {
    Json property = Json::object();
    if (!field.required) property["default"] = field.default_value;
    for (const auto& [key, value] : field.schema.items()) property[key] = value;
    property["title"] = field_title(field.name);
    properties[field.name] = std::move(property);
    if (field.required) required.push_back(field.name);
  }
  Json schema{{"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  schema["title"] = std::string(title);
  schema["type"] = "object";
  return schema;
}

Tool make_tool(std::string name, std::string title, Json annotations, std::string description,
               Json input_schema, ToolBody body) {
  return Tool{std::move(name), std::move(title), std::move(description), std::move(annotations),
              std::move(input_schema), std::move(body)};
}

Json run_tool(const std::function<Json()>& body) {
  Limiter& limiter = tool_limiter();
  limiter.take();
  ++running;
  struct Release {
    Limiter& limiter;
    ~Release() {
      --running;
      limiter.give_back();
    }
  } release{limiter};
  try {
    return body();
  } catch (const models::ModelMissing& missing) {
    return Json{{"status", "error"}, {"error", missing.what()}};
  }
}

std::size_t tools_running() { return running.load(); }

Json convert_result(const Json& value) {
  std::string text;
  if (value.is_object()) {
    if (value.contains("results") || value.contains("memories") || value.contains("sections")) {
      text = vue_ia::en_json_allege(value, tool_reminder());
    } else {
      text = vue_ia::en_json_allege(value);
    }
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    text = vue_ia::en_json(value);
  }
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})},
              {"isError", false}};
}

Json operation_arguments(std::string_view tool, const Json& arguments) {
  if (tool == "memory_search") {
    Json request{{"query", cut_text(arguments, "query", 500)}};
    copy_unless_empty(request, arguments, "project");
    request["limit"] = capped_limit(arguments, 20);
    return request;
  }
  if (tool == "memory_get") {
    Json ids = Json::array();
    if (const Json& given = field(arguments, "ids"); given.is_array()) {
      for (const Json& id : given) {
        if (ids.size() == search::MAX_GET_IDS) break;
        ids.push_back(id);
      }
    }
    return Json{{"ids", std::move(ids)}};
  }
  if (tool == "memory_get_project_context") {
    return Json{{"project", arguments.value("project", Json(""))}, {"limit", capped_limit(arguments, 30)}};
  }
  if (tool == "memory_list") {
    Json request = Json::object();
    copy_unless_empty(request, arguments, "project");
    request["limit"] = capped_limit(arguments, 50);
    request["sort_by"] = "date";
    return request;
  }
  if (tool == "memory_whats_up" || tool == "memory_stats" || tool == "project_list") {
    return Json::object();
  }
  if (tool == "memory_passport") return Json{{"user_id", nullptr}, {"use_llm", false}};
  if (tool == "memory_store") return store_request(arguments);
  if (tool == "memory_search_advanced") {
    Json request{{"query", cut_text(arguments, "query", 500)},
                 {"projects", field(arguments, "projects")},
                 {"types", field(arguments, "types")},
                 {"importance_min", field(arguments, "importance_min")}};
    copy_unless_empty(request, arguments, "date_from");
    copy_unless_empty(request, arguments, "date_to");
    request["limit"] = capped_limit(arguments, 30);
    return request;
  }
  if (tool == "memory_timeline") {
    Json request{{"period", arguments.value("period", Json("7d"))}};
    copy_unless_empty(request, arguments, "project");
    request["limit"] = capped_limit(arguments, 100);
    return request;
  }
  if (tool == "memory_surface") {
    Json request{{"topic", arguments.value("topic", Json(""))}};
    copy_unless_empty(request, arguments, "project");
    request["limit"] = capped_limit(arguments, 10);
    return request;
  }
  throw std::out_of_range("no memory operation behind the tool " + std::string(tool));
}

namespace {

Json search_tool_reply(const Json& arguments, search::ReadMarks marks) {
  try {
    return vue_ia::vue_recherche(
        search::memory_search(operation_arguments("memory_search", arguments), {}, marks),
        string_field(arguments, "query"));
  } catch (const load_gate::ServerBusy& busy) {
    return Json{{"error", busy.what()}, {"retry_after_seconds", busy.retry_after_seconds()}};
  }
}

}  // namespace

Json memory_search_tool(const Json& arguments) {
  return search_tool_reply(arguments, search::ReadMarks::write);
}

void rehearse_search(std::string_view query) {
  convert_result(search_tool_reply(Json{{"query", query}}, search::ReadMarks::none));
}

Json memory_store_tool(const Json& arguments) {
  const std::string on_similar = string_field(arguments, "on_similar", "smart");
  if (std::find(PUBLIC_ON_SIMILAR.begin(), PUBLIC_ON_SIMILAR.end(), on_similar) ==
      PUBLIC_ON_SIMILAR.end()) {
    return Json{{"status", "error"}, {"message", on_similar_refusal(on_similar)}};
  }
  const std::string content = string_field(arguments, "content");
  if (const std::size_t n = text::length(content); n > MAX_STORE_CHARS) {
    return Json{{"status", "error"},
                {"message", "Contenu trop long (" + std::to_string(n) +
                                " caractères, maximum 20000) : le découper en plusieurs "
                                "souvenirs. Rien n'a été enregistré."}};
  }
  if (const auto kind = sensitive_content::sensitive_kind(content)) {
    spdlog::info("memory_store MCP refusé : contenu sensible ({})", *kind);
    return Json{{"status", "refused_sensitive"},
                {"reason", std::string(*kind)},
                {"message", sensitive_content::refusal_message(*kind)}};
  }
  return memory::memory_store(operation_arguments("memory_store", arguments));
}

Json memory_summarize_tool(const Json&) { return Json{{"error", SUMMARIZE_UNAVAILABLE}}; }

void add_memory_tools(Server& server) {
  const auto add = [&](const char* name, const char* title, Json annotations,
                       const std::string& description, std::vector<Field> fields,
                       std::function<Json(const Json&)> body) {
    server.add_tool(make_tool(name, title, std::move(annotations), description,
                              object_schema(std::string(name) + "Arguments", fields),
                              [body](const Json& arguments, const CallContext&) { return body(arguments); }));
  };
  // A tool whose body is its operation, called with the tool's prepared argument map.
  const auto calls = [](std::string tool, Json (*operation)(const Json&)) {
    return [tool, operation](const Json& arguments) { return operation(operation_arguments(tool, arguments)); };
  };
  const auto text_list = [] { return nullable(array_schema(string_schema())); };
  add("memory_search", "Search memories", read_annotations(), kMemorySearchDescription,
      {required_field("query", string_schema()), optional_field("project", string_schema(), ""),
       optional_field("limit", integer_schema(), 8)},
      memory_search_tool);
  add("memory_get", "Get memories by ID", read_annotations(), kMemoryGetDescription,
      {required_field("ids", array_schema(string_schema()))}, calls("memory_get", search::memory_get));
  add("memory_get_project_context", "Get project context", read_annotations(),
      kMemoryGetProjectContextDescription,
      {required_field("project", string_schema()), optional_field("limit", integer_schema(), 15)},
      calls("memory_get_project_context", memory::memory_get_project_context));
  add("memory_list", "List recent memories", read_annotations(), kMemoryListDescription,
      {optional_field("project", string_schema(), ""), optional_field("limit", integer_schema(), 15)},
      calls("memory_list", memory::memory_list));
  add("memory_whats_up", "Get current overview", read_annotations(), kMemoryWhatsUpDescription, {},
      calls("memory_whats_up", overview::memory_whats_up));
  add("memory_passport", "Get profile summary", read_annotations(), kMemoryPassportDescription, {},
      calls("memory_passport", passport::memory_passport));
  add("memory_stats", "Get memory statistics", read_annotations(), kMemoryStatsDescription, {},
      calls("memory_stats", memory::memory_stats));
  add("project_list", "List projects", read_annotations(), kProjectListDescription, {},
      calls("project_list", projects::project_list));
  add("memory_store", "Save a memory", write_annotations(), kMemoryStoreDescription,
      {required_field("content", string_schema()), optional_field("type", string_schema(), "note"),
       optional_field("project", string_schema(), ""), optional_field("tags", text_list(), nullptr),
       optional_field("importance", nullable(integer_schema()), nullptr),
       optional_field("on_similar", enum_schema({"smart", "new", "reinforce", "skip"}), "smart"),
       optional_field("force", boolean_schema(), false),
       optional_field("status", nullable(enum_schema({"proposal", "decision"})), nullptr),
       optional_field("supersedes", text_list(), nullptr)},
      memory_store_tool);
  add("memory_search_advanced", "Search memories with filters", read_annotations(),
      kMemorySearchAdvancedDescription,
      {optional_field("query", string_schema(), ""), optional_field("projects", text_list(), nullptr),
       optional_field("types", text_list(), nullptr),
       optional_field("importance_min", nullable(integer_schema()), nullptr),
       optional_field("date_from", string_schema(), ""), optional_field("date_to", string_schema(), ""),
       optional_field("limit", integer_schema(), 12)},
      calls("memory_search_advanced", advanced::memory_search_advanced));
  add("memory_timeline", "Browse memories by date", read_annotations(), kMemoryTimelineDescription,
      {optional_field("period", string_schema(), "7d"), optional_field("project", string_schema(), ""),
       optional_field("limit", integer_schema(), 30)},
      calls("memory_timeline", advanced::memory_timeline));
  add("memory_surface", "Surface relevant facts", read_annotations(), kMemorySurfaceDescription,
      {optional_field("topic", string_schema(), ""), optional_field("project", string_schema(), ""),
       optional_field("limit", integer_schema(), 5)},
      calls("memory_surface", advanced::memory_surface));
  add("memory_summarize", "Summarize a project", read_annotations(), kMemorySummarizeDescription,
      {optional_field("project", string_schema(), ""), optional_field("focus", string_schema(), "")},
      memory_summarize_tool);
}

}  // namespace olmex::mcp
