#include "olmex_core/model/models.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"

namespace olmex::models {

namespace {

constexpr long PIECE_BYTES = 1024 * 1024;
// Without a byte for this long (or no connection by then), a download gives up. A slow but
// moving transfer is never cut.
constexpr long STALL_SECONDS = 60;
// mkdtemp's suffix: six letters or digits.
constexpr std::size_t STAGING_SUFFIX_LENGTH = 6;
// Enough for any real hosting chain, and a redirect loop still ends.
constexpr long MAX_REDIRECTS = 30;

// `name` as one path component, so that it can only name an entry of its folder.
void check_component(std::string_view name, std::string_view what) {
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad) throw ValueError(fmt::format("{} invalide : {}", what, name));
}

// The files of the entry `name`, or null when the manifest has no such entry or it lists none.
const Json* entry_files(const Json& manifest, std::string_view name) {
  if (!manifest.is_object()) return nullptr;
  const auto entry = manifest.find(name);
  if (entry == manifest.end() || !entry->is_object()) return nullptr;
  const auto files = entry->find("files");
  if (files == entry->end() || !files->is_object() || files->empty()) return nullptr;
  return &*files;
}

std::error_code os_error(int error) { return {error, std::generic_category()}; }

std::string errno_text(int error) { return os_error(error).message(); }

ModelDownloadError transfer_error(const std::string& fname, const std::string& url, const std::string& error) {
  return ModelDownloadError(fmt::format("Téléchargement impossible de {} ({}) : {}", fname, url, error));
}

// Holds an exclusive lock on models/.<name>.lock for one download of that model.
class DownloadLock {
 public:
  explicit DownloadLock(const fs::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw fs::filesystem_error("open", file, os_error(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd_);
      throw fs::filesystem_error("flock", file, os_error(error));
    }
  }
  ~DownloadLock() { ::close(fd_); }  // closing releases the lock
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;

 private:
  int fd_;
};

bool is_staging_name(const std::string& entry, std::string_view model) {
  const std::string head = fmt::format(".{}-", model);
  if (entry.size() != head.size() + STAGING_SUFFIX_LENGTH || entry.compare(0, head.size(), head) != 0) {
    return false;
  }
  for (std::size_t i = head.size(); i < entry.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return false;
  }
  return true;
}

// Removes the staging folders that killed downloads of `model` left in `models`. Only called under
// that model's download lock, so none of them belongs to a running download.
void remove_stale_staging(const fs::path& models, std::string_view model) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(models, ignored)) {
    if (is_staging_name(entry.path().filename().string(), model)) fs::remove_all(entry.path(), ignored);
  }
}

// A fresh staging folder, mode 0700, removed with its content when the object goes.
class StagingDir {
 public:
  StagingDir(const fs::path& models, std::string_view model) {
    std::string pattern = (models / fmt::format(".{}-XXXXXX", model)).string();
    if (!::mkdtemp(pattern.data())) {
      throw fs::filesystem_error("mkdtemp", pattern, os_error(errno));
    }
    path_ = pattern;
  }
  ~StagingDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One file's body on its way to disk: written as it arrives, hashed on the way.
struct BodySink {
  int fd = -1;
  EVP_MD_CTX* digest = nullptr;
  std::optional<std::uint64_t> expected_size;
  std::uint64_t received = 0;
  bool too_large = false;
  std::string write_error;
};

std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  if (sink.expected_size && sink.received + n > *sink.expected_size) {
    sink.too_large = true;  // no point filling the disk with a file that will be rejected
    return 0;
  }
  EVP_DigestUpdate(sink.digest, data, n);
  for (std::size_t done = 0; done < n;) {
    const ssize_t written = ::write(sink.fd, data + done, n - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      sink.write_error = errno_text(errno);
      return 0;
    }
    done += static_cast<std::size_t>(written);
  }
  sink.received += n;
  return n;
}

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Downloads `record`'s url into `target` and checks its size and digest; throws
// ModelDownloadError with the file's own message on any failure.
void fetch_verified(const std::string& fname, const Json& record, const fs::path& target) {
  const std::string url = record.at("url").get<std::string>();
  const std::string expected = record.at("sha256").get<std::string>();
  const auto fail = [&](const std::string& error) { return transfer_error(fname, url, error); };

  BodySink sink;
  if (const auto size = record.find("size"); size != record.end() && size->is_number_unsigned()) {
    sink.expected_size = size->get<std::uint64_t>();
  }
  const std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) throw fail("SHA-256 indisponible");
  sink.digest = digest.get();
  sink.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (sink.fd < 0) throw fail(errno_text(errno));

  init_curl_once();
  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::array<char, CURL_ERROR_SIZE> error_text{};
  CURLcode code = CURLE_FAILED_INIT;
  if (curl) {
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, STALL_SECONDS);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, STALL_SECONDS);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, PIECE_BYTES);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text.data());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    code = curl_easy_perform(c);
  }
  // The file must be whole on disk before it is renamed into place.
  const bool synced = ::fsync(sink.fd) == 0;
  const int sync_error = errno;
  const bool closed = ::close(sink.fd) == 0;
  const int close_error = errno;

  const auto too_large = [&] {
    return ModelDownloadError(fmt::format("{} : taille inattendue (plus de {} octets), fichier rejeté.",
                                          fname, *sink.expected_size));
  };
  if (sink.too_large) throw too_large();
  if (!sink.write_error.empty()) throw fail(sink.write_error);
  if (code != CURLE_OK) throw fail(error_text[0] ? error_text.data() : curl_easy_strerror(code));
  if (!synced) throw fail(errno_text(sync_error));
  if (!closed) throw fail(errno_text(close_error));
  if (sink.expected_size && sink.received != *sink.expected_size) {
    throw ModelDownloadError(fmt::format("{} : taille inattendue ({} octets, attendu {}), fichier rejeté.",
                                         fname, sink.received, *sink.expected_size));
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
  unsigned raw_length = 0;
  if (EVP_DigestFinal_ex(digest.get(), raw.data(), &raw_length) != 1) throw fail("SHA-256 indisponible");
  const std::string actual = hex(raw.data(), raw_length);
  if (actual != expected) {
    throw ModelDownloadError(
        fmt::format("{} : sha256 inattendu ({}, attendu {}), fichier rejeté.", fname, actual, expected));
  }
}

}  // namespace

