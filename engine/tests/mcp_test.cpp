// The MCP server: the protocol core, the stdio and HTTP transports, the tool runner, the store
// checks, the plan tools' actor and gate, the prompts.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test.hpp"
#include "fake_embedder.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/settings.hpp"
#include "olmex_core/plans/codec.hpp"
#include "olmex_core/plans/service.hpp"
#include "olmex_core/server/mcp_plan_tools.hpp"
#include "olmex_core/server/mcp_prompts.hpp"
#include "olmex_core/server/mcp_protocol.hpp"
#include "olmex_core/server/mcp_server.hpp"
#include "olmex_core/server/mcp_tools.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/sqlite.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/tools/load_gate.hpp"
#include "olmex_core/tools/vue_ia.hpp"
#include "test_support.hpp"

namespace olmex::mcp {
namespace {

// Builds a JSON-RPC 2.0 request. The params member is present even when nothing is passed, as an
// empty object; messages that lack a member on purpose are written out by hand in the tests.
Json request(int id, std::string method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}

// Sends one tools/call and returns the whole reply, envelope included. Without a session it uses a
// fresh one, so a client name left by an earlier initialize does not reach the tool; tests of the
// plan actor must pass theirs. value() throws if the server gave no reply at all.
Json call(const Server& server, const std::string& tool, Json arguments, Session* session = nullptr) {
  Session own;
  const auto reply = server.handle(
      request(1, "tools/call", Json{{"name", tool}, {"arguments", std::move(arguments)}}),
      session ? *session : own);
  return reply.value();
}

// The JSON text of a successful tool result, parsed back.
Json result_value(const Json& reply) {
  const Json& result = reply.at("result");
  // A refusal that a tool returns as data, such as status "refused", passes this check: isError is
  // for calls that failed. The check is not fatal, so the text is still parsed after it, and the
  // reply is printed on failure.
  EXPECT_FALSE(result.at("isError").get<bool>()) << reply.dump();
  return Json::parse(result.at("content").at(0).at("text").get<std::string>());
}

// levels is the number of arrays inside one another: deep(2) is [[]], with the innermost one
// empty.
std::string deep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// ---- Frames

TEST(McpFrames, ParseRefusesWhatIsNotOneUsableJsonValue) {
  struct Case {
    const char* name;
    std::string frame;
    bool parsed;
  };
  // The limit lies between 64 and 65 levels. Brackets inside a string add no level: the frame with
  // 200 of them between quotes is one level deep and parses. At 25000 levels a reader that
  // recursed once per level could run out of stack, so the refusal has to come before such a
  // reader sees the frame.
  const std::vector<Case> cases = {
      {"a request", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true},
      {"not JSON", "{\"jsonrpc\":", false},
      {"64 levels", deep(64), true},
      {"65 levels", deep(65), false},
      {"25000 levels", deep(25000), false},
      {"brackets inside a string do not count", "[\"" + std::string(200, '[') + "\"]", true},
      {"an escaped quote keeps the string open", R"(["\"[[[[", 1])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = parse_frame(c.frame);
    EXPECT_EQ(parsed.message.has_value(), c.parsed);
    if (!c.parsed) {
      EXPECT_EQ(parsed.error_response->at("error").at("code"), PARSE_ERROR);
      // A frame that could not be read gives no id to answer to, and JSON-RPC then uses null.
      EXPECT_TRUE(parsed.error_response->at("id").is_null());
    }
  }
}

TEST(McpFrames, InvalidUtf8IsReadAsTheReplacementCharacter) {
  // C3 opens a two-byte character, but a quote follows it. That single byte becomes U+FFFD,
  // written EF BF BD, and the quote keeps its role as the end of the string, so the frame still
  // parses.
  const Parsed parsed = parse_frame("{\"text\": \"caf\xC3\"}");
  ASSERT_TRUE(parsed.message);
  EXPECT_EQ(parsed.message->at("text"), "caf\xEF\xBF\xBD");
}

TEST(McpFrames, VersionNegotiationEchoesAKnownVersionOnly) {
  for (const char* known : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}) {
    EXPECT_EQ(negotiate_version(known), known);
  }
  // An unknown date, a missing value and a number all get the newest of the four versions, so the
  // client always receives a proposal. The number 20250618 is not read as the date 2025-06-18,
  // although its digits match a known version.
  EXPECT_EQ(negotiate_version("2099-01-01"), "2025-11-25");
  EXPECT_EQ(negotiate_version(nullptr), "2025-11-25");
  EXPECT_EQ(negotiate_version(20250618), "2025-11-25");
}

// ---- Schemas

TEST(McpSchemas, ArgumentsAreCheckedAgainstTheInputSchema) {
  // One field of each kind. The last argument of optional_field is the default, which the check
  // writes into the arguments when the field is absent.
  const Json schema = object_schema(
      "t", {required_field("query", string_schema()),
            optional_field("limit", integer_schema(), 8),
            optional_field("importance", nullable(integer_schema()), nullptr),
            optional_field("mode", enum_schema({"smart", "new"}), "smart"),
            optional_field("tags", nullable(array_schema(string_schema())), nullptr),
            optional_field("force", boolean_schema(), false)});
  struct Case {
    const char* name;
    Json arguments;
    const char* fault;  // empty: accepted
  };
  // A fault gives the path of the value, then the type wanted and the type found. An array item is
  // named by its index from zero: in ["a", 2] the second item is at fault, hence tags[1]. A
  // boolean is not an integer, and a real is one when it has no fraction, so 1e300 passes here and
  // is left to the later clamping of limits.
  const std::vector<Case> cases = {
      {"only the required field", {{"query", "x"}}, ""},
      {"missing required field", Json::object(), "query: required field missing"},
      {"string for an integer", {{"query", "x"}, {"limit", "8"}}, "limit: expected integer, got string"},
      {"boolean for an integer", {{"query", "x"}, {"limit", true}}, "limit: expected integer, got boolean"},
      {"real with a fraction", {{"query", "x"}, {"limit", 2.5}}, "limit: expected integer, got number"},
      {"integral real beyond the 64-bit range", {{"query", "x"}, {"limit", 1e300}}, ""},
      {"integral real", {{"query", "x"}, {"limit", 3.0}}, ""},
      {"null for a nullable integer", {{"query", "x"}, {"importance", nullptr}}, ""},
      {"text for a nullable integer", {{"query", "x"}, {"importance", "high"}},
       "importance: expected integer, got string"},
      {"value outside the enumeration", {{"query", "x"}, {"mode", "update"}},
       "mode: \"update\" is not one of \"smart\", \"new\""},
      {"array item of the wrong type", {{"query", "x"}, {"tags", {"a", 2}}},
       "tags[1]: expected string, got integer"},
      {"null for a plain boolean", {{"query", "x"}, {"force", nullptr}}, "force: expected boolean, got null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check changes the arguments it is given, so each case works on a copy.
    Json arguments = c.arguments;
    const auto fault = check_against_schema(schema, arguments);
    EXPECT_EQ(fault.value_or(""), c.fault);
  }
  // Accepted arguments are completed in place: the real 3.0 becomes the integer 3, and mode and
  // force, which were not sent, take their defaults. Code behind the check can therefore read
  // these fields without testing for them.
  Json filled{{"query", "x"}, {"limit", 3.0}};
  ASSERT_FALSE(check_against_schema(schema, filled));
  EXPECT_TRUE(filled["limit"].is_number_integer());
  EXPECT_EQ(filled["limit"], 3);
  EXPECT_EQ(filled["mode"], "smart");
  EXPECT_TRUE(filled["importance"].is_null());
  EXPECT_EQ(filled["force"], false);
}

TEST(McpSchemas, TitleStrippingKeepsAPropertyCalledTitle) {
  const Json schema = object_schema(
      "plan_createArguments",
      {required_field("phases",
                      array_schema(object_schema("PlanPhaseIn", {required_field("title", string_schema())})))});
  // A schema's own title is dropped, here plan_createArguments and PlanPhaseIn. Under properties,
  // title is the name of a field and must stay: a removal by key alone would lose the field while
  // required still listed it.
  const Json stripped = strip_titles(schema);
  EXPECT_FALSE(stripped.contains("title"));
  const Json& phase = stripped["properties"]["phases"]["items"];
  EXPECT_FALSE(phase.contains("title"));
  ASSERT_TRUE(phase["properties"].contains("title"));
  EXPECT_EQ(phase["properties"]["title"], (Json{{"type", "string"}}));
  EXPECT_EQ(stripped["properties"]["phases"]["items"]["required"], Json::array({"title"}));
}

// ---- Catalogue

const Server& catalogue() {
  // Built on first use and shared by the tests that list tools or prepare arguments. No tool is
  // run on it; the tests that run tools build a server of their own.
  static const std::unique_ptr<Server> server = build_server();
  return *server;
}

TEST(McpCatalogue, TwentyToolsInTheirOrderWithTitlesAnnotationsAndFields) {
  struct Case {
    const char* name;
    const char* title;
    bool writes;
    const char* fields;  // the input schema's properties, in order
    const char* required;
  };
  // The table is positional: row i must be tool i of the list, so a new or moved tool needs its
  // row at the same place. fields and required are the names joined with commas in schema order,
  // which makes a renamed, reordered or newly optional field show up as a difference. An empty
  // text means that there are none.
  const std::vector<Case> cases = {
      {"memory_search", "Search memories", false, "query,project,limit", "query"},
      {"memory_get", "Get memories by ID", false, "ids", "ids"},
      {"memory_get_project_context", "Get project context", false, "project,limit", "project"},
      {"memory_list", "List recent memories", false, "project,limit", ""},
      {"memory_whats_up", "Get current overview", false, "", ""},
      {"memory_passport", "Get profile summary", false, "", ""},
      {"memory_stats", "Get memory statistics", false, "", ""},
      {"project_list", "List projects", false, "", ""},
      {"memory_store", "Save a memory", true,
       "content,type,project,tags,importance,on_similar,force,status,supersedes", "content"},
      {"memory_search_advanced", "Search memories with filters", false,
       "query,projects,types,importance_min,date_from,date_to,limit", ""},
      {"memory_timeline", "Browse memories by date", false, "period,project,limit", ""},
      {"memory_surface", "Surface relevant facts", false, "topic,project,limit", ""},
      {"memory_summarize", "Summarize a project", false, "project,focus", ""},
      {"plan_create", "Create a plan", true, "project,goal,phases", "project,goal,phases"},
      {"plan_list", "List plans", false, "project", ""},
      {"plan_status", "Get plan status", false, "plan_id", "plan_id"},
      {"plan_current_step", "Get current plan step", false, "plan_id", "plan_id"},
      {"plan_close_step", "Close a plan step", true, "plan_id,step_id,deliverable,proofs",
       "plan_id,step_id,deliverable,proofs"},
      {"plan_propose_amendment", "Propose a plan amendment", true, "plan_id,justification,operations",
       "plan_id,justification,operations"},
      {"plan_validate", "Validate a plan, phase or amendment", true,
       "plan_id,target,decision,confirmed_by_user,phase,amendment_id,comment",
       "plan_id,target,decision,confirmed_by_user"},
  };
  Session session;
  const Json tools = catalogue().handle(request(1, "tools/list"), session)->at("result").at("tools");
  // Fatal, because the loop below reads tools[i] for every row of the table.
  ASSERT_EQ(tools.size(), cases.size());
  const auto joined = [](const Json& names) {
    std::string out;
    for (const Json& name : names) out += (out.empty() ? "" : ",") + name.get<std::string>();
    return out;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Json& tool = tools[i];
    ASSERT_EQ(tool["name"], c.name) << "position " << i;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool["title"], c.title);
    EXPECT_EQ(tool["annotations"], c.writes ? write_annotations() : read_annotations());
    EXPECT_FALSE(tool["description"].get<std::string>().empty());
    Json names = Json::array();
    for (const auto& [key, property] : tool["inputSchema"]["properties"].items()) names.push_back(key);
    EXPECT_EQ(joined(names), c.fields);
    // A schema may leave required out when no field is required; the empty array then joins to the
    // empty text of the table.
    EXPECT_EQ(joined(tool["inputSchema"].value("required", Json::array())), c.required);
  }
  // Entry 10 is memory_timeline. The cap of 100 in its text is the one that the MemoryTimeline
  // test finds in the prepared arguments, so the two have to change together.
  EXPECT_EQ(tools[10]["description"],
            "Lists the memories saved during a period, in date order, optionally for one project. period: "
            "today | yesterday | this_week | last_week | 7d | 30d | month | year. `limit` caps the results "
            "(max 100).");
}

