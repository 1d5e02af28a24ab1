#include "app_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "test_helpers.hpp"

namespace olmex::desktop {
namespace {

namespace fs = std::filesystem;

const fs::path kPage = OLMEX_TEST_PAGE;

// The policy's name of a script: "'sha256-<Base64 of the digest>'".
std::string hash_of(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

std::string between(const std::string& text, const std::string& open, const std::string& close) {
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
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "a.b.c", "1.2.3+", ""}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(AppContext, IdentityAndPolicyForTheShell) {
  const AppContext context = build_app_context(embedded_assets());
  EXPECT_EQ(context.product_name, "Olmex");
  EXPECT_EQ(context.identifier, "com.olmex.memory");
  EXPECT_EQ(context.description.size(), 46u);
  EXPECT_EQ(std::string(kContentSecurityPolicy),
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; script-src 'self' 'unsafe-inline'; connect-src 'self' http://127.0.0.1:*");
  EXPECT_FALSE(context.icon_png.empty());
}

TEST(AppContext, EmbeddedBodiesDecompressToTheFiles) {
  const AppContext context = build_app_context(embedded_assets());
  for (const char* name : {"index.html", "splash.html", "app.js"}) {
    EXPECT_EQ(context.body(std::string("/") + name), testing::read_all(kPage / name)) << name;
  }
  EXPECT_FALSE(context.body("/absent.html"));
  EXPECT_FALSE(context.body("index.html"));
}

TEST(AppContext, EveryScriptHasItsHashInThePagePolicy) {
  const AppContext context = build_app_context(embedded_assets());
  const std::string app_js = hash_of(testing::read_all(kPage / "app.js"));
  const std::string index_inline = hash_of(between(testing::read_all(kPage / "index.html"), "<script>", "</script>"));
  const std::string splash_inline = hash_of(between(testing::read_all(kPage / "splash.html"), "<script>", "</script>"));
  EXPECT_EQ(context.script_hashes, (std::vector<std::string>{app_js}));
  const std::string index_policy = context.policy_for("/index.html");
  EXPECT_NE(index_policy.find("script-src 'self' 'unsafe-inline' " + app_js + " " + index_inline + ";"),
            std::string::npos)
      << index_policy;
  EXPECT_EQ(index_policy.find(splash_inline), std::string::npos);
  EXPECT_NE(context.policy_for("/splash.html").find(splash_inline), std::string::npos);
  EXPECT_TRUE(context.policy_for("/index.html").ends_with("connect-src 'self' http://127.0.0.1:*"));
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/index-1a2b.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/geist.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/a.dir/file"), "application/octet-stream");
}

}  // namespace
}  // namespace olmex::desktop
