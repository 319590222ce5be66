#pragma once
// The service body in a test process, with the real agent on a private X display that wants an
// authority file, tessary-relay on loopback, a stand-in service manager on a private bus and a
// private tree, and real pipe clients as the trays. Every process is stopped by its pid.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/config/toml_doc.h"
#include "app/service/pipe_client.h"
#include "app/service/service_control.h"
#include "app/service/service_main.h"
#include "base/rt/tasks.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/wait.h"
#include "tests/fixtures/xvfb.h"
#include "tests/relay/relay_process.h"
#include "tests/service/proc_files.h"
#include "tests/service/standin_manager.h"

namespace tessary::app::service::testing {

namespace fs = std::filesystem;

// This process's children that run the executable as agents.
inline std::vector<pid_t> agents() { return agents_of(::getpid()); }

inline std::optional<pid_t> one_agent() {
  auto a = agents();
  if (a.size() != 1) return std::nullopt;
  return a[0];
}

// Kills an agent as a crash would. The service body reaps its agents, not the test: the pid is
// signalled only while it is still one of them. False when it was gone already.
inline bool kill_agent(pid_t pid) {
  return tessary::testing::signal_found(pid, SIGKILL, [](pid_t p) {
    auto now = agents();
    return std::find(now.begin(), now.end(), p) != now.end();
  });
}

// The service manager's side of the body: its stop and its session changes.
struct TestControl final : os::ServiceControl {
  void running() override { ran = true; }
  int stop_fd() const override { return stop; }
  int session_fd() const override { return session; }
  void clear_session() override {
    std::uint64_t n;
    (void)::read(session, &n, sizeof n);
  }
  void raise(int fd) const {
    std::uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
  }
  ~TestControl() override {
    ::close(stop);
    ::close(session);
  }
  std::atomic<bool> ran{false};
  int stop = ::eventfd(0, EFD_CLOEXEC);
  int session = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

// The console as logind would report it, changed by the test.
struct ConsoleDouble final : SessionSource {
  std::expected<ConsoleSession, std::string> active() override {
    std::lock_guard lock(mu);
    if (!s || closed) return std::unexpected(std::string("no active session on seat0"));
    return *s;
  }
  bool alive(std::uint32_t id) override {
    std::lock_guard lock(mu);
    return s && s->id == id && !closed;
  }
  std::mutex mu;
  std::optional<ConsoleSession> s;
  bool closed = false;
};

struct ServiceRig {
  ServiceRig() {
    ::chmod(dir.c_str(), 0755);
    fs::create_directory(run);
    ::chmod(run.c_str(), 0755);
    for (const char* d : {"etc/systemd/system/multi-user.target.wants", "etc/xdg/autostart"})
      fs::create_directories(root / d);
    std::ofstream(root / "etc/systemd/system/corvantis.service") << unit_file_text(TESSARY_BIN);
    manager.emplace(dir, root / "etc/systemd/system");
    ::setenv("TESSARY_ROOT", root.c_str(), 1);
    // The X server admits only holders of this cookie.
    std::string cookie = "00112233445566778899aabbccddeeff";
    xauth = dir / "xauth";
    run_cmd({"xauth", "-q", "-f", xauth.string(), "add", ":0", ".", cookie});
    auto x = tessary::testing::Xvfb::start({.width = 640, .height = 480, .auth_file = xauth.string()});
    if (!x) throw std::runtime_error(x.error());
    xvfb.emplace(std::move(*x));
    run_cmd({"xauth", "-q", "-f", xauth.string(), "add", xvfb->display(), ".", cookie});
    std::ofstream(dir / "config.toml") << "server = \"" << relay.address() << "\"\nserver_fp = \"\"\n";
    ::setenv("TESSARY_CONFIG", (dir / "config.toml").c_str(), 1);
    console.s = ConsoleSession{7, 0, xvfb->display(), xauth.string(), "/run/user/0"};
  }
  ~ServiceRig() {
    stop_body();
    ::unsetenv("TESSARY_CONFIG");
    ::unsetenv("TESSARY_ROOT");
    xvfb.reset();
    manager.reset();
    fs::remove_all(dir);
  }
  static void run_cmd(std::vector<std::string> args) { testing::run_cmd(std::move(args)); }
  std::string enabled() {
    std::string cmd = "systemctl --root='" + root.string() + "' is-enabled corvantis.service 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    if (p) {
      (void)std::fgets(buf, sizeof buf, p);
      ::pclose(p);
    }
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  Result<config::TomlTree> config_values() { return config::parse_toml(read_text(dir / "config.toml")); }

  // The console now shows session `id` (or none), and the service hears of it.
  void set_console(std::optional<std::uint32_t> id) {
    {
      std::lock_guard lock(console.mu);
      console.closed = !id;
      if (id) console.s->id = *id;
    }
    control.raise(control.session);
  }
  // The service body on a thread of its own, with the real agent launcher.
  void start_body() {
    launcher = process_agent_launcher(TESSARY_BIN, run.string());
    body = std::async(std::launch::async, [this] { service_main(control, console, *launcher); });
  }
  void stop_body() {
    control.raise(control.stop);
    // The body gives the agent 5 s and a kill 2 s more.
    if (body.valid())
      tessary::testing::get_within(body, std::chrono::seconds(30), "the service body's end after its stop");
  }

  static fs::path make_dir() {
    char tmpl[] = "/tmp/tessary-service-XXXXXX";
    return ::mkdtemp(tmpl);
  }
  fs::path dir = make_dir();
  fs::path run = dir / "run";
  fs::path root = dir / "root";
  fs::path xauth;
  tessary::testing::RelayProcess relay;
  std::optional<tessary::testing::StandInManager> manager;
  std::optional<tessary::testing::Xvfb> xvfb;
  ConsoleDouble console;
  TestControl control;
  std::unique_ptr<AgentLauncher> launcher;
  std::future<void> body;
};

// A tray of one session: a real pipe client feeding its own HostShared.
struct Tray {
  Tray(rt::TaskSet& tasks, const ServiceRig& rig, std::uint32_t session) {
    status.modify([](state::StatusView& v) {
      v.service = state::ServiceLink{};
      return true;
    });
    PipeClientOptions o;
    o.run_dir = rig.run.string();
    o.session_id = session;
    o.probe = [session] { return ServiceProbe{HostServiceState::Running, session}; };
    o.exit_application = [] {};
    tasks.spawn(pipe_client(status, requests, o), "pipe client");
  }
  state::HostStatus host() const { return status.snapshot().host; }
  bool connected() const {
    auto v = status.snapshot();
    return v.service && v.service->connected && v.host.code.has_value();
  }
  state::HostShared status;
  std::shared_ptr<rt::Channel<ToAgent>> requests = std::make_shared<rt::Channel<ToAgent>>(rt::kUnbounded);
};


}  // namespace tessary::app::service::testing
