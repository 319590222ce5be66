#pragma once
// The configuration watcher: keeps the last valid content of config.toml up to date and
// recreates a deleted file from it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace tessary::app::config {

inline constexpr std::chrono::milliseconds kWatchPeriod{3000};

// What a pass remembers of the file: a rewrite changes at least one of these.
struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct WatchState {
  std::optional<FileStamp> seen;
};

// One check of the file.
void config_watch_pass(const std::filesystem::path& path, WatchState& state);

// With a path, starts the `tessary-config` thread for the life of the process.
void watch_config(std::chrono::milliseconds period = kWatchPeriod);
// The same thread, stopped and joined when the returned handle goes (for tests).
std::jthread start_config_watcher(std::filesystem::path path, std::chrono::milliseconds period);

}  // namespace tessary::app::config
