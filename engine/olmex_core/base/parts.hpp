#pragma once
// Running independent parts of one piece of work on several threads.

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace olmex::parts {

// Calls `run(part)` for every part below `count`: part 0 on the calling thread, each other on a
// thread of its own (on the calling thread when no thread can be had). Returns once every part
// has ended, then throws the first exception of a part, in part order, if any.
template <typename Run>
void run_all(std::size_t count, const Run& run) {
  std::vector<std::exception_ptr> errors(count);
  const auto guarded = [&](std::size_t part) {
    try {
      run(part);
    } catch (...) {
      errors[part] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t part = 1; part < count; ++part) {
      try {
        threads.emplace_back(guarded, part);
      } catch (const std::system_error&) {
        guarded(part);
      }
    }
    if (count > 0) guarded(0);
  }
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace olmex::parts
