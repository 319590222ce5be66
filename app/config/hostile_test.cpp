// config.toml that isn't what it should be: special files, huge files, planted links, odd first
// and last bytes, a file system that refuses the write, a file that isn't ours at all.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/config/code_store.h"
#include "app/config/config.h"
#include "app/config/devices.h"
#include "app/config/host_store.h"
#include "app/config/relay_settings.h"
#include "app/config/settings.h"
#include "app/config/test_support.h"

namespace tessary::app::config {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

class Hostile : public testing::StoreDir {
 protected:
  fs::path tmp() const { return dir_ / "config.toml.tmp"; }
};

// Every reader and writer, for a name that stands for something that mustn't be read whole.
void expect_refused_everywhere(const fs::path& file, const std::string& why) {
  LogCapture logs;
  Config c = load_config();
  EXPECT_EQ(c.server, kBuiltinServer);
  EXPECT_NE(logs.text().find("can't read " + file.string() + ": "), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find(why), std::string::npos) << logs.text();
  EXPECT_FALSE(read_host_state().key);
  EXPECT_TRUE(load_devices().empty());
  auto st = store_pairing_code("123456", false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().to_string().find(why), std::string::npos) << st.error().to_string();
}

TEST_F(Hostile, OnlyARegularFileOfSaneSizeIsRead) {
  // A device that never ends.
  fs::create_symlink("/dev/zero", file());
  expect_refused_everywhere(file(), "not a regular file");
  fs::remove(file());

  // A directory.
  fs::create_directory(file());
  expect_refused_everywhere(file(), "not a regular file");
  fs::remove(file());

  // Larger than the cap: refused before a byte of it is read (the file is sparse).
  {
    int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxConfigBytes) + 1), 0);
    ::close(fd);
  }
  expect_refused_everywhere(file(), "larger than 4 MiB");
  EXPECT_EQ(fs::file_size(file()), kMaxConfigBytes + 1);  // left alone

  // Exactly at the cap is still a configuration.
  std::string at_cap = "autostart = false\n";
  at_cap += "#" + std::string(kMaxConfigBytes - at_cap.size() - 2, 'x') + "\n";
  ASSERT_EQ(at_cap.size(), kMaxConfigBytes);
  write(at_cap);
  EXPECT_FALSE(load_config().autostart);
}

TEST_F(Hostile, AFifoNeverBlocksTheReaders) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Should a reader block in open() after all, a writer opening the FIFO releases it, so the
  // test ends either way and says so.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> rescued{false};
  std::thread guard([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) return;
    rescued = true;
    for (int i = 0; i < 50; ++i) {
      int fd = ::open(file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  expect_refused_everywhere(file(), "not a regular file");
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  guard.join();
  EXPECT_FALSE(rescued) << "a reader blocked on the FIFO";
}

TEST_F(Hostile, APlantedTemporaryNameIsNeverFollowed) {
  struct Case {
    const char* what;
    bool target_exists;
  } cases[] = {{"a link to an existing file", true}, {"a link to a file yet to be made", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path victim = dir_ / "victim";
    fs::remove(victim);
    if (c.target_exists) testing::write_file(victim, "victim's text\n");
    fs::remove(tmp());
    fs::create_symlink(victim, tmp());
    ASSERT_TRUE(store_pairing_code("123456", false));
    if (c.target_exists)
      EXPECT_EQ(testing::read_file(victim), "victim's text\n");
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp())));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(read_host_state().pairing);
  }
}

TEST_F(Hostile, AFailedWriteLeavesNoTemporaryFile) {
  write("autostart = true\n");
  // A file size limit makes the write fail part way, as a full disk does.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = write_config_atomic(file(), "autostart = false\n" + std::string(200, '#') + "\n");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().to_string().find("config.toml.tmp"), std::string::npos) << st.error().to_string();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp())));
  EXPECT_EQ(read(), "autostart = true\n");
}

