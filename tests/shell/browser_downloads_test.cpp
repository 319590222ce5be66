// A Chromium window's download bookkeeping, driven with the browser's events as the DevTools pipe
// delivers them (no browser: the events are the input under test). Real files in a scratch
// folder stand for the window's private folder and the user's downloads folder.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/shell/webview/chromium_downloads.h"
#include "base/testing/log_capture.h"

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
  void written(const std::string& guid, const std::string& text = "thirteen byte") {
    std::ofstream(d.folder() / guid) << text;
  }
  // The program's read of a taken download from the page ends: its file, or a failure.
  void read(const std::string& guid, bool ok) {
    if (!ok) return d.read_back(guid, tessary::fail("the page no longer holds its data"), h, "main");
    const fs::path got = d.scratch();
    std::ofstream(got) << "from the page";
    d.read_back(guid, got, h, "main");
  }
  // A download taken from behind the browser's dialog.
  void take(const std::string& guid, const std::string& name) {
    begin(guid, name);
    event(guid, "inProgress");
    ASSERT_EQ(d.take_over().size(), 1u);
  }
  std::string landed(const std::string& name) {
    std::ifstream in(root / "Downloads" / name);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "(none)";
  }
  std::size_t files(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }

  fs::path root;
  BrowserDownloads d;
  tessary::app::shell::webview::Handlers h;
};

// With the behaviour in force a download has all its bytes for a few milliseconds before it
// completes: caught in between, it is no held one, and no dialog of the browser is closed for it.
// Once one is, it is taken, and only once.
TEST_F(BrowserDownloadsTest, OnlyADownloadWholeForAWhileIsHeldAndItIsTakenOnce) {
  begin("a", "a.txt");
  event("a", "inProgress");
  const auto now = Clock::now();
  EXPECT_FALSE(d.held(now));
  EXPECT_TRUE(d.held(now + BrowserDownloads::kHeldAfter));
  auto taken = d.take_over();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].name, "a.txt");
  EXPECT_FALSE(d.held(now + 2 * BrowserDownloads::kHeldAfter));
  EXPECT_TRUE(d.take_over().empty());
  EXPECT_TRUE(d.taken_open());
}

// A download the browser cancels of its own accord (none of its dialogs was closed): what it wrote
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

// A taken download's two ends in either order: the program's read (landed or failed) and the
// browser's (its copy completed after all, or cancelled as its closed dialog asks). The file
// lands once, the program's copy when it has one, else the browser's; a download neither has is
// told as cancelled. Nothing is left in the private folder.
TEST_F(BrowserDownloadsTest, ATakenDownloadLandsOnceWhicheverEndComesFirst) {
  struct Case {
    bool read_ok;
    const char* browser_end;
    bool browser_first;
    const char* lands;  // the content of the landed file
  };
  const Case cases[] = {
      {true, "completed", false, "from the page"},  {true, "completed", true, "from the page"},
      {true, "canceled", false, "from the page"},   {true, "canceled", true, "from the page"},
      {false, "completed", false, "from browser"},  {false, "completed", true, "from browser"},
      {false, "canceled", false, "(none)"},         {false, "canceled", true, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "read " << (c.read_ok ? "lands" : "fails") << ", browser "
                                      << c.browser_end << (c.browser_first ? " first" : " second"));
    tessary::testing::LogCapture log;
    fs::remove_all(root / "Downloads");
    take("t", "t.txt");
    auto browser_ends = [&] {
      if (std::string(c.browser_end) == "completed") written("t", "from browser");
      EXPECT_FALSE(event("t", c.browser_end));
    };
    if (c.browser_first) browser_ends();
    EXPECT_TRUE(d.under_way());
    c.browser_first ? read("t", c.read_ok) : (read("t", c.read_ok), browser_ends());
    EXPECT_EQ(landed("t.txt"), c.lands);
    EXPECT_EQ(files(root / "Downloads"), std::string(c.lands) == "(none)" ? 0u : 1u);
    EXPECT_EQ(files(d.folder()), 0u);
    EXPECT_FALSE(d.under_way());
    EXPECT_FALSE(d.watched());
    EXPECT_EQ(log.has("a window's download was cancelled"), std::string(c.lands) == "(none)") << log.text();
    EXPECT_EQ(log.has("can't save a window's download"), !c.read_ok) << log.text();
  }
  // The browser completed it by a route of its own, outside its folder, and the read failed:
  // told as that, not as cancelled.
  tessary::testing::LogCapture log;
  fs::remove_all(root / "Downloads");
  take("t", "t.txt");
  EXPECT_FALSE(event("t", "completed"));
  read("t", false);
  EXPECT_EQ(files(root / "Downloads"), 0u);
  EXPECT_TRUE(log.has("a window's download did not reach the program's folder")) << log.text();
  EXPECT_FALSE(log.has("a window's download was cancelled")) << log.text();
}

// Two downloads held at once: the browser asks about one at a time, so the second's dialog can
// come up after the first's is closed, when nothing is held any more. Its dialogs are still to be
// closed until the browser has ended every taken download, and the download whose dialog a close
// cancels may be any one not taken yet (its bytes still coming, or all in for less than a
// second): each is taken at a close. Only then does the watch stop. A download whose bytes are
// still coming needs no watch of its own, however long it takes.
TEST_F(BrowserDownloadsTest, DialogsAreClosedUntilEveryTakenDownloadHasEnded) {
  begin("slow", "slow.txt");
  event("slow", "inProgress", 5);
  EXPECT_FALSE(d.watched());
  begin("a", "a.txt");
  begin("b", "b.txt");
  event("a", "inProgress");
  event("b", "inProgress");
  EXPECT_TRUE(d.watched());
  EXPECT_TRUE(d.held(Clock::now() + BrowserDownloads::kHeldAfter));
  ASSERT_EQ(d.take_over().size(), 3u);  // a dialog closed
  event("a", "canceled");               // it was a's
  EXPECT_TRUE(d.taken_open());
  EXPECT_TRUE(d.watched());
  read("a", true);
  event("b", "canceled");  // b's, come up late, closed too
  event("slow", "canceled");
  EXPECT_FALSE(d.taken_open());
  EXPECT_FALSE(d.watched());
  read("b", true);
  read("slow", true);
  EXPECT_EQ(landed("a.txt"), "from the page");
  EXPECT_EQ(landed("b.txt"), "from the page");
  EXPECT_EQ(landed("slow.txt"), "from the page");
  EXPECT_EQ(files(root / "Downloads"), 3u);
  EXPECT_FALSE(d.under_way());
}

}  // namespace
