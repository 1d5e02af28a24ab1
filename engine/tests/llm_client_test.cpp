/*
 * Pins what the language-model client and the reranker do without a provider: a chat call throws
 * LLMUnavailable, tagging comes back empty, and a reranked list is the list that was given.
 */
#include "olmex_core/model/llm_client.hpp"

#include <gtest/gtest.h>

#include "olmex_core/model/reranker.hpp"

namespace olmex {
namespace {

TEST(LlmClient, EveryCallIsUnavailable) {
  const Json messages = Json::array({{{"role", "user"}, {"content", "bonjour"}}});
  try {
    llm_client::llm_chat(messages);
    FAIL() << "llm_chat returned";
  } catch (const llm_client::LLMUnavailable& e) {
    EXPECT_STREQ(e.what(), "fonction indisponible en local sans clé API");
  }
  EXPECT_THROW(llm_client::call_llm("prompt"), llm_client::LLMUnavailable);
  EXPECT_TRUE(llm_client::auto_tag("texte", "note", "p").empty());
  EXPECT_EQ(llm_client::active_provider(), "none");
}

TEST(Reranker, GivesTheListBackUnchanged) {
  const Json memories = Json::array({{{"id", "b"}}, {{"id", "a"}}, {{"id", "c"}}});
  // The third argument, 1, does not shorten the list: b, a and c all come back.
  EXPECT_EQ(reranker::rerank("q", memories, 1), memories);
}

}  // namespace
}  // namespace olmex
