#pragma once
// Reading a small file that must be an ordinary file: a folder, a named pipe, a socket or a
// device at that path is refused before a byte is read, so a reader never blocks waiting for a
// pipe's writer and never reads a device. Safe from any thread.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/types.h>

namespace olmex::regular_file {

// The path names something that is not an ordinary file; what() says so in French.
class NotRegular : public std::runtime_error {
 public:
  NotRegular();
};

// Whether a symbolic link at the path itself is followed or refused.
enum class Links { follow, refuse };

// The whole content of the ordinary file at `path`, or none when nothing is there (a dangling
// link counts as nothing when links are followed, and so does a path through a file). The file is opened without waiting and
// judged on the open descriptor; with `mode`, that same open file is then given the mode, so a
// file swapped in at the path meanwhile is never the one changed. Throws NotRegular, and
// std::system_error with the system's error for any other failure: no permission, a read
// error, and with Links::refuse a symbolic link (ELOOP).
std::optional<std::string> read(const std::filesystem::path& path, Links links = Links::follow,
                                std::optional<mode_t> mode = std::nullopt);

}  // namespace olmex::regular_file
