#include "olmex_core/model/embedder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>
#include <sentencepiece_processor.h>
#include <spdlog/spdlog.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/model/models.hpp"

namespace olmex::embedder {

namespace {

namespace fs = std::filesystem;

// Ids of the model's vocabulary that do not come from SentencePiece.
constexpr std::int64_t START_ID = 0;
constexpr std::int64_t END_ID = 2;
constexpr std::int64_t UNKNOWN_ID = 3;
constexpr std::int64_t WORD_BOUNDARY_ID = 6;  // the lone "▁" piece
// SentencePiece's ids are one below the model's; its own unknown id is 0.
constexpr int SP_UNKNOWN_ID = 0;
constexpr std::int64_t SP_ID_OFFSET = 1;

constexpr std::array<std::pair<std::string_view, std::int64_t>, 5> SPECIAL_TOKENS = {{
    {"<s>", 0}, {"<pad>", 1}, {"</s>", 2}, {"<unk>", 3}, {"<mask>", 250001}}};

constexpr std::size_t MAX_TEXT_IDS = MAX_TOKENS - 2;

// One local model, loaded once and then shared by every thread without a lock: ONNX Runtime
// sessions and SentencePiece processors both allow concurrent use.
struct LoadedModel {
  Ort::Session session;
  sentencepiece::SentencePieceProcessor tokenizer;
  std::set<std::string, std::less<>> input_names;
  std::string first_output;
};

// ONNX Runtime's own messages go to the engine log, so that standard error keeps one format.
void ORT_API_CALL log_runtime_message(void*, OrtLoggingLevel severity, const char*, const char*, const char*,
                                      const char* message) {
  const spdlog::level::level_enum level = severity >= ORT_LOGGING_LEVEL_FATAL   ? spdlog::level::critical
                                          : severity >= ORT_LOGGING_LEVEL_ERROR ? spdlog::level::err
                                          : severity >= ORT_LOGGING_LEVEL_WARNING ? spdlog::level::warn
                                                                                  : spdlog::level::debug;
  spdlog::log(level, "ONNX Runtime : {}", message);
}

struct Runtime {
  // Declared first: outlives the sessions.
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "olmex", log_runtime_message, nullptr};
  std::mutex load_lock;                              // one thread loads, the others wait
  std::shared_mutex cache_lock;                      // guards `cache` only, never held while loading
  std::map<std::string, std::unique_ptr<LoadedModel>, std::less<>> cache;  // by model folder
};

Runtime& runtime() {
  static Runtime instance;
  return instance;
}

void check(const sentencepiece::util::Status& status) {
  if (!status.ok()) throw std::runtime_error(status.ToString());
}

std::unique_ptr<LoadedModel> open_model(Ort::Env& env, const fs::path& folder) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(static_cast<int>(config::current().ONNX_THREADS));
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  std::unique_ptr<LoadedModel> model(
      new LoadedModel{Ort::Session(env, (folder / "model.onnx").c_str(), options), {}, {}, {}});
  check(model->tokenizer.Load((folder / "sentencepiece.bpe.model").string()));

  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < model->session.GetInputCount(); ++i) {
    model->input_names.emplace(model->session.GetInputNameAllocated(i, allocator).get());
  }
  if (model->session.GetOutputCount() == 0) throw std::runtime_error("le modèle d'embeddings n'a pas de sortie");
  model->first_output = model->session.GetOutputNameAllocated(0, allocator).get();
  return model;
}

LoadedModel* cached(Runtime& rt, const std::string& key) {
  std::shared_lock read(rt.cache_lock);
  const auto found = rt.cache.find(key);
  return found == rt.cache.end() ? nullptr : found->second.get();
}

// The local model, after checking that its files are still there.
LoadedModel& loaded_model() {
  const fs::path folder = models::ensure(config::current().LOCAL_EMBED_MODEL);
  const std::string key = folder.string();
  Runtime& rt = runtime();
  if (LoadedModel* model = cached(rt, key)) return *model;
  std::lock_guard loading(rt.load_lock);
  if (LoadedModel* model = cached(rt, key)) return *model;  // another thread loaded it meanwhile
  std::unique_ptr<LoadedModel> model = open_model(rt.env, folder);
  std::unique_lock write(rt.cache_lock);
  return *rt.cache.emplace(key, std::move(model)).first->second;
}

// Whether the segment ends in white space as the model's normaliser sees it (a no-break space
// counts, several spaces count once). SentencePiece keeps its normaliser private, but its pieces
// are the normalised text cut up, so the normalised form of "a" + segment + "b" is their
// concatenation, which ends in "▁b" exactly when the segment's normalised end is white space.
bool ends_in_white_space(const sentencepiece::SentencePieceProcessor& tokenizer, std::string_view segment) {
  std::vector<std::string> pieces;
  check(tokenizer.Encode(fmt::format("a{}b", segment), &pieces));
  std::string normalised;
  for (const auto& piece : pieces) normalised += piece;
  return normalised.ends_with("\u2581b");
}

void append_segment(const sentencepiece::SentencePieceProcessor& tokenizer, std::string_view segment,
                    std::vector<std::int64_t>& ids) {
  if (segment.empty()) return;
  std::vector<int> pieces;
  check(tokenizer.Encode(segment, &pieces));
  for (const int id : pieces) ids.push_back(id == SP_UNKNOWN_ID ? UNKNOWN_ID : id + SP_ID_OFFSET);
  if (ends_in_white_space(tokenizer, segment)) ids.push_back(WORD_BOUNDARY_ID);
}

