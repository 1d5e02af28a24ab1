#pragma once
// The prompts of the MCP server, which guide an assistant through plan work, and the
// instructions every client receives at initialisation. Pure text; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/server/mcp_protocol.hpp"

namespace olmex::mcp {

// Characters kept of one prompt argument.
inline constexpr std::size_t PROMPT_ARG_MAX = 2000;

// The server instructions.
extern const std::string INSTRUCTIONS;

// A prompt argument cleaned: absent (or not a text) gives "", white space trimmed at both ends,
// then cut to its first PROMPT_ARG_MAX characters.
std::string clean_argument(const Json& arguments, std::string_view name);

// Adds new_plan, check_plan, resume_step and propose_plan_change, in this order.
void add_prompts(Server& server);

// The text of each prompt for `arguments` (a map of texts; missing ones count as not given).
std::string new_plan_prompt(const Json& arguments);
std::string check_plan_prompt(const Json& arguments);
std::string resume_step_prompt(const Json& arguments);
std::string propose_plan_change_prompt(const Json& arguments);

}  // namespace olmex::mcp
