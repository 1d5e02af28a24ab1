/*
 * Checks how text becomes an embedding, from token ids through the model run to the pooled vector,
 * against values these tests work out for themselves. The ids expected come from the tokenizer
 * read directly, and the vectors expected from the formula of a tiny model whose output is known,
 * so neither rests on the embedder's own arithmetic. Each test gets a fresh data folder and
 * default settings, and nearly all of them copy the model files in before embedding. Later tests
 * damage, remove and restore those files between calls, embed from several threads, and swap the
 * model for a fake.
 */
#include "olmex_core/model/embedder.hpp"

#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <sentencepiece_processor.h>

#include "fake_embedder.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/model/models.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace olmex::embedder {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int64_t>;

// The source that install_model copies from. Tests truncate and delete only the copies, so this
// folder stays intact for the next test.
const fs::path TEST_MODEL = olmex::testing::build_dir() / "test-model";

// The tiny model's tokenizer, read directly, to spell out the expected ids.
const sentencepiece::SentencePieceProcessor& reference_tokenizer() {
  // Loaded once, on first use, and never deleted, so no destructor runs at exit. If the lambda
  // throws, the static stays uninitialised and the next call tries again.
  static const auto* tokenizer = [] {
    auto* sp = new sentencepiece::SentencePieceProcessor();
    if (!sp->Load((TEST_MODEL / "sentencepiece.bpe.model").string()).ok()) throw std::runtime_error("tokenizer");
    return sp;
  }();
  return *tokenizer;
}

// The model ids of one piece of text without special tokens: SentencePiece's ids plus one, its
// unknown id 0 as 3.
Ids encoded(const std::string& text) {
  std::vector<int> pieces;
  EXPECT_TRUE(reference_tokenizer().Encode(text, &pieces).ok());
  Ids ids;
  for (const int id : pieces) ids.push_back(id == 0 ? 3 : id + 1);
  return ids;
}

// Takes one exact vocabulary piece and does no splitting. Unlike encoded(), it does not turn the
// unknown id into 3: a piece outside the vocabulary would give 0 + 1 = 1, so pass only pieces that
// exist.
std::int64_t piece(const std::string& text) { return reference_tokenizer().PieceToId(text) + 1; }