std::vector<std::int64_t> model_input(const sentencepiece::SentencePieceProcessor& tokenizer,
                                      std::string_view text) {
  std::vector<std::int64_t> ids;
  std::size_t segment_start = 0;
  std::size_t at = 0;
  // Past MAX_TEXT_IDS nothing more is kept, so the rest of a long text is not encoded.
  while (at < text.size() && ids.size() < MAX_TEXT_IDS) {
    const auto special = std::find_if(SPECIAL_TOKENS.begin(), SPECIAL_TOKENS.end(),
                                      [&](const auto& token) { return text.substr(at).starts_with(token.first); });
    if (special == SPECIAL_TOKENS.end()) {
      ++at;
      continue;
    }
    append_segment(tokenizer, text.substr(segment_start, at - segment_start), ids);
    ids.push_back(special->second);
    at += special->first.size();
    segment_start = at;
  }
  if (ids.size() < MAX_TEXT_IDS) append_segment(tokenizer, text.substr(segment_start), ids);
  if (ids.size() > MAX_TEXT_IDS) ids.resize(MAX_TEXT_IDS);
  ids.insert(ids.begin(), START_ID);
  ids.push_back(END_ID);
  return ids;
}

// Mean of the hidden states over the positions (every position is unmasked), scaled to unit length.
Vector pooled_unit_vector(const float* hidden, std::size_t positions) {
  std::vector<double> sum(DIMENSION, 0.0);
  for (std::size_t p = 0; p < positions; ++p) {
    for (std::size_t k = 0; k < DIMENSION; ++k) sum[k] += hidden[p * DIMENSION + k];
  }
  const double mask_total = std::max(static_cast<double>(positions), 1e-9);
  double squares = 0;
  for (double& value : sum) {
    value /= mask_total;
    squares += value * value;
  }
  const double norm = std::max(std::sqrt(squares), 1e-12);
  Vector out(DIMENSION);
  std::transform(sum.begin(), sum.end(), out.begin(), [&](double v) { return static_cast<float>(v / norm); });
  return out;
}

Vector run_model(LoadedModel& model, std::vector<std::int64_t> ids) {
  const std::size_t length = ids.size();
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(length)};
  std::vector<std::int64_t> mask(length, 1);
  std::vector<std::int64_t> types(length, 0);
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> inputs;
  std::vector<const char*> names;
  const auto add = [&](const char* name, std::vector<std::int64_t>& values) {
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, values.data(), length, shape.data(), shape.size()));
    names.push_back(name);
  };
  add("input_ids", ids);
  add("attention_mask", mask);
  if (model.input_names.contains("token_type_ids")) add("token_type_ids", types);

  const char* output_name = model.first_output.c_str();
  std::vector<Ort::Value> outputs =
      model.session.Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(), &output_name, 1);
  const auto info = outputs.at(0).GetTensorTypeAndShapeInfo();
  const std::vector<std::int64_t> expected{1, static_cast<std::int64_t>(length), DIMENSION};
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetShape() != expected) {
    throw std::runtime_error(fmt::format("sortie inattendue du modèle d'embeddings : [{}]",
                                         fmt::join(info.GetShape(), ", ")));
  }
  return pooled_unit_vector(outputs[0].GetTensorData<float>(), length);
}

class ModelEmbedder final : public Embedder {
 public:
  Vector embed(std::string_view text, std::string_view kind) override {
    const config::Config& cfg = config::current();
    std::string input(text);
    if (cfg.EMBED_PREFIXED) {
      const std::string& prefix = kind == "query" ? cfg.EMBED_QUERY_PREFIX : cfg.EMBED_PASSAGE_PREFIX;
      if (!input.starts_with(prefix)) input.insert(0, prefix);
    }
    LoadedModel& model = loaded_model();
    return run_model(model, model_input(model.tokenizer, input));
  }
};

std::mutex installed_lock;  // guards `installed`
std::shared_ptr<Embedder> installed;

std::shared_ptr<Embedder> model_embedder() {
  static const auto instance = std::make_shared<ModelEmbedder>();
  return instance;
}

std::shared_ptr<Embedder> active() {
  std::lock_guard lock(installed_lock);
  if (!installed) installed = model_embedder();
  return installed;
}

}  // namespace

std::shared_ptr<Embedder> install(std::shared_ptr<Embedder> replacement) {
  std::lock_guard lock(installed_lock);
  std::shared_ptr<Embedder> previous = installed ? installed : model_embedder();
  installed = replacement ? std::move(replacement) : model_embedder();
  return previous;
}

Vector embed(std::optional<std::string_view> text, std::string_view kind) {
  return active()->embed(text.value_or(""), kind);
}

Vector embed_query(std::optional<std::string_view> text) { return embed(text, "query"); }

Vector embed_document(std::optional<std::string_view> text) { return embed(text, "passage"); }

std::vector<std::int64_t> token_ids(std::string_view text) { return model_input(loaded_model().tokenizer, text); }

Ort::Session& session() { return loaded_model().session; }

}  // namespace olmex::embedder
