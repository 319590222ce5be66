#pragma once
// What both engines do with a page's downloads: where they go, the free name each takes there
// (never replacing a file) and how a finished file is put at that name.

#include <filesystem>
#include <optional>

#include "app/shell/webview/webview.h"
#include "base/error.h"

namespace tessary::app::shell::webview {

// Where downloads go: the program's choice, else the user's Downloads folder.
std::filesystem::path downloads_path(const Handlers& h);
// The same folder, made when missing: only once a download is to be put there.
std::filesystem::path downloads_folder(const Handlers& h);
// Takes a free name for `suggested` in `dir` with an exclusive create (never replacing a file,
// and two downloads of one name can't pick the same one); the empty file is the caller's to fill.
std::optional<std::filesystem::path> claim_download_path(const std::filesystem::path& dir, const char* suggested);
// Puts the finished file `got` at `dest`, a name taken with claim_download_path. The claimed
// file stays at its name until the content is there (renamed over it, or copied into it when
// `got` is on another file system), so no other download can claim the name meanwhile. `got`
// is gone afterwards; on failure `dest` is removed as well.
Status place_download(const std::filesystem::path& got, const std::filesystem::path& dest);

}  // namespace tessary::app::shell::webview
