#pragma once
// Small functions shared by every memory operation: clocks, metadata encoding entry points,
// scores, the memory output map, where-filter builders, period words, the private marker and
// the guess of a project from a working folder. No state, no storage; safe from any thread.

#include <chrono>
#include <string>

#include "olmex_core/json_text.hpp"

namespace olmex::helpers {

using Clock = std::chrono::system_clock;

// `at` as an ISO 8601 UTC timestamp with microseconds and "+00:00", for example
// 2026-04-03T07:05:09.250000+00:00; the fraction is left out when the microseconds are zero.
std::string iso_utc(Clock::time_point at);

// The current UTC time in that form.
std::string now_iso();

// When the fact a memory holds was last said or rewritten: `content_updated_at` when it is a
// non-empty text, else `created_at` when it is, else "". Takes stored metadata or a memory
// output map. Never `updated_at`, which also moves on tag, importance or project changes.
std::string fact_timestamp(const Json& metadata);

}  // namespace olmex::helpers
