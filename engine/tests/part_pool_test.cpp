// Jobs split in parts on kept threads: every part runs once, on whatever thread, errors come back
// in part order, and callers that meet on one pool each get their whole job done.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "olmex_core/base/part_pool.hpp"

namespace olmex {
namespace {

TEST(PartPoolTest, RunsEveryPartOnceWhateverTheWidth) {
  for (const std::size_t helpers : {0u, 1u, 3u}) {
    PartPool pool(helpers);
    EXPECT_EQ(pool.width(), helpers + 1);
    // Fewer parts than threads, as many, and more (the caller takes those beyond).
    for (const std::size_t parts : {0u, 1u, 2u, 4u, 9u}) {
      for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> runs(parts);
        pool.run(parts, [&](std::size_t part) { runs[part] += 1; });
        for (std::size_t part = 0; part < parts; ++part) {
          ASSERT_EQ(runs[part], 1) << helpers << " helpers, part " << part << " of " << parts;
        }
      }
    }
  }
}

TEST(PartPoolTest, RethrowsTheFirstErrorInPartOrderAfterEveryPartRan) {
  PartPool pool(3);
  for (const std::size_t parts : {2u, 4u, 7u}) {
    std::atomic<std::size_t> ran{0};
    try {
      pool.run(parts, [&](std::size_t part) {
        ++ran;
        if (part >= 1) throw std::runtime_error("part " + std::to_string(part));
      });
      FAIL() << "no error from " << parts << " parts";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "part 1");
    }
    EXPECT_EQ(ran, parts);
    // The pool serves the next job after a failed one.
    std::atomic<std::size_t> next{0};
    pool.run(parts, [&](std::size_t) { ++next; });
    EXPECT_EQ(next, parts);
  }
}

TEST(PartPoolTest, CallersThatMeetEachGetTheirWholeJob) {
  PartPool pool(2);
  constexpr std::size_t kCallers = 4, kRounds = 200, kParts = 5;
  std::vector<std::atomic<std::size_t>> done(kCallers);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (std::size_t round = 0; round < kRounds; ++round) {
        std::vector<std::atomic<int>> runs(kParts);
        pool.run(kParts, [&](std::size_t part) { runs[part] += 1; });
        std::size_t whole = 0;
        for (const auto& r : runs) whole += r == 1 ? 1 : 0;
        if (whole == kParts) ++done[c];
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (std::size_t c = 0; c < kCallers; ++c) EXPECT_EQ(done[c], kRounds) << "caller " << c;
}

}  // namespace
}  // namespace olmex
