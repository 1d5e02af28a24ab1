/*
 * Keeps the engine's local access token and decides whether a request may pass. ensure_token
 * reuses the stored token or draws one with new_token and saves it. A BearerAuth built from a
 * token holds the whole expected header value and checks the peer first, then the path, then the
 * header. A refusal is returned as a Denial, which denial_body turns into JSON.
 */
#include "olmex_core/server/auth.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/base/regular_file.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/server/private_file.hpp"

namespace olmex::auth {

namespace {

// Each 3 bytes become 4 characters of 6 bits, with no padding at the end. For 32 bytes, ten full
// groups give 40 characters and the 2 bytes left give 3 more, 43 in all.
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  // Written as i + 2 < size because size is unsigned: size - 2 would wrap around for 0 or 1 byte.
  for (; i + 2 < size; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left needs 2 characters and two bytes need 3; the unused low bits are zero.
  if (i + 1 == size) {
    const unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == size) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

fs::path token_path() { return config::home() / "token"; }

std::string new_token(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  // RAND_bytes returns 1 only on success. Any other result must stop here, since the buffer could
  // not be relied on to be random.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    throw std::runtime_error("source aléatoire indisponible");
  const std::string token = base64url(random.data(), random.size());
  // Wipes the raw bytes before the buffer is freed; an ordinary memset could be optimised away.
  OPENSSL_cleanse(random.data(), random.size());
  return token;
}

std::string ensure_token() {
  const fs::path path = token_path();
  std::optional<std::string> bytes;
  try {
    // Never through a symbolic link, and the mode set on the very file read: a link planted at
    // the path cannot make the engine read or re-permission a file elsewhere.
    bytes = regular_file::read(path, regular_file::Links::refuse, 0600);
  } catch (const regular_file::NotRegular& refused) {
    throw std::runtime_error(fmt::format("{} : {}", path.string(), refused.what()));
  } catch (const std::system_error& failure) {
    throw std::system_error(failure.code(), fmt::format("lecture de {}", path.string()));
  }
  if (bytes) {
    // A damaged file is reported rather than replaced; a blank one falls through to a new token.
    if (!text::is_valid_utf8(*bytes))
      throw ValueError(fmt::format("{} n'est pas un texte UTF-8 valide", path.string()));
    // Removes the final newline written below, which would otherwise become part of the expected
    // header.
    const std::string token(text::trim_white_space(*bytes));
    if (!token.empty()) return token;
  }
  const std::string token = new_token();
  // The process id in the side file's name keeps two engines starting together from sharing it.
  private_file::replace(path, token + "\n", 0600, path.parent_path() / fmt::format(".token-{}", ::getpid()));
  return token;
}

std::string check_local_host(std::string_view host) {
  if (host == "127.0.0.1" || host == "localhost") return std::string(host);
  throw ValueError(
      fmt::format("Olmex Local n'écoute que sur 127.0.0.1 (adresse refusée : '{}').", host));
}

bool is_loopback(std::string_view peer) {
  // inet_pton needs a null-terminated string, which a string_view does not promise.
  const std::string address(peer);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return address == "localhost";
}

BearerAuth::BearerAuth(std::string_view token) : expected_("Bearer " + std::string(token)) {}

std::optional<Denial> BearerAuth::check(std::string_view peer, std::string_view path,
                                        const Headers& headers) const {
  // An empty peer is not refused here, but still needs the token outside the public path.
  if (!peer.empty() && !is_loopback(peer)) return Denial{403, "local connections only"};
  if (path == PUBLIC_PATH) return std::nullopt;
  std::string_view given;
  // The loop does not stop at a match, which is how the last of several such headers wins.
  for (const auto& [name, value] : headers)
    if (text::ascii_lower(name) == "authorization") given = value;
  // Lengths first: only an equal-length value is compared, in constant time.
  if (given.size() == expected_.size() &&
      CRYPTO_memcmp(given.data(), expected_.data(), expected_.size()) == 0)
    return std::nullopt;
  return Denial{401, "missing or invalid token"};
}

std::string denial_body(const Denial& denial) { return json_text(Json{{"error", denial.message}}); }

}  // namespace olmex::auth
