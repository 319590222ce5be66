// The installed copy as a machine has it: `tessary --install` and `tessary --service` as root
// with no path, directory or bus address overridden, on a console user's X session.
//
// The test runs in a private mount namespace (it re-executes itself under `unshare --mount
// --propagation private`), with tmpfs over /run, /var/lib and /home and an overlay over /etc whose
// changes stay in the namespace: nothing of this machine is touched. Stand-ins, where the machine
// has no daemon for them:
// - the service manager: the stand-in manager of this folder on a private bus listening at the
//   system bus's own address, and the test itself as the manager's side of the service (its
//   notification socket at systemd's path, its stop by SIGTERM);
// - logind: its session and seat files in /run/systemd, as logind writes them, read by the
//   program through libsystemd as on a real machine;
// - the console user: an account added to the overlay's password file, with an X authority
//   file in its home for an Xvfb display;
// - the tray: a real pipe client of the application (the session id logind would give it comes
//   from its cgroup, which a test can't place a process in without touching the machine's
//   cgroup tree) and, for the pipe's rights, a process of the console user reading a status line.
// The relay is tessary-relay on loopback.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/config/toml_doc.h"
#include "app/service/pipe_client.h"
#include "app/service/service_control.h"
#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "tests/controller/rig.h"
#include "tests/fixtures/process.h"
#include "tests/relay/relay_process.h"
#include "tests/service/private_machine.h"
#include "tests/service/service_rig.h"
#include "tests/service/standin_manager.h"

namespace tessary::app::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kSession = 7;
using testing::kConsoleHome;
using testing::kConsoleUid;
using testing::NotifySocket;
using testing::agents_of;
using testing::eventually;
using testing::plain_environment;
using testing::write_file;

