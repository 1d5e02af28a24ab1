/*
 * Embeds a text on another thread at construction; of() hands that vector out once, since get()
 * empties the future, and embeds afresh otherwise.
 */
#include "olmex_core/tools/vector_ahead.hpp"

#include <utility>

namespace olmex::vector_ahead {

VectorAhead::VectorAhead(std::string text)
    : text_(std::move(text)),
      vector_(std::async(std::launch::async,
                         [text = text_] { return embedder::embed_query(text); })) {}

embedder::Vector VectorAhead::of(const std::string& text) {
  if (vector_.valid() && text == text_) return vector_.get();
  return embedder::embed_query(text);
}

}  // namespace olmex::vector_ahead
