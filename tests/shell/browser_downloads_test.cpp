// A Chromium window's download bookkeeping, driven with the browser's events as the DevTools pipe
// delivers them (no browser: the events are the input under test). Real files in a scratch
// folder stand for the window's private folder and the user's downloads folder.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/shell/webview/chromium_downloads.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::app::shell::webview::BrowserDownloads;
using Clock = std::chrono::steady_clock;

class BrowserDownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tessary-browser-downloads-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "profile");
    ASSERT_TRUE(d.prepare(root / "profile"));
    h.downloads_dir = [this] { return root / "Downloads"; };
  }
  void TearDown() override { fs::remove_all(root); }

  void begin(const std::string& guid, const std::string& name) {
    d.begins({{"guid", guid}, {"suggestedFilename", name}, {"url", "blob:x"}});
  }
  bool event(const std::string& guid, const std::string& state, double got = 13, double total = 13) {
    return d.progress({{"guid", guid}, {"state", state}, {"receivedBytes", got}, {"totalBytes", total}}, h, "main");
  }
  void written(const std::string& guid) { std::ofstream(d.folder() / guid) << "thirteen byte"; }

  fs::path root;
  BrowserDownloads d;
  tessary::app::shell::webview::Handlers h;
};

// With the behaviour in force a download has all its bytes for a few milliseconds before it
// completes: caught in between, it is no held one. Taken for one all the same, it was saved
// twice (by the program from the page, and by its own completion).
TEST_F(BrowserDownloadsTest, OnlyADownloadWholeForAWhileIsHeldAndATakenOneIsSavedOnce) {
  begin("a", "a.txt");
  event("a", "inProgress");
  const auto now = Clock::now();
  EXPECT_FALSE(d.held(now));
  EXPECT_TRUE(d.take_over(now).empty());
  EXPECT_TRUE(d.held(now + BrowserDownloads::kHeldAfter));
  auto taken = d.take_over(now + BrowserDownloads::kHeldAfter);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].name, "a.txt");
  EXPECT_FALSE(d.held(now + 2 * BrowserDownloads::kHeldAfter));
  // The browser finishes its copy after all: the program's is the one that lands.
  written("a");
  EXPECT_FALSE(event("a", "completed"));
  EXPECT_FALSE(fs::exists(d.folder() / "a"));
  EXPECT_FALSE(fs::exists(root / "Downloads" / "a.txt"));
  EXPECT_FALSE(d.under_way());
}

// A download not yet whole when another's dialog is closed is cancelled with it: what it wrote
// goes, and one that completes takes its name.
TEST_F(BrowserDownloadsTest, ACancelledDownloadLeavesNothingAndACompletedOneLands) {
  begin("b", "b.txt");
  begin("c", "c.txt");
  event("b", "inProgress", 5);
  written("b");
  EXPECT_FALSE(event("b", "canceled", 5));
  EXPECT_FALSE(fs::exists(d.folder() / "b"));
  written("c");
  EXPECT_FALSE(event("c", "completed"));
  EXPECT_TRUE(fs::exists(root / "Downloads" / "c.txt"));
  EXPECT_FALSE(d.under_way());
}

}  // namespace
