// A window's browser process and its DevTools pipe, without a browser: the pipe's framing and
// bounds on a socket pair that plays the browser's end, the process's life with a shell script
// in the browser's place (in a PID namespace of the test's own where a stranger must get its
// number), and what a program that is killed leaves to the next start's sweep.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/shell/ephemeral.h"
#include "app/shell/webview/browser_process.h"
#include "app/shell/webview/devtools_pipe.h"
#include "tests/fixtures/process.h"
#include "tests/shell/webview_fixture.h"

namespace tessary::app::shell::webview {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::pump_until;

// The pipe under test, its other end held by the test as the browser's.
class PipeTest : public ::testing::Test {
 protected:
  void open(PipeLimits limits = {}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(::fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
    browser_ = OwnedFd(sv[1]);
    pipe = std::make_unique<DevToolsPipe>(
        OwnedFd(::fcntl(sv[0], F_DUPFD_CLOEXEC, 0)), OwnedFd(sv[0]), "test",
        [this](const json& m) {
          events.push_back(m);
          if (end_on_event) pipe.reset();
        },
        [this](std::optional<Error> why) {
          ends.push_back(std::move(why));
          pipe.reset();  // as the shell does: the window goes with its pipe
        },
        limits);
  }
  // The browser's writes, each one read by the pipe before the next (while the pipe reads).
  void browser_writes(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(browser_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the pipe has gone
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    testing::pump_for(std::chrono::milliseconds(20));
  }
  // What the browser has been sent so far, one message per NUL.
  std::vector<json> browser_reads() {
    std::string got;
    char buf[65536];
    ::fcntl(browser_.get(), F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(browser_.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    std::vector<json> out;
    for (std::size_t start = 0, nul; (nul = got.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(json::parse(got.substr(start, nul - start)));
    return out;
  }
  DevToolsPipe::Done note(std::string name) {
    return [this, name](const json& m) { answers.emplace_back(name, m); };
  }

  OwnedFd browser_;
  std::unique_ptr<DevToolsPipe> pipe;
  std::vector<json> events;
  std::vector<std::optional<Error>> ends;
  std::vector<std::pair<std::string, json>> answers;
  bool end_on_event = false;
};

TEST_F(PipeTest, AnswersFindTheirCallsByIdAndEverythingElseIsAnEventOrSkipped) {
  open();
  pipe->send("Browser.a", {{"x", 1}}, {}, note("a"));
  pipe->send("Page.b", json::object(), "S1", note("b"));
  pipe->send("Page.c", json::object());
  auto sent = browser_reads();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], json::parse(R"({"id":1,"method":"Browser.a","params":{"x":1}})"));
  EXPECT_EQ(sent[1], json::parse(R"({"id":2,"method":"Page.b","params":{},"sessionId":"S1"})"));
  EXPECT_EQ(sent[2]["id"], 3);

  // An answer whose end comes in a later read than its text, and another split in its text.
  browser_writes(R"({"id":2,"result":{"v":"b"}})");
  browser_writes(std::string_view("\0", 1));
  browser_writes(R"({"id":1,"res)");
  EXPECT_EQ(answers.size(), 1u);
  // Then, in one read: an id we never sent, an id answered already, ids that aren't integers,
  // texts that aren't objects or JSON, an event, and the rest of the split answer.
  const std::string rest = std::string(R"(ult":{"v":"a"}})") + '\0' + R"({"id":99,"result":{}})" + '\0' +
                           R"({"id":2,"result":{}})" + '\0' + R"({"id":"1"})" + '\0' + R"({"id":1.5})" + '\0' +
                           "[1,2]" + '\0' + "{not json" + '\0' + R"({"method":"Target.e","params":{}})" + '\0' +
                           R"({"id":3,"result":{}})" + '\0';
  browser_writes(rest);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, "b");
  EXPECT_EQ(answers[0].second["result"]["v"], "b");
  EXPECT_EQ(answers[1].first, "a");
  EXPECT_EQ(answers[1].second["result"]["v"], "a");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["method"], "Target.e");
  EXPECT_TRUE(ends.empty());
}

TEST_F(PipeTest, CallsStillWaitingWhenTheBrowserEndsAreNeverAnswered) {
  open();
  pipe->send("Browser.a", json::object(), {}, note("a"));
  pipe->send("Browser.b", json::object(), {}, note("b"));
  browser_writes(std::string(R"({"id":1,"result":{}})") + '\0' + R"({"id":2,"res)");
  browser_.reset();  // the browser ends with half an answer sent
  ASSERT_TRUE(pump_until([&] { return !ends.empty(); }));
  testing::pump_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0]) << "a browser that closed its end is no failure";
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, "a");
}

