/*
 * Follows a window's downloads from the browser's first event to a file in the downloads folder or
 * a logged warning. begins opens an entry in pending_ under the guid, and the entry is erased once
 * its outcome is settled. After take_over has claimed an entry, two ends are awaited, the
 * browser's through progress and the program's through read_back, and whichever comes second
 * closes it. prepare has to run first, because behavior, scratch and progress build their paths on
 * folder_.
 */
#include "app/shell/webview/chromium_downloads.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "app/shell/webview/downloads.h"
#include "app/shell/webview/engine.h"
#include "base/log.h"

namespace tessary::app::shell::webview {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void cant_save(std::string_view window, const std::string& name, const Error& why) {
  TLOG_WARN(kWebviewLog, "can't save a window's download", log::field("window", window), log::field("name", name),
            log::field("error", why.to_string()));
}

}  // namespace

Status BrowserDownloads::prepare(const fs::path& profile) {
  folder_ = profile / "downloads";
  std::error_code ec;
  fs::create_directory(folder_, ec);
  // A folder left from an earlier run is no error to create_directory, so the mode is set each
  // time rather than only on creation.
  if (ec || ::chmod(folder_.c_str(), 0700) != 0)
    return fail(fmt::format("can't open {}: {}", folder_.string(), ec ? ec.message() : "can't make it private"));
  return {};
}

json BrowserDownloads::preferences(const fs::path& destination) {
  return {{"download",
           {{"prompt_for_download", false}, {"directory_upgrade", true}, {"default_directory", destination.string()}}}};
}

json BrowserDownloads::behavior() const { return {{"behavior", "allowAndName"}, {"downloadPath", folder_.string()}}; }

void BrowserDownloads::begins(const json& p) {
  const std::string guid = p.value("guid", "");
  // A repeated event for a known guid changes nothing, so it can't reset an entry that is already
  // whole or taken.
  if (!pending_.contains(guid)) pending_[guid] = Pending{p.value("suggestedFilename", ""), p.value("url", "")};
}

// With whole_at at 5.0 s, this turns true at 6.0 s, unless the download was taken before then.
bool BrowserDownloads::Pending::held(std::chrono::steady_clock::time_point now) const {
  return whole && !taken && now - whole_at >= kHeldAfter;
}

bool BrowserDownloads::held(std::chrono::steady_clock::time_point now) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& d) { return d.second.held(now); });
}

// Entries are marked as they are handed out, so a second call returns only downloads begun since.
// The caller owes each one a read_back, as the entry stays in Read::reading until then.
std::vector<BrowserDownloads::Taken> BrowserDownloads::take_over() {
  std::vector<Taken> out;
  for (auto& [guid, d] : pending_) {
    if (d.taken) continue;
    d.taken = true;
    d.read = Read::reading;
    out.push_back({guid, d.name, d.url});
  }
  return out;
}

bool BrowserDownloads::taken_open() const {
  return std::any_of(pending_.begin(), pending_.end(), [](const auto& d) { return d.second.taken && !d.second.ended; });
}

bool BrowserDownloads::watched() const {
  return std::any_of(pending_.begin(), pending_.end(), [](const auto& e) {
    const Pending& d = e.second;
    return d.taken ? !d.ended : d.whole;
  });
}

fs::path BrowserDownloads::scratch() { return folder_ / fmt::format(".taken-{}", ++taken_); }

// When no name can be claimed, got is removed here, so a failure leaves no stray file in the
// private folder.
Status BrowserDownloads::put(const fs::path& got, const std::string& name, const Handlers& h) {
  auto dest = claim_download_path(downloads_folder(h), name.c_str());
  if (dest) return place_download(got, *dest);
  std::error_code ec;
  fs::remove(got, ec);
  return fail("no free name for it in the downloads folder");
}

