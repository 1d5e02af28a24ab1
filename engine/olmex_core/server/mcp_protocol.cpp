/*
 * Turns one JSON-RPC message into its answer and checks tool arguments on the way. A transport
 * passes raw bytes to parse_frame, gives the resulting message to Server::handle, and writes the
 * reply with frame_text. handle validates the envelope, then picks the method by name; tools/call
 * runs the arguments through the recursive schema check, which also fills in defaults, before the
 * tool body sees them. The tool and prompt lists, the conversion and the runner are read without a
 * lock, so they must be complete before the first call to handle. Only the Session changes while
 * requests run, and it has its own mutex.
 */
#include "olmex_core/server/mcp_protocol.hpp"

#include <array>
#include <cmath>
#include <exception>

#include <spdlog/spdlog.h>

#include "olmex_core/base/brackets.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/text.hpp"

namespace olmex::mcp {

namespace {

// LATEST_PROTOCOL_VERSION is a separate constant, so a new version must be added in both places;
// otherwise the server would offer a version that is_supported_version refuses.
constexpr std::array<std::string_view, 4> SUPPORTED_VERSIONS = {"2025-11-25", "2025-06-18",
                                                                 "2025-03-26", "2024-11-05"};

// With the library's default strict handler, dump throws on invalid UTF-8; replacing the bad bytes
// lets a reply that quotes odd text still be sent.
constexpr auto kReplaceInvalid = Json::error_handler_t::replace;

Json result_response(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Null is not a valid id: a message with "id": null is refused as an invalid request, whereas one
// with no id at all is a notification.
bool is_valid_id(const Json& id) { return id.is_string() || id.is_number_integer() ||
                                          id.is_number_unsigned() || id.is_number_float(); }

// Names the type for fault messages. Signed and unsigned integers are distinct types in the
// library, and both end in the default branch.
std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "number";
    default: return "integer";
  }
}

// Largest magnitude of a real that converts to a 64-bit integer without overflow.
constexpr double kIntegerRealLimit = 9223372036854775808.0;  // 2^63

// True when `value` is of the JSON Schema type `type`; an integral real counts as an integer
// and is rewritten as one.
bool has_type(Json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  // Integers also pass as "number", and are left as they are.
  if (type == "number") return value.is_number();
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double x = value.get<double>();
    // The bounds differ because -2^63 fits a 64-bit signed integer while 2^63 does not. So 3.0
    // passes, 2.5 fails on trunc, and 1e19 fails on the limit; without the limit the cast below
    // would be undefined.
    if (!std::isfinite(x) || std::trunc(x) != x || x >= kIntegerRealLimit || x < -kIntegerRealLimit) {
      return false;
    }
    value = static_cast<long long>(x);
    return true;
  }
  // An unknown type name matches nothing, so a misspelt type in a schema refuses every value given
  // for it.
  return false;
}

// Together with the index added for array items, this builds paths such as "steps[2].title":
// "steps", then "steps[2]", then the key. At the root the path is empty and no leading dot is
// written.
std::string join_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Declared ahead because check and check_any_of call each other.
std::optional<std::string> check(const Json& schema, Json& value, const std::string& path);

std::string where(const std::string& path) { return path.empty() ? "arguments" : path; }

// Tries the choices in order and keeps the first that fits, so the order in the schema decides
// which defaults and number conversions are applied.
std::optional<std::string> check_any_of(const Json& choices, Json& value, const std::string& path) {
  std::optional<std::string> first_fault;
  for (const Json& choice : choices) {
    // Each choice works on its own copy: check may fill defaults or rewrite numbers before it
    // finds a fault, and a failed choice must leave no trace in the value.
    Json attempt = value;
    auto fault = check(choice, attempt, path);
    if (!fault) {
      value = std::move(attempt);
      return std::nullopt;
    }
    if (!first_fault) first_fault = std::move(fault);
  }
  if (choices.size() == 2 && choices.at(1).value("type", "") == "null" && first_fault) {
    // A nullable field: the fault of its one real type says more than "no choice fits".
    return first_fault;
  }
  return where(path) + ": " + type_name(value) + " matches none of the accepted types";
}

