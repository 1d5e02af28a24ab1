#pragma once
// The exact pass of dense search: the cosine distance of a query to every row of a matrix of
// normalised vectors. The rows can be split over the threads of a pool; a row's distance is the
// same float whichever part computes it, so the split changes no ranking. Safe from any thread.

#include <cstddef>

#include "olmex_core/base/part_pool.hpp"

namespace olmex::vault::index {

// Fewest rows a part of a split pass takes: below that, waking a thread costs more than the
// rows it would take.
inline constexpr std::size_t kRowsPerPart = 1024;

// out[r] = 1 - (row r . query) for the `rows` rows of `dimension` values of `matrix`, computed on
// the calling thread. Each row runs through the same sixteen partial sums, added up in one fixed
// order, so identical rows get identical distances whatever their place.
void distances_of(const float* matrix, std::size_t rows, std::size_t dimension, const float* query,
                  float* out);

// The same distances, the rows cut in consecutive blocks of at least kRowsPerPart rows, one
// block per part of `pool`.
void distances_of(const float* matrix, std::size_t rows, std::size_t dimension, const float* query,
                  float* out, PartPool& pool);

}  // namespace olmex::vault::index
