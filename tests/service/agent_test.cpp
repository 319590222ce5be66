// The agent as the service starts it: a child with a clean environment and three handed-over
// descriptors, hosting through tessary-relay on loopback with its config in a temporary
// directory, and serving a real pipe client; the stop event ends it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <csignal>
#include <set>

#include <gtest/gtest.h>

#include "app/service/pipe_client.h"
#include "app/service/service_main.h"
#include "app/service/supervisor.h"
#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "base/rt/test_util.h"
#include "tests/relay/relay_process.h"

namespace tessary::app::service {
namespace {

namespace fs = std::filesystem;
using rt::testing::eventually;

// The pid behind a pidfd, from its fdinfo.
pid_t pid_of(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line))
    if (line.rfind("Pid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(4)));
  return -1;
}

std::set<std::string> environment_names(pid_t pid) {
  std::ifstream env("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::set<std::string> out;
  std::string var;
  while (std::getline(env, var, '\0')) out.insert(var.substr(0, var.find('=')));
  return out;
}

struct OneSession final : SessionSource {
  explicit OneSession(ConsoleSession s) : s(std::move(s)) {}
  std::optional<ConsoleSession> active() override { return s; }
  bool alive(std::uint32_t) override { return true; }
  ConsoleSession s;
};

TEST(Agent, RegistersServesTheTrayComesBackAfterAKillAndStopsOnItsEvent) {
  tessary::testing::RelayProcess relay;
  char tmpl[] = "/tmp/tessary-agent-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path run = dir / "run";
  fs::create_directory(run);
  ::chmod(run.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  { std::ofstream(dir / "config.toml") << "server = \"" << relay.address() << "\"\nserver_fp = \"\"\n"; }
  ::setenv("TESSARY_CONFIG", (dir / "config.toml").c_str(), 1);

  auto launcher = process_agent_launcher(TESSARY_BIN, run.string());
  OneSession console({7, 0, ":97", (dir / "xauth").string(), "/run/user/0"});
  Supervisor sup(console, *launcher, [] { return Supervisor::Clock::now(); });
  sup.pass();
  ASSERT_TRUE(sup.agent());
  pid_t pid = pid_of(sup.agent()->wait_fd());
  ASSERT_GT(pid, 0);
  // What it was given and nothing of ours: no NOTIFY_SOCKET, no HOME, no secret.
  EXPECT_EQ(environment_names(pid),
            (std::set<std::string>{"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "PATH", "LISTEN_FDS", "LISTEN_FDNAMES",
                                   "LISTEN_PID", "TESSARY_CONFIG"}));

  // A real tray client of session 7 follows it until it has registered.
  rt::Runtime rt({.workers = 2});
  rt::TaskSet tasks(rt.executor());
  state::HostShared status;
  status.modify([](state::StatusView& v) {
    v.service = state::ServiceLink{};
    return true;
  });
  auto requests = std::make_shared<rt::Channel<ToAgent>>(rt::kUnbounded);
  PipeClientOptions o;
  o.run_dir = run.string();
  o.session_id = 7;
  o.probe = [] { return ServiceProbe{HostServiceState::Running, 7}; };
  o.exit_application = [] {};
  tasks.spawn(pipe_client(status, requests, o), "pipe client");
  ASSERT_TRUE(eventually([&] { return status.snapshot().host.code.has_value(); }));
  auto v = status.snapshot();
  EXPECT_EQ(v.host.server, proto::ServerState::connected());
  EXPECT_TRUE(v.service && v.service->connected);
  auto first = *v.host.code;
  // A new code through the pipe comes back as a status line.
  requests->try_send(ToAgent{ToAgent::NewCode{}});
  ASSERT_TRUE(eventually([&] {
    auto c = status.snapshot().host.code;
    return c && *c != first;
  }));

  // Killed, it comes back after the first back-off step, and the tray finds it again.
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    sup.pass();
    return sup.agent() && pid_of(sup.agent()->wait_fd()) != pid;
  }));
  ASSERT_TRUE(eventually([&] {
    auto now = status.snapshot();
    return now.service->connected && now.host.code.has_value();
  }));

  // The stop event ends it well inside the service's grace time.
  AgentProcess* last = sup.agent();
  last->stop();
  EXPECT_TRUE(last->exited());
  ASSERT_TRUE(eventually([&] { return !status.snapshot().service->connected; }));
  ::unsetenv("TESSARY_CONFIG");
  tasks.abort_all();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessary::app::service