Ids cat(std::initializer_list<Ids> parts) {
  Ids all;
  for (const Ids& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What the tiny model computes for `ids`: sin(id * w + p) at each position, w and p being even
// ramps over the 384 values (0.01 to 3 and 0 to pi, as float), then mean and unit length.
Vector expected_vector(const Ids& ids) {
  std::vector<double> sum(DIMENSION, 0.0);
  const double last = DIMENSION - 1;
  for (const std::int64_t id : ids) {
    for (std::size_t k = 0; k < DIMENSION; ++k) {
      // The last step is set outright so that the ramp ends on exactly 3 and pi, free of rounding.
      // At k = 0 the weight is 0.01 and the phase 0, so id 0 adds sin(0) = 0 there.
      const float w = k == DIMENSION - 1 ? 3.0f : static_cast<float>(0.01 + k * (3.0 - 0.01) / last);
      const float p = k == DIMENSION - 1 ? static_cast<float>(std::numbers::pi)
                                         : static_cast<float>(k * std::numbers::pi / last);
      // Must stay in single precision, as in the model. For id 250001 and a weight of 3 the
      // argument is near 750003, where neighbouring floats lie 0.0625 apart; computing it in
      // double would shift the sine far beyond the tolerance of expect_near.
      const float argument = static_cast<float>(id) * w + p;
      sum[k] += std::sin(static_cast<double>(argument));
    }
  }
  double squares = 0;
  for (double& v : sum) {
    // `ids` must not be empty, or this divides zero by zero. Ids from token_ids meet that, since
    // even an empty text gives {0, 2}.
    v /= static_cast<double>(ids.size());
    squares += v * v;
  }
  Vector out;
  for (const double v : sum) out.push_back(static_cast<float>(v / std::sqrt(squares)));
  return out;
}

double norm(const Vector& v) {
  double squares = 0;
  for (const float x : v) squares += static_cast<double>(x) * x;
  return std::sqrt(squares);
}

void expect_near(const Vector& actual, const Vector& expected) {
  // Guards the indexing below. ASSERT_EQ only leaves this helper, so the calling test goes on
  // after a size mismatch.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < actual.size(); ++k) EXPECT_NEAR(actual[k], expected[k], 5e-4) << "value " << k;
}

// A data folder of its own, holding the tiny model as the local model "e5-small".
class EmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override { config::install(config::load({})); }
  // Puts the defaults back so that a set_prefixed(false) does not reach the next test. home_ is a
  // member, built before SetUp and destroyed after TearDown, so it is there for both loads.
  void TearDown() override { config::install(config::load({})); }

  fs::path model_folder() const { return config::models_dir() / "e5-small"; }

  // Whatever variant is asked for, it lands under the name model.onnx. Overwriting matters because
  // tests call this a second time to repair files they have damaged, and copy_file would otherwise
  // throw on an existing target.
  void install_model(const std::string& onnx_file = "model.onnx") {
    fs::create_directories(model_folder());
    fs::copy_file(TEST_MODEL / onnx_file, model_folder() / "model.onnx", fs::copy_options::overwrite_existing);
    fs::copy_file(TEST_MODEL / "sentencepiece.bpe.model", model_folder() / "sentencepiece.bpe.model",
                  fs::copy_options::overwrite_existing);
  }

  void set_prefixed(bool prefixed) {
    config::Config c = config::load({});
    c.EMBED_PREFIXED = prefixed;
    config::install(c);
  }

  testing::TempHome home_;
};

TEST_F(EmbedderTest, TokenIdsFollowTheModelsVocabulary) {
  install_model();
  // The id expected where whitespace comes right before the end or a special token. A run of
  // spaces or a no-break space gives it once, while whitespace after a special token gives
  // nothing.
  const Ids boundary{6};
  struct Case {
    std::string text;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"", {0, 2}},
      {"chat", {0, piece("\u2581chat"), 2}},
      {"query: ", cat({{0}, encoded("query:"), boundary, {2}})},
      {"le chat dort", cat({{0}, encoded("le chat dort"), {2}})},
      {"le chat ", cat({{0}, encoded("le chat"), boundary, {2}})},
      {"le chat   ", cat({{0}, encoded("le chat"), boundary, {2}})},
      {"le chat\u00a0", cat({{0}, encoded("le chat"), boundary, {2}})},
      {"le chat<mask>dort", cat({{0}, encoded("le chat"), {250001}, encoded("dort"), {2}})},
      {"le chat <mask> dort", cat({{0}, encoded("le chat"), boundary, {250001}, encoded("dort"), {2}})},
      {"<s><pad></s><unk><mask>", {0, 0, 1, 2, 3, 250001, 2}},
      {"<mask", cat({{0}, encoded("<mask"), {2}})},
      {"\u6f22", {0, piece("\u2581"), 3, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(token_ids(c.text), c.expected) << '"' << c.text << '"';
}

TEST_F(EmbedderTest, LongTextsAreCutTo512Ids) {
  install_model();
  std::string words;
  for (int i = 0; i < 3000; ++i) words += "le chat dort sur le canapé ";
  const Ids ids = token_ids(words);
  ASSERT_EQ(ids.size(), MAX_TOKENS);
  const Ids whole = encoded(words);
  // The cut falls on the text's ids, not on the finished list: 0, then the first 510, then 2,
  // which makes 512. The closing 2 therefore survives.
  EXPECT_EQ(ids, cat({{0}, Ids(whole.begin(), whole.begin() + 510), {2}}));

  std::string masks;
  for (int i = 0; i < 600; ++i) masks += "<mask>";
  EXPECT_EQ(token_ids(masks), cat({{0}, Ids(510, 250001), {2}}));
}

TEST_F(EmbedderTest, VectorIsTheUnitMeanOfTheModelsOutput) {
  install_model();
  for (const std::string text : {"Le chat dort sur le canapé.", "", "We decided to use SQLite."}) {
    const Vector vector = embed_query(text);
    EXPECT_EQ(vector.size(), DIMENSION);
    EXPECT_NEAR(norm(vector), 1.0, 1e-5);
    // The ids come from token_ids itself, which the first test pins down, so this compares only
    // the model run, the mean and the scaling. The empty text still carries its prefix.
    expect_near(vector, expected_vector(token_ids("query: " + text)));
  }
}

TEST_F(EmbedderTest, GivesTokenTypesOnlyToAModelThatDeclaresThem) {
  install_model("model-token-types.onnx");
  EXPECT_EQ(session().GetInputCount(), 3u);
  // The zero token types add nothing, so the vector is the one of the plain model.
  expect_near(embed_document("le chat"), expected_vector(token_ids("passage: le chat")));
}

TEST_F(EmbedderTest, RuntimeMessagesGoToTheEngineLog) {
  install_model();
  // Opened before the embedding call so that it holds whatever the runtime reports during it, on
  // opening the model or on running it.
  testing::LogCapture log;
  embed_query("le chat");
  EXPECT_THAT(log.messages(), ::testing::Contains(::testing::AllOf(::testing::StartsWith("ONNX Runtime : "),
                                                                    ::testing::HasSubstr("'half'"))));
}

TEST_F(EmbedderTest, PrefixesFollowTheKind) {
  install_model();
  const Vector query = embed("le chat", "query");
  const Vector passage = embed("le chat", "passage");
  // Shows first that the two kinds differ; without that, the equalities below would prove little.
  // They state that a prefix already present is not added twice, that an unknown kind counts as a
  // passage, and that no text equals an empty one.
  EXPECT_NE(query, passage);
  EXPECT_EQ(embed("query: le chat", "query"), query);
  EXPECT_EQ(embed_query("le chat"), query);
  EXPECT_EQ(embed("passage: le chat", "passage"), passage);
  EXPECT_EQ(embed_document("le chat"), passage);
  EXPECT_EQ(embed("le chat", "other"), passage);
  EXPECT_EQ(embed(std::nullopt), embed(""));
  expect_near(embed(""), expected_vector(token_ids("query: ")));

  set_prefixed(false);
  // With prefixes off, "query: " is plain text like any other and the kind no longer changes the
  // result.
  EXPECT_NE(embed("le chat"), embed("query: le chat"));
  expect_near(embed("le chat"), expected_vector(token_ids("le chat")));
  EXPECT_EQ(embed("le chat", "passage"), embed("le chat", "query"));
}

TEST_F(EmbedderTest, MissingFilesStopEmbeddingEvenOnceLoaded) {
  install_model();
  const Vector before = embed_query("le chat");
  fs::remove(model_folder() / "sentencepiece.bpe.model");
  const std::string message = fmt::format(
      "Le modèle d'embeddings « e5-small » n'est pas installé (attendu dans {}). "
      "Téléchargez-le une fois avec : olmex-core models download",
      model_folder().string());
  // Two rounds, because the first failure must not alter the second: both have to give the same
  // message, although the model was already loaded and used above.
  for (int i = 0; i < 2; ++i) {
    try {
      embed_query("le chat");
      ADD_FAILURE() << "no error";
    } catch (const models::ModelMissing& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_THROW(token_ids("le chat"), models::ModelMissing);
  install_model();
  EXPECT_EQ(embed_query("le chat"), before);
}

TEST_F(EmbedderTest, AModelThatDoesNotOpenIsTriedAgainNextTime) {
  install_model();
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the next line reads the file.
  std::ofstream(model_folder() / "model.onnx", std::ios::trunc) << "not a model";
  EXPECT_THROW(embed_query("le chat"), Ort::Exception);
  install_model();
  std::ofstream(model_folder() / "sentencepiece.bpe.model", std::ios::trunc) << "not a tokenizer";
  // The model file is good again here, so the failure comes from the tokenizer. Ort::Exception
  // does not derive from std::runtime_error, so the two checks cannot stand in for each other.
  EXPECT_THROW(embed_query("le chat"), std::runtime_error);
  install_model();
  expect_near(embed_query("le chat"), expected_vector(token_ids("query: le chat")));
}

TEST_F(EmbedderTest, ThreadsShareOneLoad) {
  install_model();
  const std::vector<std::string> texts = {"le chat", "la pluie", "the team", "SQLite", "le café", "tests"};
  // Sized before the threads start: each one writes its own element and nothing reallocates, so no
  // lock is needed. `i` is captured by value because the loop goes on changing it.
  std::vector<Vector> results(texts.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = embed_query(texts[i]); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(results[i], embed_query(texts[i])) << texts[i];
}

TEST_F(EmbedderTest, AFakeTakesTheModelsPlace) {
  auto fake = std::make_shared<testing::FakeEmbedder>();
  fake->set("le chat dort", testing::FakeEmbedder::basis(0));
  fake->set("le chat sommeille", testing::FakeEmbedder::blend(0, 1, 0.95));
  {
    testing::ScopedEmbedder use(fake);
    EXPECT_EQ(embed_query("le chat dort"), testing::FakeEmbedder::basis(0));
    const Vector near = embed_document("le chat sommeille");
    // 0.95 on axis 0 and a length of 1 leave sqrt(1 - 0.9025), about 0.312, for the rest of the
    // vector.
    EXPECT_NEAR(near[0], 0.95, 1e-6);
    EXPECT_NEAR(norm(near), 1.0, 1e-6);
    const Vector other = embed_query("autre chose");
    EXPECT_NEAR(norm(other), 1.0, 1e-5);
    EXPECT_EQ(embed_query("autre chose"), other);
    EXPECT_LT(std::abs(other[0]), 0.3);
    // The fake sees the bare text and the kind, without a prefix, and records repeated calls too.
    EXPECT_EQ(fake->calls(), (std::vector<std::pair<std::string, std::string>>{
                                 {"le chat dort", "query"},
                                 {"le chat sommeille", "passage"},
                                 {"autre chose", "query"},
                                 {"autre chose", "query"}}));
  }
  // The model is back, and it is not installed in this data folder.
  EXPECT_THROW(embed_query("le chat dort"), models::ModelMissing);
}

}  // namespace
}  // namespace olmex::embedder
