// The shell's pure rules and its file-system pieces: the quick-support decision, argument
// readers, the quick status's JSON, the runtime directory, the instance lock, the web views'
// temporary directories.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/os/instance_lock.h"
#include "app/os/runtime_dir.h"
#include "app/shell/args.h"
#include "app/shell/ephemeral.h"
#include "app/shell/quick.h"
#include "app/shell/webview/script.h"
#include "base/testing/log_capture.h"

namespace tessary::app::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ShellTempDir {
  ShellTempDir() {
    path = fs::temp_directory_path() / ("tessary-shell-unit-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ShellTempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int n = 0;
};

TEST(ShellQuickDecision, TableOfStartsAndNames) {
  struct Case {
    bool installed;
    std::vector<std::string> args;
    std::optional<fs::path> exe;
    bool quick;
  } cases[] = {
      {false, {"/opt/t/tessary"}, fs::path("/opt/t/tessary"), true},  // not installed: always
      {true, {"/opt/t/tessary"}, fs::path("/opt/t/tessary"), false},
      {true, {"/opt/t/support"}, fs::path("/opt/t/support"), false},
      {true, {"/opt/t/support", "--quick"}, fs::path("/opt/t/support"), true},
      {true, {"/opt/t/support", "x", "--quick", "y"}, fs::path("/opt/t/support"), true},
      {true, {"/opt/t/support", "--Quick"}, fs::path("/opt/t/support"), false},
      {true, {"/opt/t/support", "--quick=1"}, fs::path("/opt/t/support"), false},
      {true, {"x"}, fs::path("/opt/t/Suporte-Remoto.exe"), true},
      {true, {"x"}, fs::path("/opt/t/QuickHelp"), true},
      {true, {"x"}, fs::path("/opt/t/acesso-R\u00c1PIDO.bin"), true},
      {true, {"x"}, fs::path("/opt/t/rapido2"), true},
      {true, {"x"}, fs::path("/opt/t/quick.d/tessary"), false},  // the folder doesn't count
      {true, {"x"}, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quick_decision(c.installed, c.args, c.exe), c.quick) << (c.exe ? c.exe->string() : "-") << c.args.size();
}

TEST(ShellQuickDecision, ExecutableOfARegisteredCommandLine) {
  struct Case {
    std::string line, exe;
  } cases[] = {
      {"\"/opt/My App/tessary\" --service", "/opt/My App/tessary"},
      {"  \t\"/opt/t/tessary\"  --service \n", "/opt/t/tessary"},
      {"/opt/t/tessary --service", "/opt/t/tessary"},
      {"/opt/my app/tessary  --service", "/opt/my app/tessary"},  // trimmed again before " --"
      {"/opt/t/tessary", "/opt/t/tessary"},
      {"/opt/t/tes--sary --service", "/opt/t/tes--sary"},  // "--" counts only after a blank
      {"\"/opt/t/tessary --service", "/opt/t/tessary --service"},  // no closing quote: to the end
      {"\u3000\u00a0/opt/t/tessary\u2029", "/opt/t/tessary"},  // Unicode's white space
      {"\u00e9/opt", "\u00e9/opt"},  // a letter outside ASCII is kept
      {"\"\" --service", ""},
      {"  ", ""},
      {"", ""},
      {" --service", "--service"},  // the leading blank is trimmed first
  };
  for (const auto& c : cases) EXPECT_EQ(exe_from_command_line(c.line), c.exe) << json(c.line).dump();
}

TEST(ShellArgs, SessionIdsAndLanguages) {
  struct Id {
    std::string text;
    std::optional<std::uint64_t> id;
  } ids[] = {{"42", 42},       {"+42", 42}, {"42a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
             {"-1", std::nullopt}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
             {"00017", 17},    {" 1", std::nullopt}, {"++1", std::nullopt}};
  for (const auto& c : ids) EXPECT_EQ(read_session_id(c.text), c.id) << c.text;

  EXPECT_EQ(read_lang(json("en")), Lang::En);
  EXPECT_EQ(read_lang(json("pt")), Lang::Pt);
  EXPECT_EQ(read_lang(json{{"en", nullptr}}), Lang::En);
  for (const json& bad : {json("EN"), json(1), json{{"pt", nullptr}, {"en", nullptr}}, json::object(),
                          json{{"en", 1}}, json(nullptr), json::array({"en"})})
    EXPECT_FALSE(read_lang(bad)) << bad.dump();
  EXPECT_NE(read_lang(json(1)).error().find("string or map"), std::string::npos);
  EXPECT_NE(read_lang(json::object()).error().find("map with a single key"), std::string::npos);
}

TEST(ShellQuickStatus, JsonAndEquality) {
  std::string out;
  write_quick_status_json(out, QuickStatus{});
  EXPECT_EQ(out, R"({"online":false,"code":null,"pairing":null,"technicians":[],"waiting":0})");
  state::StatusView v;
  v.host.server = proto::ServerState::connected();
  v.host.code = 12345;
  v.host.pairing = "007007";
  v.host.controllers.push_back({1, {"Ana \"</script>", proto::IpAddr::v4(10, 0, 0, 1)}, ""});
  v.host.requests.push_back({2, {"b", proto::IpAddr::v4(10, 0, 0, 2)}, ""});
  QuickStatus q = quick_status_snapshot(v);
  out.clear();
  write_quick_status_json(out, q);
  EXPECT_EQ(json::parse(out), json::parse(R"({"online":true,"code":12345,"pairing":"007007","technicians":["Ana \"</script>"],"waiting":1})"));
  // Only what the window shows counts as a change.
  v.host.pairing_locked = true;
  v.host.paired = 3;
  EXPECT_EQ(quick_status_snapshot(v), q);
}

TEST(ShellScript, JsonLiteralsCantEndTheScriptOrTheLine) {
  std::string s = webview::script_json(json("</script><!-- \u2028\u2029 \"};x//"));
  EXPECT_EQ(s.find('<'), std::string::npos);
  EXPECT_EQ(s.find('>'), std::string::npos);
  EXPECT_EQ(s.find("\u2028"), std::string::npos);
  EXPECT_EQ(s.find("\u2029"), std::string::npos);
  EXPECT_EQ(json::parse(s), json("</script><!-- \u2028\u2029 \"};x//"));
  EXPECT_TRUE(webview::is_app_url("tessary://app/index.html#quick"));
  EXPECT_TRUE(webview::is_app_url("tessary://app"));
  EXPECT_FALSE(webview::is_app_url("tessary://apple/"));
  EXPECT_FALSE(webview::is_app_url("tessary://app.evil/"));
  EXPECT_FALSE(webview::is_app_url("http://127.0.0.1/"));
}

TEST(RuntimeDir, AcceptsOnlyAPrivateDirectoryOfThisUser) {
  ShellTempDir t;
  auto ok = os::make_private_runtime_dir(t.path / "rt");
  ASSERT_TRUE(ok) << ok.error().to_string();
  struct stat st{};
  ASSERT_EQ(::stat((t.path / "rt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(os::make_private_runtime_dir(t.path / "rt")) << "an existing private directory is kept";

  fs::create_directory(t.path / "open");
  ::chmod((t.path / "open").c_str(), 0755);
  auto open = os::make_private_runtime_dir(t.path / "open");
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().to_string().find("mode 0700"), std::string::npos) << open.error().to_string();

  fs::create_directory_symlink(t.path / "rt", t.path / "link");
  EXPECT_FALSE(os::make_private_runtime_dir(t.path / "link")) << "a link is refused even to a good directory";
  std::ofstream(t.path / "file") << "x";
  EXPECT_FALSE(os::make_private_runtime_dir(t.path / "file"));
  if (::geteuid() == 0) {
    fs::create_directory(t.path / "theirs");
    ::chmod((t.path / "theirs").c_str(), 0700);
    ASSERT_EQ(::chown((t.path / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(os::make_private_runtime_dir(t.path / "theirs")) << "another user's directory";
  }

  ::setenv("XDG_RUNTIME_DIR", t.path.c_str(), 1);
  EXPECT_EQ(os::runtime_dir_path(), t.path / "tessary");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(os::runtime_dir_path(), fs::temp_directory_path() / ("tessary-" + std::to_string(::geteuid())));
}

TEST(InstanceLock, SecondTakerIsToldAnotherRunsAndTheLockEndsWithItsHolder) {
  ShellTempDir t;
  auto file = t.path / os::kInstanceLockName;
  auto first = os::take_instance_lock(file);
  ASSERT_TRUE(first && *first);
  auto second = os::take_instance_lock(file);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(::fcntl((*first)->fd(), F_GETFD) & FD_CLOEXEC);
  first->reset();
  auto third = os::take_instance_lock(file);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST(ShellEphemeral, NamesRemovalAndSweep) {
  ShellTempDir t;
  const std::regex name("tessary-webview-[0-9a-f]{16}");
  std::string a = new_webview_dir_name(), b = new_webview_dir_name();
  EXPECT_TRUE(std::regex_match(a, name)) << a;
  EXPECT_NE(a, b);

  // The sweep: the prefix is case-sensitive, the bare prefix counts, a file fails, a directory
  // in use stays, and no link is followed (one named with the prefix, nor one inside).
  for (const char* d : {"tessary-webview-", "tessary-webview-0123456789abcdef", "Tessary-webview-x", "tessary-web", "in-use"})
    fs::create_directory(t.path / d);
  fs::create_directory(t.path / "outside");
  std::ofstream(t.path / "outside" / "keep") << "x";
  fs::create_directory_symlink(t.path / "outside", t.path / "tessary-webview-link");
  fs::create_directories(t.path / "tessary-webview-0123456789abcdef" / "Default");
  fs::create_directory_symlink(t.path / "outside", t.path / "tessary-webview-0123456789abcdef" / "Default" / "out");
  fs::create_directory(t.path / "tessary-webview-busy");
  std::ofstream(t.path / "tessary-webview-file") << "x";
  int busy = ::open((t.path / "tessary-webview-busy").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(busy, LOCK_EX | LOCK_NB), 0);
  {
    tessary::testing::LogCapture log("info");
    remove_leftover_webview_dirs(t.path);
    EXPECT_EQ(log.count("swept the leftover directories in " + t.path.string() + ": 2 removed, 3 left: \""), 1u)
        << log.text();
  }
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(t.path)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"Tessary-webview-x", "tessary-web", "in-use", "tessary-webview-busy",
                                         "tessary-webview-file", "tessary-webview-link", "outside"}));
  EXPECT_TRUE(fs::exists(t.path / "outside" / "keep"));

  ::close(busy);
  // A directory that was never made: done at once.
  remove_temp_dir(t.path / "tessary-webview-never", std::chrono::seconds(10));
}

TEST(ShellEphemeral, TheSweepTellsWhatItLeftInOneShortLine) {
  ShellTempDir t;
  // Many entries it can't remove, one of them named to pass for a log line of its own.
  for (int i = 0; i < 20; ++i) std::ofstream(t.path / fmt::format("tessary-webview-file{}", i)) << "x";
  std::ofstream(t.path / "tessary-webview-\nforged line") << "x";
  tessary::testing::LogCapture log("info");
  remove_leftover_webview_dirs(t.path);
  const std::string text = log.text();
  EXPECT_EQ(log.count("\n"), 1u) << text;
  EXPECT_EQ(log.count("0 removed, 21 left: \"tessary-webview-"), 1u) << text;
  EXPECT_EQ(log.count("\" and 16 more"), 1u) << text;
  EXPECT_EQ(log.count("tessary-webview-"), 5u) << text;

  // Nothing to sweep: nothing said.
  ShellTempDir empty;
  tessary::testing::LogCapture quiet("info");
  remove_leftover_webview_dirs(empty.path);
  EXPECT_EQ(quiet.text(), "");
}

TEST(ShellEphemeral, AnotherUsersDirectoryIsNeverTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  ShellTempDir t;
  const fs::path theirs = t.path / "window";
  fs::create_directory(theirs);
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(lock_dir(theirs));
  struct stat st{};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 65534u);
}

// remove_temp_dir with a ten-minute deadline on a thread of its own while `meanwhile` runs here;
// true when it returned within a minute. The minute only keeps a removal that waits out its
// deadline from hanging the test (such a removal is then left to itself).
bool removal_returns(const fs::path& dir, const std::function<void()>& meanwhile) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([dir, done] {
    remove_temp_dir(dir, std::chrono::minutes(10));
    done->set_value();
  }).detach();
  if (meanwhile) meanwhile();
  return returned.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// Waits, a minute at most, until the directory that `watch` watches has been opened `n` times.
int opened(const webview::OwnedFd& watch, int n) {
  int seen = 0;
  while (seen < n) {
    pollfd p{watch.get(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) break;
    alignas(inotify_event) char buf[4096];
    ssize_t got = ::read(watch.get(), buf, sizeof buf);
    for (ssize_t at = 0; at < got;) {
      auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len == 0 && (e->mask & IN_OPEN)) ++seen;  // the directory itself, not an entry
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return seen;
}

// What a removal meets at a queued directory's name. What no later try can pass (a file or a
// link put there, another user's directory) ends it at once, with one warning, and is left as
// it is; a directory whose owner still holds its lock is tried again until the owner lets go.
TEST(ShellEphemeral, RemovalGivesUpAtOnceOnlyOnWhatNoLaterTryCanPass) {
  ShellTempDir t;
  fs::create_directory(t.path / "outside");
  std::ofstream(t.path / "outside" / "keep") << "x";
  webview::OwnedFd lock, opens;  // the locked row's: its owner's lock, and what sees it opened
  struct Case {
    const char* name;
    // Makes the entry; a reason to skip the row, or nothing.
    std::function<std::string(const fs::path&)> make;
    std::function<void()> meanwhile;
    bool removed;
    const char* why;  // the warning's reason
  } cases[] = {
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; return std::string(); }, {}, false,
       "not a directory"},
      {"a link to a directory",
       [&](const fs::path& p) { fs::create_directory_symlink(t.path / "outside", p); return std::string(); }, {},
       false, "not a directory"},
      {"another user's directory",
       [](const fs::path& p) {
         if (::geteuid() != 0) return std::string("only root can give a directory to another user");
         fs::create_directory(p);
         std::ofstream(p / "theirs") << "x";
         if (::chown(p.c_str(), 65534, 65534) != 0) return std::string("chown refused");
         return std::string();
       },
       {}, false, "another user's directory"},
      // Its owner lets go once the removal has opened it twice: the first try was refused.
      {"a locked directory let go meanwhile",
       [&](const fs::path& p) {
         fs::create_directories(p / "Default");
         std::ofstream(p / "Default" / "Cookies") << "x";
         lock = webview::OwnedFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
         opens = webview::OwnedFd(::inotify_init1(IN_CLOEXEC));
         EXPECT_GE(::inotify_add_watch(opens.get(), p.c_str(), IN_OPEN), 0);
         return std::string();
       },
       [&] {
         EXPECT_EQ(opened(opens, 2), 2) << "never tried again";
         lock.reset();
       },
       true, nullptr},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name of its own: a removal still running from a failed row touches no other.
    const fs::path p = t.path / fmt::format("{}{:016x}", kWebviewDirPrefix, row++);
    if (std::string skip = c.make(p); !skip.empty()) {
      std::cout << "[ SKIPPED ] " << c.name << ": " << skip << "\n";
      continue;
    }
    tessary::testing::LogCapture log;
    if (!removal_returns(p, c.meanwhile)) {
      ADD_FAILURE() << "the removal waits for what can never pass";
      continue;
    }
    const std::string warning = "can't remove temporary directory " + p.string();
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
      EXPECT_EQ(log.count(warning), 0u) << log.text();
    } else {
      EXPECT_TRUE(fs::exists(fs::symlink_status(p)));
      EXPECT_EQ(log.count(warning + ": " + c.why), 1u) << log.text();
      fs::remove_all(p);
    }
  }
  EXPECT_TRUE(fs::exists(t.path / "outside" / "keep"));
}

}  // namespace
}  // namespace tessary::app::shell
