/*
 * Exercises manifest loading, model naming, download and ensure against a temporary data folder,
 * checking both the files left on disk and the error texts. A test writes a JSON manifest, calls
 * the functions with its path, then compares folder contents or the exception with what it
 * expects. Tests that fetch successfully run against an HTTP server started on loopback for each
 * of them, whose port has to be known before a manifest can hold its URLs. The last test looks at
 * the shipped manifest instead.
 */
#include "olmex_core/model/models.hpp"

#include <stdlib.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "listening.hpp"
#include "test_support.hpp"

namespace olmex::models {
namespace {

// EVP_Digest writes raw bytes and sets length to 32 for SHA-256, less than the buffer holds, so
// the loop stops at length. Each byte becomes two lowercase digits (10 gives "0a"), 64 characters
// in total.
std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string read_file(const fs::path& path) {
  // A file that can't be opened yields an empty string, the same as an empty file, so callers that
  // care must check existence themselves.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  // Creating the parents lets tests plant a file in a model folder that doesn't exist yet. The
  // temporary stream below is destroyed at the end of its statement, so the text is on disk before
  // the function returns.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Names of the entries of `folder`.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A data folder of its own for each test, and downloads that go straight to 127.0.0.1 even when
// the environment names a proxy (libcurl would otherwise send loopback requests through it).
class ModelsTest : public ::testing::Test {
 protected:
  // The file name is fixed, so a second call in one test overwrites the first manifest at the same
  // path, and the next load has to notice the new content.
  fs::path write_manifest(const Json& manifest) {
    const fs::path path = home_.path() / "test-manifest.json";
    write_file(path, manifest.dump());
    return path;
  }

  testing::TempHome home_;
  testing::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1"};
};

// A web server on 127.0.0.1 serving two model files, one of them behind a redirect.
class DownloadTest : public ModelsTest {
 protected:
  void SetUp() override {
    ModelsTest::SetUp();
    // Larger than one 1 MiB piece, so that the body arrives in several.
    for (int i = 0; model_bytes_.size() < 3 * 1024 * 1024 + 17; ++i) model_bytes_ += fmt::format("onnx {} ", i);
    // Handlers run on the server's threads and read the members through this, so the served
    // strings must stay unchanged while the server is running.
    server_.Get("/files/model.onnx", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(model_bytes_, "application/octet-stream");
    });
    server_.Get("/files/tokenizer", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(tokenizer_bytes_, "application/octet-stream");
    });
    server_.Get("/moved/tokenizer", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/files/tokenizer");
    });
    // Redirects to itself, so a request ends only when the client's redirect limit is reached.
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // The system picks a free port, so tests running side by side don't collide. url() is usable
    // only from here on.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    listener_ = olmex::testing::listen_in_background(server_);
  }

  void TearDown() override {
    // The order matters: join() waits for the listening loop, which returns once the server is
    // stopped. Joining before the members are destroyed keeps handlers from reading dead strings.
    server_.stop();
    listener_.join();
    ModelsTest::TearDown();
  }

  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Digest and size come from the very bytes the server sends, so the record is valid unless a
  // test alters it. The size is optional: several failure cases leave it out.
  Json file_record(const std::string& path, const std::string& bytes) const {
    return {{"url", url(path)}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
  }

  // The manifest of a good model "tiny": the model file, then the tokenizer behind a redirect.
  Json good_manifest() const {
    // Shape: model name, then "files", then file name, then record. "model.onnx" comes first
    // whether keys are kept as written or sorted, so a bad tokenizer record concerns the later
    // file.
    return {{"tiny",
             {{"files",
               {{"model.onnx", file_record("/files/model.onnx", model_bytes_)},
                {"sentencepiece.bpe.model", file_record("/moved/tokenizer", tokenizer_bytes_)}}}}}};
  }

  // The model folder's files with their contents.
  std::map<std::string, std::string> installed() const {
    // A missing model folder gives an empty map rather than an exception, so a state with nothing
    // installed can be compared like any other.
    std::map<std::string, std::string> files;
    const fs::path folder = config::models_dir() / "tiny";
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      files[entry.path().filename().string()] = read_file(entry.path());
    }
    return files;
  }

  // The running counter in the text makes its pieces differ, so a lost or swapped piece changes
  // the digest.
  std::string model_bytes_;
  std::string tokenizer_bytes_ = "tokenizer v2";
  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
};

