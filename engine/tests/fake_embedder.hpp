#pragma once
// A stand-in for the embedding model in tests that need chosen similarities: chosen vectors for
// chosen texts, and for any other text a fixed vector of its own (nearly orthogonal to the others).
//
//   auto fake = std::make_shared<FakeEmbedder>();
//   fake->set("le chat dort", FakeEmbedder::basis(0));
//   fake->set("le chat sommeille", FakeEmbedder::blend(0, 1, 0.95));  // similarity 0.95 to the first
//   ScopedEmbedder use(fake);  // embedder::embed goes to `fake` until `use` goes

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "olmex_core/model/embedder.hpp"

namespace olmex::testing {

class FakeEmbedder : public embedder::Embedder {
 public:
  // The unit vector along axis `i`.
  static embedder::Vector basis(std::size_t i) {
    embedder::Vector v(embedder::DIMENSION, 0.0f);
    v.at(i) = 1.0f;
    return v;
  }

  // A unit vector in the plane of axes `i` and `j` whose similarity to basis(i) is `similarity`.
  static embedder::Vector blend(std::size_t i, std::size_t j, double similarity) {
    embedder::Vector v(embedder::DIMENSION, 0.0f);
    v.at(i) = static_cast<float>(similarity);
    v.at(j) = static_cast<float>(std::sqrt(1.0 - similarity * similarity));
    return v;
  }

  // `text` (as the caller passes it, without prefix) embeds as `vector`, whatever its kind.
  void set(const std::string& text, embedder::Vector vector) {
    if (vector.size() != embedder::DIMENSION) throw std::invalid_argument("fake vector of the wrong size");
    std::lock_guard lock(mutex_);
    chosen_[text] = std::move(vector);
  }

  // Every call so far, as (text, kind), in order.
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // `work` runs once, at the start of the next embedding: a write that another writer makes
  // between an operation's read and its write, the embedding coming in between.
  void before_next(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    before_next_ = std::move(work);
  }

  embedder::Vector embed(std::string_view text, std::string_view kind) override {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      work = std::exchange(before_next_, nullptr);
    }
    if (work) work();
    std::lock_guard lock(mutex_);
    calls_.emplace_back(text, kind);
    const auto found = chosen_.find(text);
    return found != chosen_.end() ? found->second : unchosen(text);
  }

 private:
  // A unit vector drawn from the text's FNV-1a hash: the same text always gives the same one.
  static embedder::Vector unchosen(std::string_view text) {
    std::uint64_t state = 1469598103934665603ULL;
    for (const unsigned char c : text) state = (state ^ c) * 1099511628211ULL;
    embedder::Vector v(embedder::DIMENSION);
    double squares = 0;
    for (float& value : v) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      value = static_cast<float>(static_cast<std::int64_t>(state >> 11) % 2001 - 1000);
      squares += static_cast<double>(value) * value;
    }
    const double norm = std::sqrt(squares);
    for (float& value : v) value = static_cast<float>(value / norm);
    return v;
  }

  mutable std::mutex mutex_;
  std::map<std::string, embedder::Vector, std::less<>> chosen_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::function<void()> before_next_;
};

// Puts an embedder in place for the life of the object, then the previous one back.
class ScopedEmbedder {
 public:
  explicit ScopedEmbedder(std::shared_ptr<embedder::Embedder> replacement)
      : previous_(embedder::install(std::move(replacement))) {}
  ~ScopedEmbedder() { embedder::install(previous_); }
  ScopedEmbedder(const ScopedEmbedder&) = delete;
  ScopedEmbedder& operator=(const ScopedEmbedder&) = delete;

 private:
  std::shared_ptr<embedder::Embedder> previous_;
};

}  // namespace olmex::testing