// Checks one value and descends into its properties and items, stopping at the first fault.
// Keywords are tested in a fixed order: anyOf, type, enum, required, properties, items. A schema
// that is not an object accepts anything. The value may already be partly changed when a fault is
// returned, so callers should drop it then.
std::optional<std::string> check(const Json& schema, Json& value, const std::string& path) {
  if (!schema.is_object()) return std::nullopt;
  if (const auto any_of = schema.find("anyOf"); any_of != schema.end() && any_of->is_array()) {
    // A matching choice does not end the check: keywords beside anyOf still apply, to the value as
    // that choice left it.
    if (auto fault = check_any_of(*any_of, value, path)) return fault;
  }
  if (const auto type = schema.find("type"); type != schema.end()) {
    bool ok = false;
    std::string wanted;
    if (type->is_string()) {
      wanted = type->get<std::string>();
      ok = has_type(value, wanted);
    } else if (type->is_array()) {
      // The first matching name wins. For ["integer", "null"], 4.0 is stored as 4; for ["number",
      // "integer"] it stays a real, since "number" matches first. When none matches, the fault
      // reads "expected integer or null".
      for (const Json& one : *type) {
        if (!one.is_string()) continue;
        if (!wanted.empty()) wanted += " or ";
        wanted += one.get<std::string>();
        if (has_type(value, one.get<std::string>())) {
          ok = true;
          break;
        }
      }
    } else {
      ok = true;
    }
    if (!ok) return where(path) + ": expected " + wanted + ", got " + type_name(value);
  }
  if (const auto choices = schema.find("enum"); choices != schema.end() && choices->is_array()) {
    bool found = false;
    // JSON numbers compare by value here, so 1 and 1.0 are equal. The type test has run before, so
    // an integral real may already have been rewritten.
    for (const Json& choice : *choices) found = found || choice == value;
    if (!found) {
      std::string allowed;
      for (const Json& choice : *choices) {
        if (!allowed.empty()) allowed += ", ";
        allowed += json_text(choice);
      }
      return where(path) + ": " + json_text(value) + " is not one of " + allowed;
    }
  }
  if (value.is_object()) {
    // Tested before defaults are filled in, so a key that is both required and absent is a fault
    // even when its property has a default.
    if (const auto required = schema.find("required"); required != schema.end() && required->is_array()) {
      for (const Json& key : *required) {
        if (key.is_string() && !value.contains(key.get<std::string>())) {
          return join_path(path, key.get<std::string>()) + ": required field missing";
        }
      }
    }
    if (const auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
      for (const auto& [key, property] : properties->items()) {
        const auto present = value.find(key);
        if (present == value.end()) {
          // The default is copied in as it stands, without being checked against the property's
          // own schema.
          if (property.is_object() && property.contains("default")) value[key] = property["default"];
          continue;
        }
        // The iterator refers into the value itself, so defaults and conversions made deeper down
        // reach the caller's arguments. Keys that the schema does not list are neither checked nor
        // removed.
        if (auto fault = check(property, *present, join_path(path, key))) return fault;
      }
    }
  }
  if (value.is_array()) {
    if (const auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto fault = check(*items, value[i], path + "[" + std::to_string(i) + "]")) return fault;
      }
    }
  }
  return std::nullopt;
}

Json text_content(std::string text) {
  return Json{{"type", "text"}, {"text", std::move(text)}};
}

Json error_result(std::string message) {
  return Json{{"content", Json::array({text_content(std::move(message))})}, {"isError", true}};
}

}  // namespace

bool is_supported_version(std::string_view version) {
  for (const auto supported : SUPPORTED_VERSIONS) {
    if (supported == version) return true;
  }
  return false;
}

