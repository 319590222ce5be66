#pragma once
// The machine as the installed copy meets it, kept private to one test process: the test runs
// itself again under `unshare --mount --propagation private`, with tmpfs over /run, /var/lib and
// /home, an overlay over /etc whose changes stay in the namespace and a /proc of its own that
// lists only the processes it may look at, so nothing of this machine is touched. Stand-ins, where the machine has no daemon for them:
// - logind: its session and seat files in /run/systemd, as logind writes them, read by the
//   program through libsystemd as on a real machine;
// - the console user: an account added to the overlay's password file, with an X authority
//   file in its home for an Xvfb display;
// - the service manager's side of the service: the test itself (its notification socket at
//   systemd's path, its stop by SIGTERM).

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/own_proc.h"
#include "tests/fixtures/xvfb.h"
#include "tests/service/proc_files.h"

namespace tessary::app::service::testing {

inline constexpr const char* kPrivateMountsMarker = "TESSARY_TEST_PRIVATE_MOUNTS";
inline constexpr unsigned kConsoleUid = 4242;
inline const std::filesystem::path kConsoleHome = "/home/tessary-console";

inline std::string mount_namespace() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/ns/mnt", ec).string();
}

// The marker holds the namespace the test was started in.
inline bool in_own_mount_namespace() {
  const char* started_in = std::getenv(kPrivateMountsMarker);
  return started_in && !mount_namespace().empty() && mount_namespace() != started_in;
}

inline void write_file(const std::filesystem::path& p, const std::string& text, mode_t mode = 0644) {
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

inline void append_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app) << text;
}

// The mounts that keep the machine out of reach: everything the installation, the service and
// the agent write lands on them. Then the console user. Nothing of what ctest gives every test
// reaches the program.
inline void private_machine() {
  namespace fs = std::filesystem;
  if (!in_own_mount_namespace()) throw std::runtime_error("not started through its private mount namespace");
  for (const char* name : {"TESSARY_KEY_DIR", "TESSARY_CONFIG", "TESSARY_ROOT", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    ::unsetenv(name);
  for (const char* dir : {"/run", "/var/lib", "/home"})
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) throw std::runtime_error(std::string("mount ") + dir);
  fs::create_directories("/run/tessary-test/etc-upper");
  fs::create_directories("/run/tessary-test/etc-work");
  if (::mount("overlay", "/etc", "overlay", 0,
              "lowerdir=/etc,upperdir=/run/tessary-test/etc-upper,workdir=/run/tessary-test/etc-work") != 0)
    throw std::runtime_error("mount the overlay over /etc");
  // The X server compiles its key maps here.
  fs::create_directories("/var/lib/xkb");
  append_file("/etc/passwd", "tessary-console:x:4242:4242:Console user:/home/tessary-console:/bin/sh\n");
  append_file("/etc/group", "tessary-console:x:4242:\n");
  fs::create_directories(kConsoleHome / ".config");
  ::chown(kConsoleHome.c_str(), kConsoleUid, kConsoleUid);
  ::chown((kConsoleHome / ".config").c_str(), kConsoleUid, kConsoleUid);
  ::chmod(kConsoleHome.c_str(), 0700);
}

// The console user's X session: the server's cookies in a file of its own (the server reads it
// again whenever it changes), the user's copy in their home.
struct ConsoleX {
  tessary::testing::Xvfb x;
  std::filesystem::path xauth;  // the user's
};

inline ConsoleX console_x() {
  namespace fs = std::filesystem;
  const fs::path server_auth = "/run/tessary-test/server-auth", xauth = kConsoleHome / ".Xauthority";
  const std::string cookie = "00112233445566778899aabbccddeeff";
  run_cmd({"xauth", "-q", "-f", server_auth.string(), "add", ":0", ".", cookie});
  auto x = tessary::testing::Xvfb::start({.width = 640, .height = 480, .auth_file = server_auth.string()});
  if (!x) throw std::runtime_error(x.error());
  run_cmd({"xauth", "-q", "-f", server_auth.string(), "add", x->display(), ".", cookie});
  fs::copy_file(server_auth, xauth);
  ::chown(xauth.c_str(), kConsoleUid, kConsoleUid);
  ::chmod(xauth.c_str(), 0600);
  return ConsoleX{std::move(*x), xauth};
}

// logind's record of the console: seat0 shows session 7, the user's X11 session on `display`;
// with no display, the seat shows no session at all (as between two sessions).
inline void console_session(const std::optional<std::string>& display) {
  std::filesystem::create_directories("/run/systemd/seats");
  std::filesystem::create_directories("/run/systemd/sessions");
  if (!display) {
    write_file("/run/systemd/seats/seat0", "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\n");
    return;
  }
  write_file("/run/systemd/sessions/7",
             "UID=4242\nUSER=tessary-console\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nTYPE=x11\nCLASS=user\nSEAT=seat0\n"
             "DISPLAY=" + *display + "\nREMOTE=0\n");
  write_file("/run/systemd/seats/seat0", "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=7\n"
                                         "ACTIVE_UID=4242\nSESSIONS=7\nUIDS=4242\n");
}

// The service manager's notification socket, where systemd has it.
class NotifySocket {
 public:
  NotifySocket() {
    std::filesystem::create_directories("/run/systemd");
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kPath);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  bool bound() const { return bound_; }
  // Waits for a message holding `what`, a minute at most.
  bool wait_for(std::string_view what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find(what) != std::string_view::npos) return true;
    }
    return false;
  }
  static constexpr const char* kPath = "/run/systemd/notify";

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Waits for `cond`: a start of the whole installed copy on a busy machine takes its time, so the
// bound is generous and the look is every 20 ms.
template <class F>
bool eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The program's environment as a service manager or a root shell gives it: nothing of the test's.
inline std::vector<std::string> plain_environment() {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "NO_COLOR=1", "LANG=C.UTF-8"};
}

// A test's main: outside the namespace the test runs itself again inside one (as root; listing
// the tests needs none).
inline int run_in_private_mounts(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  if (!listing && ::geteuid() == 0 && !std::getenv(kPrivateMountsMarker)) {
    ::setenv(kPrivateMountsMarker, mount_namespace().c_str(), 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--mount"),
                               const_cast<char*>("--propagation"), const_cast<char*>("private"), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv("/usr/bin/unshare", args.data());
    std::perror("unshare");
    return 1;
  }
  if (in_own_mount_namespace() && !tessary::testing::mount_own_proc()) {
    std::perror("a /proc of the test's own");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace tessary::app::service::testing
