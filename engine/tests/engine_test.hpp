#pragma once
// What most tests of the memory operations start from: a data folder of their own, the default
// settings, and the fake embedder in place of the model.

#include <gtest/gtest.h>

#include <memory>

#include "fake_embedder.hpp"
#include "test_support.hpp"

namespace olmex::testing {

class EngineTest : public ::testing::Test {
 protected:
  TempHome tmp;
  ScopedConfig defaults_;
  std::shared_ptr<FakeEmbedder> fake = std::make_shared<FakeEmbedder>();
  ScopedEmbedder use{fake};
};

}  // namespace olmex::testing
