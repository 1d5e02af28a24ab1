/*
 * Finds data files by path relative to the running executable, trying the build or packed layout
 * before the installed one and asking the disk afresh at each call.
 */
#include "olmex_core/base/shipped_files.hpp"

#include <system_error>

namespace olmex::shipped {

fs::path executable_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : exe.parent_path();
}

fs::path locate(const fs::path& engine_dir, const fs::path& relative) {
  const fs::path beside = engine_dir / relative;
  const fs::path installed = engine_dir.parent_path() / "share" / "olmex" / relative;
  // Passing an error code makes a failed check count as absent instead of throwing.
  std::error_code ignored;
  if (fs::exists(beside, ignored)) return beside;
  if (fs::exists(installed, ignored)) return installed;
  return beside;
}

fs::path file(const fs::path& relative) { return locate(executable_dir(), relative); }

}  // namespace olmex::shipped
