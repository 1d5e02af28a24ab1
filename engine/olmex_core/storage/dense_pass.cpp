/*
 * Scores each matrix row against the query as one minus their dot product; the pooled overload
 * cuts the rows into blocks and runs the single-thread overload on each, writing disjoint ranges
 * of out.
 */
#include "olmex_core/storage/dense_pass.hpp"

#include <algorithm>

namespace olmex::vault::index {

// The wider instructions of the processor are chosen when the program starts.
__attribute__((target_clones("default", "avx2", "avx512f")))
void distances_of(const float* matrix, std::size_t rows, std::size_t dimension, const float* query,
                  float* out) {
  constexpr std::size_t kLanes = 16;
  // For a dimension of 100, whole is 96 and the last four products go to tail.
  const std::size_t whole = dimension / kLanes * kLanes;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = matrix + r * dimension;
    float sums[kLanes] = {};
    for (std::size_t j = 0; j < whole; j += kLanes) {
      for (std::size_t k = 0; k < kLanes; ++k) sums[k] += row[j + k] * query[j + k];
    }
    float tail = 0;
    for (std::size_t j = whole; j < dimension; ++j) tail += row[j] * query[j];
    // Folds the upper half onto the lower, widths 8, 4, 2, 1, until sums[0] holds the total.
    for (std::size_t width = kLanes / 2; width > 0; width /= 2) {
      for (std::size_t k = 0; k < width; ++k) sums[k] += sums[k + width];
    }
    out[r] = 1.0f - (sums[0] + tail);
  }
}

void distances_of(const float* matrix, std::size_t rows, std::size_t dimension, const float* query,
                  float* out, PartPool& pool) {
  // Under 2048 rows, zero included, this gives one part; clamp needs a pool width of at least 1.
  const std::size_t parts = std::clamp<std::size_t>(rows / kRowsPerPart, 1, pool.width());
  // Rounded up so no row is left over: 5001 rows in 4 parts give blocks of 1251, the last 1248.
  const std::size_t block = (rows + parts - 1) / parts;
  pool.run(parts, [&](std::size_t part) {
    const std::size_t begin = std::min(rows, part * block);
    const std::size_t count = std::min(rows - begin, block);
    distances_of(matrix + begin * dimension, count, dimension, query, out + begin);
  });
}

}  // namespace olmex::vault::index
