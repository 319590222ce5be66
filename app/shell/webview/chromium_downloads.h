#pragma once
// A Chromium window's downloads. The browser writes each one under its guid in a private folder
// of the window's profile (DevTools' `allowAndName`); once complete, the file takes a free name
// in the downloads folder, never replacing one. A download that the browser puts anywhere else
// (its own route) is told. One that waits on the browser's own Save dialog is taken from the page
// by the program instead (the dialog closed, which cancels the browser's copy), and the browser's
// copy, should it complete all the same, counts only when the program's read failed.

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
  // milliseconds: one caught in between is no held one, and no reason to close a dialog.
  static constexpr std::chrono::milliseconds kHeldAfter{1000};
  bool held(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

  // Once a dialog is closed for one, every download not taken yet: the dialog closed may have been
  // any one's (the browser asks about one at a time, and its events may lag behind the windows),
  // and closing it cancels that one. The program reads them back from the page itself
  // (`read_back`); the browser's ending of them is no one's news while that read is the one that
  // counts, and one that completes all the same lands once.
  struct Taken {
    std::string guid, name, url;
  };
  std::vector<Taken> take_over();
  // Whether the browser's Save dialogs are to be closed although none is held: a taken download
  // it hasn't ended yet. The browser asks about one download at a time, so the next one's dialog
  // comes up only once the one before is closed.
  bool taken_open() const;
  // Whether the dialog watch has anything to look for: a download that has all its bytes and
  // hasn't completed (it may be held), or a taken one the browser hasn't ended.
  bool watched() const;
  // A new file of the private folder to read such a download into.
  std::filesystem::path scratch();
  // The end of the program's read of taken download `guid`: the file read into, or why it failed
  // (logged here). The browser's copy goes only once the program's has landed; after a failed
  // read the download is the browser's again: its completion lands, its cancellation is told.
  void read_back(const std::string& guid, Result<std::filesystem::path> got, const Handlers& h,
                 std::string_view window);
  // Puts the finished file `got` at a free name for `name`; `got` is gone afterwards.
  static Status put(const std::filesystem::path& got, const std::string& name, const Handlers& h);

 private:
  // What became of the program's read of a taken download.
  enum class Read { none, reading, landed, failed };
  struct Pending {
    std::string name, url;
    bool whole = false;  // every byte received, not complete
    std::chrono::steady_clock::time_point whole_at;
    bool taken = false;
    Read read = Read::none;
    bool ended = false;                  // the browser ended it while the program's read went on
    std::string end_state;               // ... so ("completed", "canceled")
    std::filesystem::path browser_copy;  // ... completing it in its folder: kept until that read is over
    bool held(std::chrono::steady_clock::time_point now) const;
  };
  // The browser's end of a download the browser answers for: it lands, or is told. True as for
  // `progress`.
  bool browser_ended(const std::string& name, const std::string& state, const std::filesystem::path& got, bool here,
                     const Handlers& h, std::string_view window);
  std::filesystem::path folder_;
  std::map<std::string, Pending> pending_;  // by guid
  unsigned taken_ = 0;                      // names the program's own copies in the folder
};

}  // namespace tessary::app::shell::webview
