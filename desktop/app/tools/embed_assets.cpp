// Build-time generator: embeds a folder of built web assets into a C++ source file. Every file
// becomes a Brotli stream under its path; every script file and every inline script of the HTML
// pages gets its SHA-256 hash for the content security policy; the window icon is embedded as is.
//
//   olmex_embed_assets <asset folder> <icon.png> <output.cpp> <function>
//
// The table is reached through `const EmbeddedAssets& <function>()`, so one program may link
// several tables.
//
// The output is rewritten only when an input changed, so an unchanged build compiles nothing.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kFormat = "olmex-embed-4";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("lecture impossible : " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 impossible");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// "'sha256-<Base64>'", the form a content security policy names a script by.
std::string script_hash(std::string_view bytes) {
  const std::string digest = sha256(bytes);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(digest.data()),
                  static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
}

std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("compression Brotli impossible");
  }
  out.resize(size);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text of every <script> element without a src attribute, in document order.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  const std::string folded = lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    std::size_t i = at + 7;
    if (i < folded.size() && !std::isspace(static_cast<unsigned char>(folded[i])) &&
        folded[i] != '>' && folded[i] != '/') {
      at = i;
      continue;  // <scripts…> or the like: another tag
    }
    bool has_src = false;
    // Attributes up to the end of the opening tag; quoted values may hold ">".
    while (i < folded.size() && folded[i] != '>') {
      if (std::isspace(static_cast<unsigned char>(folded[i])) || folded[i] == '/') {
        ++i;
        continue;
      }
      const std::size_t name_start = i;
      while (i < folded.size() && !std::isspace(static_cast<unsigned char>(folded[i])) &&
             folded[i] != '=' && folded[i] != '>' && folded[i] != '/') {
        ++i;
      }
      if (folded.compare(name_start, i - name_start, "src") == 0) has_src = true;
      while (i < folded.size() && std::isspace(static_cast<unsigned char>(folded[i]))) ++i;
      if (i < folded.size() && folded[i] == '=') {
        ++i;
        while (i < folded.size() && std::isspace(static_cast<unsigned char>(folded[i]))) ++i;
        if (i < folded.size() && (folded[i] == '"' || folded[i] == '\'')) {
          const char quote = folded[i];
          const auto close = folded.find(quote, i + 1);
          i = close == std::string::npos ? folded.size() : close + 1;
        } else {
          while (i < folded.size() && !std::isspace(static_cast<unsigned char>(folded[i])) &&
                 folded[i] != '>') {
            ++i;
          }
        }
      }
    }
    if (i >= folded.size()) break;
    const std::size_t body_start = i + 1;
    const std::size_t body_end = folded.find("</script", body_start);
    if (body_end == std::string::npos) break;
    if (!has_src) scripts.push_back(html.substr(body_start, body_end - body_start));
    at = body_end + 8;
  }
  return scripts;
}

std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out += buffer;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

void write_array(std::ostream& out, const std::string& name, std::string_view bytes) {
  out << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 5) {
    std::cerr << "usage: olmex_embed_assets <asset folder> <icon.png> <output.cpp> <function>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path icon = argv[2];
  const fs::path output = argv[3];
  const std::string function = argv[4];

  std::map<std::string, std::string> files;  // asset path -> bytes, in path order
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files["/" + fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
  }
  if (!files.count("/index.html") || !files.count("/splash.html")) {
    throw std::runtime_error("index.html et splash.html manquent dans " + root.string());
  }
  const std::string icon_png = read_file(icon);

  std::string inputs = std::string(kFormat) + '\0' + function + '\0';
  for (const auto& [path, bytes] : files) inputs += path + '\0' + std::to_string(bytes.size()) + '\0' + bytes;
  inputs += icon_png;
  const std::string stamp = "// inputs " + hex(sha256(inputs));
  {
    std::ifstream existing(output);
    std::string first_line;
    if (existing && std::getline(existing, first_line) && first_line == stamp) return 0;
  }

  std::ostringstream out;
  out << stamp << "\n// Written by olmex_embed_assets from " << root.filename().string()
      << "; do not edit.\n#include \"embedded_assets.hpp\"\n\nnamespace olmex::desktop {\nnamespace {\n\n";

  std::map<std::string, std::string> body_names;  // digest -> array name, so equal files share
  std::vector<std::string> asset_rows;
  std::vector<std::string> global_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (const auto& [path, bytes] : files) {
    const std::string digest = sha256(bytes);
    auto [it, fresh] = body_names.emplace(digest, "body" + std::to_string(body_names.size()));
    if (fresh) write_array(out, it->second, brotli(bytes));
    asset_rows.push_back("{" + c_string(path) + ", " + it->second + ", sizeof " + it->second +
                         ", " + std::to_string(bytes.size()) + "}");
    if (path.ends_with(".js") || path.ends_with(".mjs")) global_hashes.push_back(script_hash(bytes));
    if (path.ends_with(".html")) {
      std::vector<std::string> hashes;
      for (const auto& script : inline_scripts(bytes)) hashes.push_back(script_hash(script));
      pages.emplace_back(path, std::move(hashes));
    }
  }
  std::sort(global_hashes.begin(), global_hashes.end());
  write_array(out, "icon_png", icon_png);

  out << "\nconst EmbeddedAsset kAssets[] = {\n";
  for (const auto& row : asset_rows) out << "    " << row << ",\n";
  out << "};\n\nconst char* const kScriptHashes[] = {\n";
  for (const auto& h : global_hashes) out << "    " << c_string(h) << ",\n";
  out << "    nullptr};\n\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    out << "const char* const kPage" << i << "[] = {";
    for (const auto& h : pages[i].second) out << c_string(h) << ", ";
    out << "nullptr};\n";
  }
  out << "\nconst EmbeddedPageHashes kPages[] = {\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    out << "    {" << c_string(pages[i].first) << ", kPage" << i << ", " << pages[i].second.size()
        << "},\n";
  }
  out << "};\n\n}  // namespace\n\nconst EmbeddedAssets& " << function << "() {\n"
      << "  static const EmbeddedAssets table{kAssets, " << asset_rows.size() << ", kScriptHashes, "
      << global_hashes.size() << ", kPages, " << pages.size()
      << ", icon_png, sizeof icon_png};\n  return table;\n}\n\n}  // namespace olmex::desktop\n";

  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) throw std::runtime_error("écriture impossible : " + temp.string());
  }
  fs::rename(temp, output);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "olmex_embed_assets : " << e.what() << "\n";
  return 1;
}
