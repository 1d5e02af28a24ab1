#include "olmex_core/base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace olmex::regular_file {

namespace {

std::system_error os_error(const std::filesystem::path& path) {
  return std::system_error(errno, std::generic_category(), path.string());
}

// Closes the descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

NotRegular::NotRegular() : std::runtime_error("ce n'est pas un fichier ordinaire") {}

std::optional<std::string> read(const std::filesystem::path& path, Links links,
                                std::optional<mode_t> mode) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // ENOTDIR: a part of the path is a file, so nothing stands at the path either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw os_error(path);
  }
  const Descriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw os_error(path);
  if (!S_ISREG(info.st_mode)) throw NotRegular();
  if (mode && ::fchmod(file.get(), *mode) != 0) throw os_error(path);
  std::string bytes;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(path);
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace olmex::regular_file
