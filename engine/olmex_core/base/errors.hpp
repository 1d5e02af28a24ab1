#pragma once
// Exceptions that cross modules. Each carries a message ready to show to the user or the
// assistant; the outer layers (MCP, REST, command line) turn them into replies.

#include <stdexcept>
#include <string>

namespace olmex {

// Invalid argument or value: the message says what was refused (French for memory operations).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key that a fixed table does not hold; the message names the key.
class LookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The readable name of the exception's dynamic type (e.g. "olmex::ValueError"), for a log line
// that must not carry the message, which may quote a memory.
std::string error_kind(const std::exception& error);

}  // namespace olmex
