// The export and import subcommands around stand-in operations.
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_process.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/server/cli.hpp"
#include "olmex_core/server/transfer.hpp"
#include "test_support.hpp"

namespace olmex::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The extra pair of braces around the memory makes "memories" a list holding one object; without
// it, it would be an object. The accented letters let the tests see whether text is written as
// itself or escaped.
const Json kDocument = {{"source", "olmex-local"}, {"memories", {{{"id", "m1"}, {"content", "Café à 8 h"}}}}};

TEST(CliExport, ToStandardOutputOnlyTheJson) {
  cli::Args args;
  args.file = "-";
  args.project = "p";
  std::optional<std::string> asked;
  // Both streams are captured before the call. GoogleTest accepts one capture per stream at a
  // time, so each has to be read back before another can start.
  CaptureStdout();
  CaptureStderr();
  const int status = cli::run_export(args, [&](const std::optional<std::string>& project) {
    asked = project;
    return kDocument;
  });
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(asked, "p");
  // The export is indented by one space and ends with a newline that dump() does not add.
  EXPECT_EQ(out, kDocument.dump(1) + "\n");
  EXPECT_THAT(out, HasSubstr("Café à 8 h"));  // written as itself
}

TEST(CliExport, ToAPrivateFile) {
  TempDir dir;
  const fs::path file = dir.path() / "backup.json";
  std::ofstream(file) << "old";
  // The former file gets a wider mode explicitly, so the 0600 found at the end has to come from
  // the export and not from the umask of the process.
  fs::permissions(file, fs::perms(0644));
  cli::Args args;
  args.file = file.string();
  CaptureStderr();
  EXPECT_EQ(cli::run_export(args, [](const std::optional<std::string>& project) {
              EXPECT_FALSE(project);
              return kDocument;
            }), 0);
  EXPECT_EQ(GetCapturedStderr(), "Export écrit dans " + file.string() + ".\n");
  EXPECT_EQ(slurp(file), kDocument.dump(1) + "\n");
  // Zeroed first, so a failed stat gives mode 0 and the comparison below fails; the mask there
  // drops the file type bits.
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// An export that fails once its first pieces are out leaves the former file as it was and no
// temporary file beside it; on standard output it prints nothing.
TEST(CliExport, AFailedExportLeavesTheFormerFile) {
  TempDir dir;
  const fs::path file = dir.path() / "backup.json";
  std::ofstream(file) << "old";
  const auto failing = [](const std::optional<std::string>&, const cli::Write& write) {
    write("{\n \"memories\": [");
    write(std::string(3 << 20, ' '));  // past the writer's buffer: these bytes reached the file
    throw std::runtime_error("lecture impossible");
  };
  cli::Args args;
  args.file = file.string();
  EXPECT_THROW(cli::run_export_written(args, failing), std::runtime_error);
  EXPECT_EQ(slurp(file), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  args.file = "-";
  // The same failure with only the destination changed: the exception must still reach the caller,
  // and the 3 MiB already handed over must not show.
  CaptureStdout();
  EXPECT_THROW(cli::run_export_written(args, failing), std::runtime_error);
  EXPECT_EQ(GetCapturedStdout(), "");
}

// The pieces of a written export reach the file whole and in order, large and small alike.
TEST(CliExport, AWrittenExportReachesTheFileWhole) {
  TempDir dir;
  const fs::path file = dir.path() / "backup.json";
  std::string expected;
  cli::Args args;
  args.file = file.string();
  CaptureStderr();
  EXPECT_EQ(cli::run_export_written(args, [&](const std::optional<std::string>&, const cli::Write& write) {
              // Pieces 999, 1999 and 2999 are blocks of 1 MiB and the others are short, such as
              // "0," or "42,". The blocks repeat the letters l, x and j (999 % 26 is 11, 1999 % 26
              // is 23, 2999 % 26 is 9), so a block lost, cut or moved changes the text.
              for (int i = 0; i < 3000; ++i) {
                const std::string piece = i % 1000 == 999 ? std::string(std::size_t{1} << 20, 'a' + i % 26)
                                                          : std::to_string(i) + ",";
                expected += piece;
                write(piece);
              }
            }), 0);
  GetCapturedStderr();
  EXPECT_EQ(slurp(file), expected + "\n");
}

TEST(CliImport, FailuresEndWithOne) {
  TempDir dir;
  std::ofstream(dir.path() / "brace.json") << "{";
  // In UTF-8 the byte 0xE9 opens a three-byte sequence and the quote after it cannot continue one,
  // so this must be refused for its encoding although its brackets and quotes are balanced.
  std::ofstream(dir.path() / "latin1.json") << "[\"caf\xe9\"]";
  std::ofstream(dir.path() / "good.json") << kDocument.dump();
  struct Case {
    std::string file;
    cli::ImportAll import_all;
    std::string message;
  };
  // Used for the missing file: a call would throw logic_error instead of giving the expected
  // message, so the file must be looked up before the import runs.
  const auto never = [](std::string_view, bool) -> Json { throw std::logic_error("not reached"); };
  // The import reads its document first, and a document that is not JSON ends it there.
  const auto read_only = [](std::string_view text, bool) -> Json {
    transfer::parse_document(text);
    throw std::logic_error("not reached");
  };
  // The messages for invalid JSON stop at the opening parenthesis because a variable detail
  // follows; the others hold their whole line.
  const std::vector<Case> cases = {
      {"absent.json", never, "Fichier introuvable : absent.json\n"},
      {(dir.path() / "brace.json").string(), read_only, (dir.path() / "brace.json").string() + " n'est pas un JSON valide ("},
      {(dir.path() / "latin1.json").string(), read_only, (dir.path() / "latin1.json").string() + " n'est pas un JSON valide ("},
      {(dir.path() / "good.json").string(), [](std::string_view, bool) -> Json { throw ValueError("format inconnu"); },
       "format inconnu\n"},
      {(dir.path() / "good.json").string(), [](std::string_view, bool) -> Json { throw models::ModelMissing("modèle absent"); },
       "modèle absent\n"},
  };
  for (const auto& c : cases) {
    cli::Args args;
    args.file = c.file;
    CaptureStdout();
    CaptureStderr();
    const int status = cli::run_import(args, c.import_all);
    EXPECT_EQ(GetCapturedStdout(), "") << c.file;
    EXPECT_THAT(GetCapturedStderr(), ::testing::StartsWith(c.message)) << c.file;
    EXPECT_EQ(status, 1) << c.file;
  }
}

// 1e999 follows the grammar of JSON but exceeds the largest double, about 1.8e308, so the refusal
// concerns its range and not its syntax. It must still end in the message for an invalid document.
TEST(CliImport, ANumberOutOfRangeIsAnInvalidDocumentOfTheRealCommand) {
  TempDir dir;
  const fs::path file = dir.path() / "huge.json";
  std::ofstream(file) << R"([{"content": "x", "importance": 1e999}])";
  const CoreRun run = run_core({"import", file.string()}, {{"OLMEX_HOME", (dir.path() / "home").string()}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, ::testing::StartsWith(file.string() + " n'est pas un JSON valide ("));
  EXPECT_THAT(run.err, ::testing::EndsWith(").\n"));
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("olmex-core import :")));
}

TEST(CliImport, PrintsTheResultAsOneLine) {
  TempDir dir;
  std::ofstream(dir.path() / "good.json") << kDocument.dump();
  cli::Args args;
  args.file = (dir.path() / "good.json").string();
  args.overwrite = true;
  CaptureStdout();
  const int status = cli::run_import(args, [](std::string_view text, bool overwrite) {
    EXPECT_EQ(Json::parse(text), kDocument);
    EXPECT_TRUE(overwrite);
    return Json{{"status", "ok"}, {"imported", 1}, {"errors", Json::array({"déjà là"})}};
  });
  // Unlike the output of dump(), this line has a space after each comma and colon; accents stay
  // unescaped here too.
  EXPECT_EQ(GetCapturedStdout(), "{\"status\": \"ok\", \"imported\": 1, \"errors\": [\"déjà là\"]}\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace olmex::testing
