/*
 * Signs the user in to the hosted service, keeps the resulting session on disk and relays requests
 * to it with the stored account token. login either finishes at once through signed_in or parks a
 * pending login in memory, which verify_otp completes; both end in save_session, which token()
 * reads back for the relay. relay sends nothing until admit has checked path, query, headers,
 * session and declared length, and a hosted 401 or 423 makes it drop the stored token. Network
 * traffic goes through call(), whose failures are exceptions that guarded or relay turn into JSON
 * replies.
 */
#include "olmex_core/server/cloud.hpp"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

#include <spdlog/spdlog.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/settings.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/server/private_file.hpp"

namespace olmex::cloud {

namespace fs = std::filesystem;

namespace {

constexpr mode_t PRIVATE_MODE = 0600;
// Characters kept as they are besides letters and digits. "/", "%", "?" and "#" are absent on
// purpose of the encoding: encoded_segment escapes them, so a segment cannot start another
// segment, a query or a fragment.
constexpr std::string_view SAFE_SEGMENT = "-._~!$&'()*+,;=:@";
constexpr std::size_t MAX_USERNAME_CHARS = 64;
constexpr std::size_t MAX_CODE_CHARS = 12;
constexpr std::size_t MAX_LANGUAGE_CHARS = 200;
constexpr std::size_t MAX_DEVICE_TOKEN_CHARS = 200;

// Milliseconds, read at the start of a transfer; atomic because set_timeouts may run while other
// threads are making calls.
std::atomic<long> total_timeout_ms{static_cast<long>(TIMEOUT_SECONDS * 1000)};
std::atomic<long> connect_timeout_ms{static_cast<long>(CONNECT_TIMEOUT_SECONDS * 1000)};

std::mutex pending_lock;  // guards pending
// One slot for the whole process and never written to disk: a second login replaces the first, and
// a restart loses it.
std::optional<Pending> pending;

// ---- Texts

std::string trimmed(const Json& value) {
  // A missing field and one of the wrong type both become the empty text, so callers need only one
  // test for "not given".
  return value.is_string() ? std::string(text::trim_white_space(value.get<std::string>())) : "";
}

std::string cut(std::string_view s, std::size_t n) { return std::string(text::prefix(s, n)); }

// Booleans, null and text fail here, so an expiry that passes can be compared and added without a
// type error.
bool is_number(const Json& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

// `value` as a quoted literal, special characters escaped and any user info hidden, for a
// refusal that is shown and logged.
std::string shown_address(std::string_view value) {
  std::string safe(value);
  if (const auto scheme = safe.find("://"); scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t end = safe.find_first_of("/?#", start);
    const std::string_view authority =
        std::string_view(safe).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      safe.replace(start, at, "***");
    }
  }
  std::string out = "'";
  // The bytes are unsigned so that the shift below yields an index from 0 to 15: a line feed
  // (0x0a) comes out as \x0a and cannot break the log line.
  for (const unsigned char c : safe) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// ---- URLs

struct UrlParts {
  // scheme and host are stored in lower case, so comparisons ignore case; port is empty when the
  // address does not name one.
  std::string scheme, host, port, path;
  bool has_user = false, has_query = false, has_fragment = false;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  // curl allocates the text, so it is copied and then released with curl_free. An absent part is
  // reported as an error code, which becomes none here.
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::optional<UrlParts> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  parts.scheme = text::lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
  parts.host = text::lower(url_part(url.get(), CURLUPART_HOST).value_or(""));
  parts.port = url_part(url.get(), CURLUPART_PORT).value_or("");
  parts.path = url_part(url.get(), CURLUPART_PATH).value_or("/");
  parts.has_user = url_part(url.get(), CURLUPART_USER).has_value() ||
                   url_part(url.get(), CURLUPART_PASSWORD).has_value();
  parts.has_query = url_part(url.get(), CURLUPART_QUERY).has_value();
  parts.has_fragment = url_part(url.get(), CURLUPART_FRAGMENT).has_value();
  return parts;
}

// Two kinds of address pass: the allowed host over https on the default port, written or not, and
// a loopback host over http or https on any port. User info, a query or a fragment rules out both,
// since paths are later appended to the address as text.
bool accepted(const UrlParts& parts) {
  if (parts.has_user || parts.has_query || parts.has_fragment) return false;
  if (parts.host == ALLOWED_HOST) {
    return parts.scheme == "https" && (parts.port.empty() || parts.port == "443");
  }
  for (const std::string_view loopback : LOOPBACK_HOSTS) {
    if (parts.host == loopback) return parts.scheme == "http" || parts.scheme == "https";
  }
  return false;
}

// Percent-encodes byte by byte, so "é" in UTF-8 becomes "%C3%A9". A "%" is escaped too: "a%2Fb" is
// sent as "a%252Fb", which keeps an already encoded slash from being read as a separator after one
// decoding.
std::string encoded_segment(std::string_view segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : segment) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      SAFE_SEGMENT.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// ---- Files

// The JSON object in `path`; a missing file, or one that cannot be read or is not an object,
// gives an empty object (the latter two with a warning naming only the kind of fault).
Json read_json(const fs::path& path) {
  std::error_code error;
  // A missing file is the ordinary state before a first sign-in, so it is told apart from a failed
  // open and logs nothing.
  if (!fs::exists(path, error)) return Json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    spdlog::warn("{} illisible, ignoré : {}", path.filename().string(),
                 std::system_category().message(errno));
    return Json::object();
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    Json parsed = Json::parse(bytes);
    // Callers use value() and operator[] with a key on the result, and both throw on JSON that is
    // not an object; hence the empty object for anything else.
    return parsed.is_object() ? parsed : Json::object();
  } catch (const Json::parse_error& failure) {
    spdlog::warn("{} illisible, ignoré : JSON invalide à l'octet {}", path.filename().string(),
                 failure.byte);
  } catch (const Json::exception&) {
    spdlog::warn("{} illisible, ignoré : JSON invalide", path.filename().string());
  }
  return Json::object();
}

// The session and device files are both written through here, so both get the same owner-only
// mode.
void write_private(const fs::path& path, const Json& value) {
  private_file::replace(path, json_text(value), PRIVATE_MODE, private_file::temporary_for(path, "."));
}

// Accepts the URL-safe and the standard alphabet, with or without padding; the first "=" ends the
// input and any other character gives none. Leftover bits that do not fill a byte are dropped.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    // Six bits enter per character and a byte leaves once eight are held. For "eyJ" (30, 50, 9):
    // after two characters the 12 bits give 123, "{", and 4 remain; the third makes 10 bits and
    // gives 34, a double quote. The high bits that shift out of buffer have already been emitted.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// The token's claims, unverified: only for display.
Json jwt_claims(std::string_view token) {
  // Takes the text between the first two dots, or all after the first when there is no second.
  // Null stands for a token without a readable claims object, so save_session can fall back to the
  // values given beside the token.
  const auto first = token.find('.');
  if (first == std::string_view::npos) return nullptr;
  const auto second = token.find('.', first + 1);
  const std::string_view payload =
      token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  const std::optional<std::string> decoded = base64url_decode(payload);
  if (!decoded) return nullptr;
  try {
    Json claims = Json::parse(*decoded);
    return claims.is_object() ? claims : Json(nullptr);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

// ---- Transport

class Unreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Kept apart from Unreachable because relay gives it its own error text, while guarded answers
// both with the same reply.
class ReplyTooLarge : public std::runtime_error {
 public:
  ReplyTooLarge() : std::runtime_error("reply too large") {}
};

// A header to send holds a control character: sent, it would end the line and let the rest
// be read as headers or a request of its own (carrying the account token).
class HeaderRefused : public std::runtime_error {
 public:
  // Only the header's name goes into the text, which ends up in a reply; the value may be the
  // account token.
  explicit HeaderRefused(std::string_view name)
      : std::runtime_error("caractère interdit dans l'en-tête " + text::ascii_lower(name)) {}
};

bool has_control_character(std::string_view text) {
  // The bytes must be unsigned: as signed chars, those of UTF-8 text from 0x80 up would be
  // negative and count as below 0x20. A tab is refused like any other control character.
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Throws HeaderRefused for the first "Name: value" line that holds a control character.
void check_header_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (has_control_character(line)) throw HeaderRefused(std::string_view(line).substr(0, line.find(':')));
  }
}

Reply refused_header(const HeaderRefused& refused) { return Reply::json({{"error", refused.what()}}, 400); }

struct Hosted {
  long status = 0;
  std::string body;
  std::optional<std::string> content_type;
};

// What the two callbacks collect during one transfer; call() owns it on its stack and hands curl
// its address.
struct Sink {
  std::string body;
  bool too_large = false;
  std::optional<std::string> content_type;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // The test comes before the append, so body never exceeds the limit. Returning 0 for a non-empty
  // block makes curl abort with a write error; too_large tells call() the real cause.
  if (sink->body.size() + n > MAX_RESPONSE_BYTES) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // curl hands over one header line at a time, not terminated by a null, so the view needs its
  // explicit length. Returning anything but n would abort the transfer.
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    sink->content_type.reset();  // a new reply (after an interim one)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (text::ascii_lower(line.substr(0, colon)) == "content-type") {
      sink->content_type = std::string(text::trim(line.substr(colon + 1)));
    }
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One call to the hosted service. A GET never carries a body; any other method sends its body,
// an empty one with "Content-Length: 0". Throws HeaderRefused before anything is sent,
// Unreachable (its text the kind of failure, never the address or a token) or ReplyTooLarge.
Hosted call(const std::string& method, const std::string& url,
            const std::vector<std::string>& headers, const std::string& body) {
  check_header_lines(headers);
  // Runs once, on the first call, and the language makes concurrent first calls wait for it. A
  // failure is remembered for the life of the process.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw Unreachable("initialisation impossible");
  const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw Unreachable("initialisation impossible");
  CURL* c = handle.get();
  curl_slist* list = nullptr;
  bool has_accept = false, has_type = false;
  for (const std::string& header : headers) {
    const std::string name = text::ascii_lower(header.substr(0, header.find(':')));
    has_accept = has_accept || name == "accept";
    has_type = has_type || name == "content-type";
    list = curl_slist_append(list, header.c_str());
  }
  // Only the headers given go out: none of curl's defaults, no 100-continue round trip.
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  // A name followed by a colon and nothing else tells curl to leave that header out. Without this,
  // a body set through POSTFIELDS would be labelled as form data.
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  // curl keeps the pointer and does not copy the list, so it has to live until the transfer ends;
  // the owner also frees it when a throw leaves the function.
  const std::unique_ptr<curl_slist, ListDeleter> owned(list);

  Sink sink;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned to the caller as the reply, so the account token and the body are not
  // carried on to another address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Proxy variables of the environment would send the account token elsewhere.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_timeout_ms.load());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms.load());
  // The empty text offers every encoding this curl supports and has it decode the reply. on_body
  // therefore counts decoded bytes, and a small compressed reply that expands past the limit is
  // stopped as well.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (method == "GET") {
    // Setting a body would turn the request into a POST.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // POSTFIELDS already makes the request a POST; for PUT, DELETE and the like only the method
    // word is replaced and the body is sent the same way.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // The body is not copied, so it must outlive curl_easy_perform. The explicit size lets it
    // contain null bytes and makes an empty one a body of length 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const CURLcode code = curl_easy_perform(c);
  // Must come before the test of code: an oversized reply also ends with a curl error and would
  // otherwise be reported as Unreachable.
  if (sink.too_large) throw ReplyTooLarge();
  if (code != CURLE_OK) throw Unreachable(curl_easy_strerror(code));
  Hosted out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(sink.body);
  out.content_type = std::move(sink.content_type);
  return out;
}

// The failure's text goes to the log only; the client gets a fixed error word.
Reply unreachable(const std::exception& failure) {
  spdlog::warn("Olmex Cloud injoignable : {}", failure.what());
  return Reply::json({{"error", "cloud_unreachable"}}, 502);
}

// For a hosted reply that reports success but lacks a field the sign-in cannot go on without.
Reply bad_answer() { return Reply::json({{"error", "cloud_bad_answer"}}, 502); }

// A JSON call of the account routes; the reply body read as an object (anything else empty).
std::pair<long, Json> post_auth(const std::string& url, const Json& payload,
                                const std::optional<std::string>& language) {
  std::vector<std::string> headers = {"Content-Type: application/json", "Accept: application/json"};
  // The text comes from the client's request: it is shortened here, and a control character in it
  // makes call() throw HeaderRefused, which guarded answers with 400.
  if (language && !language->empty()) headers.push_back("Accept-Language: " + cut(*language, MAX_LANGUAGE_CHARS));
  const Hosted hosted = call("POST", url, headers, json_text(payload));
  Json data = Json::object();
  try {
    // A body that is not JSON, such as a proxy's HTML error page, leaves data empty; the status
    // alone then decides and hosted_error falls back to "Erreur 503" or the like.
    Json parsed = Json::parse(hosted.body);
    if (parsed.is_object()) data = std::move(parsed);
  } catch (const Json::exception&) {
  }
  return {hosted.status, std::move(data)};
}

Reply hosted_error(long status, const Json& data) {
  const Json detail = data.value("detail", Json());
  const std::string message = detail.is_string() ? detail.get<std::string>() : "Erreur " + std::to_string(status);
  // Error statuses pass through unchanged. Others reach this point because the callers accept only
  // 200, so an unfollowed 302 is answered as 502 with 302 in the "status" field.
  return Reply::json({{"error", message}, {"status", status}}, status >= 400 ? static_cast<int>(status) : 502);
}

Reply signed_in(const Json& data, const std::string& username) {
  const Json token_value = data.value("token", Json());
  if (!token_value.is_string() || token_value.get_ref<const std::string&>().empty()) return bad_answer();
  // The session is saved before the pending login is cleared and the mode switched: if saving
  // throws, neither has changed. The name and plan in the reply come from the saved session, since
  // the token's claims may have overridden those passed in.
  const Json session = save_session(token_value.get<std::string>(), username, data.value("plan", Json()),
                                    data.value("expires_in", Json()));
  clear_pending();
  settings::set("mode", "cloud");
  return Reply::json({{"status", "signed_in"},
                      {"username", session["username"]},
                      {"plan", session["plan"]},
                      {"vault_setup", truthy(data.value("vault_setup", Json()))}});
}

// Runs an account call, turning an address refusal and a transport failure into their replies.
template <class Body>
Reply guarded(Body&& body) {
  // Only these four exceptions become replies; any other, such as a failure to write a file,
  // passes on to the caller.
  try {
    return body();
  } catch (const CloudConfigError& refused) {
    return Reply::json({{"error", refused.what()}}, 500);
  } catch (const HeaderRefused& refused) {
    return refused_header(refused);
  } catch (const Unreachable& failure) {
    return unreachable(failure);
  } catch (const ReplyTooLarge& failure) {
    return unreachable(failure);
  }
}

}  // namespace

// Wall-clock seconds since 1970, the scale of a token's "exp" claim, so the two can be compared
// directly.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Reply Reply::json(const Json& value, int status) {
  return Reply{status, "application/json", json_text(value)};
}

// ---- Addresses

std::string api_base() {
  // Read anew on each call, so there is no cached address. An unset or blank variable means the
  // default, and that default goes through the same acceptance test.
  const char* set = std::getenv("OLMEX_CLOUD_API");
  std::string raw = set == nullptr ? "" : std::string(text::trim_white_space(set));
  if (raw.empty()) raw = std::string(DEFAULT_API);
  const std::optional<UrlParts> parts = parse_url(raw);
  if (!parts || !accepted(*parts)) {
    throw CloudConfigError("adresse du cloud refusée : " + shown_address(raw));
  }
  return without_trailing_slashes(raw);
}

std::string build_url(std::string_view path) {
  // Comes first, so a refused address is reported as CloudConfigError even when the path is bad
  // too; admit answers 500 for the former and 400 for the latter.
  const std::string base = api_base();
  if (path.empty() || text::length(path) > MAX_PATH_CHARS) throw BadCloudPath("chemin vide ou trop long");
  // The backslash is refused along with control characters because some URL parsers read it as
  // "/", which would split a segment after the checks below.
  for (const unsigned char c : path) {
    if (c < 32 || c == 127 || c == '\\') throw BadCloudPath("caractère interdit dans le chemin");
  }
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // Empty pieces are kept so that the next loop refuses them: "/notes", "notes/" and "a//b" each
    // produce one.
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const std::string_view segment : segments) {
    // A server may drop ";" parameters from a segment before routing: "..;x" would climb and
    // "auth;x" reach the account routes, so each segment is judged without them too.
    const std::string_view bare = segment.substr(0, segment.find(';'));
    if (bare.empty() || bare == "." || bare == "..") throw BadCloudPath("chemin non normalisé");
  }
  const std::string_view first = segments.front().substr(0, segments.front().find(';'));
  // Compared without case and without ";" parameters, so "AUTH;v=1" is judged as "auth". Only the
  // first segment counts here.
  if (text::ascii_lower(first) == BLOCKED_PREFIX) throw BadCloudPath("route réservée au moteur");
  std::string url = base;
  for (const std::string_view segment : segments) url += "/" + encoded_segment(segment);
  const std::optional<UrlParts> made = parse_url(url);
  const std::optional<UrlParts> origin = parse_url(base);
  const std::string base_path = origin ? without_trailing_slashes(origin->path) : "";
  // Judges the finished URL as curl reads it: same scheme, host and port as the base, and a path
  // still beneath the base path. The added "/" matters: for base path "/api", "/api/notes" passes
  // and "/apix" does not. A base without a path gives the prefix "/".
  if (!made || !origin || made->scheme != origin->scheme || made->host != origin->host ||
      made->port != origin->port || !made->path.starts_with(base_path + "/")) {
    throw BadCloudPath("le chemin sort de l'API du cloud");
  }
  return url;
}

