#include "app/entry.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "app/os/service_manager.h"
#include "app/shell/module.h"
#include "tests/fixtures/process.h"

namespace tessary::app {
namespace {

TEST(Entry, FirstArgumentAloneChoosesTheMode) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{}, Mode::Desktop},
      {{""}, Mode::Desktop},
      {{"--agent"}, Mode::Agent},
      {{"--agent", "--stop-event", "5", "--parent", "1"}, Mode::Agent},
      {{"--service"}, Mode::Service},
      {{"--install"}, Mode::Install},
      {{"--install", "a", "b"}, Mode::Install},
      {{"--uninstall"}, Mode::Uninstall},
      {{"--stop-service"}, Mode::StopService},
      {{"--Service"}, Mode::Desktop},
      {{"--INSTALL"}, Mode::Desktop},
      {{"--agentx"}, Mode::Desktop},
      {{"--agen"}, Mode::Desktop},
      {{"--servicE"}, Mode::Desktop},
      {{"--installs"}, Mode::Desktop},   // length 10: no switch has it
      {{"--stop-servicex"}, Mode::Desktop},
      {{"x", "--agent"}, Mode::Desktop},
      {{"--quick"}, Mode::Desktop},
      {{" --agent"}, Mode::Desktop},
      {{std::string("--agent\0", 8)}, Mode::Desktop},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(select_mode(c.args), c.mode) << shown;
  }
}

class FakeDispatcher final : public os::ServiceDispatcher {
 public:
  bool started_by_manager = false;
  std::string name;
  Status run(std::string_view n, std::function<void(os::ServiceControl&)> service_main) override {
    name = n;
    if (!started_by_manager) return fail(Error::os_code(ENOTCONN));
    struct Control final : os::ServiceControl {
      void running() override {}
      int stop_fd() const override { return -1; }
      int session_fd() const override { return -1; }
      void clear_session() override {}
    } control;
    service_main(control);
    return {};
  }
};

TEST(Entry, ServiceModeRunsUnderTheServiceManager) {
  FakeDispatcher d;
  d.started_by_manager = true;
  int ran = 0;
  EXPECT_EQ(run_service(d, [&](os::ServiceControl&) { ++ran; }), 0);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(d.name, "Corvantis");
}

// Runs the real executable and returns its exit status and standard error.
struct Run {
  int code = -1;
  std::string err;
};

struct Started {
  tessary::testing::Child child;
  int err = -1;  // the read end of its standard error
  std::string what;  // its command line, for failure messages
};

// With `private_script`, the run goes through `unshare --mount --propagation private` and a shell
// that puts tmpfs over /run and /var/lib, then runs the script with the executable as $1 and the
// arguments after it: an agent started by hand uses the machine's own run directory and config,
// and these are the namespace's, never this machine's.
Started start_tessary(std::vector<std::string> args, bool keep_notify_socket, const char* exe = TESSARY_BIN,
                      const std::string& private_script = {}) {
  if (!private_script.empty()) {
    std::vector<std::string> wrapped = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                        "set -e; mount -t tmpfs tmpfs /run; mount -t tmpfs tmpfs /var/lib; set +e\n" +
                                            private_script,
                                        "tessary-case", exe};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    args = std::move(wrapped);
    exe = "/usr/bin/unshare";
  }
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (!keep_notify_socket) unsetenv("NOTIFY_SOCKET");
    setenv("NO_COLOR", "1", 1);
    unsetenv("TESSARY_LOG");
    unsetenv("DISPLAY");  // the desktop application then stops at its window system
    std::vector<char*> argv{const_cast<char*>(exe)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string what = exe;
  for (const auto& a : args) what += " " + a;
  return {tessary::testing::Child::adopt(pid), fds[0], std::move(what)};
}

// Each of these runs ends within seconds; a hung one fails its test and is stopped.
constexpr auto kRunLimit = std::chrono::seconds(60);

