#pragma once
// Writing files that hold secrets or belong to another program: the whole new content appears
// at once or not at all. Safe from any thread; temporary names carry the process and thread ids,
// so two writers never share a temporary file.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace olmex::private_file {

// Creates `path` afresh with exactly `mode` (whatever the process's creation mask) and `bytes`,
// flushed to disk: a file already at `path` is removed first, the new one is created exclusively
// and never through a symbolic link. Throws std::filesystem::filesystem_error on failure, with
// the partial file removed.
void write_exact(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The temporary name for `target` unique to this process and thread: "." + the target's file
// name + `separator` + "<process id>.<thread id>", beside the target.
std::filesystem::path temporary_for(const std::filesystem::path& target,
                                    std::string_view separator);

// Replaces `target` by `bytes` with `mode`: written whole to `temporary` (write_exact), then
// moved over the target in one atomic rename. Throws std::filesystem::filesystem_error; the
// target is then unchanged and the temporary file removed.
void replace(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
             const std::filesystem::path& temporary);

// As replace, with the bytes that `produce` hands to the writer it is given, piece after piece,
// in order: a content too large to be held at once goes to the file as it is made. An exception
// of `produce` reaches the caller, the target unchanged and the temporary file removed.
using Write = std::function<void(std::string_view bytes)>;
void replace_written(const std::filesystem::path& target, mode_t mode, const std::filesystem::path& temporary,
                     const std::function<void(const Write&)>& produce);

}  // namespace olmex::private_file