TEST_F(PipeTest, AHandlerThatEndsThePipeStopsTheMessagesBehindIt) {
  open();
  end_on_event = true;
  browser_writes(std::string(R"({"method":"a"})") + '\0' + R"({"method":"b"})" + '\0');
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(ends.empty());
}

// A message beyond the bound ends the pipe as a failure and is never handed over, whether its
// end arrives in the same read or never; one of exactly the bound is a message like any other.
TEST_F(PipeTest, AMessageBeyondTheBoundEndsThePipeUnparsed) {
  constexpr std::size_t kBound = 1024;
  auto event_of = [](std::size_t size) {
    std::string m = R"({"method":"big","params":{"pad":")";
    m += std::string(size - m.size() - 3, 'x') + "\"}}";
    return m;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool fails;
  } cases[] = {
      {"whole, in one read", event_of(4 * kBound) + '\0', true},
      {"one byte over", event_of(kBound + 1) + '\0', true},
      {"never ended", std::string(64 * kBound, 'x'), true},
      {"exactly the bound", event_of(kBound) + '\0', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    ends.clear();
    open(PipeLimits{.message = kBound});
    browser_writes(c.bytes);
    browser_writes(std::string(R"({"method":"after"})") + '\0');
    if (c.fails) {
      ASSERT_EQ(ends.size(), 1u);
      ASSERT_TRUE(ends[0]);
      EXPECT_NE(ends[0]->to_string().find("the browser sent a message of"), std::string::npos) << ends[0]->to_string();
      EXPECT_TRUE(events.empty()) << events.size();
    } else {
      EXPECT_TRUE(ends.empty());
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].dump().size(), kBound);
    }
  }
}

// A browser that reads nothing while the program keeps sending: past the queue's bound the pipe
// ends as a failure, told from the loop and not from inside the send (whose caller goes on with
// its window), and the calls waiting are forgotten.
TEST_F(PipeTest, ABrowserThatLeavesTheQueueFullEndsAsAFailure) {
  constexpr std::size_t kBound = 256 * 1024;
  open(PipeLimits{.queue = kBound});
  const std::string pad(4096, 'x');
  // More than the socket's buffers and the bound together.
  for (int i = 0; i < 1024 && ends.empty() && pipe; ++i) pipe->send("Page.x", {{"pad", pad}}, {}, note("x"));
  EXPECT_TRUE(ends.empty()) << "told from inside send";
  ASSERT_TRUE(pump_until([&] { return !ends.empty(); }, std::chrono::seconds(10))) << "the queue grew without bound";
  ASSERT_TRUE(ends[0]);
  EXPECT_NE(ends[0]->to_string().find("unread"), std::string::npos) << ends[0]->to_string();
  // What the browser reads afterwards is whole messages, and nothing it answers reaches a call.
  auto sent = browser_reads();
  EXPECT_FALSE(sent.empty());
  EXPECT_TRUE(answers.empty());
}

// --- the process ---