Run finish(Started s) {
  Run r;
  auto status = tessary::testing::finish_run(s.child, s.err, r.err, kRunLimit);
  if (!status) {
    ADD_FAILURE() << s.what << ": didn't end within " << kRunLimit.count() << " s; stopped\n" << r.err;
    return r;
  }
  r.code = status->signal == 0 ? status->code : -1;
  return r;
}

Run tessary(std::vector<std::string> args, bool keep_notify_socket = false) {
  return finish(start_tessary(std::move(args), keep_notify_socket));
}

// The agent by hand in private mounts: `"$@"` runs it with `args`.
constexpr const char* kJustTheAgent = "exec \"$@\"";

Run private_agent(std::vector<std::string> args, const std::string& script = kJustTheAgent) {
  args.insert(args.begin(), "--agent");
  return finish(start_tessary(std::move(args), false, TESSARY_BIN, script));
}

int count(const std::string& s, std::string_view what) {
  int n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(EntryProcess, ServiceOutsideTheServiceManager) {
  auto r = tessary({"--service"});
  EXPECT_EQ(r.code, 1);
  // The logged event (debug output: standard error here) and the plain line.
  EXPECT_NE(r.err.find("Tessary: error tessary_lib::winsvc::service: --service is only for the service manager: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n--service is only for the service manager (Transport endpoint is not connected (107))\n"),
            std::string::npos)
      << r.err;
}

// A socket standing for the service manager's: bound at a path, or in the abstract namespace
// when the name starts with '@', as NOTIFY_SOCKET names it.
class ManagerSocket {
 public:
  explicit ManagerSocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') addr.sun_path[0] = '\0';
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0;
  }
  ~ManagerSocket() {
    if (fd_ >= 0) ::close(fd_);
    if (name_[0] != '@') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  // The messages queued so far, in order.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0) out.emplace_back(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Waits (5 s at most) for the next message.
  std::optional<std::string> next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(EntryProcess, ServiceTellsTheManagerWhenItIsReadyAndWhenItStops) {
  char dir[] = "/tmp/tessary-notify-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string names[] = {std::string(dir) + "/notify", "@tessary-notify-" + std::to_string(getpid())};
  for (const auto& name : names) {
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    auto started = start_tessary({"--service"}, true);
    unsetenv("NOTIFY_SOCKET");
    // Ready once its body runs; SIGTERM is the manager's stop, answered with more time to stop.
    EXPECT_EQ(manager.next(), std::optional<std::string>("READY=1")) << name;
    // A peer that goes away mid-write is an error for the writer, not the end of the process.
    EXPECT_TRUE(tessary::testing::ignores_signal(started.child.pid(), SIGPIPE));
    started.child.signal(SIGTERM);
    auto r = finish(std::move(started));
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_EQ(manager.messages(), (std::vector<std::string>{"STOPPING=1\nEXTEND_TIMEOUT_USEC=10000000"})) << name;
    // No logind here: no agent, and the reason told once.
    EXPECT_EQ(count(r.err, "no usable X session on the console: "), 1) << r.err;
    EXPECT_EQ(count(r.err, "service stopped"), 1) << r.err;
    // Ctrl+Alt+Del's absence is told before the service runs.
    EXPECT_LT(r.err.find("Ctrl+Alt+Del won't be available: "), r.err.find("service started")) << r.err;
  }
  rmdir(dir);
}

TEST(EntryProcess, ModesAreReachedFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    const char* marker;
  } cases[] = {
      {{}, "the web-view framework couldn't be initialised: "},
      {{"--Service"}, "the web-view framework couldn't be initialised: "},
      {{""}, "the web-view framework couldn't be initialised: "},
      {{"--agentx"}, "the web-view framework couldn't be initialised: "},
      {{"x", "--agent"}, "the web-view framework couldn't be initialised: "},
      {{"--quick"}, "the web-view framework couldn't be initialised: "},
  };
  for (const auto& c : cases) {
    auto r = tessary(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.marker), std::string::npos) << r.err;
  }
  // Past the largest pid: the service that started it is gone.
  if (geteuid() != 0) GTEST_SKIP() << "the agent's case needs root for its private mounts";
  auto r = private_agent({"--stop-event", "1", "--parent", "4194304"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Tessary: warning tessary_lib::winsvc::agent: the service process is gone (No such process (3)), exiting"),
            std::string::npos)
      << r.err;
}

// An agent's configuration for runs by hand: a relay address on loopback where nothing answers,
// so a host that starts sends nothing beyond this machine.
constexpr const char* kQuietConfig =
    "mkdir -p /var/lib/tessary; printf 'server = \"127.0.0.1:9\"\\nserver_fp = \"\"\\n' > /var/lib/tessary/config.toml\n";

// Waits (60 s at most) until file $1 holds text $2.
constexpr const char* kWaitFor =
    "wait_for() { i=0; until grep -q \"$2\" \"$1\" 2>/dev/null; do i=$((i+1)); [ $i -lt 600 ] || return 1; sleep 0.1; done; }\n";

// The agent started by hand, by its mode's rules: one per machine, a lock it can't open,
// a service already gone, and which of its arguments count.
TEST(EntryProcess, AgentModeTable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for its private mounts";
  // An event the agent inherits, already set: an agent that takes it as its stop event stops at
  // once.
  int ev = eventfd(1, 0);
  ASSERT_GE(ev, 0);
  const std::string fd = std::to_string(ev);
  const std::string second_agent = std::string(kQuietConfig) + kWaitFor +
                                   "T=$1; shift\n"
                                   "\"$T\" --agent 2>/run/first.log & first=$!\n"
                                   "wait_for /run/first.log 'host started' || { kill -9 $first; exit 90; }\n"
                                   "\"$T\" \"$@\"; code=$?\n"
                                   "kill -9 $first; wait $first; exit $code\n";
  const std::string stop_at_once = std::string(kQuietConfig) + kJustTheAgent;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string script;
    int code;
    std::vector<std::string> lines;  // in this order
  } cases[] = {
      {"second agent", {}, second_agent, 1, {"Tessary: warning tessary_lib::winsvc::agent: another Tessary host is already running"}},
      {"lock can't be opened", {}, "ln -s /nonexistent /run/tessary\n" + std::string(kJustTheAgent), 1,
       {"Tessary: warning tessary_lib::winsvc::agent: can't open the host lock /run/tessary/host.lock: /run/tessary isn't a directory"}},
      {"parent gone", {"--parent", "4194304"}, kJustTheAgent, 1,
       {"Tessary: warning tessary_lib::winsvc::agent: the service process is gone (No such process (3)), exiting"}},
      {"first --parent counts", {"--parent", "4194304", "--parent", "1"}, kJustTheAgent, 1,
       {"the service process is gone (No such process (3)), exiting"}},
      {"--parent with a plus", {"--parent", "+4194304"}, kJustTheAgent, 1,
       {"the service process is gone (No such process (3)), exiting"}},
      {"--stop-event with a plus", {"--stop-event", "+" + fd}, stop_at_once, 0,
       {"Tessary: info tessary_lib::winsvc::agent: host started version=0.2.3", "Tessary: info tessary_lib::winsvc::agent: stopping the host"}},
      {"first --stop-event counts", {"--stop-event", fd, "--stop-event", "x"}, stop_at_once, 0,
       {"host started", "stopping the host"}},
  };
  for (const auto& c : cases) {
    auto r = private_agent(c.args, c.script);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      auto found = r.err.find(line, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": " << line << " in\n" << r.err;
      if (found != std::string::npos) at = found + line.size();
    }
    // A start refused is refused before the host starts.
    if (c.code != 0) {
      EXPECT_EQ(count(r.err, "host started"), 0) << c.name;
    }
  }
  close(ev);
}