void BrowserDownloads::read_back(const std::string& guid, Result<fs::path> got, const Handlers& h,
                                 std::string_view window) {
  auto it = pending_.find(guid);
  // Only the first answer to a read counts. A later one finds the entry erased or its read
  // settled, and its file is dropped.
  if (it == pending_.end() || it->second.read != Read::reading) {
    std::error_code ec;
    if (got) fs::remove(*got, ec);
    return;
  }
  Pending& d = it->second;
  if (got) {
    Status placed = put(*got, d.name, h);
    if (placed) {
      d.read = Read::landed;
      if (d.ended) {
        // The browser's copy, completed meanwhile, goes now that the program's is in place.
        std::error_code ec;
        if (!d.browser_copy.empty()) fs::remove(d.browser_copy, ec);
        pending_.erase(it);
      }
      return;
    }
    // A file that was read but couldn't be placed is treated from here on like a failed read.
    got = std::unexpected(placed.error());
  }
  cant_save(window, d.name, got.error());
  d.read = Read::failed;
  if (!d.ended) return;  // the browser's end will tell
  // The fields are moved out before the erase, which destroys d. The log line above still needs
  // d.name, so it comes first.
  const std::string name = std::move(d.name), state = std::move(d.end_state);
  const fs::path copy = std::move(d.browser_copy);
  pending_.erase(it);
  // browser_copy is set only for a completed download whose file was there, so a non-empty path
  // stands for `here`.
  browser_ended(name, state, copy, !copy.empty(), h, window);
}

bool BrowserDownloads::progress(const json& p, const Handlers& h, std::string_view window) {
  const std::string state = p.value("state", "");
  auto it = pending_.find(p.value("guid", ""));
  if (it == pending_.end()) return false;
  Pending& d = it->second;
  // Until it completes, the browser writes under a name of its own.
  if (state == "inProgress") {
    const double total = p.value("totalBytes", 0.0);
    // A total of 0 or a missing one never marks the download whole, so it can't count as held. The
    // !d.whole test keeps whole_at at the first such event; later ones don't restart the wait.
    if (total > 0 && p.value("receivedBytes", 0.0) >= total && !d.whole) {
      d.whole = true;
      d.whole_at = std::chrono::steady_clock::now();
    }
    return false;
  }
  const std::string& guid = it->first;
  // The guid names a file of the folder only when it is a plain name.
  const bool plain = !guid.empty() && guid.find('/') == std::string::npos && guid != "." && guid != "..";
  const fs::path got = plain ? folder_ / guid : fs::path();
  std::error_code ec;
  // symlink_status doesn't follow links, so a link under the guid's name doesn't pass for the
  // download.
  const bool here = plain && fs::is_regular_file(fs::symlink_status(got, ec));
  if (d.taken && d.read == Read::landed) {
    // The program's copy is in place; one the browser finished all the same goes.
    if (here) fs::remove(got, ec);
    pending_.erase(it);
    return false;
  }
  // A taken download whose read has already failed passes both tests and ends below like one never
  // taken.
  if (d.taken && d.read == Read::reading) {
    // The program's read decides: a copy the browser completed waits for it, kept should it fail.
    d.ended = true;
    d.end_state = state;
    if (state == "completed" && here)
      d.browser_copy = got;
    else if (here)
      fs::remove(got, ec);
    return false;
  }
  const std::string name = std::move(d.name);
  pending_.erase(it);
  return browser_ended(name, state, got, here, h, window);
}

bool BrowserDownloads::browser_ended(const std::string& name, const std::string& state, const fs::path& got,
                                     bool here, const Handlers& h, std::string_view window) {
  std::error_code ec;
  if (state != "completed") {
    // Cancelled (its dialog closed, or the browser gave up): what it wrote goes, and the user
    // hears of it.
    if (here) fs::remove(got, ec);
    TLOG_WARN(kWebviewLog, "a window's download was cancelled", log::field("window", window),
              log::field("name", name));
    return false;
  }
  if (!here) {
    // The behaviour wasn't in force: the browser saved it by its own route, where it alone knows.
    TLOG_WARN(kWebviewLog, "a window's download did not reach the program's folder",
              log::field("window", window), log::field("name", name));
    return true;
  }
  // The result stays false even if placing fails: the file did reach the private folder, so the
  // behaviour needn't be set again.
  if (Status placed = put(got, name, h); !placed) cant_save(window, name, placed.error());
  return false;
}

}  // namespace tessary::app::shell::webview
