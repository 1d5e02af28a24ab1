#pragma once
// Embedding model files: where they live, whether a model is complete, and their verified
// download from the model manifest (models.json, shipped beside the engine). The manifest maps a
// model name to {"files": {file name: {"url", "sha256", "size"}}}. The manifest is parsed again
// whenever its file changed (size, times or inode); all functions are safe to call from several
// threads and processes.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "olmex_core/base/json_text.hpp"

namespace olmex::models {

namespace fs = std::filesystem;

// The command that installs the local model, named in ModelMissing's message.
inline constexpr const char* DOWNLOAD_COMMAND = "olmex-core models download";

// A model that is unknown, absent or incomplete. The message is ready to show to the user.
class ModelMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A download that failed: network, HTTP status, file system, size or digest. French message.
class ModelDownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The manifest shipped with the engine: models.json beside the running executable.
fs::path shipped_manifest();

// The parsed manifest at `path` (the shipped one by default). Throws fs::filesystem_error when
// the file cannot be read and nlohmann's parse error when it is not JSON.
Json load_manifest(const std::optional<fs::path>& path = std::nullopt);

// The folder of model `name` under the data folder's "models"; not created. Throws ValueError
// when `name` is not a single path component (empty, ".", "..", a "/" or "\").
fs::path model_dir(std::string_view name);

// The model's folder when every file of its manifest entry is a regular file there; sizes and
// digests are not checked and nothing is loaded. Throws ModelMissing for a name the manifest does
// not hold (or whose entry has no files) and for a missing file; manifest errors as load_manifest.
fs::path ensure(std::string_view name, const std::optional<fs::path>& manifest = std::nullopt);

// Downloads every file of the model's entry into a private staging folder, checking each one's
// size and SHA-256 while it streams, then moves them all into the model's folder (one atomic
// rename per file, replacing older copies) and returns that folder. A failure installs nothing:
// the model's folder stays as it was. Throws ModelDownloadError for a name the manifest does not
// hold and for a failed transfer, check or move; fs::filesystem_error when the "models" folder,
// the lock or the staging folder cannot be made; ValueError for a model or file name that is not
// a single path component; manifest errors as load_manifest. The staging folder is always
// removed, and so are those a killed download of the same model left behind.
// Downloads of one model are serialised across threads and processes. Runs on the caller's
// thread and may take minutes; a stalled connection fails after 60 s without data.
fs::path download(std::string_view name, const std::optional<fs::path>& manifest = std::nullopt);

}  // namespace olmex::models
