#pragma once
// The web views' temporary data directories: their names, their removal with retries, and the
// start-up sweep of those an earlier run left behind. A window holds an exclusive flock on its
// directory while it lives, so a directory in use is never removed from under it: removal
// retries, the sweep leaves it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::app::shell {

inline constexpr std::string_view kWebviewDirPrefix = "tessary-webview-";

// "tessary-webview-" and 16 lower-case hex digits of a random 64-bit number.
std::string new_webview_dir_name();
std::filesystem::path new_webview_data_dir(const std::filesystem::path& base);

// Removes `dir` with everything in it, trying again every 150 ms while it is in use or fails,
// until `deadline` has passed; then one warning. A missing directory is done at once.
void remove_temp_dir(const std::filesystem::path& dir, std::chrono::milliseconds deadline);
// The body of a removal thread: 30 s.
void remove_queued_dir(std::filesystem::path dir);

// Removes once every entry of `base` whose name begins with the prefix; entries in use or that
// fail stay, with a debug line.
void remove_leftover_webview_dirs(const std::filesystem::path& base);

}  // namespace tessary::app::shell