// ---- Session and devices

fs::path session_path() { return config::home() / "cloud_session.json"; }
// Separate from the session file, so logging out leaves it in place and the next login can present
// the device token again.
fs::path device_path() { return config::home() / "cloud_device.json"; }

Json save_session(std::string_view token_text, std::string_view username, const Json& plan,
                  const Json& expires_in, double now) {
  const Json claims = jwt_claims(token_text);
  const Json no_claims = Json::object();
  const Json& known = claims.is_object() ? claims : no_claims;
  Json expires_at = nullptr;
  // A value that is not a number tells nothing about the expiry.
  if (const Json exp = known.value("exp", Json()); is_number(exp)) {
    expires_at = exp;
  } else if (is_number(expires_in) && expires_in.get<double>() != 0) {
    expires_at = now + expires_in.get<double>();
  }
  const Json sub = known.value("sub", Json());
  const Json claimed_plan = known.value("plan", Json());
  // The plan passed in goes before the claimed one, but for the username below it is the reverse:
  // the "sub" claim wins over what the user typed.
  const std::string chosen_plan = plan.is_string()           ? plan.get<std::string>()
                                  : claimed_plan.is_string() ? claimed_plan.get<std::string>()
                                                             : std::string("free");
  Json session = {{"token", token_text},
                  {"username", sub.is_string() ? sub.get<std::string>() : std::string(username)},
                  {"plan", chosen_plan},
                  {"expires_at", expires_at},
                  {"signed_in_at", now}};
  write_private(session_path(), session);
  return session;
}

