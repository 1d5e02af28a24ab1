// Where the engine finds the data files it ships with.
#include "olmex_core/base/shipped_files.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace olmex::shipped {
namespace {

TEST(ShippedFiles, BesideTheEngineFirstThenTheInstalledShareFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // relative to the prefix
    // Also relative to the prefix. In the last case nothing exists there, so locate has to return
    // a path that it did not find on disk.
    std::string found;
  };
  const std::vector<Case> cases = {
      {"beside the engine (build tree, packed engine)", {"bin/vault/data/french.stop"}, "bin/vault/data/french.stop"},
      {"installed under share", {"share/olmex/vault/data/french.stop"}, "share/olmex/vault/data/french.stop"},
      {"both: the one beside wins", {"bin/vault/data/french.stop", "share/olmex/vault/data/french.stop"},
       "bin/vault/data/french.stop"},
      {"neither: the place beside is named", {}, "bin/vault/data/french.stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new prefix for each case, so that a file made for one case cannot satisfy the next.
    const testing::TempDir prefix;
    for (const std::string& rel : c.present) {
      fs::create_directories((prefix.path() / rel).parent_path());
      std::ofstream(prefix.path() / rel) << "le\n";
    }
    // The first argument is the engine's own folder, so share is reached as a sibling of it: from
    // prefix/bin to prefix/share/olmex/vault/data/french.stop.
    EXPECT_EQ(locate(prefix.path() / "bin", fs::path("vault") / "data" / "french.stop"), prefix.path() / c.found);
  }
}

}  // namespace
}  // namespace olmex::shipped
