#pragma once
// The memory tools of the MCP server "Olmex Memory", the tool runner through which every tool of
// the server runs (memory and plan tools alike), and the conversion of a tool's return value
// into the one compact JSON text the assistant reads.
//
// Tool bodies take the arguments already checked against their input schema (defaults filled
// in), prepare what the memory operation receives (cuts, caps), call it and return its map.
// Every function here is safe from any thread.

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/server/mcp_protocol.hpp"

namespace olmex::mcp {

inline constexpr std::string_view SERVER_NAME = "Olmex Memory";
inline constexpr std::size_t MAX_STORE_CHARS = 20000;
// The similar-memory choices a client may pass to memory_store, in the order messages list them.
inline constexpr std::array<std::string_view, 4> PUBLIC_ON_SIMILAR = {"smart", "new", "reinforce",
                                                                      "skip"};
extern const std::string SUMMARIZE_UNAVAILABLE;

// Tool annotations: reading tools and writing tools.
Json read_annotations();
Json write_annotations();

// ---- Input schemas, written as the tool's typed parameters would generate them (a title per
// field and one for the whole; the server assembly strips the text titles afterwards).

Json string_schema();
Json integer_schema();
Json boolean_schema();
Json array_schema(Json items);
Json enum_schema(std::initializer_list<std::string_view> values);
Json nullable(Json schema);
// One field of an object schema: a required field has no default.
struct Field {
  std::string name;
  Json schema;
  bool required = false;
  Json default_value = nullptr;
};
Field required_field(std::string name, Json schema);
Field optional_field(std::string name, Json schema, Json default_value);
// The object schema titled `title` with `fields` in order, each titled from its name.
Json object_schema(std::string_view title, const std::vector<Field>& fields);

// A tool record in the order its registration reads best: name, title, annotations, description.
Tool make_tool(std::string name, std::string title, Json annotations, std::string description,
               Json input_schema, ToolBody body);

// "on_similar" -> "On Similar": the title a field's name generates.
std::string field_title(std::string_view name);

// ---- Tool runner

// Runs `body` once a token of the process's tool limiter is free (OLMEX_MCP_TOOL_THREADS tokens,
// made at the first call; waiting has no time limit). A missing embedding model raised by the
// body becomes {"status": "error", "error": <its message>}; any other failure propagates.
Json run_tool(const std::function<Json()>& body);

// Calls of `run_tool` running at this moment (tests watch the limiter with it).
std::size_t tools_running();

// ---- Result conversion

// The result of tools/call for a tool's return value. A map becomes one text item holding its
// compact JSON, every memory output map inside it compacted for the assistant; a map holding
// "results", "memories" or "sections" also gets "rappel", the save reminder that the user's
// save_mode setting chooses (read at each result). Any other value takes its default form: a
// text as it is, anything else its JSON.
Json convert_result(const Json& value);

// ---- The memory tools

// Adds the 13 memory tools to `server` in their listed order.
void add_memory_tools(Server& server);

// The argument map that the memory operation behind `tool` receives, made from the tool's
// checked arguments: texts and lists cut, limits held to 0..the tool's cap, empty optional texts
// left out so the operation reads them as absent. memory_store's map is the one built after its
// checks have passed. Throws std::out_of_range for a tool without an operation.
Json operation_arguments(std::string_view tool, const Json& arguments);

// Bodies with checks of their own before the operation, for tests and for the registration;
// the other memory tools call their operation with operation_arguments directly.
Json memory_search_tool(const Json& arguments);
// Runs memory_search's body and result conversion on `query` as a call would, leaving no read
// mark and no access log: the first-use costs of each step (the search's, the reply view's, the
// conversion's) fall on this call rather than on the client's first search. Throws what the
// search throws.
void rehearse_search(std::string_view query);
Json memory_store_tool(const Json& arguments);
Json memory_summarize_tool(const Json& arguments);

}  // namespace olmex::mcp
