#pragma once
// Language-model calls. The local engine has no language model: every call fails with
// LLMUnavailable, and each caller takes its fallback.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "olmex_core/base/json_text.hpp"

namespace olmex::llm_client {

inline constexpr const char* UNAVAILABLE = "fonction indisponible en local sans clé API";

// Raised by every language-model call; its text is always UNAVAILABLE.
class LLMUnavailable : public std::runtime_error {
 public:
  LLMUnavailable() : std::runtime_error(UNAVAILABLE) {}
};

// `messages` holds maps {role, content}. Always throws LLMUnavailable.
[[noreturn]] std::string llm_chat(const Json& messages, double temperature = 0.3,
                                  int max_tokens = 4096,
                                  const std::optional<std::string>& model = std::nullopt);

// Always throws LLMUnavailable.
[[noreturn]] std::string call_llm(const std::string& prompt, const std::string& system = "",
                                  double temperature = 0.2, int max_tokens = 4096,
                                  const std::optional<std::string>& model = std::nullopt);

// Tags proposed for a memory: always none.
std::vector<std::string> auto_tag(const std::string& content, const std::string& memory_type,
                                  const std::string& project);

// The language-model provider in use: always "none".
std::string active_provider();

}  // namespace olmex::llm_client
