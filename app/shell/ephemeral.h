#pragma once
// The temporary directories of the web views and of their browsers: names, owners' locks,
// removal with retries, and the start-up sweep of those an earlier run left behind.
//
// Each such directory carries what tells a live owner from a dead one: an exclusive flock on the
// directory itself, taken as soon as the directory exists and held by the program for as long
// as anything of it may use the directory. A program that is killed runs none of its clean-up,
// but its locks end with it: the next start removes what it left, and never a directory whose
// lock is held.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/shell/webview/owned_fd.h"
#include "base/error.h"

namespace tessary::app::shell {

inline constexpr std::string_view kWebviewDirPrefix = "tessary-webview-";
// A browser's TMPDIR.
inline constexpr std::string_view kBrowserDirPrefix = "tessary-browser-";

// "tessary-webview-" and 16 lower-case hex digits of a random 64-bit number.
std::string new_webview_dir_name();
std::filesystem::path new_webview_data_dir(const std::filesystem::path& base);

struct LockedDir {
  std::filesystem::path path;
  webview::OwnedFd lock;  // the directory itself, open and locked
};
// `dir`, made if missing, private, with its lock taken; fails while another holds the lock, and
// when it is another user's (left as it is).
Result<webview::OwnedFd> lock_dir(const std::filesystem::path& dir);
// A new private directory in `base`, `prefix` and six random characters, locked.
Result<LockedDir> make_locked_dir(const std::filesystem::path& base, std::string_view prefix);
// Removes what the locked directory holds; the directory and its lock stay.
void empty_locked_dir(const webview::OwnedFd& lock);
// Removes the locked directory with what it holds, then lets go of its lock.
void remove_locked_dir(LockedDir& dir);

// Removes `dir` with everything in it, trying again every 150 ms while it is in use or fails in a
// way a later try may pass, until `deadline` has passed. What can never pass (a file or a link at
// that name, another user's directory, no permission) ends it at once. A failure ends in one
// warning; a missing directory is done at once, silently.
void remove_temp_dir(const std::filesystem::path& dir, std::chrono::milliseconds deadline);
// The body of a removal thread: 30 s.
void remove_queued_dir(std::filesystem::path dir);

// Removes once every directory of `base` whose name begins with the prefix; entries in use,
// links, files and what fails stay, with a debug line. One line at the default level then tells
// what was removed and what was left (nothing when there was nothing to sweep).
void remove_leftover_webview_dirs(const std::filesystem::path& base);
// The same for the directories the browsers' engine makes in the shared temporary directory,
// named as make_locked_dir names them (a web view's profile or a browser's TMPDIR) and this
// user's: what another program put there under a like name is never touched.
void remove_leftover_browser_dirs(const std::filesystem::path& base);

}  // namespace tessary::app::shell
