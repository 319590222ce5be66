// The service body in the test process, supervising the real agent on a private X display with
// an authority file: the agent hosts through tessary-relay on loopback with its config in a
// temporary directory, serves a real pipe client every request, comes back after a kill, and
// goes with its session and with the service's stop. The unit's switches go to a stand-in
// manager on a private bus and a private tree.
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/config/devices.h"
#include "app/config/toml_doc.h"
#include "app/service/pipe_client.h"
#include "app/service/service_control.h"
#include "app/service/service_main.h"
#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "base/rt/test_util.h"
#include "tests/controller/rig.h"
#include "tests/fixtures/xvfb.h"
#include "tests/relay/relay_process.h"
#include "tests/service/standin_manager.h"

namespace tessary::app::service {
namespace {

namespace fs = std::filesystem;
using rt::testing::eventually;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> nul_split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// This process's children that run the executable as agents.
std::vector<pid_t> agents() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid() || state == "Z") continue;
    auto argv = nul_split(read_text(e.path() / "cmdline"));
    if (argv.size() > 1 && argv[1] == "--agent") out.push_back(std::stoi(name));
  }
  return out;
}

std::optional<pid_t> one_agent() {
  auto a = agents();
  if (a.size() != 1) return std::nullopt;
  return a[0];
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
  std::optional<ConsoleSession> active() override {
    std::lock_guard lock(mu);
    if (!s || closed) return std::nullopt;
    return s;
  }
  bool alive(std::uint32_t id) override {
    std::lock_guard lock(mu);
    return s && s->id == id && !closed;
  }
  std::mutex mu;
  std::optional<ConsoleSession> s;
  bool closed = false;
};