Json load_session() { return read_json(session_path()); }

std::optional<std::string> token(double now) {
  const Json session = load_session();
  const Json value = session.value("token", Json());
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  const Json expires_at = session.value("expires_at", Json());
  // The limit itself counts as expired: with expires_at 4600 the token is usable at 4599 and gone
  // at 4600. A null expiry skips the test.
  if (is_number(expires_at) && expires_at.get<double>() <= now) return std::nullopt;
  return value.get<std::string>();
}

void expire_session() {
  Json session = load_session();
  // Without a session nothing is written, so no file appears that status() would report as
  // expired.
  if (session.empty()) return;
  // Only the token goes. The username and plan stay, so status() can still tell whose session
  // ended.
  session.erase("token");
  session["expired"] = true;
  write_private(session_path(), session);
}

void clear_session() {
  // The error code keeps a missing file from throwing. The pending login is dropped as well, so a
  // code entered after logging out cannot complete an earlier sign-in.
  std::error_code error;
  fs::remove(session_path(), error);
  clear_pending();
}

Json status(double now) {
  const Json session = load_session();
  // Goes through token(), so expiry is judged by one rule. No stored session gives false for both
  // flags; a stored one without a usable token gives signed_in false and expired true.
  const bool signed_in = token(now).has_value();
  return Json{{"signed_in", signed_in},
              {"username", session.value("username", Json())},
              {"plan", session.value("plan", Json())},
              {"expires_at", session.value("expires_at", Json())},
              {"expired", !session.empty() && !signed_in}};
}