// A locked directory in `base` as a window's browser gets them.
BrowserDirs dirs_in(const fs::path& base) {
  BrowserDirs d;
  auto profile = make_locked_dir(base, kWebviewDirPrefix);
  auto tmp = make_locked_dir(base, kBrowserDirPrefix);
  EXPECT_TRUE(profile && tmp);
  d.profile = std::move(*profile);
  d.own_profile = true;
  d.tmp = std::move(*tmp);
  return d;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class BrowserProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("tessary-browser-process-test-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base;
};

// A helper the stand-in browser leaves in its group, as a browser's helper processes are: the
// shell script writes the helper's pid to `$TMPDIR/helper`, then `mark`.
constexpr char kWithHelper[] = "sleep 600 & echo $! > \"$TMPDIR/helper\"; echo here > \"$TMPDIR/mark\"; ";

// The helper, held by a pidfd taken as soon as the script has written its pid (it sleeps for
// minutes, so that number is still the helper's): the test waits on and signals the pidfd, never
// the bare number, which may be another process's once the helper has been reaped by whoever
// inherited it.
struct Helper {
  OwnedFd fd;
  ~Helper() {
    if (fd.get() >= 0) ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
  }
  bool read_from(const fs::path& tmp) {
    if (!pump_until([&] { return fs::exists(tmp / "mark"); })) return false;
    pid_t pid = -1;
    std::ifstream(tmp / "helper") >> pid;
    if (pid <= 0) return false;
    fd = OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return fd.get() >= 0;
  }
  // A pidfd reads as ready once its process has ended.
  bool ends() const {
    return pump_until([&] {
      pollfd p{fd.get(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    }, std::chrono::seconds(30));
  }
};

// A shell script stands in for the browser: the type's life is the same for any program.
TEST_F(BrowserProcessTest, ItsDirectoriesStayLockedUntilItIsReapedAndThenGo) {
  BrowserDirs dirs = dirs_in(base);
  const fs::path profile = dirs.profile.path, tmp = dirs.tmp.path;
  auto p = BrowserProcess::start({"/bin/sh", "-c", std::string(kWithHelper) + "exec sleep 600"},
                                 {{"TMPDIR", tmp.string()}}, std::move(dirs));
  ASSERT_TRUE(p) << p.error().to_string();
  BrowserProcess& b = **p;
  Helper helper;
  ASSERT_TRUE(helper.read_from(tmp)) << "TMPDIR is its own directory";
  remove_leftover_browser_dirs(base);
  EXPECT_TRUE(fs::exists(profile) && fs::exists(tmp)) << "a sweep while it runs";

  bool gone = false;
  b.end([&] { gone = true; });
  EXPECT_FALSE(gone) << "the loop waits for nothing";
  ASSERT_TRUE(pump_until([&] { return gone; }));
  ASSERT_TRUE(b.exit_status());
  EXPECT_EQ(describe_exit(*b.exit_status()), "ended by signal 9");
  EXPECT_TRUE(names_in(base).empty());
  EXPECT_TRUE(helper.ends()) << "its helper outlived it";
}

// Its helper is killed when it exits, before the reap (after it, its group's number may be a
// stranger's), while its directories stay until its window ends it.
TEST_F(BrowserProcessTest, OneThatEndsOnItsOwnIsToldAndLeavesItsDirectoriesToItsEnd) {
  BrowserDirs dirs = dirs_in(base);
  const fs::path profile = dirs.profile.path, tmp = dirs.tmp.path;
  auto p = BrowserProcess::start({"/bin/sh", "-c", std::string(kWithHelper) + "exit 3"}, {{"TMPDIR", tmp.string()}},
                                 std::move(dirs));
  ASSERT_TRUE(p) << p.error().to_string();
  bool exited = false;
  (*p)->on_exit([&] { exited = true; });
  ASSERT_TRUE(pump_until([&] { return exited; }));
  EXPECT_EQ(describe_exit(*(*p)->exit_status()), "exit status 3");
  Helper helper;
  ASSERT_TRUE(helper.read_from(tmp));
  EXPECT_TRUE(helper.ends()) << "its helper outlived it";
  EXPECT_TRUE(fs::exists(profile)) << "its window decides when it goes";
  bool gone = false;
  (*p)->end([&] { gone = true; });
  EXPECT_TRUE(gone) << "reaped already: at once";
  EXPECT_TRUE(names_in(base).empty());

  // A window's own directory (the program's, not made for the browser) is emptied, not removed.
  auto lock = lock_dir(base / "window");
  ASSERT_TRUE(lock);
  BrowserDirs given;
  given.profile = LockedDir{base / "window", std::move(*lock)};
  std::ofstream(base / "window" / "left") << "x";
  auto q = BrowserProcess::start({"/bin/sh", "-c", "exec sleep 600"}, {}, std::move(given));
  ASSERT_TRUE(q);
  q->reset();  // the program exits: killed and waited for here
  EXPECT_EQ(names_in(base), std::set<std::string>{"window"});
  EXPECT_TRUE(fs::is_empty(base / "window"));
}

// The case below runs alone as the first process of a PID namespace of its own, where the pid a
// new process gets can be chosen; what it can't do there it writes to the file this names.
constexpr char kPidNamespaceEnv[] = "TESSARY_TEST_BROWSER_PID_NAMESPACE";

// `/bin/sh -c 'exit 0'` stands in for the browser: only how its process is handled is under test.
// It exits on its own and is reaped; a stranger then gets its pid, and so its group's number, for
// a group of its own. Ending the browser afterwards must signal nothing: the stranger is alive
// until the test stops it (SIGTERM), not killed (SIGKILL) by the browser's end.
TEST(BrowserInItsOwnPidNamespace, EndingOneThatExitedLeavesTheNextOwnerOfItsNumberAlone) {
  const char* report = std::getenv(kPidNamespaceEnv);
  if (!report) GTEST_SKIP() << "run by BrowserProcessTest.OneThatExitedIsEndedWithoutSignallingWhoeverHasItsNumberNow";
  const fs::path base = fs::path(report).parent_path();
  auto p = BrowserProcess::start({"/bin/sh", "-c", "exit 0"}, {}, dirs_in(base));
  ASSERT_TRUE(p) << p.error().to_string();
  BrowserProcess& b = **p;
  bool exited = false;
  b.on_exit([&] { exited = true; });
  ASSERT_TRUE(pump_until([&] { return exited; }));

  pid_t number = b.pid();
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&number);
  args.set_tid_size = 1;
  long stranger_pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (stranger_pid == 0) {
    // The stranger: only what is safe in a child of a threaded process, until it is stopped.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (;;) ::pause();
  }
  if (stranger_pid < 0) {
    const std::string why = std::strerror(errno);
    std::ofstream(report) << "no process can be given a chosen pid here (clone3 with set_tid: " << why << ")";
    GTEST_SKIP();
  }
  testing::Child stranger = testing::Child::adopt(static_cast<pid_t>(stranger_pid));
  ASSERT_EQ(stranger_pid, number);
  ASSERT_EQ(::setpgid(number, number), 0) << std::strerror(errno);

  bool gone = false;
  b.end([&] { gone = true; });
  EXPECT_TRUE(gone) << "reaped already: at once";
  p->reset();
  EXPECT_TRUE(names_in(base).empty());
  EXPECT_EQ(stranger.stop().signal, SIGTERM) << "the group that took the browser's number was killed";
}

TEST_F(BrowserProcessTest, OneThatExitedIsEndedWithoutSignallingWhoeverHasItsNumberNow) {
  const fs::path report = base / "skipped";
  pid_t pid = testing::start_this_binary("BrowserInItsOwnPidNamespace.*", {{kPidNamespaceEnv, report.string()}}, true);
  if (pid < 0) GTEST_SKIP() << "no PID namespace can be made here (" << std::strerror(errno) << "): it takes CAP_SYS_ADMIN";
  testing::Child inner = testing::Child::adopt(pid);
  auto status = inner.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status) << "the case in its namespace didn't end";
  if (fs::exists(report)) {
    std::ifstream in(report);
    GTEST_SKIP() << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  EXPECT_TRUE(status->success()) << "the case failed in its namespace (its output is above): exit code " << status->code
                                 << ", signal " << status->signal;
}

// The program a test starts and kills: this binary again, running the case below, which makes
// a window's directories and starts a stand-in browser in them as the engine does, then waits.
constexpr char kProgramEnv[] = "TESSARY_TEST_BROWSER_PROGRAM";

TEST(BrowserProgram, MakesItsDirectoriesAndWaits) {
  const char* ready = std::getenv(kProgramEnv);
  if (!ready) GTEST_SKIP() << "run by BrowserProcessTest.WhatAKilledProgramLeftIsSweptAndNothingOfALiveOne";
  const fs::path base = fs::path(ready).parent_path();
  BrowserDirs dirs = dirs_in(base);
  const fs::path profile = dirs.profile.path, tmp = dirs.tmp.path;
  // What a browser's profile may hold: files, folders, and a link out of it.
  fs::create_directories(profile / "Default" / "Cache");
  std::ofstream(profile / "Default" / "Cache" / "data") << "x";
  fs::create_directory_symlink(base / "outside", profile / "Default" / "out");
  auto p = BrowserProcess::start({"/bin/sh", "-c", "exec sleep 600"}, {{"TMPDIR", tmp.string()}}, std::move(dirs));
  ASSERT_TRUE(p);
  std::ofstream(fs::path(ready).string() + ".tmp") << (*p)->pid() << "\n" << profile.string() << "\n" << tmp.string() << "\n";
  fs::rename(fs::path(ready).string() + ".tmp", ready);
  for (;;) ::pause();
}

struct Program {
  pid_t pid = -1;
  // The program's browser by a pidfd, taken while the program (its parent, which hasn't reaped
  // it) lives: once the browser has ended and been reaped, its number may be another process's.
  OwnedFd browser;
  fs::path profile, tmp;
};

Program start_program(const fs::path& base, const std::string& name) {
  Program p;
  const fs::path ready = base / name;
  p.pid = testing::start_this_binary("BrowserProgram.MakesItsDirectoriesAndWaits", {{kProgramEnv, ready.string()}});
  EXPECT_TRUE(pump_until([&] { return fs::exists(ready); }, std::chrono::seconds(30)));
  std::ifstream in(ready);
  std::string profile, tmp;
  pid_t browser = -1;
  in >> browser >> profile >> tmp;
  p.browser = OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, browser, 0)));
  EXPECT_GE(p.browser.get(), 0) << std::strerror(errno);
  p.profile = profile;
  p.tmp = tmp;
  fs::remove(ready);
  return p;
}

