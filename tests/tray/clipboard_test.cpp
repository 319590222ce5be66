// The tray's copy actions put their text on the X CLIPBOARD selection, where another program
// (xclip) reads it, and a second copy replaces the first.

#include <gtest/gtest.h>

#include <cstdio>

#include "app/shell/tray/gtk_common.h"
#include "tests/fixtures/process.h"
#include "tests/tray/tray_env.h"

namespace tessary::app::shell::tray {
namespace {

using namespace std::chrono_literals;

class TrayClipboard : public testing::TrayDesktop {
 protected:
  void SetUp() override {
    if (!testing::on_path("xclip")) GTEST_SKIP() << "xclip isn't installed";
    bool ready = false;
    start_desktop(ready);
  }
  // What xclip reads, while this thread keeps GTK answering.
  std::optional<std::string> read_clipboard() {
    auto cmd = "DISPLAY=" + xvfb_->display() + " timeout 10 xclip -o -selection clipboard 2>/dev/null";
    auto run = std::async(std::launch::async, [cmd] {
      std::string out;
      FILE* p = popen(cmd.c_str(), "r");
      if (!p) return std::optional<std::string>();
      char buf[256];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      return pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
    });
    if (!testing::pump_until(run, 15s)) return std::nullopt;
    return run.get();
  }
};

TEST_F(TrayClipboard, CopiedTextIsReadByAnotherProgramAndReplaced) {
  ASSERT_TRUE(copy_to_clipboard("004567"));
  EXPECT_EQ(read_clipboard(), "004567");
  ASSERT_TRUE(copy_to_clipboard("012345"));
  EXPECT_EQ(read_clipboard(), "012345");
}

}  // namespace
}  // namespace tessary::app::shell::tray
