#pragma once
// Random identifiers for new rows (memories, plans and their records).

#include <string>

namespace olmex {

// A random (version 4) UUID in its 36-character lower-case text form, from the system's
// cryptographic random source. Throws std::runtime_error when that source fails.
std::string new_uuid();

}  // namespace olmex
