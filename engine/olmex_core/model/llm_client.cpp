/*
 * Refuses both chat calls by throwing before any argument is read, while tagging and the provider
 * query return fixed values, so callers of those two need no LLMUnavailable handler.
 */
#include "olmex_core/model/llm_client.hpp"

namespace olmex::llm_client {

std::string llm_chat(const Json&, double, int, const std::optional<std::string>&) {
  throw LLMUnavailable();
}

std::string call_llm(const std::string&, const std::string&, double, int,
                     const std::optional<std::string>&) {
  throw LLMUnavailable();
}

std::vector<std::string> auto_tag(const std::string&, const std::string&, const std::string&) {
  return {};
}

std::string active_provider() { return "none"; }

}  // namespace olmex::llm_client
