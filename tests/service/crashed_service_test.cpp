// What a killed `tessary --service` leaves in the run directory, and what the next one removes:
// the real service as root, on the machine's own paths, in the private mount namespace of
// tests/service/private_machine.h (with its stand-ins for logind, the console user and the
// service manager). No relay is needed: the agent's one is a closed port on loopback.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/pidfd.h"
#include "tests/fixtures/process.h"
#include "tests/service/private_machine.h"

namespace tessary::app::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::agents_of;
using testing::eventually;
using testing::plain_environment;

// An agent held by its pidfd, so that it can be signalled and waited for once the killed service
// has left it to init; killed when the test ends early.
struct HeldAgent {
  int fd = -1;
  ~HeldAgent() {
    if (fd < 0) return;
    (void)tessary::testing::signal_pidfd(fd, SIGKILL);
    ::close(fd);
  }
  bool ended_within(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }
};

TEST(CrashedService, TheNextServiceSweepsTheCookieCopiesItsAgentsNoLongerUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  testing::private_machine();
  auto console = testing::console_x();
  testing::console_session(console.x.display());
  fs::create_directories("/var/lib/tessary");
  testing::write_file("/var/lib/tessary/config.toml", "server = \"127.0.0.1:9\"\nserver_fp = \"\"\n", 0600);

  testing::NotifySocket notify;
  ASSERT_TRUE(notify.bound());
  auto env = plain_environment();
  env.push_back(std::string("NOTIFY_SOCKET=") + testing::NotifySocket::kPath);
  auto start_service = [&] {
    auto s = tessary::testing::spawn({TESSARY_BIN, "--service"}, env, {.keep_stderr = true});
    EXPECT_TRUE(notify.wait_for("READY=1")) << "the service didn't start";
    return s;
  };

  // The first service's agent runs on the console's session with its copy of the cookies.
  auto first = start_service();
  const fs::path copy = "/run/tessary/xauthority-7";
  HeldAgent agent;
  ASSERT_TRUE(eventually([&] {
    auto a = agents_of(first.pid());
    if (a.size() != 1) return false;
    agent.fd = pidfd_open(a[0]);
    auto again = agents_of(first.pid());
    if (agent.fd >= 0 && std::find(again.begin(), again.end(), a[0]) != again.end()) return true;
    if (agent.fd >= 0) ::close(agent.fd);
    agent.fd = -1;
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return fs::is_regular_file(copy); }));

  // The service is killed. Its agent is held on its way out (stopped), so that the next
  // service meets a live agent of a dead service.
  ASSERT_TRUE(tessary::testing::signal_pidfd(agent.fd, SIGSTOP));
  ASSERT_TRUE(first.signal(SIGKILL));
  ASSERT_TRUE(first.wait(60s));
  // The console has no session now, so no later agent makes or replaces a copy.
  testing::console_session(std::nullopt);

  // Beside it, what isn't a copy of the service's own: another owner's, another name, a
  // directory, and a link (to a file of root's that must survive too).
  const fs::path run = "/run/tessary", target = "/run/tessary-test/target";
  testing::write_file(target, "not the service's", 0600);
  testing::write_file(run / "xauthority-8", "the console user's", 0600);
  ::chown((run / "xauthority-8").c_str(), testing::kConsoleUid, testing::kConsoleUid);
  testing::write_file(run / "xauthority-9x", "another name", 0600);
  testing::write_file(run / "xauthority-", "another name", 0600);
  fs::create_directory(run / "xauthority-10");
  fs::create_symlink(target, run / "xauthority-11");
  const std::vector<fs::path> others = {run / "xauthority-8", run / "xauthority-9x", run / "xauthority-",
                                        run / "xauthority-10", run / "xauthority-11", target};

  // The next service leaves alone the copy that the live agent still names.
  auto second = start_service();
  EXPECT_TRUE(fs::is_regular_file(copy));
  // Let go, the agent sees its service gone and ends by itself; its copy stays behind.
  ASSERT_TRUE(tessary::testing::signal_pidfd(agent.fd, SIGCONT));
  ASSERT_TRUE(agent.ended_within(60s)) << "the killed service's agent didn't end by itself";
  EXPECT_TRUE(fs::is_regular_file(copy));
  ASSERT_TRUE(second.signal(SIGKILL));
  ASSERT_TRUE(second.wait(60s));

  // A process of another mount namespace (a container's) that names the same path names
  // another file: it keeps nothing here.
  auto elsewhere = tessary::testing::spawn(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sleep", "600"}, {"XAUTHORITY=" + copy.string()});
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    auto ns = fs::read_symlink(fmt::format("/proc/{}/ns/mnt", elsewhere.pid()), ec).string();
    return !ec && ns != testing::mount_namespace();
  }));

  // The one after sweeps it, and only it.
  auto third = start_service();
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy))) << "the killed service's copy of the cookies is still there";
  for (const auto& p : others) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p << " was removed";
  EXPECT_EQ(fs::read_symlink(run / "xauthority-11"), target);
  ASSERT_TRUE(third.signal(SIGTERM));
  auto ended = third.wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
}

}  // namespace
}  // namespace tessary::app::service

int main(int argc, char** argv) { return tessary::app::service::testing::run_in_private_mounts(argc, argv); }