std::string device_token(std::string_view username) {
  const Json devices = read_json(device_path());
  // The key is trimmed and lowered exactly as in save_device_token, so " Alice " finds what
  // "alice" stored. An absent, non-text or overlong value gives the empty text, which login sends
  // as it is.
  const Json value = devices.value(text::lower(text::trim_white_space(username)), Json());
  if (!value.is_string() || text::length(value.get_ref<const std::string&>()) > MAX_DEVICE_TOKEN_CHARS) return "";
  return value.get<std::string>();
}

void save_device_token(std::string_view username, std::string_view device) {
  // Reads the whole object first so that the tokens of other usernames are kept when the file is
  // replaced.
  Json devices = read_json(device_path());
  devices[text::lower(text::trim_white_space(username))] = device;
  write_private(device_path(), devices);
}

// ---- Pending login

void set_pending(std::string_view username, std::string_view otp_session, std::string_view vault_bridge,
                 double now) {
  std::lock_guard lock(pending_lock);
  pending = Pending{std::string(username), std::string(otp_session), std::string(vault_bridge), now};
}

std::optional<Pending> get_pending(double now) {
  std::lock_guard lock(pending_lock);
  // Expiry is applied on reading; there is no timer. The result is a copy made under the lock, so
  // the caller can use it during a slow network call without blocking others.
  if (pending && now - pending->at >= PENDING_TTL_SECONDS) pending.reset();
  return pending;
}

