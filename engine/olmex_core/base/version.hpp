#pragma once

namespace olmex {

// The engine's release, printed by `olmex-core --version` and reported to clients.
inline constexpr const char* kVersion = "0.1.1";

}  // namespace olmex
