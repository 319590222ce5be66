/*
 * Tests the watcher mostly by calling single passes by hand, so that each step's effect on the
 * file, the stamp and the shared last valid content can be checked without waiting. The last test
 * runs the real thread with a short period. Both ways read the shared content through the fixture,
 * which takes its mutex.
 */
#include "app/config/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/config/config.h"
#include "app/config/test_support.h"

namespace tessary::app::config {
namespace {

using testing::LogCapture;
using testing::python_toml;

class Watcher : public testing::ConfigDir {
 protected:
  void SetUp() override {
    // The base set-up runs first, then the language is fixed, since the expected default text is
    // the English one.
    ConfigDir::SetUp();
    choose_lang(Lang::En);
  }
  // Returns a copy made under the lock, because the watcher thread may be changing the text.
  std::optional<std::string> last_good() {
    auto& g = last_good_config();
    std::lock_guard lock(g.mu);
    return g.text;
  }
  const std::string valid = "autostart = false\nserver = \"x:1\"\n[code]\ncode = 7\nsecret = \"cw==\"\n";
};

TEST_F(Watcher, KeepsTheLastValidContentAndRecreatesADeletedFile) {
  write(valid);
  WatchState state;
  config_watch_pass(file(), state);
  EXPECT_EQ(last_good(), valid);

  // A broken edit is looked at once and not remembered.
  write("autostart = [\n");
  config_watch_pass(file(), state);
  EXPECT_EQ(last_good(), valid);

  LogCapture logs;
  std::filesystem::remove(file());
  config_watch_pass(file(), state);
  EXPECT_FALSE(state.seen);
  EXPECT_NE(logs.text().find(file().string() + " was deleted, recreated it"), std::string::npos) << logs.text();
  auto py = python_toml(file());
  ASSERT_TRUE(py);
  EXPECT_EQ((*py)["autostart"], false);
  EXPECT_EQ((*py)["code"]["code"], 7);
  EXPECT_FALSE(py->contains("server"));  // settings go back to their defaults
  // The remembered text is now the recreated document, no longer the one first written.
  EXPECT_EQ(last_good(), read());
}

TEST_F(Watcher, ReadsAgainOnlyWhenTheFileChanges) {
  write(valid);
  WatchState state;
  config_watch_pass(file(), state);
  // Same size, same inode, same time: not read again.
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  std::string same_size = valid;
  // Turns x:1 into y:1, a valid edit of equal length, so the size can't give it away.
  same_size[same_size.find("x:1")] = 'y';
  write(same_size);
  // Puts the earlier modification time back, leaving the stamp equal although the content differs.
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  config_watch_pass(file(), state);
  EXPECT_EQ(last_good(), valid);
  // Replaced by another valid file: taken at the next pass.
  ASSERT_TRUE(write_config_atomic(file(), "autostart = true\n"));
  config_watch_pass(file(), state);
  EXPECT_EQ(last_good(), "autostart = true\n");
}

// With nothing remembered, there is no content to carry over and the defaults are written alone.
TEST_F(Watcher, NeverSeenAValidFileRecreatesTheBareDefault) {
  WatchState state;
  config_watch_pass(file(), state);
  EXPECT_EQ(read(), default_config_text(Lang::En));
}

TEST_F(Watcher, FailedRecreationIsReportedEachPass) {
  // The temporary name is taken by a directory, so the write can't happen.
  std::filesystem::create_directory(dir_ / "config.toml.tmp");
  auto path = file();
  WatchState state;
  // A fresh capture for each round, so the second message has to come from the second pass.
  for (int i = 0; i < 2; ++i) {
    LogCapture logs;
    config_watch_pass(path, state);
    EXPECT_NE(logs.text().find("can't recreate " + path.string() + ": "), std::string::npos) << logs.text();
  }
}

TEST_F(Watcher, ThreadRecreatesWithinAPeriod) {
  write(valid);
  LogCapture logs;
  auto watcher = start_config_watcher(file(), std::chrono::milliseconds(20));
  auto until = [&](auto pred) {
    // Sleeps 6000 times 10 ms at most, about a minute, then checks once more for the result.
    for (int i = 0; i < 6000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  // The file may go only after its content was remembered; removed sooner, it would come back
  // without code 7.
  ASSERT_TRUE(until([&] { return last_good() == valid; }));
  std::filesystem::remove(file());
  ASSERT_TRUE(until([&] { return std::filesystem::exists(file()); }));
  // Joined before the file is read, so no pass can run during the checks.
  watcher = {};  // stops and joins
  auto py = python_toml(file());
  ASSERT_TRUE(py);
  EXPECT_EQ((*py)["code"]["code"], 7);
}

}  // namespace
}  // namespace tessary::app::config
