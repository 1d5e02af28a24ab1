#pragma once
// The plan tools of the MCP server: an assistant drafts a plan, follows it step by step and
// proposes changes, while only the user decides (plan_validate refuses unless the user's
// explicit agreement is confirmed). Each plan change records the calling assistant's category
// as its actor, never the client's raw name. Safe from any thread.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/server/mcp_protocol.hpp"

namespace olmex::mcp {

// Needles looked for, in order, in the lower-cased client name, with the category each gives.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> CLIENT_NAMES = {{
    {"claude", "claude"},
    {"chatgpt", "chatgpt"},
    {"openai", "chatgpt"},
    {"perplexity", "perplexity"},
    {"mistral", "mistral"},
    {"le chat", "mistral"},
    {"cursor", "cursor"},
}};

// "ai:" and the category of `client_name` ("ai:other" when no needle matches or the name is
// empty).
std::string ai_actor(std::string_view client_name);

// Runs one plan service operation: its result map; a plan refusal as its refusal map; a plan
// table that does not exist as {"status": "unavailable", ...}; a busy or failing database as
// {"status": "error", "message": ...} saying so. Every database failure writes one error log
// line naming what happened. Other failures propagate.
Json plan_call(std::string_view operation, const std::function<Json()>& call);

// The refusal plan_validate answers without the user's confirmation.
Json confirmation_required();

// Adds the seven plan tools to `server` in their listed order.
void add_plan_tools(Server& server);

}  // namespace olmex::mcp
