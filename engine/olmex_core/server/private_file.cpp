/*
 * Writes a whole file afresh and, for a replacement, renames it over the target only once it is
 * complete. Both ways pass through one routine that creates the file, gathers small pieces in a
 * buffer, then sets the mode, flushes and closes in that order. A failure after creation removes
 * the unfinished file and throws; system errors become filesystem_error.
 */
#include "olmex_core/server/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>

namespace olmex::private_file {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Creates `path` afresh as write_exact does and writes into it what `produce` hands its writer,
// through a buffer, so that many small pieces cost few calls.
void write_produced(const fs::path& path, mode_t mode, const std::function<void(const Write&)>& produce) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove", path, errno);
  // O_EXCL makes the call fail if something reappears at the path after the unlink, instead of
  // opening it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create", path, errno);
  bool closed = false;
  const auto abandon = [&](const char* what) {
    // Saved first because close and unlink may overwrite errno.
    const int error = errno;
    ::close(fd);
    // Tells the catch block below that the descriptor is gone, so that it is not closed twice.
    closed = true;
    ::unlink(path.c_str());
    fail(what, path, error);
  };
  const auto write_all = [&](std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        abandon("cannot write");
      }
      // A write may be partial: if 4 of 10 bytes go out, the next turn sends the other 6.
      written += static_cast<std::size_t>(n);
    }
  };
  constexpr std::size_t kBuffer = std::size_t{1} << 18;
  std::string buffer;
  const Write write = [&](std::string_view bytes) {
    // Held bytes go out before a piece that does not fit, which keeps the order: with 200000 held
    // and 100000 arriving, the sum passes 262144, so 200000 are written and 100000 held.
    if (buffer.size() + bytes.size() > kBuffer) {
      write_all(buffer);
      buffer.clear();
    }
    if (bytes.size() >= kBuffer) {
      write_all(bytes);
    } else {
      buffer += bytes;
    }
  };
  try {
    produce(write);
  } catch (...) {
    if (!closed) {
      ::close(fd);
      ::unlink(path.c_str());
    }
    throw;
  }
  write_all(buffer);
  // The creation mask may have narrowed the mode given to open().
  if (::fchmod(fd, mode) != 0) abandon("cannot set the mode of");
  if (::fsync(fd) != 0) abandon("cannot flush");
  // abandon is not used here, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    fail("cannot close", path, error);
  }
}

// Moves `temporary` over `target`, or removes it.
void rename_over(const fs::path& temporary, const fs::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("cannot replace", target, error);
  }
}

}  // namespace

void write_exact(const fs::path& path, std::string_view bytes, mode_t mode) {
  write_produced(path, mode, [bytes](const Write& write) { write(bytes); });
}

fs::path temporary_for(const fs::path& target, std::string_view separator) {
  std::ostringstream thread;
  // A thread id has no portable numeric form, so its hash goes into the name.
  thread << std::hash<std::thread::id>{}(std::this_thread::get_id());
  return target.parent_path() / ("." + target.filename().string() + std::string(separator) +
                                 std::to_string(::getpid()) + "." + thread.str());
}

void replace(const fs::path& target, std::string_view bytes, mode_t mode,
             const fs::path& temporary) {
  write_exact(temporary, bytes, mode);
  rename_over(temporary, target);
}

void replace_written(const fs::path& target, mode_t mode, const fs::path& temporary,
                     const std::function<void(const Write&)>& produce) {
  write_produced(temporary, mode, produce);
  rename_over(temporary, target);
}

}  // namespace olmex::private_file
