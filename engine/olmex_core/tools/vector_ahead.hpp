#pragma once
// A question vector computed ahead: the embedding of a text starts on a thread of its own while
// the caller goes on with work that does not need it, and serves a later request for the same
// text. Search's version finder embeds the first result's text; that text is known before the
// bridge pass, which leaves the first result in place, so its embedding runs beside the pass.
// Destroying a VectorAhead waits for its embedding when it still runs, taken or not.

#include <future>
#include <string>

#include "olmex_core/model/embedder.hpp"

namespace olmex::vector_ahead {

class VectorAhead {
 public:
  // Nothing computed ahead: `of` embeds.
  VectorAhead() = default;
  // Starts the query embedding of `text`.
  explicit VectorAhead(std::string text);

  // The query vector of `text`: the one computed ahead when it is of that text and not taken
  // yet, else one embedded now. An error of the embedding ahead reaches the caller that takes
  // its vector, as it would have without the early start, and only that caller.
  embedder::Vector of(const std::string& text);

 private:
  std::string text_;
  std::future<embedder::Vector> vector_;
};

}  // namespace olmex::vector_ahead
