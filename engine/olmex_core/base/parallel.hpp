#pragma once
// Work split in parts that share nothing, done on threads of their own.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace olmex {

// Runs work(part) for every part in [0, parts): the calling thread takes part 0, a thread each
// the others (a thread that cannot start leaves its part to the caller). Returns once every part
// is done; then rethrows the error of the first part, in part order, that threw.
template <typename Work>
void run_parts(std::size_t parts, Work&& work) {
  std::vector<std::exception_ptr> errors(parts);
  const auto guarded = [&](std::size_t part) {
    try {
      work(part);
    } catch (...) {
      errors[part] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t part = 1; part < parts; ++part) {
    try {
      workers.emplace_back(guarded, part);
    } catch (const std::system_error&) {
      guarded(part);
    }
  }
  if (parts > 0) guarded(0);
  for (auto& worker : workers) worker.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

// Calls work(k) for every k in [0, count) on up to one thread a core, each thread taking the
// next k left as it finishes one: for parts of uneven cost. Returns and rethrows as run_parts.
template <typename Work>
void run_each(std::size_t count, const Work& work) {
  static const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<std::size_t> next{0};
  run_parts(std::min(count, hardware), [&](std::size_t) {
    for (std::size_t k = next++; k < count; k = next++) work(k);
  });
}

}  // namespace olmex