TEST(Entry, DesktopModuleIsRefusedUnlessItIsThisBuilds) {
  char tmpl[] = "/tmp/tessary-entry-module-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "text.so") << std::string(200, 'x');
  struct Case {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {"tessary-desktop.so", "tessary-desktop.so: not an absolute path"},
      {dir / "missing.so", "missing.so: cannot open shared object file"},
      {dir / "text.so", "invalid ELF header"},
      {TESSARY_TEST_MODULE_NO_ENTRY, ": no entry point tessary_desktop_module"},
      {TESSARY_TEST_MODULE_OTHER_ABI, ": made for another build of the program (interface 0, this one " +
                                          std::to_string(shell::build_id()) + ")"},
  };
  for (const auto& c : cases) {
    auto table = shell::load_desktop_module(c.path);
    ASSERT_FALSE(table) << c.path;
    const std::string shown = fmt::format("{}", table.error());
    EXPECT_NE(shown.find(c.error), std::string::npos) << shown;
  }
  std::filesystem::remove_all(dir);
}

// Without its module beside it, the executable's desktop mode says so and does nothing else;
// its other modes don't need the module.
TEST(EntryProcess, MissingDesktopModule) {
  char tmpl[] = "/tmp/tessary-entry-alone-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const auto alone = dir / "tessary";
  std::error_code ec;
  std::filesystem::create_hard_link(TESSARY_BIN, alone, ec);
  if (ec) std::filesystem::copy_file(TESSARY_BIN, alone);
  auto run = [&](std::vector<std::string> args) { return finish(start_tessary(std::move(args), false, alone.c_str())); };
  auto desktop = run({});
  EXPECT_EQ(desktop.code, 1);
  EXPECT_NE(desktop.err.find("\ntessary: the desktop application couldn't be loaded: " + (dir / "tessary-desktop.so").string() +
                                 ": cannot open shared object file"),
            std::string::npos)
      << desktop.err;
  EXPECT_EQ(count(desktop.err, "\n"), 2) << desktop.err;  // the logged event and the plain line
  if (geteuid() == 0) {
    auto agent = finish(start_tessary({"--agent", "--stop-event", "1", "--parent", "4194304"}, false, alone.c_str(),
                                      kJustTheAgent));
    EXPECT_EQ(agent.code, 1);
    EXPECT_NE(agent.err.find("the service process is gone (No such process (3)), exiting"), std::string::npos) << agent.err;
  }
  std::filesystem::remove_all(dir);
}