void clear_pending() {
  std::lock_guard lock(pending_lock);
  pending.reset();
}

// ---- Calls

void set_timeouts(std::optional<std::chrono::milliseconds> total,
                  std::optional<std::chrono::milliseconds> connect) {
  // None restores the built-in value and does not mean "leave unchanged", so set_timeouts(none,
  // none) resets both. Calls already running keep the limits they started with.
  total_timeout_ms = total ? static_cast<long>(total->count()) : static_cast<long>(TIMEOUT_SECONDS * 1000);
  connect_timeout_ms =
      connect ? static_cast<long>(connect->count()) : static_cast<long>(CONNECT_TIMEOUT_SECONDS * 1000);
}

Json mode_payload() {
  return Json{{"mode", settings::get("mode")}, {"account", status()}, {"mcp_url", MCP_URL}};
}

Reply login(const Json& body, const std::optional<std::string>& accept_language) {
  // A named object because given is a reference: it gives a body that is not an object the same
  // path as an empty one, ending in the 400 below.
  const Json none = Json::object();
  const Json& given = body.is_object() ? body : none;
  const std::string username = trimmed(given.value("username", Json()));
  const Json password = given.value("password", Json());
  // The password is tested and sent untrimmed, since blanks may belong to it; the username is
  // trimmed.
  if (username.empty() || !password.is_string() || password.get_ref<const std::string&>().empty()) {
    return Reply::json({{"error", "username and password are required"}}, 400);
  }
  const std::string totp = cut(trimmed(given.value("totp_code", Json())), MAX_CODE_CHARS);
  return guarded([&] {
    const std::string base = api_base();
    const Json payload = {{"username", cut(username, MAX_USERNAME_CHARS)},
                          {"password", password},
                          {"totp_code", totp},
                          {"device_token", device_token(username)}};
    const auto [code, data] = post_auth(base + "/auth/login", payload, accept_language);
    // The service answers a missing code like a wrong one, with this exact text. Without a code it
    // means "ask for one"; with a code it is a real refusal and goes on to hosted_error. A change
    // in the service's wording would end the prompt.
    if (code == 401 && totp.empty() && data.value("detail", Json()) == "Code 2FA invalide.") {
      return Reply::json({{"status", "totp_required"}});
    }
    if (code != 200) return hosted_error(code, data);
    if (truthy(data.value("mfa_required", Json()))) {
      const Json handle = data.value("otp_session", Json());
      if (!handle.is_string() || handle.get_ref<const std::string&>().empty()) return bad_answer();
      const Json bridge = data.value("vault_bridge", Json());
      // No session exists yet. The handle stays in this process and is not in the reply, so the
      // client sends only the code to verify_otp.
      set_pending(username, handle.get<std::string>(), bridge.is_string() ? bridge.get<std::string>() : "");
      return Reply::json({{"status", "otp_required"}});
    }
    return signed_in(data, username);
  });
}