// What the operation behind `tool` receives for `arguments`, once they went through the tool's
// input schema as a client's call does (defaults filled in).
Json prepared(const std::string& tool, Json arguments) {
  // Follows a call up to the point where the operation would run. The schema check must come
  // first, since it fills in the defaults and turns integral reals into integers before
  // operation_arguments reads them.
  for (const Tool& candidate : catalogue().tools()) {
    if (candidate.name != tool) continue;
    const auto fault = check_against_schema(candidate.input_schema, arguments);
    // The message is evaluated only when the check fails, so the optional is not read while it is
    // empty.
    EXPECT_FALSE(fault) << *fault;
    return operation_arguments(tool, arguments);
  }
  ADD_FAILURE() << "no tool " << tool;
  return nullptr;
}

// received is compared as a whole with what the operation would get, so a member too many fails as
// much as a missing one.
struct ArgumentCase {
  const char* name;
  Json arguments;
  Json received;
};

void expect_prepared(const std::string& tool, const std::vector<ArgumentCase>& cases) {
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(tool + ": " + c.name);
    EXPECT_EQ(prepared(tool, c.arguments), c.received);
  }
}

std::vector<std::string> numbered(const std::string& stem, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

TEST(McpArguments, MemorySearch) {
  // A query of 800 characters keeps its first 500, and a limit of 50 becomes 20. An empty project
  // is left out rather than passed on, so it filters nothing. A limit of -5 becomes 0, not the
  // default 8: a limit that was sent is clamped, and the default is for one that was not.
  expect_prepared("memory_search", {
      {"defaults", {{"query", "q"}}, {{"query", "q"}, {"limit", 8}}},
      {"query cut, project kept, limit capped", {{"query", std::string(800, 'q')}, {"project", "p"}, {"limit", 50}},
       {{"query", std::string(500, 'q')}, {"project", "p"}, {"limit", 20}}},
      {"empty project is none, negative limit none", {{"query", "q"}, {"project", ""}, {"limit", -5}},
       {{"query", "q"}, {"limit", 0}}},
  });
}

TEST(McpArguments, MemoryGet) {
  // Of m0 to m24 the first twenty, m0 to m19, go through and the rest are dropped without a fault.
  // The order given is kept, as "b" before "a" shows.
  expect_prepared("memory_get", {
      {"25 ids read the first 20", {{"ids", numbered("m", 25)}}, {{"ids", numbered("m", 20)}}},
      {"fewer ids as given", {{"ids", {"b", "a"}}}, {{"ids", {"b", "a"}}}},
  });
}

TEST(McpArguments, MemoryGetProjectContext) {
  // project is required here, so an empty one goes through as it is, where memory_search would
  // leave it out. The limit is held between 0 and 30: 31 gives 30 and -1 gives 0.
  expect_prepared("memory_get_project_context", {
      {"defaults", {{"project", "olmex"}}, {{"project", "olmex"}, {"limit", 15}}},
      {"limit capped at 30", {{"project", "olmex"}, {"limit", 31}}, {{"project", "olmex"}, {"limit", 30}}},
      {"project as given, even empty", {{"project", ""}, {"limit", -1}}, {{"project", ""}, {"limit", 0}}},
  });
}

TEST(McpArguments, MemoryList) {
  // sort_by is not an input of the tool; it is added to what the operation receives. The large
  // limits guard the clamp: 18446744073709551615 would turn into -1 if it were cast to a signed
  // integer, and then into 0 instead of 50. 1e20 and 2^64 fit no 64-bit integer at all, so they
  // must be compared with the bounds before any conversion.
  expect_prepared("memory_list", {
      {"defaults", Json::object(), {{"limit", 15}, {"sort_by", "date"}}},
      {"project kept, limit capped at 50", {{"project", "p"}, {"limit", 80}},
       {{"project", "p"}, {"limit", 50}, {"sort_by", "date"}}},
      {"negative limit", {{"limit", -3}}, {{"limit", 0}, {"sort_by", "date"}}},
      {"a limit beyond the signed range is the cap", {{"limit", 18446744073709551615ULL}},
       {{"limit", 50}, {"sort_by", "date"}}},
      // Integral reals beyond every integer type, as a client may write them.
      {"limit 1e20 is the cap", {{"limit", 1e20}}, {{"limit", 50}, {"sort_by", "date"}}},
      {"limit 2^64 is the cap", {{"limit", Json::parse("18446744073709551616")}}, {{"limit", 50}, {"sort_by", "date"}}},
      {"limit -1e20 is none", {{"limit", -1e20}}, {{"limit", 0}, {"sort_by", "date"}}},
  });
}

TEST(McpArguments, ToolsWithoutInputs) {
  for (const char* tool : {"memory_whats_up", "memory_stats", "project_list"}) {
    // An argument that the schema does not know passes the check and is then dropped, so the
    // operation gets an empty object.
    expect_prepared(tool, {{"nothing is passed on", {{"ignored", 1}}, Json::object()}});
  }
  // Both values are fixed by the connector. The tool has no inputs, so a client has no field with
  // which to choose a user or to ask for the language model.
  expect_prepared("memory_passport",
                  {{"no user and no language model", Json::object(), {{"user_id", nullptr}, {"use_llm", false}}}});
}

TEST(McpArguments, MemoryStore) {
  // Each tag is longer than the 40 characters kept: "t0" and 50 x make 52, which are cut to "t0"
  // and 38 x. The count is also past its limit, so tags 10 and 11 must disappear.
  Json tags = Json::array();
  for (int i = 0; i < 12; ++i) tags.push_back("t" + std::to_string(i) + std::string(50, 'x'));
  Json kept_tags = Json::array();
  for (int i = 0; i < 10; ++i) kept_tags.push_back(("t" + std::to_string(i) + std::string(50, 'x')).substr(0, 40));
  Json supersedes = Json::array();
  // One digit and 70 y make 71 characters, cut to the digit and 63 y. Seven ids are sent and the
  // first five stay.
  for (int i = 0; i < 7; ++i) supersedes.push_back(std::to_string(i) + std::string(70, 'y'));
  Json kept_ids = Json::array();
  for (int i = 0; i < 5; ++i) kept_ids.push_back((std::to_string(i) + std::string(70, 'y')).substr(0, 64));
  // What the operation receives when the content is the only argument. importance, status and
  // supersedes are not in it, so the cases that expect base alone prove that a null or an empty
  // list is left out rather than passed on.
  const Json base{{"content", "  texte  "}, {"type", "note"}, {"project", ""}, {"tags", Json::array()},
                  {"on_similar", "smart"}, {"force", false}};
  // base with some members replaced or added, so that each case names only what it changes.
  const auto with = [&](Json extra) {
    Json out = base;
    for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
  };
  // The content keeps its outer spaces, since preparation does not trim it. importance is held
  // between 1 and 10: 0 gives 1 and 42 gives 10. The largest unsigned value and 1e20 also give 10,
  // which holds only if the comparison is made before a conversion to a signed integer; as -1, the
  // former would come out as 1.
  expect_prepared("memory_store", {
      {"defaults, content untouched", {{"content", "  texte  "}}, base},
      {"12 tags keep 10 cut to 40", {{"content", "  texte  "}, {"tags", tags}}, with({{"tags", kept_tags}})},
      {"importance 0 is 1", {{"content", "  texte  "}, {"importance", 0}}, with({{"importance", 1}})},
      {"importance 42 is 10", {{"content", "  texte  "}, {"importance", 42}}, with({{"importance", 10}})},
      {"importance beyond the signed range is 10", {{"content", "  texte  "}, {"importance", 18446744073709551615ULL}},
       with({{"importance", 10}})},
      {"importance 1e20 is 10", {{"content", "  texte  "}, {"importance", 1e20}}, with({{"importance", 10}})},
      {"null importance and status are left out", {{"content", "  texte  "}, {"importance", nullptr}, {"status", nullptr}},
       base},
      {"status given", {{"content", "  texte  "}, {"status", "decision"}}, with({{"status", "decision"}})},
      {"7 superseded ids keep 5 cut to 64", {{"content", "  texte  "}, {"supersedes", supersedes}},
       with({{"supersedes", kept_ids}})},
      {"an empty supersedes list is left out", {{"content", "  texte  "}, {"supersedes", Json::array()}}, base},
      {"choices passed on", {{"content", "  texte  "}, {"type", "todo"}, {"project", "p"}, {"on_similar", "skip"}, {"force", true}},
       with({{"type", "todo"}, {"project", "p"}, {"on_similar", "skip"}, {"force", true}})},
  });
}

TEST(McpArguments, MemorySearchAdvanced) {
  // The two kinds of filter that were not given travel differently: projects, types and
  // importance_min are passed as null, while date_from and date_to are left out, also when they
  // are sent empty. The query is cut from 600 to 500 characters and the limit is held between 0
  // and 30, so 99 gives 30.
  expect_prepared("memory_search_advanced", {
      {"defaults", Json::object(),
       {{"query", ""}, {"projects", nullptr}, {"types", nullptr}, {"importance_min", nullptr}, {"limit", 12}}},
      {"every filter", {{"query", std::string(600, 'q')}, {"projects", {"a", "b"}}, {"types", {"todo"}},
                        {"importance_min", 7}, {"date_from", "2026-01-01"}, {"date_to", "2026-02-01"}, {"limit", 99}},
       {{"query", std::string(500, 'q')}, {"projects", {"a", "b"}}, {"types", {"todo"}}, {"importance_min", 7},
        {"date_from", "2026-01-01"}, {"date_to", "2026-02-01"}, {"limit", 30}}},
      {"empty dates are none", {{"date_from", ""}, {"date_to", ""}, {"limit", -1}},
       {{"query", ""}, {"projects", nullptr}, {"types", nullptr}, {"importance_min", nullptr}, {"limit", 0}}},
  });
}

TEST(McpArguments, MemoryTimeline) {
  // The period passes unchanged, and an empty project is left out as for memory_search. The limit
  // is held between 0 and 100: 500 gives 100 and -2 gives 0.
  expect_prepared("memory_timeline", {
      {"defaults", Json::object(), {{"period", "7d"}, {"limit", 30}}},
      {"period and project kept, limit capped at 100", {{"period", "month"}, {"project", "p"}, {"limit", 500}},
       {{"period", "month"}, {"project", "p"}, {"limit", 100}}},
      {"empty project is none", {{"project", ""}, {"limit", -2}}, {{"period", "7d"}, {"limit", 0}}},
  });
}

TEST(McpArguments, MemorySurface) {
  // An absent topic reaches the operation as an empty text, while an empty project is left out.
  // The limit goes up to 10, so 11 is the first value to be cut.
  expect_prepared("memory_surface", {
      {"defaults", Json::object(), {{"topic", ""}, {"limit", 5}}},
      {"topic and project kept, limit capped at 10", {{"topic", "devis"}, {"project", "p"}, {"limit", 11}},
       {{"topic", "devis"}, {"project", "p"}, {"limit", 10}}},
      {"empty project is none", {{"topic", "devis"}, {"project", ""}}, {{"topic", "devis"}, {"limit", 5}}},
  });
  // memory_summarize is in the catalogue but has no preparation of its own. Its call answers with
  // a fixed error, which a dispatch test below checks.
  EXPECT_THROW(operation_arguments("memory_summarize", Json::object()), std::out_of_range);
}

// ---- Dispatch

class McpServerTest : public testing::EngineTest {
 protected:
  // The test framework builds the fixture anew for each test, so a client name recorded by one
  // initialize does not reach the next test.
  std::unique_ptr<Server> server = build_server();
  Session session;
};

TEST_F(McpServerTest, InitializeAnswersNameInstructionsAndCapabilities) {
  // The id is 0, which is a real id: a server that took it for an absent one would treat the
  // message as a notification and give no reply to read here.
  const Json reply = *server->handle(
      request(0, "initialize",
              Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                   {"clientInfo", Json{{"name", "Claude Desktop"}, {"version", "1"}}}}),
      session);
  const Json& result = reply.at("result");
  // The version asked for is a known one, so it comes back as sent, although a newer one exists.
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result["serverInfo"]["name"], "Olmex Memory");
  EXPECT_EQ(result["instructions"], INSTRUCTIONS);
  EXPECT_TRUE(result["capabilities"].contains("tools"));
  EXPECT_TRUE(result["capabilities"].contains("prompts"));
  // The name stays in the session after the reply. The plan tools later derive from it the actor
  // that they record.
  EXPECT_EQ(session.client_name(), "Claude Desktop");
}

