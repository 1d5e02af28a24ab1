#include "olmex_core/tools/vector_ahead.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_embedder.hpp"

namespace olmex::vector_ahead {
namespace {

using testing::FakeEmbedder;
using testing::ScopedEmbedder;
using Calls = std::vector<std::pair<std::string, std::string>>;

TEST(VectorAhead, TheSameTextTakesTheVectorComputedAheadAndAnotherIsEmbeddedNow) {
  const auto fake = std::make_shared<FakeEmbedder>();
  fake->set("loyer 900 €", FakeEmbedder::basis(0));
  fake->set("loyer 950 €", FakeEmbedder::basis(1));
  ScopedEmbedder use(fake);

  VectorAhead same("loyer 900 €");
  EXPECT_EQ(same.of("loyer 900 €"), FakeEmbedder::basis(0));
  EXPECT_EQ(fake->calls(), (Calls{{"loyer 900 €", "query"}}));
  // Taken once: asked again, it embeds again.
  EXPECT_EQ(same.of("loyer 900 €"), FakeEmbedder::basis(0));
  EXPECT_EQ(fake->calls().size(), 2u);

  {
    VectorAhead other("loyer 900 €");
    EXPECT_EQ(other.of("loyer 950 €"), FakeEmbedder::basis(1));
  }  // waits for its embedding ahead, unused
  VectorAhead none;
  EXPECT_EQ(none.of("loyer 950 €"), FakeEmbedder::basis(1));
  // The unused one ahead ran beside the one embedded now, in either order.
  Calls calls = fake->calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{{"loyer 900 €", "query"},
                          {"loyer 900 €", "query"},
                          {"loyer 900 €", "query"},
                          {"loyer 950 €", "query"},
                          {"loyer 950 €", "query"}}));
}

// A model that fails every embedding.
class BrokenModel : public embedder::Embedder {
 public:
  embedder::Vector embed(std::string_view, std::string_view) override {
    throw std::runtime_error("modèle illisible");
  }
};

TEST(VectorAhead, AnErrorAheadReachesOnlyTheCallerThatTakesTheVector) {
  ScopedEmbedder use(std::make_shared<BrokenModel>());
  VectorAhead taken("loyer 900 €");
  EXPECT_THROW(taken.of("loyer 900 €"), std::runtime_error);
  { VectorAhead left("loyer 900 €"); }  // never taken: its error goes with it
}

}  // namespace
}  // namespace olmex::vector_ahead
