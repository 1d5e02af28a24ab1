/*
 * Checks the application context built from two asset tables, the control page and the dashboard:
 * version parsing, identity, embedded bodies, the page policies, the icon and content types.
 * Expected values are worked out from the files on disk, with hashing and script extraction done
 * here, so an error in the embedding step cannot confirm itself.
 */
#include "app_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "test_helpers.hpp"

namespace olmex::desktop {
namespace {

namespace fs = std::filesystem;

// The control page's source folder, set by the build; its files are the reference for the embedded
// copies.
const fs::path kPage = OLMEX_TEST_PAGE;

// The policy's name of a script: "'sha256-<Base64 of the digest>'".
std::string hash_of(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // A SHA-256 digest of 32 bytes encodes to 44 characters plus the terminating zero that
  // EVP_EncodeBlock adds, which fits in 64 and lets the buffer be read as a C string.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

std::string between(const std::string& text, const std::string& open, const std::string& close) {
  // Takes the first match only, and needs both markers to be present in the text.
  const auto start = text.find(open) + open.size();
  return text.substr(start, text.find(close, start) - start);
}

TEST(SemanticVersion, ParsesOnlyWellFormedVersions) {
  const auto v = parse_semantic_version("0.1.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->patch, 1u);
  const auto full = parse_semantic_version("1.2.3-rc.1+build.5");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre_release, "rc.1");
  EXPECT_EQ(full->build, "build.5");
  // Beside wrong field counts and letters, these cover a leading zero in a number or a numeric
  // pre-release part, and a '-' or '+' with nothing after it.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "a.b.c", "1.2.3+", ""}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(AppContext, IdentityAndPolicyForTheShell) {
  const AppContext context = build_app_context(control_page_assets());
  EXPECT_EQ(context.product_name, "Olmex");
  EXPECT_EQ(context.identifier, "com.olmex.memory");
  // size() counts bytes, not characters, so an accented letter in UTF-8 would count for two.
  EXPECT_EQ(context.description.size(), 46u);
  EXPECT_EQ(std::string(kContentSecurityPolicy),
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; script-src 'self' 'unsafe-inline'; connect-src 'self' http://127.0.0.1:*");
  EXPECT_FALSE(context.icon_png.empty());
}

TEST(AppContext, EmbeddedBodiesDecompressToTheFiles) {
  const AppContext context = build_app_context(control_page_assets());
  for (const char* name : {"index.html", "splash.html", "app.js"}) {
    EXPECT_EQ(context.body(std::string("/") + name), testing::read_all(kPage / name)) << name;
  }
  EXPECT_FALSE(context.body("/absent.html"));
  // Lookups need the leading slash: the same name is found with it and absent without it.
  EXPECT_FALSE(context.body("index.html"));
}

TEST(AppContext, EveryScriptHasItsHashInThePagePolicy) {
  const AppContext context = build_app_context(control_page_assets());
  const std::string app_js = hash_of(testing::read_all(kPage / "app.js"));
  const std::string index_inline = hash_of(between(testing::read_all(kPage / "index.html"), "<script>", "</script>"));
  const std::string splash_inline = hash_of(between(testing::read_all(kPage / "splash.html"), "<script>", "</script>"));
  // The shared list holds script files only. Inline hashes are added per page, so the index policy
  // must not carry the splash page's hash.
  EXPECT_EQ(context.script_hashes, (std::vector<std::string>{app_js}));
  const std::string index_policy = context.policy_for("/index.html");
  // Once a policy lists a hash, browsers that support hashes ignore 'unsafe-inline', so an inline
  // script whose hash is missing would not run. The order checked is shared hashes first, then the
  // page's own.
  EXPECT_NE(index_policy.find("script-src 'self' 'unsafe-inline' " + app_js + " " + index_inline + ";"),
            std::string::npos)
      << index_policy;
  EXPECT_EQ(index_policy.find(splash_inline), std::string::npos);
  EXPECT_NE(context.policy_for("/splash.html").find(splash_inline), std::string::npos);
  EXPECT_TRUE(context.policy_for("/index.html").ends_with("connect-src 'self' http://127.0.0.1:*"));
}

// The inline scripts of a page, found independently of the build's generator: the text between
// each <script ...> without a src attribute and its </script>.
std::vector<std::string> inline_scripts_of(const std::string& html) {
  std::vector<std::string> scripts;
  // For "<script>a()</script>" the tag closes at 7 and the end tag starts at 11, so 3 characters
  // from 8 are taken. End tags do not match, as their '<' is followed by a slash.
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    const auto open_end = html.find('>', at);
    const auto close = html.find("</script>", open_end);
    if (html.substr(at, open_end - at).find(" src=") == std::string::npos) {
      scripts.push_back(html.substr(open_end + 1, close - open_end - 1));
    }
  }
  return scripts;
}

// The program's own table: the dashboard as the build embeds it (or the control page standing in
// for it when the dashboard is not part of the build).
TEST(DashboardAssets, EveryBuiltFileIsEmbeddedCompressedAndItsScriptsAllowed) {
  const fs::path dir = OLMEX_DASHBOARD_DIR;
  const AppContext context = build_app_context(dashboard_assets());
  std::vector<std::string> on_disk;
  std::vector<std::string> script_hashes;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // generic_string gives forward slashes on every platform, matching the keys of the asset
    // table.
    const std::string path = "/" + fs::relative(entry.path(), dir).generic_string();
    const std::string bytes = testing::read_all(entry.path());
    on_disk.push_back(path);
    SCOPED_TRACE(path);
    // An assertion rather than an expectation: at() below would throw for a path that is not in
    // the table.
    ASSERT_EQ(context.body(path), bytes);
    const EmbeddedAsset& asset = *context.assets.at(path);
    const bool text = path.ends_with(".html") || path.ends_with(".js") || path.ends_with(".css");
    // Tiny files may not shrink, and fonts or images are often compressed already, so only larger
    // text files must come out smaller.
    if (text && bytes.size() > 512) {
      EXPECT_LT(asset.size, bytes.size());
    }
    if (path.ends_with(".js")) script_hashes.push_back(hash_of(bytes));
    if (path.ends_with(".html")) {
      const std::string policy = context.policy_for(path);
      for (const auto& script : inline_scripts_of(bytes)) {
        EXPECT_NE(policy.find(" " + hash_of(script)), std::string::npos) << script.substr(0, 80);
      }
      EXPECT_TRUE(policy.ends_with("connect-src 'self' http://127.0.0.1:*"));
    }
  }
  std::vector<std::string> embedded;
  for (const auto& [path, asset] : context.assets) embedded.push_back(path);
  std::sort(on_disk.begin(), on_disk.end());
  // Comparing whole lists catches a file left out as well as an extra asset. Only the disk list is
  // sorted here, so the table itself must iterate in path order.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(context.body("/index.html"));
  EXPECT_TRUE(context.body("/splash.html"));
  std::sort(script_hashes.begin(), script_hashes.end());
  // The context's own list is not sorted here, so it must already be in order.
  EXPECT_EQ(context.script_hashes, script_hashes);
}

TEST(DashboardAssets, WindowIconIsA32PixelRgbaPicture) {
  const std::string png = build_app_context(dashboard_assets()).icon_png;
  // 33 bytes cover the 8-byte signature and the whole IHDR chunk: 4 of length, 4 of type, 13 of
  // data and 4 of checksum.
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  auto be32 = [&](std::size_t at) {
    // PNG stores numbers high byte first. The casts stop a byte of 0x80 or more from being
    // sign-extended and spoiling the other bits.
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 32u);  // width
  EXPECT_EQ(be32(20), 32u);  // height
  EXPECT_EQ(png[24], 8);     // bits per channel
  EXPECT_EQ(png[25], 6);     // RGBA
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/index-1a2b.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/geist.woff2"), "font/woff2");
  // A dot in a folder name is not an extension, so this file gets the generic type.
  EXPECT_EQ(content_type_for("/a.dir/file"), "application/octet-stream");
}

}  // namespace
}  // namespace olmex::desktop