TEST_F(McpServerTest, ProtocolFaultsAreErrorResponsesAndNotificationsGetNone) {
  struct Case {
    const char* name;
    Json message;
    int code;  // 0: no reply at all
  };
  // An id together with a method is what calls for an answer. The two notifications have no id,
  // and the client's response has an id but no method, so all three must stay unanswered; replying
  // to a response could start an endless exchange. A params of 3 is refused even for ping, so the
  // shape of a message is checked whatever its method.
  const std::vector<Case> cases = {
      {"unknown method", request(1, "resources/list"), METHOD_NOT_FOUND},
      {"unknown tool", request(1, "tools/call", {{"name", "nope"}}), INVALID_PARAMS},
      {"unknown prompt", request(1, "prompts/get", {{"name", "nope"}}), INVALID_PARAMS},
      {"params not an object", Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}, {"params", 3}},
       INVALID_PARAMS},
      {"no jsonrpc member", Json{{"id", 1}, {"method", "ping"}}, INVALID_REQUEST},
      {"not an object", Json::array({1}), INVALID_REQUEST},
      {"initialized notification", Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, 0},
      {"cancelled notification",
       Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}}, 0},
      {"a response from the client", Json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", Json::object()}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = server->handle(c.message, session);
    if (c.code == 0) {
      EXPECT_FALSE(reply.has_value());
    } else {
      // Fatal, since the next line reads the reply.
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->at("error").at("code"), c.code);
    }
  }
  EXPECT_EQ(server->handle(request(7, "ping"), session)->at("result"), Json::object());
}

