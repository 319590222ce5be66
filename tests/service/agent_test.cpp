// The service body in the test process, supervising the real agent on a private X display with
// an authority file: the agent hosts through tessary-relay on loopback with its config in a
// temporary directory, serves a real pipe client every request, comes back after a kill, and
// goes with its session and with the service's stop. The unit's switches go to a stand-in
// manager on a private bus and a private tree.
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "app/config/devices.h"
#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "base/testing/log_capture.h"
#include "tests/controller/rig.h"
#include "tests/service/service_rig.h"

namespace tessary::app::service {
namespace {

using rt::testing::eventually;
using namespace testing;

TEST(ServiceAgent, SupervisesTheRealAgentThroughEveryRequest) {
  ServiceRig rig;
  // Open without close-on-exec in the service's process: the agent must not get it.
  int marker = ::open((rig.dir / "config.toml").c_str(), O_RDONLY);
  ASSERT_GE(marker, 0);
  rig.start_body();

  rt::Runtime rt({.workers = 2});
  rt::TaskSet tasks(rt.executor());
  Tray tray(tasks, rig, 7);
  auto& status = tray.status;
  auto host = [&] { return tray.host(); };
  auto send = [&](auto request) {
    ASSERT_EQ(tray.requests->try_send(ToAgent{std::move(request)}), rt::SendResult::Ok);
  };

  // The agent registers and the tray sees its code.
  ASSERT_TRUE(eventually([&] { return host().code.has_value(); }));
  EXPECT_TRUE(rig.control.ran);
  // The code is shown just before the server state turns connected.
  EXPECT_TRUE(eventually([&] { return host().server == proto::ServerState::connected(); }));
  auto v = status.snapshot();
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
    if (var.starts_with("DISPLAY=")) { EXPECT_EQ(var, "DISPLAY=" + rig.xvfb->display()); }
  }
  EXPECT_EQ(names, (std::set<std::string>{"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "PATH", "LISTEN_FDS",
                                          "LISTEN_FDNAMES", "LISTEN_PID", "TESSARY_CONFIG", "TESSARY_ROOT", "TESSARY_KEY_DIR",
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
  kill_agent(*pid);
  ASSERT_TRUE(eventually([&] {
    auto now = one_agent();
    return now && *now != *pid;
  }));
  ASSERT_TRUE(eventually([&] { return tray.connected(); }));

  // Its session ends: the agent goes, and none comes while no session is usable; why is
  // logged once.
  {
    tessary::testing::LogCapture logs("info");
    rig.set_console(std::nullopt);
    ASSERT_TRUE(eventually([&] { return agents().empty(); }));
    ASSERT_TRUE(eventually([&] { return !status.snapshot().service->connected; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // more than two passes of the body
    EXPECT_TRUE(agents().empty());
    EXPECT_EQ(logs.count("no usable X session on the console: no active session on seat0"), 1u) << logs.text();
  }
  rig.set_console(7);
  ASSERT_TRUE(eventually([&] { return one_agent().has_value(); }));

  // The service's stop takes the agent with it; the body gives it 5 s and a kill 2 s more.
  rig.stop_body();
  EXPECT_TRUE(agents().empty());
  tasks.abort_all();
  ::close(marker);
}

// An agent that never looks at its stop event still goes when the service stops: after its
// grace it is killed, and the service's stop returns (5 s of grace and 2 s for the kill keep it
// inside the 10 s the service asked its manager for).
TEST(ServiceAgent, AnAgentThatIgnoresItsStopIsKilled) {
  const fs::path dir = ServiceRig::make_dir();
  ::chmod(dir.c_str(), 0755);
  const fs::path script = dir / "deaf-agent";
  const fs::path pid_file = dir / "pid";
  std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 120\n";
  ::chmod(script.c_str(), 0755);

  std::ofstream(dir / "xauth") << "cookies";

  TestControl control;
  ConsoleDouble console;
  console.s = ConsoleSession{7, ::geteuid(), ":0", (dir / "xauth").string(), "/run/user/0"};
  auto launcher = process_agent_launcher(script.string(), dir.string());
  auto body = std::async(std::launch::async, [&] { service_main(control, console, *launcher); });
  pid_t agent = 0;
  const bool started = eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> agent);
  });

  tessary::testing::LogCapture logs("info");
  const auto asked = std::chrono::steady_clock::now();
  control.raise(control.stop);
  tessary::testing::get_within(body, std::chrono::seconds(30), "the service body's end after its stop");
  ASSERT_TRUE(started) << "the agent never wrote its pid";
  const auto took = std::chrono::steady_clock::now() - asked;
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(logs.count("the host didn't exit in time, terminating it"), 1u) << logs.text();
  // Gone and reaped: not even a zombie of ours is left.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(agent), &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
  fs::remove_all(dir);
}

// The session's X authority file is the user's to change, and root's agent opens XAUTHORITY for
// every X connection: the launcher reads it once, as the user's own file, and the agent gets
// root's copy. What isn't a small regular file of the user's, reached without a link as its
// name, starts no agent, says why at once (a FIFO must not hang it), and leaves no copy.
TEST(ServiceAgent, AnXAuthorityThatIsntTheUsersOwnFileStartsNoAgent) {
  const fs::path dir = ServiceRig::make_dir();
  const fs::path run = dir / "run";
  fs::create_directory(run);
  ::chmod(run.c_str(), 0755);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::ofstream(dir / "cookies") << "cookies";
  std::ofstream(dir / "big") << std::string((1 << 20) + 1, 'x');
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  fs::create_symlink(dir / "cookies", dir / "link-to-cookies");
  // An agent that ends at once: the launcher's part is what is looked at.
  auto launcher = process_agent_launcher("/usr/bin/true", run.string());
  for (const char* name : {"fifo", "link-to-fifo", "link-to-cookies", "big", "missing", "run"}) {
    const fs::path p = dir / name;
    auto started = launcher->start(ConsoleSession{7, ::geteuid(), ":0", p.string(), "/run/user/0"});
    EXPECT_FALSE(started) << name;
    if (started) {
      (*started)->stop();
      continue;
    }
    EXPECT_EQ(started.error().to_string(),
              "the X authority file " + p.string() + " isn't a regular file of the session's user of at most 1 MiB");
    EXPECT_FALSE(fs::exists(run / "xauthority-7")) << name;
  }
  // The same file by its own name starts the agent with root's private copy, gone with the agent.
  auto started = launcher->start(ConsoleSession{7, ::geteuid(), ":0", (dir / "cookies").string(), "/run/user/0"});
  ASSERT_TRUE(started) << started.error().to_string();
  struct stat st {};
  ASSERT_EQ(::lstat((run / "xauthority-7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_text(run / "xauthority-7"), "cookies");
  (*started)->stop();
  started->reset();
  EXPECT_FALSE(fs::exists(run / "xauthority-7"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessary::app::service
