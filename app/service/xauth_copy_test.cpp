// The sweep of the X cookie copies that a killed service left, against real processes: children
// whose environments name a copy, some of them megabytes long. The test program takes a mount
// namespace of its own before anything else, with a /proc of its own that lists only the
// processes it may look at, so that the sweep looks at its children only and not at whatever
// else runs on the machine meanwhile.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/service/run_dir_fixture.h"
#include "app/service/service_main.h"
#include "app/service/xauth_copy.h"
#include "base/rt/test_util.h"
#include "base/testing/log_capture.h"
#include "tests/fixtures/own_proc.h"
#include "tests/fixtures/process.h"

namespace tessary::app::service {
namespace {

namespace fs = std::filesystem;
using rt::testing::eventually;
using namespace std::chrono_literals;

// Megabytes of environment in pieces the kernel takes (one string is at most 128 KiB), before
// or after `var`.
std::vector<std::string> huge_environment(const std::string& var, bool var_first) {
  std::vector<std::string> env;
  if (var_first) env.push_back(var);
  for (int i = 0; i < 40; ++i) env.push_back(fmt::format("FILLER{}={}", i, std::string(100 * 1024, 'x')));
  if (!var_first) env.push_back(var);
  return env;
}

// `sleep` (or what `args` end in) with `env`, once it sleeps: before its exec a child still shows
// this environment, and during it (named already) none.
tessary::testing::Child sleeper(const std::vector<std::string>& env,
                                const std::vector<std::string>& args = {"/bin/sleep", "600"}) {
  auto child = tessary::testing::spawn(args, env);
  EXPECT_TRUE(eventually([&] {
    std::ifstream stat(fmt::format("/proc/{}/stat", child.pid()));
    std::string line;
    return std::getline(stat, line) && line.find(" (sleep) S ") != std::string::npos;
  }));
  return child;
}

TEST(XauthCopy, AnEnvironmentIsReadOnlyUpToItsBound) {
  const std::size_t bound = XauthScanBounds{}.environ_bytes;
  const std::string var = "XAUTHORITY=/run/tessary/xauthority-7";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> values;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"a small environment", {"A=b", var, "C=d"}, {"/run/tessary/xauthority-7"}, false},
      {"none", {"A=b", "XAUTHORITYX=/x", "XAUTHORITY"}, {}, false},
      {"megabytes after the variable", huge_environment(var, true), {"/run/tessary/xauthority-7"}, true},
      {"megabytes before the variable", huge_environment(var, false), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = sleeper(c.env);
    EnvironVar got = environ_var(fmt::format("/proc/{}/environ", child.pid()), "XAUTHORITY", bound);
    EXPECT_EQ(got.values, c.values);
    EXPECT_EQ(got.cut, c.cut);
  }
}

TEST(XauthCopy, TheSweepRemovesNoCopyAProcessMayStillUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "the run directory must be root's";
  testing::RunDir run;
  auto copy = [&](int s) { return fs::path(xauth_copy_path(run.path, static_cast<std::uint32_t>(s))); };
  for (int s : {1, 2}) std::ofstream(copy(s)) << "cookies";
  // Entries with a copy's name that aren't copies: more than one line shows by name.
  for (int s = 10; s < 18; ++s) fs::create_directory(copy(s));
  auto present = [&](int s) { return fs::exists(fs::symlink_status(copy(s))); };

  // Copy 1 is named within the bound; a process whose environment goes past the bound before
  // any XAUTHORITY may name either copy, so none goes while it runs.
  auto near = sleeper(huge_environment("XAUTHORITY=" + copy(1).string(), true));
  {
    auto far = sleeper(huge_environment("XAUTHORITY=" + copy(2).string(), false));
    XauthSweep swept = sweep_stale_xauth_copies(run.path);
    EXPECT_FALSE(swept.processes_seen);
    EXPECT_EQ(swept.tally.removed_count(), 0u);
    EXPECT_EQ(swept.tally.left_count(), 10u);
    EXPECT_TRUE(present(1) && present(2));
  }
  // Out of time before the first process: nothing is known, nothing goes.
  XauthSweep late = sweep_stale_xauth_copies(run.path, {.time = std::chrono::milliseconds(0)});
  EXPECT_FALSE(late.processes_seen);
  EXPECT_TRUE(present(1) && present(2));

  {
    tessary::testing::LogCapture log("info");
    (void)process_agent_launcher("/bin/false", run.path);
    EXPECT_TRUE(present(1));
    EXPECT_FALSE(present(2));
    // One line at the default level: the counts, and the first few left by name.
    EXPECT_EQ(log.count("copies of X cookies"), 1u) << log.text();
    EXPECT_TRUE(log.has("swept the copies of X cookies that an earlier service left: 1 removed, 9 left: \"xauthority-"))
        << log.text();
    EXPECT_TRUE(log.has("\" and 4 more")) << log.text();
    EXPECT_FALSE(log.has("couldn't all be looked at")) << log.text();
  }

  near.stop();
  XauthSweep swept = sweep_stale_xauth_copies(run.path);
  EXPECT_TRUE(swept.processes_seen);
  EXPECT_EQ(swept.tally.removed_count(), 1u);
  EXPECT_FALSE(present(1));
  for (int s = 10; s < 18; ++s) EXPECT_TRUE(fs::is_directory(copy(s)));
}

// A process whose environment can't be read may name any copy: every copy stays, and a read that
// blocks holds the sweep no longer than its time. Stand-ins, bound in this test's own mount
// namespace over a sleeping child's environment file: a FIFO that is open for writing and never
// written, for an environment whose read blocks (its process's memory map held by a thread stuck
// in the page fault of a stalled FUSE or network file system); a socket, which can't be opened as
// a file, for an environment the kernel won't give (a security module's refusal). The FIFO's
// writer leaves after a minute: a sweep that waits for the read comes back only then.
TEST(XauthCopy, AnEnvironmentThatCantBeReadKeepsEveryCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "the run directory must be root's, and binding needs root";
  testing::RunDir run, stand_ins;
  const fs::path copy = xauth_copy_path(run.path, 1);
  const std::string blocks = stand_ins.path + "/blocks", refuses = stand_ins.path + "/refuses";
  ASSERT_EQ(::mkfifo(blocks.c_str(), 0600), 0);
  {
    sockaddr_un addr{.sun_family = AF_UNIX};
    refuses.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto child = sleeper({"A=b"});
  const std::string environ_path = fmt::format("/proc/{}/environ", child.pid());

  for (const std::string& stand_in : {blocks, refuses}) {
    SCOPED_TRACE(stand_in);
    std::ofstream(copy) << "cookies";
    tessary::testing::Child writer;
    if (stand_in == blocks) writer = sleeper({}, {"/bin/bash", "-c", "exec 3<>\"$0\"; exec /bin/sleep 60", blocks});
    ASSERT_EQ(::mount(stand_in.c_str(), environ_path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    XauthSweep swept = sweep_stale_xauth_copies(run.path);
    if (stand_in == blocks) {
      EXPECT_FALSE(writer.wait(0ms)) << "the sweep waited for the read to end";
    }
    writer.stop();  // the read that was given up on ends
    ASSERT_EQ(::umount2(environ_path.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    EXPECT_FALSE(swept.processes_seen);
    EXPECT_EQ(swept.tally.removed_count(), 0u);
    EXPECT_TRUE(fs::exists(copy));
  }
  // Readable again, the environment names no copy.
  XauthSweep swept = sweep_stale_xauth_copies(run.path);
  EXPECT_TRUE(swept.processes_seen);
  EXPECT_FALSE(fs::exists(copy));
}

}  // namespace
}  // namespace tessary::app::service

int main(int argc, char** argv) {
  // Before any thread: a mount namespace can't be left to one thread of several. What the tests
  // bind or mount in it stays there.
  if (::geteuid() == 0 && (::unshare(CLONE_NEWNS) != 0 ||
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                           !tessary::testing::mount_own_proc())) {
    std::perror("a mount namespace of the test's own");
    return 1;
  }
  // Room for the children's megabytes of environment (a quarter of the stack limit).
  constexpr rlim_t kStack = rlim_t{64} << 20;
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur < kStack && stack.rlim_max >= kStack) {
    stack.rlim_cur = kStack;
    ::setrlimit(RLIMIT_STACK, &stack);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