// Asked for "2025-03-26", it answers the same; asked for an unlisted version, a number or nothing
// (null), it answers the latest and leaves the client to decide whether to go on.
std::string negotiate_version(const Json& requested) {
  if (requested.is_string() && is_supported_version(requested.get<std::string>())) {
    return requested.get<std::string>();
  }
  return std::string(LATEST_PROTOCOL_VERSION);
}

// The order matters: the repair comes first so that stray bytes do not make the parser reject the
// frame, and the depth is measured on the text before a nested value is built. Exactly one of the
// two fields is filled. The errors carry a null id because no id could be read.
Parsed parse_frame(std::string_view frame) {
  const std::string repaired = text::repair_utf8(frame);
  if (text_nests_deeper_than(repaired, MAX_JSON_DEPTH)) {
    return {std::nullopt, error_response(nullptr, PARSE_ERROR,
                                         "Parse error: JSON nested deeper than " +
                                             std::to_string(MAX_JSON_DEPTH) + " levels")};
  }
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value, tested
  // next.
  Json message = Json::parse(repaired, nullptr, false);
  if (message.is_discarded()) {
    return {std::nullopt, error_response(nullptr, PARSE_ERROR, "Parse error: invalid JSON")};
  }
  return {std::move(message), std::nullopt};
}

Json error_response(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", Json{{"code", code}, {"message", std::string(message)}}}};
}

std::string frame_text(const Json& message) { return message.dump(-1, ' ', false, kReplaceInvalid); }

std::optional<std::string> check_against_schema(const Json& schema, Json& value) {
  return check(schema, value, "");
}

// Rebuilds the schema recursively, through arrays too, so the branches of anyOf are covered.
// {"title": "Name", "type": "string"} becomes {"type": "string"}, while under "properties" a key
// "title" whose value is an object is kept.
Json strip_titles(const Json& schema) {
  if (schema.is_array()) {
    Json out = Json::array();
    for (const Json& item : schema) out.push_back(strip_titles(item));
    return out;
  }
  if (!schema.is_object()) return schema;
  Json out = Json::object();
  for (const auto& [key, item] : schema.items()) {
    if (key == "title" && item.is_string()) continue;
    out[key] = strip_titles(item);
  }
  return out;
}

void Session::set_client_name(std::string name) {
  std::lock_guard lock(mutex_);
  client_name_ = std::move(name);
}

// Returns a copy: a reference would be read after the lock is released, while an initialize on
// another thread may be replacing the name.
std::string Session::client_name() const {
  std::lock_guard lock(mutex_);
  return client_name_;
}

Server::Server(std::string name, std::string version, std::string instructions)
    : name_(std::move(name)), version_(std::move(version)), instructions_(std::move(instructions)) {}

void Server::add_tool(Tool tool) { tools_.push_back(std::move(tool)); }
void Server::add_prompt(Prompt prompt) { prompts_.push_back(std::move(prompt)); }
void Server::set_conversion(ResultConversion conversion) { conversion_ = std::move(conversion); }
void Server::set_runner(ToolRunner runner) { runner_ = std::move(runner); }

// Reaches only the tools registered so far, so it must come after the last add_tool.
void Server::rewrite_input_schemas(const std::function<Json(const Json&)>& change) {
  for (Tool& tool : tools_) tool.input_schema = change(tool.input_schema);
}

bool Server::is_slow(const Json& message) {
  return message.is_object() && message.contains("id") && message.value("method", "") == "tools/call";
}

