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

Status BrowserDownloads::prepare(const fs::path& profile) {
  folder_ = profile / "downloads";
  std::error_code ec;
  fs::create_directory(folder_, ec);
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
  if (!pending_.contains(guid)) pending_[guid] = Pending{p.value("suggestedFilename", ""), p.value("url", "")};
}

bool BrowserDownloads::Pending::held(std::chrono::steady_clock::time_point now) const {
  return whole && !taken && now - whole_at >= kHeldAfter;
}

bool BrowserDownloads::held(std::chrono::steady_clock::time_point now) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& d) { return d.second.held(now); });
}

std::vector<BrowserDownloads::Taken> BrowserDownloads::take_over(std::chrono::steady_clock::time_point now) {
  std::vector<Taken> out;
  for (auto& [guid, d] : pending_) {
    if (!d.held(now)) continue;
    d.taken = true;
    out.push_back({d.name, d.url});
  }
  return out;
}

fs::path BrowserDownloads::scratch() { return folder_ / fmt::format(".taken-{}", ++taken_); }

Status BrowserDownloads::put(const fs::path& got, const std::string& name, const Handlers& h) {
  auto dest = claim_download_path(downloads_folder(h), name.c_str());
  if (dest) return place_download(got, *dest);
  std::error_code ec;
  fs::remove(got, ec);
  return fail("no free name for it in the downloads folder");
}

bool BrowserDownloads::progress(const json& p, const Handlers& h, std::string_view window) {
  const std::string state = p.value("state", "");
  auto it = pending_.find(p.value("guid", ""));
  if (it == pending_.end()) return false;
  // Until it completes, the browser writes under a name of its own.
  if (state == "inProgress") {
    const double total = p.value("totalBytes", 0.0);
    if (total > 0 && p.value("receivedBytes", 0.0) >= total && !it->second.whole) {
      it->second.whole = true;
      it->second.whole_at = std::chrono::steady_clock::now();
    }
    return false;
  }
  const std::string& guid = it->first;
  // The guid names a file of the folder only when it is a plain name.
  const bool plain = !guid.empty() && guid.find('/') == std::string::npos && guid != "." && guid != "..";
  const fs::path got = plain ? folder_ / guid : fs::path();
  std::error_code ec;
  const bool here = plain && fs::is_regular_file(fs::symlink_status(got, ec));
  const std::string name = std::move(it->second.name);
  const bool taken = it->second.taken;
  pending_.erase(it);
  if (taken) {
    // The program saves it from the page; a copy the browser finished all the same goes.
    if (here) fs::remove(got, ec);
    return false;
  }
  if (state != "completed") {
    // Cancelled (its dialog closed for another one held, or the browser gave up): what it wrote
    // goes, and the user hears of it.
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
  if (Status placed = put(got, name, h); !placed) {
    TLOG_WARN(kWebviewLog, "can't save a window's download", log::field("window", window), log::field("name", name),
              log::field("error", placed.error().to_string()));
  }
  return false;
}

}  // namespace tessary::app::shell::webview
