#pragma once
// A Chromium window's downloads. The browser writes each one under its guid in a private folder
// of the window's profile (DevTools' `allowAndName`); once complete, the file takes a free name
// in the downloads folder, never replacing one. A download that the browser puts anywhere else
// (its own route) is told. One that waits on the browser's own Save dialog is taken from the page
// by the program instead (the dialog closed, which cancels the browser's copy).

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/shell/webview/webview.h"
#include "base/error.h"

namespace tessary::app::shell::webview {

class BrowserDownloads {
 public:
  // Makes the private folder under `profile`.
  Status prepare(const std::filesystem::path& profile);
  const std::filesystem::path& folder() const { return folder_; }
  // The profile's preferences about downloads: they never ask, and the browser's own route, taken
  // when the behaviour below isn't in force, saves into `destination` (where it asks, all the
  // same, in this version), never into a folder of its own choice.
  static nlohmann::json preferences(const std::filesystem::path& destination);
  // What Page.setDownloadBehavior is sent with.
  nlohmann::json behavior() const;

  // The browser's events (the page's and its own). `progress` is true when a completed download
  // isn't in the private folder: the behaviour wasn't in force, and is to be set again.
  void begins(const nlohmann::json& p);
  bool progress(const nlohmann::json& p, const Handlers& h, std::string_view window);
  // Downloads begun and not ended.
  bool under_way() const { return !pending_.empty(); }
  // Whether one has had all its bytes for `kHeldAfter` and yet doesn't complete: the sign of the
  // browser's dialog. Within the behaviour, completion follows the last bytes within
  // milliseconds: one caught in between is no held one, and taking it would save it twice.
  static constexpr std::chrono::milliseconds kHeldAfter{1000};
  bool held(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

  // Those downloads: the program saves them itself (`save_from_page`), and the browser's ending
  // of them (cancelled) is no one's news.
  struct Taken {
    std::string name, url;
  };
  std::vector<Taken> take_over(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // A new file of the private folder to read such a download into.
  std::filesystem::path scratch();
  // Puts the finished file `got` at a free name for `name`; `got` is gone afterwards.
  static Status put(const std::filesystem::path& got, const std::string& name, const Handlers& h);

 private:
  struct Pending {
    std::string name, url;
    bool whole = false;  // every byte received, not complete
    std::chrono::steady_clock::time_point whole_at;
    bool taken = false;
    bool held(std::chrono::steady_clock::time_point now) const;
  };
  std::filesystem::path folder_;
  std::map<std::string, Pending> pending_;  // by guid
  unsigned taken_ = 0;                      // names the program's own copies in the folder
};

}  // namespace tessary::app::shell::webview