fs::path shipped_manifest() { return fs::read_symlink("/proc/self/exe").parent_path() / "models.json"; }

namespace {

// The manifest file as last parsed, known by what stat says of it: probes such as /health read
// the manifest at every request, and it changes only when the engine is updated.
struct ManifestCache {
  std::mutex lock;  // guards the members below
  std::string file;
  struct stat seen {};
  bool settled = false;  // whether `seen` can tell a later change apart
  std::shared_ptr<const Json> parsed;
};

// File times have a coarse grain: a file changed in the same grain as it was read may keep its
// times through a second change. One modified this recently is read again at each call.
bool settled_before(const struct stat& file, const struct timespec& now) {
  constexpr long kGrainSeconds = 2;
  return file.st_mtim.tv_sec + kGrainSeconds < now.tv_sec;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The parsed manifest at `file`, parsed again only when the file changed since the last call.
std::shared_ptr<const Json> manifest_at(const fs::path& file) {
  static ManifestCache cache;
  struct stat now {};
  if (::stat(file.c_str(), &now) != 0) throw fs::filesystem_error("open", file, os_error(errno));
  {
    std::lock_guard guard(cache.lock);
    if (cache.parsed && cache.settled && cache.file == file.native() && same_file(cache.seen, now)) {
      return cache.parsed;
    }
  }
  struct timespec read_at {};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("open", file, os_error(errno));
  auto parsed = std::make_shared<const Json>(Json::parse(in));
  std::lock_guard guard(cache.lock);
  cache.file = file.native();
  cache.seen = now;
  cache.settled = settled_before(now, read_at);
  cache.parsed = parsed;
  return parsed;
}

}  // namespace

Json load_manifest(const std::optional<fs::path>& path) {
  return *manifest_at(path.value_or(shipped_manifest()));
}

fs::path model_dir(std::string_view name) {
  check_component(name, "Nom de modèle");
  return config::models_dir() / fs::path(name);
}

fs::path ensure(std::string_view name, const std::optional<fs::path>& manifest) {
  const auto parsed = manifest_at(manifest.value_or(shipped_manifest()));
  const Json* files = entry_files(*parsed, name);
  if (!files) throw ModelMissing(fmt::format("Modèle inconnu : {}.", name));
  const fs::path folder = model_dir(name);
  for (const auto& [fname, record] : files->items()) {
    check_component(fname, "Nom de fichier du modèle");
    if (!fs::is_regular_file(folder / fname)) {
      throw ModelMissing(fmt::format(
          "Le modèle d'embeddings « {} » n'est pas installé (attendu dans {}). "
          "Téléchargez-le une fois avec : {}",
          name, folder.string(), DOWNLOAD_COMMAND));
    }
  }
  return folder;
}

fs::path download(std::string_view name, const std::optional<fs::path>& manifest) {
  const Json parsed = load_manifest(manifest);
  const Json* files = entry_files(parsed, name);
  if (!files) throw ModelDownloadError(fmt::format("Modèle inconnu : {}.", name));
  const fs::path folder = model_dir(name);
  for (const auto& [fname, record] : files->items()) check_component(fname, "Nom de fichier du modèle");

  const fs::path models = config::models_dir();
  fs::create_directories(models);
  const DownloadLock lock(models / fmt::format(".{}.lock", name));
  remove_stale_staging(models, name);
  const StagingDir staging(models, name);

  for (const auto& [fname, record] : files->items()) fetch_verified(fname, record, staging.path() / fname);

  for (const auto& [fname, record] : files->items()) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (!error) fs::rename(staging.path() / fname, folder / fname, error);
    if (error) {
      throw transfer_error(fname, record.at("url").get<std::string>(), error.message());
    }
  }
  return folder;
}

}  // namespace olmex::models
