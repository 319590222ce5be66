#pragma once
// The desktop application's private runtime directory: $XDG_RUNTIME_DIR/tessary, else
// tessary-<uid> in the system temporary directory. The temporary directory is shared by every
// account, so a directory found there counts only when it is a real directory (no link) owned by
// this user with no group or other permission bits; anything else is a start error, not a
// directory to trust.

#include <filesystem>

#include "base/error.h"

namespace tessary::app::os {

// Where the directory would be for this environment (nothing is made).
std::filesystem::path runtime_dir_path();

// Makes `dir` 0700 when missing (its parent must exist) and checks it as above.
Result<std::filesystem::path> make_private_runtime_dir(const std::filesystem::path& dir);

// The process's runtime directory, made and checked on first use; later calls give the first
// answer.
Result<std::filesystem::path> private_runtime_dir();

}  // namespace tessary::app::os
