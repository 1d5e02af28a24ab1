// The quick text order agrees with the standard comparison, bytes above 0x7F and texts that
// share their first eight bytes included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "olmex_core/base/text_order.hpp"

namespace olmex {
namespace {

int sign(int value) { return (value > 0) - (value < 0); }

TEST(TextOrderTest, AgreesWithTheStandardComparison) {
  const std::vector<std::string> texts = {
      "", "2026", "2026-01-10T09:00:00+00:00", "2026-01-10T09:00:00+00:01", "2026-01-1",
      "2026-11-17", "2025-12-31T23:59:59", "été 2026", "ete 2026", "\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f",
      "\x80\x80\x80\x80\x80\x80\x80\x80", std::string("2026-01-\0x", 10), "2026-01-"};
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      EXPECT_EQ(sign(text::order(a, b)), sign(a.compare(b))) << a << " | " << b;
    }
  }
}

}  // namespace
}  // namespace olmex