// Works from the envelope inwards: object, id, method, version, params, then dispatch. Whether an
// id is present decides whether a fault can be answered at all once a method is there.
std::optional<Json> Server::handle(const Json& message, Session& session) const {
  if (!message.is_object()) {
    return error_response(nullptr, INVALID_REQUEST, "Invalid request: a message is a JSON object");
  }
  const auto id_field = message.find("id");
  const bool has_id = id_field != message.end();
  // An id of the wrong type, such as [1], is not echoed; the error that follows carries null
  // instead.
  const Json id = has_id && is_valid_id(*id_field) ? *id_field : Json(nullptr);
  const auto method_field = message.find("method");
  if (method_field == message.end()) {
    // A response to nothing the server asked: there is nothing to answer.
    if (has_id && (message.contains("result") || message.contains("error"))) return std::nullopt;
    return error_response(id, INVALID_REQUEST, "Invalid request: no method");
  }
  // A "ping" with id 7 but no "jsonrpc" gets an error with id 7; the same message without an id
  // gets no answer, since notifications are never replied to.
  if (message.value("jsonrpc", Json()) != "2.0" || !method_field->is_string() ||
      (has_id && !is_valid_id(*id_field))) {
    return has_id ? std::optional<Json>(error_response(id, INVALID_REQUEST, "Invalid request"))
                  : std::nullopt;
  }
  const std::string method = method_field->get<std::string>();
  const Json params = message.value("params", Json::object());
  // Leaves before dispatch, so even a tools/call sent without an id runs nothing.
  if (!has_id) return std::nullopt;  // notifications: initialized, cancelled and any other
  if (!params.is_object()) return error_response(id, INVALID_PARAMS, "Invalid params: not an object");

  // Catches what the handlers below let through, such as a prompt's render that throws. Tool
  // failures do not normally get here: call_tool turns them into results itself.
  try {
    if (method == "initialize") return result_response(id, initialize(params, session));
    if (method == "ping") return result_response(id, Json::object());
    if (method == "tools/list") return result_response(id, list_tools());
    if (method == "prompts/list") return result_response(id, list_prompts());
    if (method == "prompts/get") return get_prompt(id, params);
    if (method == "tools/call") {
      CallContext call{session.client_name()};
      // The name given at initialize wins; the request's own _meta is read only when the session
      // has none, as in stateless HTTP where each request has a fresh session.
      if (call.client_name.empty()) call.client_name = client_name_in_meta(message);
      return call_tool(id, params, call);
    }
  } catch (const std::exception& e) {
    spdlog::error("MCP : échec de {} ({})", method, e.what());
    return error_response(id, INTERNAL_ERROR, e.what());
  }
  return error_response(id, METHOD_NOT_FOUND, "Method not found: " + method);
}

Json Server::initialize(const Json& params, Session& session) const {
  if (const auto info = params.find("clientInfo"); info != params.end() && info->is_object()) {
    session.set_client_name(string_field(*info, "name"));
  }
  // An absent protocolVersion becomes null here, which negotiates to the latest version.
  Json result{{"protocolVersion", negotiate_version(params.value("protocolVersion", Json()))},
              {"capabilities", Json{{"prompts", Json{{"listChanged", false}}},
                                    {"tools", Json{{"listChanged", false}}}}},
              {"serverInfo", Json{{"name", name_}, {"version", version_}}}};
  if (!instructions_.empty()) result["instructions"] = instructions_;
  return result;
}

Json Server::list_tools() const {
  Json listed = Json::array();
  for (const Tool& tool : tools_) {
    listed.push_back(Json{{"name", tool.name},
                          {"title", tool.title},
                          {"description", tool.description},
                          {"inputSchema", tool.input_schema},
                          {"annotations", tool.annotations}});
  }
  return Json{{"tools", std::move(listed)}};
}