// The host agent and the service never map the desktop's libraries.
TEST(EntryProcess, ExecutableNeedsNoDesktopLibraries) {
  std::string out;
  FILE* p = popen((std::string("ldd '") + TESSARY_BIN + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  ASSERT_NE(out.find("libc.so.6"), std::string::npos) << out;
  for (const char* lib : {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-", "libjavascriptcoregtk-", "libayatana-", "libsoup-"})
    EXPECT_EQ(out.find(lib), std::string::npos) << lib << " in\n" << out;
}

TEST(EntryProcess, MaintenanceFailureIsOneLine) {
  // A private tree and no service manager: nothing of this machine is touched.
  char tmpl[] = "/tmp/tessary-entry-root-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("TESSARY_ROOT", root.c_str(), 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tessary-bus", 1);
  unsetenv("TESSARY_CONFIG");
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"--install", "a", "b"}, "--install failed: Reload: connect to the system bus: "},
      {{"--uninstall"}, "--uninstall failed: LoadUnit: connect to the system bus: "},
      {{"--stop-service"}, "--stop-service failed: LoadUnit: connect to the system bus: "},
  };
  for (const auto& c : cases) {
    auto r = tessary(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(count(r.err, " failed: "), 1) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
  unsetenv("TESSARY_ROOT");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::filesystem::remove_all(root);
}

TEST(Entry, MaintenanceSuccessPrintsNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  int ok = run_maintenance("--install", [] { return Status{}; });
  int bad = run_maintenance("--install", [] {
    return Status(fail(Error::os("CreateServiceW", EACCES).context("can't create the service")));
  });
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(bad, 1);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0),
            "--install failed: can't create the service: CreateServiceW: Permission denied (13)\n");
}

}  // namespace
}  // namespace tessary::app