void kill_program(Program& p) {
  if (p.pid <= 0) return;
  ::kill(p.pid, SIGKILL);
  ::waitpid(std::exchange(p.pid, -1), nullptr, 0);
  // Its browser ends with it, killed when its parent dies; stopped here only if it doesn't.
  if (p.browser.get() < 0) return;
  pollfd ended{p.browser.get(), POLLIN, 0};
  EXPECT_TRUE(pump_until([&] { return ::poll(&ended, 1, 0) > 0; }, std::chrono::seconds(30)));
  ::syscall(SYS_pidfd_send_signal, p.browser.get(), SIGKILL, nullptr, 0);
  p.browser = OwnedFd();
}

TEST_F(BrowserProcessTest, WhatAKilledProgramLeftIsSweptAndNothingOfALiveOne) {
  fs::create_directories(base / "outside");
  std::ofstream(base / "outside" / "keep") << "x";
  Program dead = start_program(base, "dead"), live = start_program(base, "live");
  // Whatever fails below, both programs end with the test.
  std::shared_ptr<void> stop(nullptr, [&](void*) {
    kill_program(dead);
    kill_program(live);
  });
  ASSERT_TRUE(fs::exists(dead.profile / "Default" / "Cache" / "data") && fs::exists(live.tmp));
  kill_program(dead);
  // Beside them: a link of a generated name to a folder elsewhere, a folder of a generated name
  // nobody holds, and folders whose names are only like the generated ones.
  fs::create_directory_symlink(base / "outside", base / (std::string(kBrowserDirPrefix) + "Link00"));
  fs::create_directory(base / (std::string(kWebviewDirPrefix) + "free00"));
  for (const char* like : {"tessary-browser-test-1", "tessary-webview-abc", "Tessary-browser-abc123"})
    fs::create_directory(base / like);

  remove_leftover_browser_dirs(base);
  EXPECT_FALSE(fs::exists(dead.profile)) << dead.profile;
  EXPECT_FALSE(fs::exists(dead.tmp)) << dead.tmp;
  EXPECT_TRUE(fs::exists(live.profile / "Default" / "Cache" / "data")) << "its owner lives";
  EXPECT_TRUE(fs::exists(live.tmp));
  EXPECT_TRUE(fs::exists(base / "outside" / "keep")) << "a link was followed";
  EXPECT_EQ(names_in(base),
            (std::set<std::string>{"outside", live.profile.filename().string(), live.tmp.filename().string(),
                                   std::string(kBrowserDirPrefix) + "Link00", "tessary-browser-test-1",
                                   "tessary-webview-abc", "Tessary-browser-abc123"}));

  kill_program(live);
  remove_leftover_browser_dirs(base);
  EXPECT_FALSE(fs::exists(live.profile) || fs::exists(live.tmp));
  EXPECT_TRUE(fs::exists(base / "outside" / "keep"));
}

}  // namespace
}  // namespace tessary::app::shell::webview