struct Rig {
  Rig() {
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
  ~Rig() {
    ::unsetenv("TESSARY_CONFIG");
    ::unsetenv("TESSARY_ROOT");
    xvfb.reset();
    manager.reset();
    fs::remove_all(dir);
  }
  static void run_cmd(std::vector<std::string> args) {
    std::string line;
    for (auto& a : args) line += "'" + a + "' ";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
  }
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
};

TEST(ServiceAgent, SupervisesTheRealAgentThroughEveryRequest) {
  Rig rig;
  // Open without close-on-exec in the service's process: the agent must not get it.
  int marker = ::open((rig.dir / "config.toml").c_str(), O_RDONLY);
  ASSERT_GE(marker, 0);
  auto launcher = process_agent_launcher(TESSARY_BIN, rig.run.string());
  std::thread body([&] { service_main(rig.control, rig.console, *launcher); });

  rt::Runtime rt({.workers = 2});
  rt::TaskSet tasks(rt.executor());
  state::HostShared status;
  status.modify([](state::StatusView& v) {
    v.service = state::ServiceLink{};
    return true;
  });
  auto requests = std::make_shared<rt::Channel<ToAgent>>(rt::kUnbounded);
  PipeClientOptions o;
  o.run_dir = rig.run.string();
  o.session_id = 7;
  o.probe = [] { return ServiceProbe{HostServiceState::Running, 7}; };
  o.exit_application = [] {};
  tasks.spawn(pipe_client(status, requests, o), "pipe client");
  auto host = [&] { return status.snapshot().host; };
  auto send = [&](auto request) { ASSERT_EQ(requests->try_send(ToAgent{std::move(request)}), rt::SendResult::Ok); };

  // The agent registers and the tray sees its code.
  ASSERT_TRUE(eventually([&] { return host().code.has_value(); }));
  EXPECT_TRUE(rig.control.ran);
  auto v = status.snapshot();
  EXPECT_EQ(v.host.server, proto::ServerState::connected());
  EXPECT_TRUE(v.service && v.service->connected);
  auto pid = one_agent();
  ASSERT_TRUE(pid);

  // What it holds: its three descriptors at 3, 4 and 5 and nothing else of ours; the session's
  // environment; a command line without a secret.
  const fs::path fds = fmt::format("/proc/{}/fd", *pid);
  EXPECT_EQ(fs::read_symlink(fds / "4"), rig.run / "host.lock");
  EXPECT_EQ(fs::read_symlink(fds / "5").string(), "anon_inode:[eventfd]");
  EXPECT_TRUE(fs::read_symlink(fds / "3").string().starts_with("socket:"));
  for (const auto& e : fs::directory_iterator(fds))
    EXPECT_NE(fs::read_symlink(e.path()), rig.dir / "config.toml") << e.path() << " is the service's own";
  std::set<std::string> names;
  for (const auto& var : nul_split(read_text(fmt::format("/proc/{}/environ", *pid)))) {
    names.insert(var.substr(0, var.find('=')));
    if (var.starts_with("DISPLAY=")) EXPECT_EQ(var, "DISPLAY=" + rig.xvfb->display());
  }
  EXPECT_EQ(names, (std::set<std::string>{"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "PATH", "LISTEN_FDS",
                                          "LISTEN_FDNAMES", "LISTEN_PID", "TESSARY_CONFIG", "TESSARY_ROOT",
                                          "DBUS_SYSTEM_BUS_ADDRESS"}));
  EXPECT_EQ(nul_split(read_text(fmt::format("/proc/{}/cmdline", *pid))),
            (std::vector<std::string>{TESSARY_BIN, "--agent", "--stop-event", "5", "--parent",
                                      std::to_string(::getpid())}));

  // newCode and newPairingCode come back as status lines.
  auto first = *host().code;
  send(ToAgent::NewCode{});
  ASSERT_TRUE(eventually([&] { return host().code && *host().code != first; }));
  ASSERT_TRUE(eventually([&] { return host().pairing.has_value(); }));
  auto pairing = *host().pairing;
  send(ToAgent::NewPairingCode{});
  ASSERT_TRUE(eventually([&] { return host().pairing && *host().pairing != pairing; }));

  // A controller through the relay with the pairing code: the local user lets it in through the
  // pipe, which pairs it; then it is kicked and its pairing forgotten.
  tessary::testing::Console tech(rt,
                                 link::RelaySettings{rig.relay.address(), "tech", "Debian 12",
                                                     link::CertTrust::fixed_to(rig.relay.fingerprint())},
                                 rig.dir / "console");
  ASSERT_TRUE(eventually([&] { return tech.connected(); }));
  link::Call::Connect c;
  c.code = std::to_string(*host().code);
  c.ch = 1;
  c.pairing = host().pairing;
  tech.call(link::Call{c});
  ASSERT_TRUE(eventually([&] { return host().requests.size() == 1; }));
  send(ToAgent::Answer{host().requests[0].session_id, true});
  ASSERT_TRUE(eventually([&] { return host().controllers.size() == 1 && host().requests.empty(); }));
  ASSERT_TRUE(eventually([&] { return host().paired == 1; }));
  send(ToAgent::KickAll{});
  ASSERT_TRUE(eventually([&] { return host().controllers.empty(); }));
  send(ToAgent::ForgetPaired{});
  ASSERT_TRUE(eventually([&] { return host().paired == 0; }));

  // Autostart: the unit's enablement, everybody's start entry, config.toml and the status line.
  const fs::path entry = rig.root / "etc/xdg/autostart/corvantis.desktop";
  for (bool on : {false, true, false}) {
    send(ToAgent::SetAutostart{on});
    ASSERT_TRUE(eventually([&] { return status.snapshot().service->autostart == on; })) << on;
    EXPECT_EQ(rig.enabled(), on ? "enabled" : "disabled");
    EXPECT_EQ(fs::exists(entry), on);
    auto cfg = rig.config_values();
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)["autostart"].boolean(), on);
  }

  // Devices and console identities are stored as they came: protected by the sender.
  config::Device d;
  d.code = "protected-by-the-tray-user";
  d.alias = "office";
  d.name = "desk-7";
  d.os = "Debian 12";
  d.last_used = 1700000000000;
  send(ToAgent::SaveDevices{{d}});
  ASSERT_TRUE(eventually([&] {
    auto cfg = rig.config_values();
    if (!cfg) return false;
    auto got = config::read_devices(*cfg);
    return got.size() == 1 && got[0] == d;
  }));
  send(ToAgent::SaveControllerKey{"protected-console-identity"});
  ASSERT_TRUE(eventually([&] {
    auto cfg = rig.config_values();
    if (!cfg) return false;
    auto keys = (*cfg)["controller"]["keys"];
    return keys.is_array() && keys.size() == 1 && keys[0].string() == "protected-console-identity";
  }));

  // Killed, it comes back and the tray finds it again.
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    auto now = one_agent();
    return now && *now != *pid;
  }));
  ASSERT_TRUE(eventually([&] {
    auto now = status.snapshot();
    return now.service->connected && now.host.code.has_value();
  }));

  // Its session ends: the agent goes, and none comes while no session is usable.
  {
    std::lock_guard lock(rig.console.mu);
    rig.console.closed = true;
  }
  rig.control.raise(rig.control.session);
  ASSERT_TRUE(eventually([&] { return agents().empty(); }));
  ASSERT_TRUE(eventually([&] { return !status.snapshot().service->connected; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // more than a pass of the body
  EXPECT_TRUE(agents().empty());
  {
    std::lock_guard lock(rig.console.mu);
    rig.console.closed = false;
  }
  rig.control.raise(rig.control.session);
  ASSERT_TRUE(eventually([&] { return one_agent().has_value(); }));

  // The service's stop takes the agent with it; the body gives it 5 s and a kill 2 s more.
  rig.control.raise(rig.control.stop);
  body.join();
  EXPECT_TRUE(agents().empty());
  tasks.abort_all();
  ::close(marker);
}

}  // namespace
}  // namespace tessary::app::service