TEST_F(DownloadTest, InstallsVerifiedFilesFollowingARedirect) {
  // An older, incomplete install: the download must replace this file as well as add the missing
  // one.
  write_file(config::models_dir() / "tiny" / "sentencepiece.bpe.model", "tokenizer v1");
  const fs::path manifest = write_manifest(good_manifest());

  const fs::path folder = download("tiny", manifest);

  EXPECT_EQ(folder, config::models_dir() / "tiny");
  const std::map<std::string, std::string> expected{{"model.onnx", model_bytes_},
                                                    {"sentencepiece.bpe.model", "tokenizer v2"}};
  EXPECT_EQ(installed(), expected);
  EXPECT_EQ(ensure("tiny", manifest), folder);
  // Only the model folder and the lock of its downloads remain: no staging folder.
  EXPECT_EQ(entries(config::models_dir()), (std::set<std::string>{".tiny.lock", "tiny"}));
}

TEST_F(DownloadTest, FailureOfALaterFileInstallsNothing) {
  // This old file is the state each failed download must leave untouched. Since a failure changes
  // nothing, the cases can share one folder and one snapshot.
  write_file(config::models_dir() / "tiny" / "sentencepiece.bpe.model", "tokenizer v1");
  const std::map<std::string, std::string> before = installed();

  struct Case {
    std::string name;
    Json tokenizer_record;
    std::string message;
  };
  // Has the length and alphabet of a real digest, so what fails is the comparison and not the
  // format.
  const std::string wrong_digest(64, 'a');
  // "tokenizer v2" is 12 bytes. Against a declared 100, the message gives the real length; against
  // a declared 5, it says only that there were more than 5.
  const std::vector<Case> cases = {
      {"wrong digest",
       {{"url", url("/moved/tokenizer")}, {"sha256", wrong_digest}, {"size", tokenizer_bytes_.size()}},
       fmt::format("sentencepiece.bpe.model : sha256 inattendu ({}, attendu {}), fichier rejeté.",
                   sha256_hex(tokenizer_bytes_), wrong_digest)},
      {"not found",
       {{"url", url("/missing")}, {"sha256", sha256_hex(tokenizer_bytes_)}},
       fmt::format("Téléchargement impossible de sentencepiece.bpe.model ({}) : "
                   "The requested URL returned error: 404",
                   url("/missing"))},
      {"redirect loop",
       {{"url", url("/loop")}, {"sha256", sha256_hex(tokenizer_bytes_)}},
       fmt::format("Téléchargement impossible de sentencepiece.bpe.model ({}) : Maximum (30) redirects followed",
                   url("/loop"))},
      {"shorter than the manifest says",
       {{"url", url("/files/tokenizer")}, {"sha256", sha256_hex(tokenizer_bytes_)}, {"size", 100}},
       "sentencepiece.bpe.model : taille inattendue (12 octets, attendu 100), fichier rejeté."},
      {"longer than the manifest says",
       {{"url", url("/files/tokenizer")}, {"sha256", sha256_hex(tokenizer_bytes_)}, {"size", 5}},
       "sentencepiece.bpe.model : taille inattendue (plus de 5 octets), fichier rejeté."},
      {"nothing listening",
       {{"url", "http://127.0.0.1:1/x"}, {"sha256", sha256_hex(tokenizer_bytes_)}},
       "Téléchargement impossible de sentencepiece.bpe.model (http://127.0.0.1:1/x) : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json manifest = good_manifest();
    manifest["tiny"]["files"]["sentencepiece.bpe.model"] = c.tokenizer_record;
    try {
      download("tiny", write_manifest(manifest));
      ADD_FAILURE() << "no error";
    } catch (const ModelDownloadError& e) {
      // Only the beginning is compared, because the last case ends at the colon: the reason that
      // follows is the network library's own wording.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
    EXPECT_EQ(installed(), before);
    EXPECT_EQ(entries(config::models_dir()), (std::set<std::string>{".tiny.lock", "tiny"}));
  }
}

TEST_F(DownloadTest, RemovesStagingFoldersOfKilledDownloads) {
  const fs::path models = config::models_dir();
  // A leftover is the model's name between "." and "-", then a six-character suffix. Matching on
  // ".tiny-" alone would also catch ".tiny-extra-Ab12Cd", which belongs to a model named
  // "tiny-extra".
  write_file(models / ".tiny-Ab12Cd" / "model.onnx", "half a file");
  // Staging folders of other models, named alike, are not this download's to remove.
  write_file(models / ".tiny-extra-Ab12Cd" / "model.onnx", "other model");
  write_file(models / ".tinier-Ab12Cd" / "model.onnx", "other model");

  download("tiny", write_manifest(good_manifest()));

  EXPECT_EQ(entries(models),
            (std::set<std::string>{".tinier-Ab12Cd", ".tiny-extra-Ab12Cd", ".tiny.lock", "tiny"}));
}

TEST_F(DownloadTest, SimultaneousDownloadsOfOneModelBothSucceed) {
  const fs::path manifest = write_manifest(good_manifest());
  std::array<std::string, 2> errors;
  std::vector<std::thread> threads;
  for (std::string& error : errors) {
    // The captured reference is bound to an array element, not to the loop variable, so it
    // outlives the iteration. Each thread writes its own slot, which needs no lock.
    threads.emplace_back([&] {
      // An exception leaving a thread's function would terminate the whole test program, so it is
      // carried out as text.
      try {
        download("tiny", manifest);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, (std::array<std::string, 2>{}));
  EXPECT_EQ(installed().at("model.onnx"), model_bytes_);
}

TEST_F(ModelsTest, UnknownModelIsRefusedByEnsureAndDownload) {
  const fs::path manifest = write_manifest({{"tiny", {{"files", Json::object()}}}});
  // "nope" is absent from the manifest, while "tiny" is listed without files. Both count as
  // unknown; otherwise ensure would accept a model with nothing to check.
  for (const std::string name : {"nope", "tiny"}) {
    const std::string message = fmt::format("Modèle inconnu : {}.", name);
    try {
      ensure(name, manifest);
      ADD_FAILURE() << name;
    } catch (const ModelMissing& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    try {
      download(name, manifest);
      ADD_FAILURE() << name;
    } catch (const ModelDownloadError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // The refusal comes before the models folder or a lock file is created.
  EXPECT_FALSE(fs::exists(config::models_dir()));
}

TEST_F(ModelsTest, EnsureNeedsEveryFileAsARegularFile) {
  const fs::path manifest = write_manifest(
      {{"tiny", {{"files", {{"a.onnx", {{"url", "http://x/a"}, {"sha256", ""}}},
                            {"b.model", {{"url", "http://x/b"}, {"sha256", ""}}}}}}}});
  const fs::path folder = config::models_dir() / "tiny";
  const std::string missing = fmt::format(
      "Le modèle d'embeddings « tiny » n'est pas installé (attendu dans {}). "
      "Téléchargez-le une fois avec : olmex-core models download",
      folder.string());
  const auto expect_missing = [&] {
    try {
      ensure("tiny", manifest);
      ADD_FAILURE() << "no error";
    } catch (const ModelMissing& e) {
      EXPECT_EQ(std::string(e.what()), missing);
    }
  };

  expect_missing();
  write_file(folder / "a.onnx", "a");
  // A directory with the right name exists, so a plain existence check would accept it.
  fs::create_directories(folder / "b.model");
  expect_missing();
  // The directory has to go first, since a file can't be opened for writing in its place.
  fs::remove(folder / "b.model");
  write_file(folder / "b.model", "b");
  EXPECT_EQ(ensure("tiny", manifest), folder);
  // A model that passed once is checked again on the next call.
  fs::remove(folder / "a.onnx");
  expect_missing();
}

TEST_F(ModelsTest, NamesMustBeSinglePathComponents) {
  EXPECT_EQ(model_dir("e5-small"), config::models_dir() / "e5-small");
  // Joined to the models folder, ".." would climb out of it and "/etc" would replace the path
  // entirely. The backslash form is refused even where it is an ordinary character.
  for (const std::string name : {"", ".", "..", "../x", "a/b", "/etc", "a\\b"}) {
    EXPECT_THROW(model_dir(name), ValueError) << name;
  }
  // A manifest file name that would leave the model folder is refused before anything is fetched.
  const fs::path manifest =
      write_manifest({{"tiny", {{"files", {{"../escape", {{"url", "http://127.0.0.1:1/"}, {"sha256", ""}}}}}}}});
  EXPECT_THROW(download("tiny", manifest), ValueError);
  EXPECT_THROW(ensure("tiny", manifest), ValueError);
  EXPECT_FALSE(fs::exists(config::models_dir()));
}

// An absent or malformed manifest surfaces as the file system's or parser's own exception,
// distinct from the errors for a missing model or a failed download.
TEST_F(ModelsTest, ManifestErrorsReachTheCaller) {
  const fs::path absent = home_.path() / "absent.json";
  EXPECT_THROW(ensure("e5-small", absent), fs::filesystem_error);
  EXPECT_THROW(download("e5-small", absent), fs::filesystem_error);
  const fs::path broken = home_.path() / "broken.json";
  write_file(broken, "{\"e5-small\": ");
  EXPECT_THROW(ensure("e5-small", broken), Json::parse_error);
  EXPECT_THROW(download("e5-small", broken), Json::parse_error);
}

TEST_F(DownloadTest, AModelsFolderThatCannotBeMadeIsAFileSystemError) {
  const fs::path manifest = write_manifest(good_manifest());
  // The parent folder gets created here, so the obstacle is precisely the file standing at the
  // models folder's path.
  write_file(config::models_dir(), "a file where the folder should be");
  EXPECT_THROW(download("tiny", manifest), fs::filesystem_error);
}

// The manifest is parsed again only when its file changed; every kind of change is seen, on
// files old enough to be kept (dated back) and on files just written.
TEST_F(ModelsTest, AManifestThatChangesIsReadAgain) {
  // Taken once, so the three ages lie exactly one hour apart and each dated-back version has its
  // own timestamp.
  const auto now = fs::file_time_type::clock::now();
  for (const bool dated_back : {true, false}) {
    const auto age = [&](const fs::path& file, int hours) {
      // Has to follow the write, which would itself reset the time. In the second pass the times
      // stay as written and may be nearly equal.
      if (dated_back) fs::last_write_time(file, now - std::chrono::hours(hours));
    };
    const fs::path path = write_manifest({{"aaaa", {{"files", Json::object()}}}});
    age(path, 3);
    EXPECT_TRUE(load_manifest(path).contains("aaaa"));
    EXPECT_TRUE(load_manifest(path).contains("aaaa"));
    // Rewritten in place with a text of the same length.
    write_file(path, Json{{"bbbb", {{"files", Json::object()}}}}.dump());
    age(path, 2);
    EXPECT_TRUE(load_manifest(path).contains("bbbb")) << dated_back;
    // Replaced by another file.
    const fs::path other = home_.path() / "other.json";
    write_file(other, Json{{"cccc", {{"files", Json::object()}}}}.dump());
    age(other, 1);
    // The new file brings its own modification time along, and its text is again as long as the
    // one it replaces, so size can't reveal the change.
    fs::rename(other, path);
    EXPECT_TRUE(load_manifest(path).contains("cccc")) << dated_back;
    fs::remove(path);
    // A manifest parsed earlier must not stand in for a file that is gone.
    EXPECT_THROW(load_manifest(path), fs::filesystem_error);
  }
}

// Uses no fixture, as it reads the manifest found without a path and touches no data folder.
TEST(ShippedManifest, ListsTheLocalModelsTwoFiles) {
  const Json manifest = load_manifest();
  EXPECT_EQ(load_manifest(shipped_manifest()), manifest);
  const Json& files = manifest.at(config::Config{}.LOCAL_EMBED_MODEL).at("files");
  std::vector<std::string> names;
  for (const auto& [name, record] : files.items()) {
    names.push_back(name);
    EXPECT_TRUE(record.at("url").get<std::string>().starts_with("https://")) << name;
    const std::string digest = record.at("sha256");
    EXPECT_EQ(digest.size(), 64u) << name;
    // Lowercase matters: digests are written that way by sha256_hex above, and an uppercase one
    // would differ as text.
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_GT(record.at("size").get<std::uint64_t>(), 0u) << name;
  }
  // Compares the exact list in iteration order, so adding, dropping or renaming a file for this
  // model fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"model.onnx", "sentencepiece.bpe.model"}));
}

}  // namespace
}  // namespace olmex::models
