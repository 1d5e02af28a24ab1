#pragma once
// Text embeddings, computed on this machine by the local model (LOCAL_EMBED_MODEL) with ONNX
// Runtime, tokenised by SentencePiece from the model's own tokenizer file. The model is loaded at
// the first embedding and stays loaded for the life of the process; its files' presence is checked
// again at every embedding. Every function is safe to call from several threads at once.
//
// The functions go through the installed Embedder: the model by default, or a stand-in that tests
// put in its place with `install`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace Ort {
struct Session;
}

namespace olmex::embedder {

// Values of one embedding.
inline constexpr std::size_t DIMENSION = 384;
// Ids of one model input: the start id, at most 510 text ids, the end id.
inline constexpr std::size_t MAX_TOKENS = 512;

using Vector = std::vector<float>;

// What turns a text into a vector. Implementations must allow concurrent calls.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // The unit-length embedding of `text`; `kind` is "query" or "passage" (any other kind is
  // treated as "passage"). Throws models::ModelMissing when the model is absent.
  virtual Vector embed(std::string_view text, std::string_view kind) = 0;
};

// Puts `replacement` in place of the current embedder and returns the one it replaces; a null
// `replacement` puts the model back. Later calls of `embed` go to the new one.
std::shared_ptr<Embedder> install(std::shared_ptr<Embedder> replacement);

// The unit-length embedding of `text` (none counts as "") with the prefix of `kind` (see
// Embedder::embed): DIMENSION values. Throws models::ModelMissing when the model is absent or
// incomplete, even when it was loaded before; a model or tokenizer file that cannot be opened
// throws its library's error, and the next call tries again.
Vector embed(std::optional<std::string_view> text, std::string_view kind = "query");
Vector embed_query(std::optional<std::string_view> text);     // kind "query"
Vector embed_document(std::optional<std::string_view> text);  // kind "passage"

// The model input for `text`, whose prefix is already applied: 0, the text's ids (at most 510),
// 2. Literal "<s>", "<pad>", "</s>", "<unk>" and "<mask>" in the text give their own ids.
// Loads the model's tokenizer as `embed` does and throws as it does.
std::vector<std::int64_t> token_ids(std::string_view text);

// The loaded inference session of the local model (loaded when needed). For diagnostics only.
Ort::Session& session();

}  // namespace olmex::embedder