// Separates two kinds of failure: an unknown tool is a protocol error, while bad arguments or a
// failing body give a normal result with isError set, whose text the assistant can read and act
// on.
Json Server::call_tool(const Json& id, const Json& params, const CallContext& call) const {
  const std::string name = string_field(params, "name");
  const Tool* tool = nullptr;
  for (const Tool& candidate : tools_) {
    // The loop does not stop at a match, so if two tools share a name the one added last is
    // called, though both are listed.
    if (candidate.name == name) tool = &candidate;
  }
  if (!tool) return error_response(id, INVALID_PARAMS, "Unknown tool: " + name);
  Json arguments = params.value("arguments", Json::object());
  // An explicit null counts as no arguments; the schema check can then still report a missing
  // required field.
  if (arguments.is_null()) arguments = Json::object();
  if (!arguments.is_object()) {
    return result_response(id, error_result("Invalid arguments for tool " + name +
                                            ": arguments must be an object"));
  }
  // Also fills defaults into the local copy of the arguments, which is the one the body receives.
  if (auto fault = check_against_schema(tool->input_schema, arguments)) {
    return result_response(id, error_result("Invalid arguments for tool " + name + ": " + *fault));
  }
  try {
    // Holds the arguments and the call by reference, so a runner must not keep it beyond this
    // call.
    const auto run_body = [&] { return tool->body(arguments, call); };
    const Json value = runner_ ? runner_(run_body) : run_body();
    // Conversion happens inside the try as well, so a value that cannot be converted is reported
    // as a failed tool. Without a conversion, the value is sent as one block of JSON text.
    return result_response(id, conversion_ ? conversion_(value)
                                           : Json{{"content", Json::array({text_content(json_text(value))})},
                                                  {"isError", false}});
  } catch (const std::exception& e) {
    spdlog::warn("MCP : l'outil {} a échoué ({})", name, error_kind(e));
    return result_response(id, error_result("Error executing tool " + name + ": " + e.what()));
  }
}

Json Server::list_prompts() const {
  Json listed = Json::array();
  for (const Prompt& prompt : prompts_) {
    Json arguments = Json::array();
    for (const PromptArgument& argument : prompt.arguments) {
      // Each argument is announced as optional, in step with get_prompt, which accepts a missing
      // one.
      arguments.push_back(
          Json{{"name", argument.name}, {"description", argument.description}, {"required", false}});
    }
    listed.push_back(Json{{"name", prompt.name},
                          {"title", prompt.title},
                          {"description", prompt.description},
                          {"arguments", std::move(arguments)}});
  }
  return Json{{"prompts", std::move(listed)}};
}

// Unlike a tool call, each bad input here is a protocol error, as a prompt result has no isError
// form.
Json Server::get_prompt(const Json& id, const Json& params) const {
  const std::string name = string_field(params, "name");
  const Prompt* prompt = nullptr;
  for (const Prompt& candidate : prompts_) {
    if (candidate.name == name) prompt = &candidate;
  }
  if (!prompt) return error_response(id, INVALID_PARAMS, "Unknown prompt: " + name);
  Json arguments = params.value("arguments", Json::object());
  if (arguments.is_null()) arguments = Json::object();
  if (!arguments.is_object()) {
    return error_response(id, INVALID_PARAMS, "Invalid params: prompt arguments must be an object");
  }
  // Only declared arguments are copied over: undeclared ones are dropped silently, null counts as
  // absent, and a value that is not a string is refused. The render function can thus rely on a
  // map of strings.
  Json given = Json::object();
  for (const PromptArgument& argument : prompt->arguments) {
    const auto value = arguments.find(argument.name);
    if (value == arguments.end() || value->is_null()) continue;
    if (!value->is_string()) {
      return error_response(id, INVALID_PARAMS,
                            "Invalid params: prompt argument " + argument.name + " must be a string");
    }
    given[argument.name] = *value;
  }
  Json message{{"role", "user"}, {"content", text_content(prompt->render(given))}};
  return result_response(id, Json{{"description", prompt->description},
                                  {"messages", Json::array({std::move(message)})}});
}

// Checks each level before going down, since this part of the message has not been validated; a
// missing or misshapen level gives an empty name.
std::string client_name_in_meta(const Json& message) {
  if (!message.is_object()) return "";
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return "";
  const auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return "";
  const auto info = meta->find("clientInfo");
  if (info == meta->end()) return "";
  return string_field(*info, "name");
}

}  // namespace olmex::mcp
