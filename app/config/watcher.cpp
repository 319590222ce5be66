/*
 * Polls the configuration file from one thread and keeps a shared copy of its last content that
 * parsed. Each pass compares the file's stamp with the one in WatchState: an unchanged stamp ends
 * the pass, a new one leads to a read, and a missing file is written again from the shared copy.
 * That copy is guarded by its own mutex, while WatchState belongs to the loop that passes it in
 * and has no lock.
 */
#include "app/config/watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "app/config/config.h"
#include "base/log.h"
#include "base/rt/thread.h"

namespace tessary::app::config {
namespace fs = std::filesystem;

namespace {

// The document for a file that has gone: the last valid content carried into the defaults,
// unless the file came back in the meantime.
Result<std::string> recreated_text(const fs::path& path, const std::optional<std::string>& last_good) {
  // A read error ends here, so a file that exists but can't be read is not replaced by defaults.
  auto text = read_config_text(path);
  if (!text) return fail(std::move(text.error()));
  if (*text) {
    auto doc = TomlDocument::parse(**text);
    if (!doc) return fail(invalid_toml_error(path, doc.error()));
    return doc->render();
  }
  auto doc = default_config_document(last_good);
  if (!doc) return fail(std::move(doc.error()));
  return doc->render();
}

void watch_loop(const fs::path& path, std::chrono::milliseconds period, std::stop_token stop) {
  WatchState state;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is constantly false, so a spurious wake-up doesn't shorten the period. The
      // wait returns false on a timeout and on a stop alike; the check after it tells them apart.
      if (cv.wait_for(lock, stop, period, [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    config_watch_pass(path, state);
  }
}

}  // namespace

void config_watch_pass(const fs::path& path, WatchState& state) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    // Taken before the read: a write that lands in between leaves an older stamp behind, so the
    // next pass reads again.
    FileStamp stamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size)};
    if (state.seen && *state.seen == stamp) return;
    auto& good = last_good_config();
    {
      std::lock_guard lock(good.mu);
      auto text = read_config_text(path);
      if (text && *text && parse_toml(**text)) good.text = std::move(**text);
    }
    // Remembered after a failure too, so an invalid file is read once per change.
    state.seen = stamp;
    return;
  }
  // Only a missing file is recreated; after another failure, such as a denied permission, the
  // state stays as it was.
  if (errno != ENOENT) return;
  auto& good = last_good_config();
  Status result;
  {
    std::lock_guard lock(good.mu);
    // Held from the read to the write, which takes it as an argument. The mutex comes first, then
    // the directory lock.
    auto dir_lock = ConfigDirLock::acquire(path);
    auto text = dir_lock ? recreated_text(path, good.text) : Result<std::string>(fail(std::move(dir_lock.error())));
    if (!text) {
      result = fail(std::move(text.error()));
    } else if (auto w = write_config_locked(*dir_lock, path, *text); !w) {
      result = w;
    } else {
      good.text = std::move(*text);
    }
  }
  if (result)
    TLOG_INFO(kLog, "{} was deleted, recreated it", path.string());
  else
    TLOG_WARN(kLog, "can't recreate {}: {}", path.string(), result.error());
  // Cleared on success and failure alike: the next pass reads the new file, or tries again if
  // there is still none.
  state.seen.reset();
}

std::jthread start_config_watcher(fs::path path, std::chrono::milliseconds period) {
  return rt::spawn_thread("tessary-config",
                          [path = std::move(path), period](std::stop_token stop) { watch_loop(path, period, stop); });
}

void watch_config(std::chrono::milliseconds period) {
  auto path = config_path();
  if (!path) return;
  try {
    // Detached because the temporary handle's destructor would otherwise request a stop and join.
    start_config_watcher(*path, period).detach();
  } catch (const std::system_error& e) {
    TLOG_WARN(kLog, "can't watch the configuration file: {}", e.what());
  }
}

}  // namespace tessary::app::config
