#pragma once
// Where the engine finds the data files that ship with it: the model manifest, the package
// manifest and the stop words. They sit beside the executable in the build tree and in a packed
// engine, and under share/olmex/ beside bin/ once installed.

#include <filesystem>

namespace olmex::shipped {

namespace fs = std::filesystem;

// The folder of the running executable (the current folder when the system cannot say).
fs::path executable_dir();

// `relative` under `engine_dir` when it exists there, else under `engine_dir`/../share/olmex
// when it exists there; when neither does, the first of the two, so that the error of the
// reader names where the file was looked for first.
fs::path locate(const fs::path& engine_dir, const fs::path& relative);

// locate(executable_dir(), relative).
fs::path file(const fs::path& relative);

}  // namespace olmex::shipped