Reply verify_otp(const Json& body, const std::optional<std::string>& accept_language) {
  const Json none = Json::object();
  const Json& given = body.is_object() ? body : none;
  const std::string code = trimmed(given.value("code", Json()));
  if (code.empty()) return Reply::json({{"error", "code is required"}}, 400);
  const bool remember = truthy(given.value("remember", Json()));
  // Fetched before the call, which may outlast the pending login's lifetime; the copy stays valid
  // even if the slot is cleared meanwhile.
  const std::optional<Pending> waiting = get_pending();
  if (!waiting) return Reply::json({{"error", "no_pending_login"}}, 409);
  return guarded([&] {
    const std::string base = api_base();
    Json payload = {{"otp_session", waiting->otp_session},
                    {"otp_code", cut(code, MAX_CODE_CHARS)},
                    {"remember", remember}};
    if (!waiting->vault_bridge.empty()) payload["vault_bridge"] = waiting->vault_bridge;
    const auto [status_code, data] = post_auth(base + "/auth/verify-otp", payload, accept_language);
    // The pending login is left in place, so a mistyped code can be tried again until it expires.
    if (status_code != 200) return hosted_error(status_code, data);
    const Json device = data.value("device_token", Json());
    if (device.is_string() && !device.get_ref<const std::string&>().empty()) {
      // Stored under the name typed at login, the one login looks up, and not the token's "sub".
      // It is saved before signed_in, so it is kept even if the reply lacks a token.
      save_device_token(waiting->username, device.get<std::string>());
    }
    return signed_in(data, waiting->username);
  });
}

