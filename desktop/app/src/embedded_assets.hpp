#pragma once
// The dashboard's files as the build embeds them: each body a Brotli stream of the file, the
// SHA-256 script hashes that the content security policy lists, and the window icon. The table is
// written by the build's generator; nothing of it is read from disk at run time.

#include <cstddef>

namespace olmex::desktop {

struct EmbeddedAsset {
  const char* path;  // begins with "/"
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t original_size;
};

struct EmbeddedPageHashes {
  const char* path;
  const char* const* hashes;  // "'sha256-<Base64>'", one per inline script in document order
  std::size_t count;
};

struct EmbeddedAssets {
  const EmbeddedAsset* assets;
  std::size_t asset_count;
  const char* const* script_hashes;  // one per script asset, ascending byte order
  std::size_t script_hash_count;
  const EmbeddedPageHashes* pages;
  std::size_t page_count;
  const unsigned char* icon_png;  // the 32 x 32 window icon
  std::size_t icon_png_size;
};

// The tables the build generates: the dashboard's built files, and the shell's control page
// (the tests' stand-in). Each program links the ones it uses.
const EmbeddedAssets& dashboard_assets();
const EmbeddedAssets& control_page_assets();

}  // namespace olmex::desktop