TEST_F(McpServerTest, ListsHoldNoGeneratedTitlesAndKeepToolTitles) {
  const Json tools = server->handle(request(1, "tools/list"), session)->at("result").at("tools");
  ASSERT_FALSE(tools.empty());
  // A std::function rather than auto, so that the lambda can call itself. A title is taken as
  // generated only when its value is text: a field named title has its schema, an object, as its
  // value and is allowed. The failing part of the schema is printed.
  std::function<void(const Json&)> no_text_title = [&](const Json& value) {
    if (value.is_object()) {
      for (const auto& [key, item] : value.items()) {
        EXPECT_FALSE(key == "title" && item.is_string()) << value.dump();
        no_text_title(item);
      }
    } else if (value.is_array()) {
      for (const Json& item : value) no_text_title(item);
    }
  };
  for (const Json& tool : tools) {
    EXPECT_FALSE(tool["title"].get<std::string>().empty());
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    no_text_title(tool["inputSchema"]);
  }
  const Json prompts = server->handle(request(2, "prompts/list"), session)->at("result").at("prompts");
  std::vector<std::string> names;
  for (const Json& prompt : prompts) names.push_back(prompt["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"new_plan", "check_plan", "resume_step", "propose_plan_change"}));
  // Index 3 is propose_plan_change and index 2 its third argument. The description tells the user
  // that the argument may be left out, which must agree with required being false.
  EXPECT_EQ(prompts[3]["arguments"][2],
            (Json{{"name", "change"},
                  {"description", "The change you want in the plan. Optional: the assistant asks if it is missing."},
                  {"required", false}}));
}

TEST_F(McpServerTest, AnInvalidArgumentIsAnErrorResultAndTheServerGoesOn) {
  // A wrong argument gives a result with isError set, not a JSON-RPC error, so that the assistant
  // can read the text and correct its call. An unknown tool name, by contrast, is a protocol
  // error.
  const Json reply = call(*server, "memory_store", {{"content", "x"}, {"importance", "high"}});
  const Json& result = reply.at("result");
  EXPECT_TRUE(result["isError"].get<bool>());
  EXPECT_EQ(result["content"][0]["text"],
            "Invalid arguments for tool memory_store: importance: expected integer, got string");
  // The schema check stops the call before the operation, so the valid content "x" was not saved
  // either.
  EXPECT_EQ(db::collection->count(), 0);
  // A failure of the operation itself (an unknown type) is a failed call carrying its message.
  const Json failed = call(*server, "memory_store", {{"content", "Une note"}, {"type", "recette"}});
  EXPECT_TRUE(failed["result"]["isError"].get<bool>());
  EXPECT_NE(failed["result"]["content"][0]["text"].get<std::string>().find("type invalide"), std::string::npos);
  // Both fields pass the schema, and the answer is an ordinary result that holds the error as
  // data: result_value would report a call marked as failed.
  EXPECT_EQ(result_value(call(*server, "memory_summarize", {{"project", "x"}, {"focus", "y"}})),
            (Json{{"error", SUMMARIZE_UNAVAILABLE}}));
}

TEST_F(McpServerTest, AMissingModelIsAnOrdinaryErrorResult) {
  testing::ScopedEmbedder real(nullptr);  // the real model, absent from this data folder
  // A missing model must come back as data, with isError false, so the assistant can pass on the
  // command that fetches the model.
  const Json value = result_value(call(*server, "memory_store", {{"content", "Le chat dort sur le canapé"}}));
  EXPECT_EQ(value["status"], "error");
  EXPECT_NE(value["error"].get<std::string>().find("olmex-core models download"), std::string::npos);
}

// ---- memory_store

TEST_F(McpServerTest, StoreChecksComeInOrderAndRefuseBeforeAnythingIsSaved) {
  // The capture starts before the first call because the refusals are counted over the whole test.
  testing::LogCapture logs;
  const std::string card = "Ma carte 4111 1111 1111 1111 expire bientôt";
  struct Case {
    const char* name;
    Json arguments;
    Json expected_status;
    const char* message_start;
  };
  // The first text is one character over the maximum. The third is both private, by its leading
  // "## ", and holds a card number: it comes back as refused_sensitive, so the card check precedes
  // the private one. The other order would skip the text without telling the user what it
  // contains.
  const std::vector<Case> cases = {
      {"20001 characters", {{"content", std::string(20001, 'a')}}, "error",
       "Contenu trop long (20001 caractères, maximum 20000)"},
      {"a card number", {{"content", card}}, "refused_sensitive", "Not saved: this content appears to contain a payment card"},
      {"a private text holding a card number", {{"content", "## " + card}}, "refused_sensitive", "Not saved: this content appears to contain a payment card"},
      {"a private text", {{"content", "## mon secret"}}, "skipped_private", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json value = result_value(call(*server, "memory_store", c.arguments));
    EXPECT_EQ(value["status"], c.expected_status) << value.dump();
    // rfind with position 0 matches at the start only. An empty message_start matches whatever
    // comes, so the private case makes no demand on the message.
    EXPECT_EQ(value.value("message", "").rfind(c.message_start, 0), 0u) << value.dump();
    // The reminder belongs to results that list memories, not to the answer of a save.
    EXPECT_FALSE(value.contains("rappel"));
  }
  EXPECT_EQ(db::collection->count(), 0);
  const Json refusal = result_value(call(*server, "memory_store", {{"content", card}}));
  EXPECT_EQ(refusal["reason"], "payment_card");
  std::size_t refusal_lines = 0;
  for (const std::string& line : logs.messages()) {
    // The comparison counts as 1 or 0. It covers the whole line, so a log line that also carried
    // the card number would not be counted.
    refusal_lines += line == "memory_store MCP refusé : contenu sensible (payment_card)";
  }
  // Two refusals in the loop and one from the call just above. The private text without a card
  // adds none.
  EXPECT_EQ(refusal_lines, 3u);
  // 20000 characters pass the length check, however many bytes they take.
  std::string accented;
  // Each é takes two bytes in UTF-8, 40000 in all, so a limit counted in bytes would refuse this
  // text.
  for (int i = 0; i < 20000; ++i) accented += "é";
  EXPECT_EQ(result_value(call(*server, "memory_store", {{"content", accented}}))["status"], "stored");
}

// The body is called directly, past the schema. At 30000 characters the content is also too long,
// so getting the on_similar message shows that this check runs before the one on length.
TEST_F(McpServerTest, OnSimilarOutsideThePublicValuesIsRefusedFirst) {
  // The schema already holds the field to four values; the body's own check speaks for callers
  // that reach it without the schema.
  const Json value = memory_store_tool({{"content", std::string(30000, 'a')}, {"on_similar", "update"}});
  EXPECT_EQ(value["status"], "error");
  EXPECT_EQ(value["message"],
            "on_similar='update' is not available on this connector (allowed: smart, new, reinforce, skip); "
            "nothing was saved. on_similar='update' n'est pas disponible sur ce connecteur (valeurs "
            "permises : smart, new, reinforce, skip) ; rien n'a été enregistré.");
}

// The same cuts as in the argument tests, followed here all the way into the store: what counts is
// the metadata read back after the save, not the map handed to the operation.
TEST_F(McpServerTest, StoreArgumentsAreCutAndClampedBeforeTheOperation) {
  Json tags = Json::array();
  for (int i = 0; i < 12; ++i) tags.push_back("tag" + std::to_string(i) + std::string(50, 'x'));
  Json supersedes = Json::array();
  for (int i = 0; i < 7; ++i) supersedes.push_back(std::to_string(i) + std::string(70, 'y'));
  struct Case {
    const char* name;
    long long importance;
    long long stored;
  };
  for (const Case& c : std::vector<Case>{{"zero", 0, 1}, {"forty-two", 42, 10}, {"seven", 7, 7}}) {
    SCOPED_TRACE(c.name);
    // on_similar "new" asks for a separate memory each time. The three texts differ by one word
    // and share all their tags, so with another choice they might be taken for the same memory.
    const Json value = result_value(call(
        *server, "memory_store",
        {{"content", std::string("Mémoire ") + c.name}, {"tags", tags}, {"importance", c.importance},
         {"supersedes", supersedes}, {"on_similar", "new"}}));
    // Fatal: without a stored memory there is no id to read back below.
    ASSERT_EQ(value["status"], "stored") << value.dump();
    const Json found = db::collection->get({.ids = std::vector<std::string>{value["id"].get<std::string>()}});
    const Json meta = helpers::deserialize_meta(found["metadatas"][0]);
    EXPECT_EQ(meta["importance"], c.stored);
    ASSERT_EQ(meta["tags"].size(), 10u);
    // "tag0" has four characters, so 36 x bring it to the 40 that are kept.
    EXPECT_EQ(meta["tags"][0], "tag0" + std::string(36, 'x'));
    // The tenth tag is tag9, so the first ten stay in order and tag10 and tag11 are gone.
    EXPECT_EQ(meta["tags"][9].get<std::string>().substr(0, 4), "tag9");
  }
}

// ---- Reading tools

TEST_F(McpServerTest, ReadResultsCarryTheReminderOfTheCurrentSaveModeAndCompactMemories) {
  std::vector<std::string> ids;
  // Twenty-five memories, five more than memory_get reads at once, so the cut to 20 shows in a
  // real result and not only in the prepared arguments.
  for (int i = 0; i < 25; ++i) {
    const Json stored = result_value(call(*server, "memory_store",
                                          {{"content", "Souvenir numéro " + std::to_string(i)}, {"on_similar", "new"}}));
    ids.push_back(stored["id"]);
  }
  // Run again after each change of save_mode. The reminder has to be chosen at the time of the
  // call; one kept from the first call would still tell the assistant to follow the former mode.
  const auto get = [&] { return result_value(call(*server, "memory_get", {{"ids", ids}})); };
  const Json first = get();
  EXPECT_EQ(first["memories"].size(), 20u);
  EXPECT_EQ(first["memories"][0]["id"], ids[0]);
  EXPECT_FALSE(first["memories"][0].contains("importance"));  // compacted for the assistant
  EXPECT_FALSE(first["memories"][0].contains("last_accessed_at"));
  EXPECT_EQ(first["rappel"], std::string(vue_ia::RAPPEL_ENREGISTREMENT));
  settings::set("save_mode", "ask");
  const Json asked = get();
  EXPECT_EQ(asked["rappel"], std::string(vue_ia::RAPPEL_DEMANDER));
  // The reminder goes after what the operation returned, so memories remains the first member.
  EXPECT_EQ(asked.items().begin().key(), "memories");
  settings::set("save_mode", "auto");
  EXPECT_EQ(get()["rappel"], std::string(vue_ia::RAPPEL_ENREGISTREMENT));
  const Json found = result_value(call(*server, "memory_search", {{"query", "Souvenir numéro 3"}, {"limit", 50}}));
  ASSERT_TRUE(found.contains("results")) << found.dump();
  EXPECT_EQ(found["rappel"], std::string(vue_ia::RAPPEL_ENREGISTREMENT));
  // A negative limit counts as none.
  EXPECT_EQ(result_value(call(*server, "memory_search", {{"query", "Souvenir"}, {"limit", -5}}))["results"],
            Json::array());
}

TEST_F(McpServerTest, ReadingToolsAnswerTheirOperationsResultWithTheReminderWhereItBelongs) {
  // The three memories behind the counts of 3 below. Their texts differ by one digit, and
  // on_similar "new" keeps them from being merged.
  for (int i = 0; i < 3; ++i) {
    const Json stored = result_value(call(*server, "memory_store",
                                          {{"content", "Le devis du client numéro " + std::to_string(i) + " est envoyé"},
                                           {"project", "olmex"}, {"importance", 8}, {"on_similar", "new"}}));
    ASSERT_EQ(stored["status"], "stored") << stored.dump();
  }
  struct Case {
    const char* tool;
    Json arguments;
    std::vector<std::string> keys;  // present in the result
    bool reminder;
  };
  // The reminder goes with results that have a results, memories or sections member.
  // memory_surface answers with relevant facts under other names, so it has none, and neither do
  // the summaries of counts, profile and projects.
  const std::vector<Case> cases = {
      {"memory_get_project_context", {{"project", "olmex"}}, {"project", "memories", "count"}, true},
      {"memory_list", {{"limit", 2}}, {"memories", "count"}, true},
      {"memory_whats_up", Json::object(), {"summary", "sections"}, true},
      {"memory_passport", Json::object(), {"passport", "text", "generated_at"}, false},
      {"memory_stats", Json::object(), {"total", "active", "archived", "by_project", "by_type"}, false},
      {"project_list", Json::object(), {"projects", "count"}, false},
      {"memory_search_advanced", {{"projects", {"olmex"}}}, {"results", "count", "total_searched"}, true},
      {"memory_timeline", {{"period", "7d"}}, {"period", "memories", "count"}, true},
      {"memory_surface", {{"topic", "devis"}, {"project", "olmex"}}, {"project", "relevant", "key_facts", "preferences"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const Json value = result_value(call(*server, c.tool, c.arguments));
    // The keys listed must be there; others may be too, so an operation can add a member without a
    // change here.
    for (const std::string& key : c.keys) EXPECT_TRUE(value.contains(key)) << key << " in " << value.dump();
    EXPECT_EQ(value.contains("rappel"), c.reminder) << value.dump();
  }
  // The operations received the prepared arguments: the list's limit, the project's memories.
  EXPECT_EQ(result_value(call(*server, "memory_list", {{"limit", 2}}))["memories"].size(), 2u);
  EXPECT_EQ(result_value(call(*server, "memory_get_project_context", {{"project", "olmex"}}))["count"], 3);
  EXPECT_EQ(result_value(call(*server, "memory_stats", Json::object()))["total"], 3);
  EXPECT_EQ(result_value(call(*server, "memory_timeline", Json::object()))["count"], 3);
  // A project that holds nothing gives an empty list and not an error.
  EXPECT_EQ(result_value(call(*server, "memory_search_advanced", {{"projects", {"ailleurs"}}}))["results"], Json::array());
  const Json projects = result_value(call(*server, "project_list", Json::object()));
  EXPECT_EQ(projects["projects"][0]["name"], "olmex");
  EXPECT_EQ(projects["projects"][0]["memory_count"], 3);
  // The list's reminder follows the setting as it is now.
  settings::set("save_mode", "ask");
  EXPECT_EQ(result_value(call(*server, "memory_list", Json::object()))["rappel"], std::string(vue_ia::RAPPEL_DEMANDER));
  settings::set("save_mode", "auto");
  EXPECT_EQ(result_value(call(*server, "memory_list", Json::object()))["rappel"],
            std::string(vue_ia::RAPPEL_ENREGISTREMENT));
}

// Every memory output map inside `value` compacted, the rest kept: the rule read plainly.
Json plain_alleger(const Json& value) {
  if (value.is_object()) {
    // A map is taken for a memory when it has an id and a content together with an access date or
    // a semantic score. The last condition matters: other records, such as a plan, may well have
    // an id and a content, and must come through whole. What compacter returns is not searched
    // again, so the outermost memory is the one compacted.
    if (value.contains("id") && value.contains("content") &&
        (value.contains("last_accessed_at") || value.contains("semantic_score"))) {
      return vue_ia::compacter(value);
    }
    Json out = Json::object();
    // Rebuilt member by member in the order of the source, since the texts are compared byte for
    // byte.
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = plain_alleger(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(plain_alleger(item));
    return out;
  }
  return value;
}

// The conversion writes its text straight from the result; it must be, byte for byte, the text
// of the plain conversion: a map copied with the reminder set, every memory output map in it
// compacted, any other value as it is, dumped compact.
std::string plain_conversion_text(const Json& value, std::string_view reminder) {
  // A result that is itself a text is passed on as it is, without the quotes and escapes that a
  // JSON dump would add.
  if (value.is_string()) return value.get<std::string>();
  Json copy = value;
  // Neither the reminder nor the compaction applies to a value that is not a map. An array at the
  // top is dumped unchanged, even the memories in it, which one of the cases below covers.
  if (value.is_object()) {
    if (value.contains("results") || value.contains("memories") || value.contains("sections")) {
      // An assignment: a member already called rappel gets the new text and keeps its place, and
      // otherwise the reminder is added at the end. An empty list is enough to call for it, as the
      // test is on the key alone.
      copy["rappel"] = reminder;
    }
    // After the reminder, on purpose: the fifth case below is a memory map that also has a
    // memories member, so the reminder is set first and then passes through compacter with
    // everything else. The reverse order could give another text.
    copy = plain_alleger(copy);
  }
  // replace turns invalid UTF-8 into U+FFFD, where the library's default would throw.
  return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST_F(McpServerTest, ResultConversionWritesThePlainConversionsText) {
  const Json memory = {{"id", "m1"}, {"content", "Réunion à 9 h \"budget\"\n\tfin"}, {"type", "note"},
                       {"project", ""}, {"tags", {"été", "x"}}, {"importance", 7}, {"created_at", "2026-03-01T09:00:00+00:00"},
                       {"last_accessed_at", ""}, {"archived", false}};
  // The other way to be known as a memory: a semantic score and no access date. The library writes
  // a NaN as null, so the direct writer has to do the same.
  Json scored = memory;
  scored.erase("last_accessed_at");
  scored["semantic_score"] = 0.8125;
  scored["hybrid_score"] = std::numeric_limits<double>::quiet_NaN();
  Json deep = Json::array();
  // More than 80 levels, deeper than the 64 that an incoming frame may have. That limit is for
  // what comes in; this result must still be written.
  for (int i = 0; i < 80; ++i) deep = Json::array({deep, i});
  const Json not_a_memory = {{"id", "p1"}, {"content", "un plan"}};  // no access date nor score
  // Each entry aims at one place where a direct writer could differ: a reminder already present,
  // memories below other keys, a map that is memory and list at once, integers at the edges of
  // their types, a negative zero, an infinity, broken UTF-8 in a key and in a value, control
  // characters, and results that are not maps.
  const std::vector<Json> results = {
      {{"memories", {memory, memory}}, {"count", 2}},
      {{"rappel", "ancien"}, {"results", {scored}}, {"count", 1}},  // the reminder keeps its place
      {{"sections", {{"todos", {memory}}, {"vide", Json::array()}}}, {"summary", "déjà ✓ 😀"}},
      memory,                                                          // a memory map at the top
      {{"memories", Json::array()}, {"id", "x"}, {"content", "y"}, {"last_accessed_at", ""}},
      {{"status", "stored"}, {"nested", {{"m", memory}, {"plan", not_a_memory}}}},
      {{"n", {0, -1, 18446744073709551615ULL, -9223372036854775807LL, 1.5, 1e300, -0.0, 3.14159265358979}},
       {"inf", std::numeric_limits<double>::infinity()}},
      {{"broken", std::string("x\xff\xc3")}, {std::string("cl\xe9"), "valeur"}, {"ctl", std::string("\x01\x1f\x7f", 3)}},
      {{"deep", deep}},
      Json::object(),
      Json::array({memory, 1, "deux", nullptr, true}),
      Json("texte tel quel"),
      Json(42),
      Json(nullptr),
  };
  // Both modes, because the reminder is part of the text and differs between them.
  for (const std::string mode : {"auto", "ask"}) {
    settings::set("save_mode", mode);
    const std::string reminder(vue_ia::rappel_pour(mode));
    for (const Json& value : results) {
      const Json converted = convert_result(value);
      ASSERT_EQ(converted["content"].size(), 1u);
      // The texts are compared without parsing them back, so spacing, escapes, the form of numbers
      // and the order of members all count. Two texts of equal value could still differ here.
      EXPECT_EQ(converted["content"][0]["text"].get<std::string>(), plain_conversion_text(value, reminder))
          << value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
}

TEST_F(McpServerTest, AFullSearchGateIsABusyResultWithoutReminder) {
  // With a timeout of 0 a search makes one try for a slot, so the refusal comes at once.
  config::Config no_wait;
  no_wait.SEARCH_QUEUE_TIMEOUT = 0;
  testing::ScopedConfig scoped(no_wait);
  ASSERT_EQ(result_value(call(*server, "memory_store", {{"content", "Une note à chercher"}}))["status"], "stored");
  std::vector<load_gate::Slot> held;
  // Takes all the slots of the process. They come back when held is destroyed at the end of the
  // test, without which later searches would be refused too.
  for (long long i = 0; i < load_gate::search_slots().slots(); ++i) held.push_back(load_gate::heavy_slot(0));
  // Equality with the whole object shows that no reminder was added. The refusal is data with a
  // delay to retry after, not a failed call.
  EXPECT_EQ(result_value(call(*server, "memory_search", {{"query", "note"}})),
            (Json{{"error", "Serveur occupé, réessayez dans quelques secondes."}, {"retry_after_seconds", 5}}));
}

// ---- Plans

TEST(McpActor, ClientNamesGiveTheirCategory) {
  struct Case {
    const char* name;
    const char* actor;
  };
  // Names are matched by a part of them and without regard to case. When two match, as in
  // "cursor-claude-bridge", claude wins although cursor stands first in the text: the order of the
  // rules decides, not the position. An unknown or empty name falls to ai:other, so an actor is
  // always recorded.
  for (const Case& c : std::vector<Case>{{"Claude Desktop", "ai:claude"},
                                         {"ChatGPT", "ai:chatgpt"},
                                         {"openai-mcp", "ai:chatgpt"},
                                         {"Le Chat", "ai:mistral"},
                                         {"Cursor", "ai:cursor"},
                                         {"Perplexity", "ai:perplexity"},
                                         {"Visual Studio Code", "ai:other"},
                                         {"", "ai:other"},
                                         {"cursor-claude-bridge", "ai:claude"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ai_actor(c.name), c.actor);
  }
}

// A step with its four fields filled in. The title is repeated in the instruction, so that steps
// made here differ in both.
Json plan_step(const std::string& title) {
  return {{"title", title}, {"instruction", "Faire " + title}, {"checklist", {"c1"}}, {"deliverable", "livrable"}};
}

TEST_F(McpServerTest, PlanCreateRecordsTheActorOfTheClientAndRefusalsAreResults) {
  // Leaves "Claude Code" in the session. Only the first plan_create below is given that session;
  // the later calls use a fresh one and carry no client name.
  server->handle(request(0, "initialize", {{"clientInfo", {{"name", "Claude Code"}}}}), session);
  // One phase with one step. The library guesses from the shape of nested braces whether they mean
  // an object or an array; Json::array settles it for the list of phases.
  const Json phases = Json::array({{{"title", "Socle"}, {"steps", {plan_step("a")}}}});
  const Json created =
      result_value(call(*server, "plan_create", {{"project", "olmex"}, {"goal", "Livrer"}, {"phases", phases}}, &session));
  ASSERT_EQ(created["status"], "created") << created.dump();
  EXPECT_EQ(created["plan"]["created_by"], "ai:claude");
  // The plan was created under "olmex", so the project is matched without regard to case.
  const Json listed = result_value(call(*server, "plan_list", {{"project", "OLMEX"}}));
  EXPECT_EQ(listed["count"], 1);
  EXPECT_FALSE(listed.contains("rappel"));
  const Json unknown = result_value(call(*server, "plan_status", {{"plan_id", "nope"}}));
  // A refusal is an ordinary result with a status and a code that the assistant can act on;
  // result_value has already checked that isError is false.
  EXPECT_EQ(unknown["status"], "refused");
  EXPECT_EQ(unknown["code"], "not_found");
  // The project and the phases are those of the accepted call. The goal is the argument that
  // changed, and it reads like a password.
  const Json refused = result_value(call(
      *server, "plan_create", {{"project", "olmex"}, {"goal", "password: hunter22"}, {"phases", phases}}));
  EXPECT_EQ(refused["status"], "refused");
}

TEST_F(McpServerTest, PlanValidateNeedsTheUsersConfirmationAndRecordsTheChannel) {
  server->handle(request(0, "initialize", {{"clientInfo", {{"name", "Le Chat"}}}}), session);
  // Each validation goes through the shared session, since the channel recorded with a decision
  // comes from the client name in it.
  const auto validate = [&](Json arguments) {
    return result_value(call(*server, "plan_validate", std::move(arguments), &session));
  };
  // Unconfirmed: refused before the plan is even looked for.
  EXPECT_EQ(validate({{"plan_id", "nope"}, {"target", "plan"}, {"decision", "accept"}, {"confirmed_by_user", false}}),
            confirmation_required());
  const Json phases = Json::array({{{"title", "Socle"}, {"steps", {plan_step("a")}}}});
  const std::string plan_id = result_value(call(*server, "plan_create",
                                                {{"project", "p"}, {"goal", "g"}, {"phases", phases}}, &session))["plan"]["plan_id"];
  // The plan has to be accepted before the step work further down: the current step and its
  // closure are those of an accepted plan.
  const Json accepted =
      validate({{"plan_id", plan_id}, {"target", "plan"}, {"decision", "accept"}, {"confirmed_by_user", true}});
  EXPECT_EQ(accepted["status"], "accepted");
  // "Le Chat", given at initialize, is the category ai:mistral. The decision is the user's, and
  // via tells through which assistant it came.
  EXPECT_EQ(accepted["via"], "ai:mistral");
  // An empty amendment id reaches the service as none.
  const Json unknown = validate({{"plan_id", plan_id}, {"target", "amendment"}, {"decision", "reject"},
                                 {"confirmed_by_user", true}, {"amendment_id", ""}});
  EXPECT_EQ(unknown["code"], "unknown_amendment");
  // The id was sent as an empty text and comes back as null. Passed on unchanged, it would be
  // looked up as an id that happens to be empty.
  EXPECT_TRUE(unknown["amendment_id"].is_null()) << unknown.dump();
  // The step work goes through: current step, closure (its memory in the project), amendment.
  const Json frame = result_value(call(*server, "plan_current_step", {{"plan_id", plan_id}}));
  ASSERT_EQ(frame["status"], "ok") << frame.dump();
  // The service makes the step ids, so the closure has to use the one that the frame gives.
  const std::string step_id = frame["frame"]["step"]["step_id"];
  // One operation that adds a step to phase 1. The status is "proposed": it waits for a decision,
  // and the step id read above is still the one closed below while the amendment is pending.
  const Json amendment = result_value(call(
      *server, "plan_propose_amendment",
      {{"plan_id", plan_id}, {"justification", "Il manque une étape"},
       {"operations", {{{"op", "add"}, {"phase", 1}, {"step", plan_step("b")}}}}}, &session));
  EXPECT_EQ(amendment["status"], "proposed") << amendment.dump();
  const Json closed = result_value(call(*server, "plan_close_step",
                                        {{"plan_id", plan_id}, {"step_id", step_id}, {"deliverable", "fait"},
                                         {"proofs", {"vérifié"}}}, &session));
  EXPECT_EQ(closed["status"], "closed") << closed.dump();
  // Closing a step also saves a memory, and its id comes back with the answer.
  EXPECT_TRUE(closed["memory_id"].is_string());
}

TEST_F(McpServerTest, PlanTablesThatCannotBeUsedAnswerUnavailable) {
  // The same call works while the tables are there, so the answer further down can be put down to
  // their removal.
  ASSERT_EQ(result_value(call(*server, "plan_list", Json::object()))["status"], "ok");
  {
    // A connection of the test's own, in a block so that it is closed before the tool is called
    // again. The tables disappear from under a server that has already used them.
    sqlite::Connection connection(config::db_path());
    connection.exec("DROP TABLE plan_events; DROP TABLE plan_closures; DROP TABLE plan_steps; "
                    "DROP TABLE plan_amendments; DROP TABLE plan_versions; DROP TABLE plans;");
  }
  // Starts after the tables are dropped, so the single line expected at the end comes from the
  // call that fails.
  testing::LogCapture logs;
  const Json value = result_value(call(*server, "plan_list", Json::object()));
  EXPECT_EQ(value, (Json{{"status", "unavailable"},
                         {"message", "Plans are not available on this account yet. Nothing was changed."}}));
  // The cause goes to the log alone. The client's message says that nothing was changed and gives
  // no detail of the database.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"plans : tables du suivi absentes"});
}

TEST(McpPlanCall, ABusyDatabaseIsAnErrorThatSaysSo) {
  testing::LogCapture logs;
  // 5 is SQLite's SQLITE_BUSY. plan_call turns it into an answer that says the database is busy,
  // so the assistant can try again, and names the tool in the log line.
  const Json value = plan_call("plan_close_step", [] () -> Json { throw sqlite::Error(5, "database is locked"); });
  EXPECT_EQ(value["status"], "error");
  EXPECT_NE(value["message"].get<std::string>().find("busy"), std::string::npos);
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0], "plans : base occupée pendant plan_close_step (database is locked)");
  // A logic_error is no trouble of the database and passes through to the caller; turned into a
  // polite answer, it would hide a bug.
  EXPECT_THROW(plan_call("x", []() -> Json { throw std::logic_error("bug"); }), std::logic_error);
}

// ---- Prompts

TEST(McpPrompts, ArgumentsAreTrimmedCutAndEmptyCountsAsNotGiven) {
  // Without its outer spaces the goal has 3000 characters, 2999 g and one h. The prompt must hold
  // exactly 2000 g before the line ends, so the spaces go first and the cut comes after: cutting
  // first would leave two fewer g. The h is there to show that the end is lost.
  const std::string long_goal = "  " + std::string(2999, 'g') + "h  ";
  const std::string text = new_plan_prompt({{"goal", long_goal}, {"project", "   "}});
  EXPECT_NE(text.find("(it may be incomplete, so confirm it with me): " + std::string(2000, 'g') + "\n"),
            std::string::npos);
  // Three spaces are empty once trimmed and count as a project that was not given.
  EXPECT_NE(text.find("Project: not given yet."), std::string::npos);
  // An argument that is absent altogether also gives an empty text, so the prompts need a single
  // test for "not given".
  EXPECT_EQ(clean_argument(Json::object(), "goal"), "");
}

TEST(McpPrompts, ThePlanLineFollowsWhatWasGiven) {
  struct Case {
    const char* name;
    Json arguments;
    const char* line;
  };
  // From the most precise to the least. An id names the plan, so the project beside it is not
  // mentioned; a project narrows the search; with neither, the assistant has to ask before it goes
  // on if several plans match.
  const std::vector<Case> cases = {
      {"plan id wins", {{"plan_id", "p1"}, {"project", "olmex"}}, "The plan id is p1."},
      {"project only", {{"project", "olmex"}},
       "The plan belongs to my project \"olmex\": find it with `plan_list`. If several plans match, ask me which one."},
      {"neither", Json::object(),
       "Find the plan with `plan_list`. If several plans could match, ask me which one before going further."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole prompt is pinned, and the line under test is the one part that varies.
    EXPECT_EQ(check_plan_prompt(c.arguments),
              std::string("Tell me where my Olmex plan stands.\n\n") + c.line +
                  "\n\nCall `plan_status` and summarise in a few lines: the status, the progress (closed "
                  "steps out of all steps), the open phase, the current step, the amendments waiting for "
                  "my decision and the next action. If a phase is waiting for my validation, say so. Do "
                  "not change anything in the plan.");
  }
  // In the change prompt the plan line stands directly under the change.
  EXPECT_EQ(propose_plan_change_prompt({{"change", "ajouter un test"}}).substr(0, 80),
            std::string("I want to change my Olmex plan.\n\nThe change I want: ajouter un test\nFind the "
                        "plan").substr(0, 80));
}

TEST_F(McpServerTest, PromptsGetAnswersOneUserMessage) {
  // The prompt's text must be the one that its function gives for the same arguments, so the
  // dispatch adds no wording of its own.
  const Json reply = *server->handle(
      request(3, "prompts/get", {{"name", "resume_step"}, {"arguments", {{"plan_id", "p9"}}}}), session);
  const Json& messages = reply.at("result").at("messages");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"]["text"], resume_step_prompt({{"plan_id", "p9"}}));
  const Json bad = *server->handle(
      request(4, "prompts/get", {{"name", "resume_step"}, {"arguments", {{"plan_id", 9}}}}), session);
  // Prompt arguments are texts, so the number 9 is refused. This is a protocol error, where a
  // wrong tool argument gives a result marked as an error.
  EXPECT_EQ(bad["error"]["code"], INVALID_PARAMS);
}

// ---- Transports

// A server with one tool, "wait", whose calls block until `release` and report their order.
struct GatedServer {
  GatedServer() : server("test", "0", "") {
    // Calls go through run_tool like those of the real server, which is why tools_running can
    // count them in the overlap test.
    server.set_runner(run_tool);
    // The handler captures this, so the GatedServer has to stay where it is and outlive every
    // call.
    server.add_tool(Tool{"wait", "Wait", "", read_annotations(),
                         object_schema("w", {required_field("n", integer_schema())}),
                         [this](const Json& arguments, const CallContext&) {
                           std::unique_lock lock(mutex);
                           // Counted and announced under the lock, so wait_for sees each arrival.
                           // The wait on released then lets go of the mutex, without which a
                           // second call could not enter while the first is blocked.
                           ++waiting;
                           changed.notify_all();
                           changed.wait(lock, [&] { return released; });
                           return Json{{"n", arguments["n"]}};
                         }});
  }
  // Frees the blocked calls together. released is not set back to false, so later calls no longer
  // block.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // True once count calls have entered the tool. The ten seconds make a server that runs its calls
  // one after another fail the test instead of hanging it.
  bool wait_for(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= count; });
  }

  Server server;
  std::mutex mutex;
  std::condition_variable changed;
  // Calls that have entered so far. It does not go down when they leave, so it is not the number
  // still blocked.
  int waiting = 0;
  bool released = false;
};

// Runs serve_stream over pipes; `feed` writes the input, then the input is closed.
struct Piped {
  // The server reads in[0] and writes out[1]; the test writes in[1] and reads out[0]. The server
  // is kept by reference and must outlive the thread, which read_all joins, so each test has to
  // call read_all once.
  explicit Piped(const Server& server, std::function<void()> after_initialize = {}) {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    runner = std::thread([this, &server, after_initialize = std::move(after_initialize)] {
      // status is written on the runner thread, so it may be read only after read_all has joined
      // it. The output is closed right after, which is what ends the reading on the other side.
      status = serve_stream(server, in[0], out[1], after_initialize);
      ::close(out[1]);
    });
  }
  // A pipe holds a limited amount, and a write blocks once it is full. An input too large for it
  // has to be written from another thread while the server reads.
  void write(const std::string& bytes) const { ASSERT_EQ(::write(in[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Has to come before read_all: the server ends at the end of its input and only then closes the
  // output that read_all waits for.
  void close_input() const { ::close(in[1]); }
  // Everything written until the output closes.
  std::string read_all() {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    // The output has ended, so the thread has left serve_stream or is about to; after the join,
    // status is final.
    runner.join();
    ::close(in[0]);
    ::close(out[0]);
    return all;
  }
  int in[2];
  int out[2];
  std::thread runner;
  int status = -1;
};

std::vector<Json> frames(const std::string& output) {
  std::vector<Json> out;
  std::size_t start = 0;
  // end is the LF that closes a frame, and the next frame starts one past it. The loop stops when
  // no LF is left, with start just behind the last one.
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = output.substr(start, end - start);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    out.push_back(Json::parse(line));
  }
  // Bytes after the last LF would be a frame cut short, which the loop has not seen. An empty
  // output gives 0 on both sides and passes.
  EXPECT_EQ(start, output.size()) << "output ends inside a frame";
  return out;
}

TEST_F(McpServerTest, StdioReadsEveryLineEndAndWritesLfOnly) {
  Piped piped(*server);
  // Three line ends are mixed: CR LF here, a CR whose LF arrives with a later write, then a CR
  // alone. The split pair must count as one end, which the reader can only know by remembering
  // that its last byte was a CR.
  piped.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n");
  piped.write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r");
  // The leading LF completes the CR sent before. The fourth message is left open in the middle and
  // goes on in the next write, so a read is not taken for a frame.
  piped.write("\n{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\r{\"jsonrpc\":\"2.0\",\"id\":4,");
  // Holds a lone C3 byte, to be read as U+FFFD, and ends with a blank line, which must get no
  // reply.
  piped.write("\"method\":\"prompts/get\",\"params\":{\"name\":\"new_plan\",\"arguments\":{\"goal\":\"caf\xC3\"}}}\n\n");
  piped.write("not json\n" + deep(100) + "\n");
  piped.close_input();
  const std::vector<Json> replies = frames(piped.read_all());
  EXPECT_EQ(piped.status, 0);
  // Three pings, the prompt and two parse errors. A blank line taken for a message would make
  // more, and stopping at the first error would make fewer.
  ASSERT_EQ(replies.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(replies[i]["id"], i + 1);
  EXPECT_NE(replies[3]["result"]["messages"][0]["content"]["text"].get<std::string>().find("caf\xEF\xBF\xBD"),
            std::string::npos);
  EXPECT_EQ(replies[4]["error"]["code"], PARSE_ERROR);
  EXPECT_EQ(replies[5]["error"]["code"], PARSE_ERROR);
}

// The start hook of `mcp` (the background load of the memory index) runs once, only after the
// client has its answer to initialize: the first exchange never waits for it.
TEST_F(McpServerTest, StdioRunsTheStartHookOnceAfterAnsweringInitialize) {
  // A message before initialize, to show that the hook waits for initialize and not simply for the
  // first line.
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\n";
  const std::string initialize =
      request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}).dump() + "\n";
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls = 0;
  // Counts its runs, then blocks until the test has read the early answers.
  Piped piped(*server, [&] {
    ++calls;
    released.wait();
  });
  piped.write(ping);
  piped.write(initialize);
  // The second initialize is answered like the first but must not run the hook again.
  piped.write(initialize);
  // The hook holds the serving thread until released: the answers to ping and to the first
  // initialize can only come out first if they were written before it ran.
  std::string early;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Stops at two whole lines, at the end of the output or after ten seconds. poll gives up after
  // 100 ms, so the deadline is looked at even if nothing arrives; a bare read would block for
  // good.
  while (std::count(early.begin(), early.end(), '\n') < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{piped.out[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) != 1) continue;
    char buffer[4096];
    const ssize_t n = ::read(piped.out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    early.append(buffer, static_cast<std::size_t>(n));
  }
  // Before the input is closed and read to its end: read_all joins the serving thread, which is
  // held in the hook until this.
  release.set_value();
  piped.close_input();
  const std::vector<Json> after = frames(piped.read_all());
  // Read after the join, so a second run would have been counted.
  EXPECT_EQ(calls, 1);
  const std::vector<Json> first = frames(early);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1]["id"], 1);
  EXPECT_TRUE(first[1]["result"].contains("protocolVersion"));
  // What remains is the answer to the second initialize. It has id 1 as well, since the same text
  // was sent twice.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], 1);

  // A session that never sends initialize ends without running the hook, so the count stays at 1.
  Piped without(*server, [&] { ++calls; });
  without.write(ping);
  without.close_input();
  EXPECT_EQ(frames(without.read_all()).size(), 1u);
  EXPECT_EQ(calls, 1);
}

TEST_F(McpServerTest, StdioWorkersGiveTheirConnectionsBackOnceIdle) {
  // A starting point rather than zero, as connections may already be open when the test begins.
  const std::size_t before = store::open_connections();
  Piped piped(*server);
  piped.write(frame_text(request(1, "tools/call", {{"name", "memory_stats"}, {"arguments", Json::object()}})) + "\n");
  std::string reply;
  // One byte at a time, so that the read stops at the LF and takes nothing of a later reply from
  // the pipe.
  char c;
  while (reply.find('\n') == std::string::npos && ::read(piped.out[0], &c, 1) == 1) reply += c;
  ASSERT_EQ(Json::parse(reply)["id"], 1);
  EXPECT_GT(store::open_connections(), before);  // the worker that ran the call holds one

  // The session stays open; the worker goes idle and closes what it opened.
  const auto deadline = std::chrono::steady_clock::now() + WORKER_IDLE + std::chrono::seconds(20);
  // Looks every 50 ms and leaves as soon as the count is back; the 20 seconds past WORKER_IDLE are
  // room for a slow machine.
  while (store::open_connections() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(store::open_connections(), before);

  // The next call opens again and is answered.
  piped.write(frame_text(request(2, "tools/call", {{"name", "memory_stats"}, {"arguments", Json::object()}})) + "\n");
  piped.close_input();
  const std::vector<Json> replies = frames(piped.read_all());
  // The first reply was taken from the pipe above, so only the second is left.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["id"], 2);
  EXPECT_FALSE(replies[0]["result"].value("isError", false)) << replies[0].dump();
}

TEST_F(McpServerTest, StdioRefusesAnOversizedFrameAndReadsTheNextOne) {
  Piped piped(*server);
  // A thread of its own, because the frame is larger than a pipe holds. The main thread can then
  // read replies while the input is still being written.
  std::thread feeder([&] {
    piped.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"");
    const std::string block(1 << 20, 'a');
    // Blocks of 1048576 bytes until more than MAX_FRAME_BYTES has gone out: the loop ends only
    // when sent is past the limit.
    for (std::size_t sent = 0; sent <= MAX_FRAME_BYTES; sent += block.size()) piped.write(block);
    piped.write("\"}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
    piped.close_input();
  });
  const std::vector<Json> replies = frames(piped.read_all());
  feeder.join();
  ASSERT_EQ(replies.size(), 2u);
  // An oversized frame is an invalid request and not a parse error. The rest of it is skipped up
  // to its line end, so the ping after it is read as a frame of its own.
  EXPECT_EQ(replies[0]["error"]["code"], INVALID_REQUEST);
  EXPECT_EQ(replies[1]["id"], 2);
}

TEST(McpStdio, OverlappingCallsRunTogetherAndAllAreAnsweredAtEndOfInput) {
  testing::ScopedConfig defaults;  // four tool threads
  GatedServer gated;
  Piped piped(gated.server);
  for (int n = 1; n <= 3; ++n) {
    // n is both the request id and the argument, so each reply can be told apart by its id.
    piped.write(frame_text(request(n, "tools/call", {{"name", "wait"}, {"arguments", {{"n", n}}}})) + "\n");
  }
  // The reader goes on while the calls wait: the ping is answered while all three still run.
  piped.write(frame_text(request(9, "ping")) + "\n");
  // All three calls have to be inside the tool before they are counted below. It also proves that
  // they overlap, since none can leave before the release.
  ASSERT_TRUE(gated.wait_for(3));
  std::string first;
  char c;
  while (first.find('\n') == std::string::npos && ::read(piped.out[0], &c, 1) == 1) first += c;
  // The ping was sent last and is answered first: a blocked call keeps neither the reader nor the
  // writer.
  EXPECT_EQ(Json::parse(first)["id"], 9);
  EXPECT_EQ(tools_running(), 3u);
  piped.close_input();
  // Comes after the input is closed, so the server can meet the end of its input with calls still
  // running. It has to wait for them instead of dropping their answers.
  gated.release();
  const std::vector<Json> replies = frames(piped.read_all());
  ASSERT_EQ(replies.size(), 3u);
  // A set, because freed calls finish in no fixed order.
  std::set<int> answered;
  for (const Json& reply : replies) answered.insert(reply["id"].get<int>());
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(piped.status, 0);
}

// Tags nested 25,000 deep: refused as a frame on both transports before anything reads them,
// and refused by the writer when they reach memory_store by another road.
TEST_F(McpServerTest, DeeplyNestedTagsAreRefusedOnEveryRoad) {
  // The outer brackets are the list of tags; the nest is its one item.
  const std::string deep_tags = "[" + deep(25000) + "]";
  const std::string frame = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_store",)"
                            R"("arguments":{"content":"Une note","tags":)" + deep_tags + "}}}";
  Piped piped(*server);
  piped.write(frame + "\n" + frame_text(request(2, "ping")) + "\n");
  piped.close_input();
  const std::vector<Json> replies = frames(piped.read_all());
  ASSERT_EQ(replies.size(), 2u);
  // The deep frame is refused as unreadable, and the ping on the next line is still answered.
  EXPECT_EQ(replies[0]["error"]["code"], PARSE_ERROR);
  EXPECT_EQ(replies[1]["id"], 2);
  // Called as a function, with no network. The refusal has two parts: the HTTP status 400 and a
  // JSON-RPC error in the body.
  const HttpReply reply = handle_http("POST", frame, {{"Content-Type", "application/json"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Json::parse(reply.body)["error"]["code"], PARSE_ERROR);

  Json value = Json::array();
  // Built in memory because a text this deep would be refused when parsed. Each round moves the
  // value into its new wrapper, where a copy would go through all the levels again.
  for (int i = 0; i < 25000; ++i) value = Json::array({std::move(value)});
  Json arguments{{"content", "Une note"}, {"on_similar", "new"}};
  arguments["tags"] = Json::array();
  arguments["tags"].push_back(std::move(value));
  // Neither the schema nor the frame check stands in the way here, so the depth is caught when the
  // value is written. Nothing may have been saved by then, as the count below shows.
  EXPECT_THROW(memory_store_tool(arguments), JsonTooDeep);
  EXPECT_EQ(db::collection->count(), 0);
}

TEST(McpConfig, ToolThreadsMustBeAWholeNumberOfAtLeastOne) {
  // A variable that is absent gives 4. One that is present but empty is a mistake and is refused
  // with the other bad values, not replaced by the default.
  EXPECT_EQ(config::load({}).MCP_TOOL_THREADS, 4);
  EXPECT_EQ(config::load({{"OLMEX_MCP_TOOL_THREADS", "2"}}).MCP_TOOL_THREADS, 2);
  for (const char* bad : {"0", "-1", "two", "1.5", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(config::load({{"OLMEX_MCP_TOOL_THREADS", bad}}), config::ConfigError);
  }
}

TEST_F(McpServerTest, HttpIsStatelessJsonOverPost) {
  const HttpHeaders json{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    HttpHeaders headers;
    int status;
  };
  // Header names are matched without regard to case: the tables write both Content-Type and
  // content-type, and the lower-case one gets as far as the 406 and 400 answers instead of 415.
  // The order of refusals shows too: the right type with an unusable Accept gives 406, and a
  // version header that is not known gives 400.
  const std::vector<Case> cases = {
      {"GET", "GET", "", json, 405},
      {"DELETE", "DELETE", "", json, 405},
      {"malformed JSON", "POST", "{", json, 400},
      {"too deep", "POST", deep(70), json, 400},
      {"a notification", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", json, 202},
      {"a request", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", json, 200},
      {"no JSON content type", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {{"content-type", "text/plain"}}, 415},
      {"accepts only an event stream", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {{"content-type", "application/json"}, {"accept", "text/event-stream"}}, 406},
      {"unknown protocol version header", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {{"content-type", "application/json"}, {"MCP-Protocol-Version", "1999-01-01"}}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = handle_http(c.method, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // 202 is for a message that calls for no answer, so its body is empty. The other statuses, the
    // refused methods among them, carry a JSON body.
    if (c.status == 202) {
      EXPECT_TRUE(reply.body.empty());
    } else {
      EXPECT_EQ(reply.content_type, "application/json");
      EXPECT_TRUE(Json::accept(reply.body));
    }
  }
  EXPECT_EQ(Json::parse(handle_http("POST", "{", json).body)["error"]["code"], PARSE_ERROR);
}

TEST_F(McpServerTest, HttpTakesTheActorFromTheRequestMeta) {
  const HttpHeaders json{{"Content-Type", "application/json"}};
  const Json phases = Json::array({{{"title", "Socle"}, {"steps", {plan_step("a")}}}});
  // Not const: the client's data is added to this same message further down.
  Json message = request(5, "tools/call", {{"name", "plan_create"},
                                           {"arguments", {{"project", "p"}, {"goal", "g"}, {"phases", phases}}}});
  // Captures the message by reference, so each call sends it as it stands then. Each call also
  // creates one more plan.
  const auto created_by = [&] {
    const HttpReply reply = handle_http("POST", frame_text(message), json);
    return result_value(Json::parse(reply.body))["plan"]["created_by"];
  };
  // No session is kept between HTTP requests, so no earlier initialize can name the client, and
  // the actor falls back to ai:other.
  EXPECT_EQ(created_by(), "ai:other");
  // _meta goes into params, beside name and arguments and not among the arguments, so the tool's
  // input schema does not see it.
  message["params"]["_meta"] = {{"clientInfo", {{"name", "ChatGPT"}, {"version", "1"}}}};
  EXPECT_EQ(created_by(), "ai:chatgpt");
}

}  // namespace
}  // namespace olmex::mcp
