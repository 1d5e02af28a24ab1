/*
 * Turns the build's asset tables into lookup maps and answers, for a page path, with its body, its
 * policy and its content type. build_app_context comes first: it parses the version and fills the
 * maps that body and policy_for then read. The asset map holds pointers into the embedded table,
 * so that table must outlive the context. The version parser eats its input from the left, number
 * by number, and leaves the rest to the identifier check.
 */
#include "app_context.hpp"

#include <brotli/decode.h>

#include <stdexcept>

namespace olmex::desktop {

// policy_for looks for the text of the script-src part and inserts the hashes right behind it, so
// a change of wording here has to be made in its kScriptSrc too.
const char* const kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; script-src 'self' 'unsafe-inline'; connect-src 'self' "
    "http://127.0.0.1:*";

namespace {

// Takes the leading digits off `s`. "0" passes but "01" does not, and on failure `s` is left as it
// was while `out` may have changed.
bool read_number(std::string_view& s, unsigned long& out) {
  std::size_t i = 0;
  out = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Tested before the multiplication: 100000000 may still take one digit, so the largest result
    // is 1000000009, which fits a 32-bit unsigned long.
    if (out > 100000000UL) return false;
    out = out * 10 + static_cast<unsigned long>(s[i] - '0');
    ++i;
  }
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  s.remove_prefix(i);
  return true;
}

// Checks a dot-separated list such as "rc.1". With `numeric_rules`, as for a pre-release, "01" is
// refused while "0" and "01a" pass.
bool identifiers_valid(std::string_view s, bool numeric_rules) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // `<=` lets "rc." reach an empty last part and be refused; without a final dot, `start` ends at
  // size + 1 and the loop stops.
  while (start <= s.size()) {
    auto end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view part = s.substr(start, end - start);
    if (part.empty()) return false;
    bool digits_only = true;
    for (const char c : part) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      if (c < '0' || c > '9') digits_only = false;
    }
    if (numeric_rules && digits_only && part.size() > 1 && part[0] == '0') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view s) {
  SemanticVersion v;
  if (!read_number(s, v.major) || !s.starts_with('.')) return std::nullopt;
  s.remove_prefix(1);
  if (!read_number(s, v.minor) || !s.starts_with('.')) return std::nullopt;
  s.remove_prefix(1);
  if (!read_number(s, v.patch)) return std::nullopt;
  // The build part is cut off first, since it may hold a '-' itself: "1.2.3+a-b" has build "a-b"
  // and no pre-release.
  const auto plus = s.find('+');
  std::string_view pre = s.substr(0, plus);
  if (plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    if (!identifiers_valid(v.build, false)) return std::nullopt;
  }
  if (!pre.empty()) {
    // Also refuses text stuck to the patch number, such as "1.2.3x".
    if (pre[0] != '-') return std::nullopt;
    v.pre_release = std::string(pre.substr(1));
    if (!identifiers_valid(v.pre_release, true)) return std::nullopt;
  }
  return v;
}

std::optional<std::string> AppContext::body(std::string_view path) const {
  const auto it = assets.find(path);
  if (it == assets.end()) return std::nullopt;
  const EmbeddedAsset& asset = *it->second;
  std::string out(asset.original_size, '\0');
  // Holds the buffer's capacity on entry and the bytes written on return, so a stream shorter than
  // the table says is caught by the comparison below.
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(asset.size, asset.data, &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.original_size) {
    return std::nullopt;
  }
  return out;
}

std::string AppContext::policy_for(std::string_view path) const {
  std::string sources;
  // Each hash brings its own leading space, so the joined text can follow the last keyword
  // directly, and no hashes leave the policy unchanged.
  for (const auto& hash : script_hashes) sources += " " + hash;
  if (const auto it = page_hashes.find(path); it != page_hashes.end()) {
    for (const auto& hash : it->second) sources += " " + hash;
  }
  std::string policy = kContentSecurityPolicy;
  static constexpr std::string_view kScriptSrc = "script-src 'self' 'unsafe-inline'";
  const auto at = policy.find(kScriptSrc);
  policy.insert(at + kScriptSrc.size(), sources);
  return policy;
}

AppContext build_app_context(const EmbeddedAssets& embedded) {
  AppContext context;
  const auto version = parse_semantic_version(context.version_text);
  if (!version) throw std::runtime_error("version invalide : " + context.version_text);
  context.version = *version;
  for (std::size_t i = 0; i < embedded.asset_count; ++i) {
    // emplace keeps the first asset when a path occurs twice, whereas for page hashes below the
    // last entry wins.
    context.assets.emplace(embedded.assets[i].path, &embedded.assets[i]);
  }
  for (std::size_t i = 0; i < embedded.script_hash_count; ++i) {
    context.script_hashes.emplace_back(embedded.script_hashes[i]);
  }
  for (std::size_t i = 0; i < embedded.page_count; ++i) {
    const auto& page = embedded.pages[i];
    context.page_hashes[page.path].assign(page.hashes, page.hashes + page.count);
  }
  context.icon_png.assign(reinterpret_cast<const char*>(embedded.icon_png), embedded.icon_png_size);
  return context;
}

std::string content_type_for(std::string_view path) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"}, {".webp", "image/webp"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".webmanifest", "application/manifest+json"},
      {".map", "application/json"}, {".wasm", "application/wasm"}};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot counts just in the last path segment: "/v1.2/file" has no extension, and "/app.js.map"
  // is looked up as ".map". The lookup is case-sensitive.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    if (const auto it = kTypes.find(path.substr(dot)); it != kTypes.end()) return std::string(it->second);
  }
  return "application/octet-stream";
}

}  // namespace olmex::desktop