// Texts whose first or last bytes tripped the editor; every writer must go through and the result
// must read back in an independent reader.
TEST_F(Hostile, OddFirstAndLastBytesStillTakeEveryWriter) {
  const char* kBom = "\xEF\xBB\xBF";
  const std::string cases[] = {
      "autostart = false",                                // no final newline after a key
      "[host]\npairing_locked = true",                    // ... inside a table
      "[code]",                                           // ... after a header
      "autostart = false # mine",                         // ... after a comment on the line
      "[host]\n# last words",                             // ... after a comment line
      "autostart = false\r\n[host]\r\nx = 1",             // CRLF, none at the end
      std::string(kBom) + "[host]\npairing_locked = true\n",  // a mark, then a header
      std::string(kBom) + "# head\n\n[[paired]]\nkey = \"" + std::string(64, 'a') + "\"\n",
  };
  std::vector<std::string> written, recreated;
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    write(text);
    ASSERT_TRUE(store_pairing_code("654321", false));
    ASSERT_TRUE(edit_config([](TomlDocument& d) {
      set_autostart_key(d, true);
      return Status{};
    }));
    ControlCode cc{123456, {}};
    ASSERT_TRUE(store_control_code(cc));
    config_trust_remember("relay.lan:4433", link::Fingerprint{});
    ASSERT_TRUE(store_paired_controllers({{std::string(64, 'b'), "b", 0}}));
    Device d;
    d.code = "123456";
    auto prepared = prepare_devices({d});
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(write_devices(*prepared));
    std::string out = read();
    EXPECT_EQ(out.rfind(kBom), out.starts_with(kBom) ? 0 : std::string::npos) << "a mark in the middle";
    written.push_back(out.starts_with(kBom) ? out.substr(3) : out);  // tomllib refuses the mark
    EXPECT_EQ(read_host_state().pairing, "654321");

    // Recreated after a deletion from this content: the mark stays out of the new document.
    fs::remove(file());
    ASSERT_TRUE(store_pairing_code("111111", false));
    recreated.push_back(read());
    EXPECT_EQ(recreated.back().find(kBom), std::string::npos);
    EXPECT_EQ(read_host_state().paired.size(), 1u);
  }
  auto py = testing::python_toml_texts(written);
  auto again = testing::python_toml_texts(recreated);
  for (std::size_t i = 0; i < written.size(); ++i) {
    ASSERT_TRUE(py[i]) << written[i];
    EXPECT_EQ((*py[i])["autostart"], true);
    EXPECT_EQ((*py[i])["code"]["code"], 123456);
    EXPECT_EQ((*py[i])["paired"].size(), 1u);
    EXPECT_EQ((*py[i])["device"].size(), 1u);
    ASSERT_TRUE(again[i]) << recreated[i];
    EXPECT_EQ((*again[i])["code"]["code"], 123456);
  }
}

TEST_F(Hostile, ParseErrorsTellPositionAndKindButNotTheText) {
  // config.toml linked to a file that isn't ours.
  fs::path secret = dir_ / "shadow";
  testing::write_file(secret, "root:$y$j9T$secretsalt$hash:19000:0:99999:7:::\n");
  fs::create_symlink(secret, file());
  LogCapture logs;
  load_config();
  EXPECT_NE(logs.text().find("TOML parse error at line 1, column"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("root"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("secretsalt"), std::string::npos) << logs.text();
  auto st = store_pairing_code("123456", false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().to_string().find("isn't valid TOML, leaving it alone: TOML parse error at line 1"),
            std::string::npos);
  EXPECT_EQ(st.error().to_string().find("secretsalt"), std::string::npos) << st.error().to_string();
  EXPECT_EQ(testing::read_file(secret), "root:$y$j9T$secretsalt$hash:19000:0:99999:7:::\n");

  // The kind stays specific enough to find the fault, also for a redefined key.
  auto e = parse_toml("a = 1\n[t]\nsecret_key = 1\nsecret_key = 2\n");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string().find("secret_key"), std::string::npos) << e.error().to_string();
  EXPECT_NE(e.error().to_string().find("line 4"), std::string::npos) << e.error().to_string();
}

}  // namespace
}  // namespace tessary::app::config