TEST(InstalledCopy, HostsWithTheMachinesOwnPaths) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installed copy runs as root";
  testing::private_machine();

  auto console = testing::console_x();
  const auto* x = &console.x;
  const fs::path xauth = console.xauth;
  testing::console_session(x->display());

  // The system bus, at its own address, with the stand-in manager on it.
  fs::create_directories("/run/dbus");
  tessary::testing::StandInManager manager("/run/dbus", "/etc/systemd/system", "system_bus_socket");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  tessary::testing::RelayProcess relay;

  // The installation, as root types it.
  {
    auto install = tessary::testing::spawn({TESSARY_BIN, "--install"}, plain_environment(), {.keep_stderr = true});
    auto st = install.wait(120s);
    ASSERT_TRUE(st && st->success()) << "--install failed";
  }
  const std::string unit = testing::read_text("/etc/systemd/system/corvantis.service");
  EXPECT_NE(unit.find("ExecStart=\"" + std::string(TESSARY_BIN) + "\" --service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("RuntimeDirectory=tessary\nRuntimeDirectoryMode=0755\n"), std::string::npos) << unit;
  EXPECT_TRUE(fs::exists("/etc/systemd/system/multi-user.target.wants/corvantis.service"));
  EXPECT_NE(manager.calls().find("StartUnit corvantis.service"), std::string::npos) << manager.calls();
  ASSERT_TRUE(fs::is_regular_file("/var/lib/tessary/config.toml"));
  // The only setting changed: the relay, on loopback.
  auto use_test_relay = [&] {
    auto doc = config::TomlDocument::parse(testing::read_text("/var/lib/tessary/config.toml"));
    if (!doc) return false;
    for (auto [key, value] : {std::pair<std::string, std::string>{"server", relay.address()}, {"server_fp", ""}}) {
      std::string text = "\"" + value + "\"";
      if (!doc->has_root_key(key) || !doc->replace_root_value(key, text)) doc->insert_root_key(key, text, "");
    }
    write_file("/var/lib/tessary/config.toml", doc->render());
    return true;
  };
  ASSERT_TRUE(use_test_relay());
  // Nothing has made the run directory: the manager would for the unit, but the service must
  // not depend on it.
  ASSERT_FALSE(fs::exists("/run/tessary"));

  // An upload that a killed host left in the user's folder.
  const fs::path uploads = kConsoleHome / "Downloads/Corvantis";
  const fs::path stale = uploads / ".corvantis-3-4194304-00000000deadbeef.part";
  fs::create_directories(uploads);
  for (const fs::path& p : {kConsoleHome / "Downloads", uploads}) ::chown(p.c_str(), kConsoleUid, kConsoleUid);
  write_file(stale, "half an upload", 0600);
  ::chown(stale.c_str(), kConsoleUid, kConsoleUid);

  // The service, as the manager starts it.
  NotifySocket notify;
  ASSERT_TRUE(notify.bound());
  auto env = plain_environment();
  env.push_back(std::string("NOTIFY_SOCKET=") + NotifySocket::kPath);
  auto service = tessary::testing::spawn({TESSARY_BIN, "--service"}, env, {.keep_stderr = true});
  ASSERT_TRUE(service);
  ASSERT_TRUE(notify.wait_for("READY=1"));
  const pid_t service_pid = service.pid();
  // Whatever happens below, no agent outlives the test.
  struct Reaper {
    pid_t parent;
    ~Reaper() {
      for (pid_t p : agents_of(parent))
        tessary::testing::signal_found(p, SIGKILL, [this](pid_t q) {
          auto now = agents_of(parent);
          return std::find(now.begin(), now.end(), q) != now.end();
        });
    }
  } reaper{service_pid};

  // The agent runs in the console user's session.
  std::optional<pid_t> agent;
  ASSERT_TRUE(eventually([&] {
    auto a = agents_of(service_pid);
    if (a.size() == 1) agent = a[0];
    return a.size() == 1;
  }));
  struct stat st {};
  ASSERT_EQ(::lstat("/run/tessary", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const std::string socket = "/run/tessary/tessary-host-7";
  ASSERT_TRUE(eventually([&] { return ::lstat(socket.c_str(), &st) == 0; }));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, kConsoleUid);
  // The agent's X connections read root's own copy of the user's cookies.
  const fs::path xauth_copy = "/run/tessary/xauthority-7";
  ASSERT_EQ(::lstat(xauth_copy.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::read_text(xauth_copy), testing::read_text(xauth));
  for (const auto& var : testing::nul_split(testing::read_text(fmt::format("/proc/{}/environ", *agent)))) {
    if (var.starts_with("DISPLAY=")) {
      EXPECT_EQ(var, "DISPLAY=" + x->display());
    }
    if (var.starts_with("XAUTHORITY=")) {
      EXPECT_EQ(var, "XAUTHORITY=" + xauth_copy.string());
    }
    EXPECT_FALSE(var.starts_with("TESSARY_")) << var;
  }

  // The agent swept the killed host's upload at its start.
  EXPECT_TRUE(eventually([&] { return !fs::exists(stale); }));

  // The console user's own process reaches the pipe and reads the host's status.
  {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    auto reader = tessary::testing::spawn(
        {"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "/usr/bin/python3", "-c",
         "import socket,sys\n"
         "s=socket.socket(socket.AF_UNIX)\n"
         "s.connect(sys.argv[1])\n"
         "f=s.makefile()\n"
         "while True:\n"
         "  line=f.readline()\n"
         "  if not line or '\"code\":' in line.replace(' ', ''): print(line, end=''); break\n",
         socket},
        plain_environment(), {.stdout_fd = out[1], .keep_stderr = true});
    ::close(out[1]);
    std::string line;
    auto r = tessary::testing::finish_run(reader, out[0], line, 120s);
    ASSERT_TRUE(r && r->success()) << line;
    EXPECT_NE(line.find("\"code\":"), std::string::npos) << line;
  }

  // The tray: the application's pipe client, every path at its default.
  rt::Runtime rt({.workers = 2});
  rt::TaskSet tasks(rt.executor());
  state::HostShared status;
  status.modify([](state::StatusView& v) {
    v.service = state::ServiceLink{};
    return true;
  });
  auto requests = std::make_shared<rt::Channel<ToAgent>>(rt::kUnbounded);
  PipeClientOptions o;
  ASSERT_EQ(o.run_dir, "/run/tessary");
  o.session_id = kSession;
  o.probe = system_service_probe();
  o.exit_application = [] {};
  tasks.spawn(pipe_client(status, requests, o), "pipe client");
  auto host = [&] { return status.snapshot().host; };
  ASSERT_TRUE(eventually([&] { return host().code.has_value() && host().pairing.has_value(); }));

  // A controller connects by that code and sees the screen.
  tessary::testing::Console tech(rt,
                                 link::RelaySettings{relay.address(), "tech", "Debian 12",
                                                     link::CertTrust::fixed_to(relay.fingerprint())},
                                 "/run/tessary-test/console");
  ASSERT_TRUE(eventually([&] { return tech.connected(); }));
  link::Call::Connect c;
  c.code = std::to_string(*host().code);
  c.ch = 1;
  c.pairing = host().pairing;
  tech.call(link::Call{c});
  ASSERT_TRUE(eventually([&] { return host().requests.size() == 1; }));
  ASSERT_EQ(requests->try_send(ToAgent{ToAgent::Answer{host().requests[0].session_id, true}}), rt::SendResult::Ok);
  auto video_on = [&](std::uint32_t ch) {
    for (const auto& m : tech.tx->media())
      if (m.ch == ch && proto::read_media_header(m.record)) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return video_on(1); }));

  // The user swaps the X authority file under the running agent: for a link to a file only root
  // may read, and for a link to a FIFO (whose open would park the agent's X connections for
  // good). Each new session's X connections still come up, and root opens neither target.
  {
    const fs::path fifo = "/run/tessary-test/fifo", root_only = "/run/tessary-test/root-only";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ::chown(fifo.c_str(), kConsoleUid, kConsoleUid);
    const std::string cookies = testing::read_text(xauth);
    write_file(root_only, cookies, 0600);
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
    ASSERT_GE(::inotify_add_watch(watch, root_only.c_str(), IN_OPEN), 0);
    auto opened = [&] {
      char buf[4096];
      return ::read(watch, buf, sizeof buf) > 0;
    };
    std::uint32_t ch = 1;
    for (const fs::path& target : {root_only, fifo}) {
      ASSERT_TRUE(requests->try_send(ToAgent{ToAgent::KickAll{}}) == rt::SendResult::Ok);
      ASSERT_TRUE(eventually([&] { return host().controllers.empty(); }));
      fs::remove(xauth);
      fs::create_symlink(target, xauth);
      ::lchown(xauth.c_str(), kConsoleUid, kConsoleUid);
      link::Call::Connect next = c;
      next.ch = ++ch;
      tech.call(link::Call{next});
      std::set<std::uint64_t> answered;
      EXPECT_TRUE(eventually([&] {
        for (const auto& r : host().requests)
          if (answered.insert(r.session_id).second)
            (void)requests->try_send(ToAgent{ToAgent::Answer{r.session_id, true}});
        return video_on(ch);
      })) << "no video with the X authority a link to " << target;
      EXPECT_FALSE(opened()) << target << " was opened";
    }
    ::close(watch);
    fs::remove(xauth);
    write_file(xauth, cookies, 0600);
    ::chown(xauth.c_str(), kConsoleUid, kConsoleUid);
  }

  // The machine's config.toml deleted under the running agent comes back, within the watcher's
  // period, with the host's identity, its pairing and its paired controller.
  const fs::path cfg = "/var/lib/tessary/config.toml";
  auto value = [&](std::string_view table, std::string_view key) {
    auto t = config::parse_toml(testing::read_text(cfg));
    if (!t) return std::string();
    auto v = (*t)[table];
    return key.empty() ? v.text() : v[key].text();
  };
  auto host_table = [&](std::string_view key) { return value("host", key); };
  ASSERT_TRUE(eventually([&] { return host().paired == 1; }));
  const std::string identity = host_table("key"), pairing = host_table("pairing"), paired = value("paired", "");
  ASSERT_FALSE(identity.empty());
  ASSERT_FALSE(paired.empty());
  ASSERT_EQ(::unlink(cfg.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(cfg); }));
  EXPECT_EQ(host_table("key"), identity);
  EXPECT_EQ(host_table("pairing"), pairing);
  EXPECT_EQ(value("paired", ""), paired);
  // The relay setting isn't among what a recreation keeps: the next agent must find the test's.
  ASSERT_TRUE(use_test_relay());

  // Killed, the agent comes back and the tray finds it again.
  ASSERT_TRUE(tessary::testing::signal_found(*agent, SIGKILL, [&](pid_t p) {
    auto now = agents_of(service_pid);
    return std::find(now.begin(), now.end(), p) != now.end();
  }));
  ASSERT_TRUE(eventually([&] {
    auto a = agents_of(service_pid);
    return a.size() == 1 && a[0] != *agent;
  }));
  ASSERT_TRUE(eventually([&] {
    auto v = status.snapshot();
    return v.service && v.service->connected && v.host.code.has_value();
  }));

  // The manager's stop takes the agent with it.
  tasks.abort_all();
  ASSERT_TRUE(service.signal(SIGTERM));
  auto ended = service.wait(60s);
  ASSERT_TRUE(ended) << "the service didn't stop";
  EXPECT_TRUE(ended->success());
  EXPECT_TRUE(agents_of(service_pid).empty());
  EXPECT_FALSE(fs::exists(xauth_copy)) << "the agent's copy of the cookies outlived it";
}

}  // namespace
}  // namespace tessary::app::service

int main(int argc, char** argv) { return tessary::app::service::testing::run_in_private_mounts(argc, argv); }
