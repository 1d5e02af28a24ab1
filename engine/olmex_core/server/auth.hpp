#pragma once
// The local access token of `serve` and the checks every request passes: the listen address,
// the peer's address and the bearer token. The token is drawn at run time on this machine and kept
// in the data folder's `token` file (mode 0600) across engine restarts; it is never logged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace olmex::auth {

namespace fs = std::filesystem;

// Paths served without the token.
inline constexpr std::string_view PUBLIC_PATH = "/health";

// The token file: the data folder's "token".
fs::path token_path();

// The token in the token file, trimmed; when the file is missing or blank, a new token (32 random
// bytes as unpadded URL-safe Base64: 43 characters) written atomically with mode 0600 and a final
// newline. A reused file is set to mode 0600 again, on the file it was read from. The path is
// never followed as a symbolic link. Throws olmex::ValueError when the file's bytes are not UTF-8
// text; std::system_error when it cannot be read (a symbolic link included) or written; a
// std::runtime_error naming the path when it is not an ordinary file (a folder, a named pipe).
std::string ensure_token();

// `bytes` random bytes from the system's cryptographic source, as unpadded URL-safe Base64.
std::string new_token(std::size_t bytes = 32);

// `host` when it is "127.0.0.1" or "localhost"; otherwise throws olmex::ValueError
// "Olmex Local n'écoute que sur 127.0.0.1 (adresse refusée : '<host>')."
std::string check_local_host(std::string_view host);

// True for an IPv4 address in 127.0.0.0/8, the IPv6 loopback ::1 (or an IPv4-mapped loopback),
// and the name "localhost"; false for any other text.
bool is_loopback(std::string_view peer);

// A refused request: 401 or 403 and its message.
struct Denial {
  int status;
  std::string message;
};

// Request headers in arrival order, names as sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The token filter in front of every route. Immutable once built; safe to share between threads.
class BearerAuth {
 public:
  explicit BearerAuth(std::string_view token);

  // None when the request may pass. A known, non-empty peer that is not loopback: 403 "local
  // connections only" (whatever the path). Then the public path passes; otherwise the last
  // "authorization" header (names compared without case; absent counts as empty) must equal
  // "Bearer <token>" exactly, compared in constant time, else 401 "missing or invalid token".
  std::optional<Denial> check(std::string_view peer, std::string_view path,
                              const Headers& headers) const;

 private:
  std::string expected_;
};

// The body of a denial: {"error": "<message>"}.
std::string denial_body(const Denial& denial);

}  // namespace olmex::auth
