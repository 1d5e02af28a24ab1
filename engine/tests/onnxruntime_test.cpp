#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

namespace {

// The inference library is installed and loadable from the test binary.
TEST(OnnxRuntime, CreatesAnEnvironment) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "olmex-test");
  EXPECT_EQ(std::string(Ort::GetVersionString()), "1.21.0");
}

}  // namespace