Reply logout() {
  clear_session();
  // Only the cloud mode is undone; another chosen mode is left alone. mode_payload comes after
  // this, so the reply shows the signed-out state.
  if (settings::get("mode") == "cloud") settings::set("mode", nullptr);
  Json out = {{"ok", true}};
  out.update(mode_payload());
  return Reply::json(out);
}

namespace {

Reply request_too_large() { return Reply::json({{"error", "request body too large"}}, 413); }

// The request headers that are forwarded, as lines to send: each of content-type, accept and
// accept-language that the request has with a non-empty value.
std::vector<std::string> forwarded_headers(const RelayRequest& request) {
  std::vector<std::string> lines;
  // For each name the first non-empty value is taken. Whatever else the client sent is dropped,
  // including cookies and an Authorization of its own, so the one relay adds is the only one.
  for (const std::string_view wanted : {"content-type", "accept", "accept-language"}) {
    for (const auto& [name, value] : request.headers) {
      if (text::ascii_lower(name) == wanted && !value.empty()) {
        lines.push_back(name + ": " + value);
        break;
      }
    }
  }
  return lines;
}

bool declared_too_large(const RelayRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (text::ascii_lower(name) != "content-length") continue;
    const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    // At most 18 digits fit in 64 bits, so stoull cannot overflow; anything longer counts as too
    // large without being converted. A value that is not purely digits is ignored here and left to
    // relay's check of the real body.
    if (digits && (value.size() > 18 || std::stoull(value) > MAX_REQUEST_BYTES)) return true;
  }
  return false;
}

