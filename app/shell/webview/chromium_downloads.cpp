#include "app/shell/webview/chromium_downloads.h"

#include <sys/stat.h>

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
  if (!names_.contains(guid)) names_[guid] = p.value("suggestedFilename", "");
}

bool BrowserDownloads::progress(const json& p, const Handlers& h, std::string_view window) {
  const std::string state = p.value("state", "");
  auto it = names_.find(p.value("guid", ""));
  // Until it completes, the browser writes under a name of its own.
  if (it == names_.end() || state == "inProgress") return false;
  const std::string& guid = it->first;
  // The guid names a file of the folder only when it is a plain name.
  const bool plain = !guid.empty() && guid.find('/') == std::string::npos && guid != "." && guid != "..";
  const fs::path got = plain ? folder_ / guid : fs::path();
  std::error_code ec;
  const bool here = plain && fs::is_regular_file(fs::symlink_status(got, ec));
  const std::string name = std::move(it->second);
  names_.erase(it);
  if (state != "completed") {
    // Cancelled: what it wrote goes.
    if (here) fs::remove(got, ec);
    return false;
  }
  if (!here) {
    // The behaviour wasn't in force: the browser saved it by its own route, where it alone knows.
    TLOG_WARN(kWebviewLog, "a window's download did not reach the program's folder",
              log::field("window", window), log::field("name", name));
    return true;
  }
  auto dest = claim_download_path(downloads_folder(h), name.c_str());
  Status placed = dest ? place_download(got, *dest) : Status(fail("no free name for it in the downloads folder"));
  if (!placed) {
    fs::remove(got, ec);
    TLOG_WARN(kWebviewLog, "can't save a window's download", log::field("window", window), log::field("name", name),
              log::field("error", placed.error().to_string()));
  }
  return false;
}

}  // namespace tessary::app::shell::webview
