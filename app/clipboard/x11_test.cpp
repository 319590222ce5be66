// The CLIPBOARD selection on a real X server, against another client (xclip).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/clipboard/clipboard.h"
#include "tests/fixtures/display_env.h"

namespace tessary::app::clipboard {
namespace {

using namespace std::chrono_literals;

// GoogleTest takes ownership of the environment object. The variable is never read; its
// initializer is there to register the environment during static initialization.
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new testing::DisplayEnvironment);

// xclip with its input from `in` (a file) and its output collected; -quiet keeps it in the
// foreground, so that it is ours to stop.
struct Xclip {
  testing::Child child;
  int out = -1;
  // If pipe2 fails, nothing is started and `out` stays -1, which the destructor checks before
  // closing.
  Xclip(std::vector<std::string> args, const std::string& in = "") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    int input = in.empty() ? -1 : open(in.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::string> argv{"/usr/bin/xclip", "-selection", "clipboard"};
    argv.insert(argv.end(), args.begin(), args.end());
    child = testing::spawn(argv, testing::current_environment(), {.stdin_fd = input, .stdout_fd = fds[1]});
    if (input >= 0) close(input);
    // The child has its own copy of the write end. Ours must be closed, or read() would never
    // return 0 and output() would run to its full 10 s.
    close(fds[1]);
    out = fds[0];
  }
  ~Xclip() {
    child.stop(1s);
    if (out >= 0) close(out);
  }
  // Everything it writes until it ends (bounded).
  std::string output() {
    std::string s;
    // Non-blocking reads let the loop check its deadline even when xclip writes nothing. A
    // negative result counts as "nothing yet" and is tried again after 1 ms; 0 means that every
    // write end is closed.
    fcntl(out, F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n > 0) {
        s.append(buf, std::size_t(n));
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return s;
  }
};

// What another client reads, asked again until it is `want` (our write takes the selection
// asynchronously) or 10 s have passed.
std::string read_by_xclip(const std::vector<std::string>& args, const std::string& want) {
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    // The temporary Xclip lives to the end of this statement, so each round's process is stopped
    // before the next one starts. The last text read is returned even when it is wrong, so the
    // caller's failure message can show it.
    got = Xclip(args).output();
    if (got == want) break;
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

std::string temp_file(const std::string& content) {
  // The length is part of the name, so texts of different lengths get separate files, while two of
  // equal length in one process would share one.
  std::string path = "/tmp/tessary-clip-" + std::to_string(getpid()) + "-" + std::to_string(content.size());
  // The temporary stream is closed at the end of the statement, so the content is flushed before
  // xclip opens the file.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::DisplayEnvironment::server()) GTEST_SKIP() << testing::DisplayEnvironment::why();
    if (access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
  }
  // Polls every 20 ms for up to `limit`; the first report, if any.
  std::optional<std::string> watch(ClipboardProvider& p, std::chrono::milliseconds limit = 10000ms) {
    // A test that expects no report waits out the whole limit, which is why such tests pass a
    // short one.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (auto t = p.clipboard_watch()) return t;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

TEST_F(X11Clipboard, AnotherClientsCopyIsReportedOnce) {
  auto p = new_clipboard_provider();
  auto file = temp_file("copied by xclip \xC3\xA9");
  Xclip owner({"-quiet", "-i"}, file);
  EXPECT_EQ(watch(*p), "copied by xclip \xC3\xA9");
  EXPECT_EQ(watch(*p, 300ms), std::nullopt);
  std::remove(file.c_str());
}

TEST_F(X11Clipboard, OurWriteIsReadByAnotherClient) {
  auto p = new_clipboard_provider();
  p->clipboard_write("written by the host \xE2\x82\xAC");
  EXPECT_EQ(read_by_xclip({"-o"}, "written by the host \xE2\x82\xAC"), "written by the host \xE2\x82\xAC");
  // The euro sign is three bytes in UTF-8 but one character outside Latin-1, so the STRING target
  // gives a single '?'. One read is enough, since the line above already waited for our text to
  // arrive.
  EXPECT_EQ(Xclip({"-o", "-t", "STRING"}).output(), "written by the host ?");
  EXPECT_EQ(watch(*p, 300ms), std::nullopt) << "no echo of our own write";
}

TEST_F(X11Clipboard, AMebibyteGoesBothWaysInPiecesAndOneByteMoreIsRefused) {
  std::string most(kMaxText, 'a');
  // Marks every 4096th byte with a letter from 'b' to 'u': offset 0 gets 'b', 4096 gets 'c', and
  // 81920 gets 'b' again. Misplaced pieces can then show up as a difference, not only missing
  // ones.
  for (std::size_t i = 0; i < most.size(); i += 4096) most[i] = char('b' + (i / 4096) % 20);
  auto p = new_clipboard_provider();
  p->clipboard_write(most);
  EXPECT_TRUE(read_by_xclip({"-o"}, most) == most);
  p->clipboard_write(most + "!");
  // A refused write gives no signal to wait for, so this pause leaves time for a wrong one to take
  // the selection.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Xclip({"-o"}).output() == most) << "the longer text was not written";

  auto q = new_clipboard_provider();
  std::string theirs = most;
  // One changed byte tells xclip's text apart from the one `p` wrote earlier.
  theirs[17] = 'Z';
  auto file = temp_file(theirs);
  {
    Xclip owner({"-quiet", "-i"}, file);
    auto got = watch(*q, 5000ms);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == theirs);
  }
  auto big = temp_file(theirs + "!");
  {
    Xclip owner({"-quiet", "-i"}, big);
    EXPECT_EQ(watch(*q, 1500ms), std::nullopt);
  }
  std::remove(file.c_str());
  std::remove(big.c_str());
}

TEST_F(X11Clipboard, AnImageOwnerGivesNoText) {
  auto p = new_clipboard_provider();
  // The explicit length of 16 is needed because the bytes contain zeros; a plain C string would
  // end after the first 8.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  auto file = temp_file(png);
  Xclip owner({"-quiet", "-t", "image/png", "-i"}, file);
  EXPECT_EQ(watch(*p, 1500ms), std::nullopt);
  std::remove(file.c_str());
}

// Voluntary context switches of this process's thread named `name`; -1 when there is none.
long wakeups_of(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    // The label with its colon is 24 characters long, hence substr(24); stol skips the blank
    // before the number. Matching the start of the line leaves out the "nonvoluntary" counter.
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

TEST_F(X11Clipboard, TheClipboardThreadSleepsWhileNothingHappens) {
  auto p = new_clipboard_provider();
  p->clipboard_write("owned while idle");
  ASSERT_EQ(read_by_xclip({"-o"}, "owned while idle"), "owned while idle");
  std::this_thread::sleep_for(200ms);
  long before = wakeups_of("tessary-clip");
  // A result of -1 means that no such thread was found, and the difference below would prove
  // nothing.
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(500ms);
  // A thread that woke every 50 ms would add about 10 switches in this half second; one stray
  // wakeup is tolerated.
  EXPECT_LE(wakeups_of("tessary-clip") - before, 1);
  // Still serving the text it owns.
  EXPECT_EQ(Xclip({"-o"}).output(), "owned while idle");
}

}  // namespace
}  // namespace tessary::app::clipboard