// What the relay needs to go on once a request's head is accepted.
struct Admitted {
  // Holds no query; relay appends that. account is the bearer token itself, not a name.
  std::string url;
  std::string account;
};

// The relay's checks that need no body, in order: the path (400, or 500 for the address), the
// query and the forwarded header values (400), the session (401), the declared length (413).
std::variant<Reply, Admitted> admit(const RelayRequest& head) {
  Admitted admitted;
  try {
    admitted.url = build_url(head.path);
  } catch (const BadCloudPath& refused) {
    return Reply::json({{"error", refused.what()}}, 400);
  } catch (const CloudConfigError& refused) {
    return Reply::json({{"error", refused.what()}}, 500);
  }
  // The query goes out in the request line as it came: a control character or a blank there
  // would end that line.
  for (const unsigned char c : head.query) {
    if (c <= 0x20 || c == 0x7f) return Reply::json({{"error", "caractère interdit dans la requête"}}, 400);
  }
  try {
    // call() checks its lines again, but checking here allows the refusal before the body is
    // received.
    check_header_lines(forwarded_headers(head));
  } catch (const HeaderRefused& refused) {
    return refused_header(refused);
  }
  std::optional<std::string> account = token();
  if (!account) return Reply::json({{"error", "not_signed_in"}, {"detail", "not_signed_in"}}, 401);
  if (declared_too_large(head)) return request_too_large();
  admitted.account = std::move(*account);
  return admitted;
}

}  // namespace

std::optional<Reply> refuse_before_body(const RelayRequest& head) {
  // Runs the same checks as relay on the head alone, so a doomed request can be refused before its
  // body is read. It reserves nothing: relay repeats the checks, and the session may have expired
  // in between.
  std::variant<Reply, Admitted> verdict = admit(head);
  if (Reply* refused = std::get_if<Reply>(&verdict)) return std::move(*refused);
  return std::nullopt;
}

Reply relay(const RelayRequest& request) {
  std::variant<Reply, Admitted> verdict = admit(request);
  if (Reply* refused = std::get_if<Reply>(&verdict)) return std::move(*refused);
  Admitted& admitted = std::get<Admitted>(verdict);
  // Measures the body actually received, since the declared length may be missing or untrue.
  if (request.body.size() > MAX_REQUEST_BYTES) return request_too_large();
  std::vector<std::string> headers = forwarded_headers(request);
  headers.push_back("Authorization: Bearer " + admitted.account);
  std::string url = std::move(admitted.url);
  // Added unencoded, after admit has ruled out blanks and control characters. This is the only "?"
  // in the URL, as one inside the path was escaped to "%3F".
  if (!request.query.empty()) url += "?" + request.query;
  static const std::string no_body;
  Hosted hosted;
  try {
    hosted = call(request.method, url, headers, request.method == "GET" ? no_body : request.body);
  } catch (const HeaderRefused& refused) {
    return refused_header(refused);
  } catch (const ReplyTooLarge&) {
    return Reply::json({{"error", "cloud response too large"}}, 502);
  } catch (const Unreachable& failure) {
    return unreachable(failure);
  }
  // The service no longer honours the token, so it is erased and later requests get 401 from admit
  // without going out. The hosted reply itself is still passed on.
  if (hosted.status == 401 || hosted.status == 423) expire_session();
  return Reply{static_cast<int>(hosted.status), hosted.content_type.value_or(""), std::move(hosted.body)};
}

}  // namespace olmex::cloud
