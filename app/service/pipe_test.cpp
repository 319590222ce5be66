// The pipe's two ends over real Unix sockets: the agent's server with recording actions, the
// tray's client with a scripted agent and probe; other users' processes are forked children.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "app/service/pipe_client.h"
#include "app/service/pipe_server.h"
#include "app/service/run_dir_fixture.h"
#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "base/rt/tasks.h"
#include "base/testing/log_capture.h"
#include "tests/fixtures/process.h"

namespace tessary::app::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rt::testing::eventually;

constexpr uid_t kUser = 1000;

using testing::RunDir;

// A listening socket at `path`, made by hand where bind_pipe would refuse.
int listen_at(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A blocking client of the agent's socket that reads whole lines with a bound on each wait.
struct Tray {
  explicit Tray(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  explicit Tray(int accepted) : fd(::dup(accepted)), connected(true) {}
  ~Tray() { ::close(fd); }
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // The next line (without its line feed); none at the end of the stream or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 5s) {
    for (;;) {
      if (auto lf = buf.find('\n'); lf != std::string::npos) {
        std::string l = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        return l;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
      char b[4096];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) {
        eof = true;
        return std::nullopt;
      }
      buf.append(b, static_cast<std::size_t>(n));
    }
  }
  AgentStatus status() {
    auto l = line();
    EXPECT_TRUE(l);
    auto s = read_agent_status(l.value_or(""));
    EXPECT_TRUE(s);
    return s.value_or(AgentStatus{});
  }
  int fd = -1;
  bool connected = false;
  bool eof = false;
  std::string buf;
};

// What a process of `uid` meets at the socket: kNoConnect, kClosedSilently or kGotBytes.
// The child of a threaded process must not allocate, so it uses only system calls.
enum { kNoConnect = 1, kClosedSilently = 2, kGotBytes = 3 };
int connect_as(uid_t uid, const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(99);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(kNoConnect);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) ::_exit(98);
    char b[64];
    ::_exit(::recv(fd, b, sizeof b, 0) > 0 ? kGotBytes : kClosedSilently);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return 96;
  }
  auto child = testing::Child::adopt(pid);
  auto st = child.wait(20s);
  EXPECT_TRUE(st) << "the process of uid " << uid << " didn't end within 20 s of its connect";
  return st && st->signal == 0 ? st->code : 97;
}

struct Agent {
  Agent() {
    in.autostart = std::make_shared<rt::Watch<bool>>(false);
    in.session_uid = kUser;
    in.actions.command = [this](link::host::HostCommand c) { record(c == link::host::HostCommand::KickAll ? "kickAll" : "newCode"); };
    in.actions.set_autostart = [this](bool on) -> Status {
      record(on ? "autostart on" : "autostart off");
      if (autostart_fails) return fail("systemctl failed");
      return {};
    };
    in.actions.save_devices = [this](const std::vector<config::Device>& d) -> Status {
      record("devices " + std::to_string(d.size()));
      return {};
    };
    in.actions.save_controller_key = [this](const std::string& k) -> Status {
      record("key " + k);
      return {};
    };
    in.actions.new_pairing_code = [this] { record("newPairingCode"); };
    in.actions.forget_paired = [this] { record("forgetPaired"); };
    in.actions.answer = [this](std::uint64_t id, bool allow) { record("answer " + std::to_string(id) + (allow ? " yes" : " no")); };
    auto fd = bind_pipe(dir.path, 7, kUser);
    EXPECT_TRUE(fd);
    path = pipe_path(dir.path, 7);
    tasks.spawn(pipe_server(*fd, in), "pipe server");
  }
  ~Agent() { tasks.abort_all(); }
  void record(std::string s) {
    std::lock_guard lock(m);
    done.push_back(std::move(s));
  }
  std::vector<std::string> actions() {
    std::lock_guard lock(m);
    return done;
  }
  void set_code(std::optional<std::uint32_t> code) {
    in.status.modify([&](state::StatusView& v) {
      v.host.code = code;
      return true;
    });
  }

  RunDir dir;
  rt::Runtime rt{{.workers = 2}};
  rt::TaskSet tasks{rt.executor()};
  PipeServerInputs in;
  std::string path;
  std::mutex m;
  std::vector<std::string> done;
  bool autostart_fails = false;
};

TEST(PipeServer, SocketIsTheUsersAloneInRootsDirectory) {
  Agent a;
  struct stat st {};
  ASSERT_EQ(::lstat(a.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A directory others may write to, or that isn't root's, is refused.
  ::chmod(a.dir.path.c_str(), 0777);
  EXPECT_FALSE(bind_pipe(a.dir.path, 8, kUser));
  ::chmod(a.dir.path.c_str(), 0755);
  ::chown(a.dir.path.c_str(), kUser, 0);
  EXPECT_FALSE(bind_pipe(a.dir.path, 8, kUser));
  ::chown(a.dir.path.c_str(), 0, 0);
}

TEST(PipeServer, OneLineAtConnectThenOnlyRealChanges) {
  Agent a;
  Tray t(a.path);
  ASSERT_TRUE(t.connected);
  auto first = t.status();
  EXPECT_FALSE(first.host.code);
  a.set_code(std::nullopt);  // a write of the same values: no line
  a.set_code(123456);
  EXPECT_EQ(t.status().host.code, std::optional<std::uint32_t>(123456));
  EXPECT_FALSE(t.line(200ms));
}

TEST(PipeServer, RequestsAreAppliedInOrderAndEveryTrayHearsTheirEffect) {
  testing::LogCapture logs;
  Agent a;
  Tray t1(a.path), t2(a.path);
  t1.status();
  t2.status();
  t1.send("{\"type\":\"kickAll\"}\n[\"newCode\"]\nnot json\n{\"type\":\"answer\",\"session_id\":5,\"allow\":true}\n");
  t1.send("{\"type\":\"newPairingCode\"}\n{\"type\":\"forgetPaired\"}\n");
  t1.send("{\"type\":\"saveDevices\",\"devices\":[{\"code\":\"123456\"},{\"code\":\"654321\"}]}\n");
  t1.send("{\"type\":\"saveControllerKey\",\"key\":\"sekrit\"}\n{\"type\":\"setAutostart\",\"on\":true}\n");
  // The autostart change reaches both trays as a status line.
  EXPECT_TRUE(t1.status().autostart);
  EXPECT_TRUE(t2.status().autostart);
  EXPECT_EQ(a.actions(), (std::vector<std::string>{"kickAll", "newCode", "answer 5 yes", "newPairingCode", "forgetPaired",
                                                   "devices 2", "key sekrit", "autostart on"}));
  EXPECT_TRUE(logs.has("invalid message from the tray: "));
  EXPECT_TRUE(logs.has("autostart changed"));
  EXPECT_FALSE(logs.has("sekrit"));  // requests are logged by their kind alone

  // The same value again runs the job and says so, but no line changes; a failed job keeps the
  // old value.
  a.autostart_fails = true;
  t2.send("{\"type\":\"setAutostart\",\"on\":false}\n{\"type\":\"kickAll\"}\n");
  ASSERT_TRUE(eventually([&] { return a.actions().size() == 10; }));
  EXPECT_TRUE(logs.has("can't change autostart: systemctl failed"));
  EXPECT_FALSE(t1.line(200ms));
  EXPECT_FALSE(t2.line(10ms));

  // A line that isn't UTF-8 ends that tray's connection alone.
  t2.send("{\"type\":\"kickAll\",\"x\":\"\xff\"}\n");
  EXPECT_FALSE(t2.line());
  EXPECT_TRUE(t2.eof);
  a.set_code(42);
  EXPECT_EQ(t1.status().host.code, std::optional<std::uint32_t>(42));
}

TEST(PipeServer, OthersAndTheSeventeenthTrayGetNoByte) {
  testing::LogCapture logs;
  Agent a;
  // The socket's mode keeps another user out; with it opened up, the peer check still does.
  EXPECT_EQ(connect_as(1001, a.path), kNoConnect);
  ::chmod(a.path.c_str(), 0666);
  EXPECT_EQ(connect_as(1001, a.path), kClosedSilently);
  EXPECT_TRUE(eventually([&] { return logs.has("rejected a tray from another session"); }));
  // The console user is served.
  ::chmod(a.path.c_str(), 0600);
  EXPECT_EQ(connect_as(kUser, a.path), kGotBytes);

  std::vector<std::unique_ptr<Tray>> trays;
  for (std::size_t i = 0; i < kMaxPipeConnections; ++i) {
    // The console user's connection above counts until the server has read its end, which can
    // come after these connect: a tray turned away meanwhile tries again.
    ASSERT_TRUE(eventually([&] {
      auto t = std::make_unique<Tray>(a.path);
      if (!t->line()) return false;
      trays.push_back(std::move(t));
      return true;
    })) << "tray " << i + 1 << " of " << kMaxPipeConnections << " wasn't served";
  }
  Tray extra(a.path);
  EXPECT_FALSE(extra.line());
  EXPECT_TRUE(extra.eof);
  // One leaves, and the next one is served again.
  trays.pop_back();
  EXPECT_TRUE(eventually([&] {
    Tray again(a.path);
    return again.line(500ms).has_value();
  }));
}

// A scripted agent for the client: it accepts on the session's socket and hands each
// connection to the test.
struct FakeAgent {
  explicit FakeAgent(const std::string& dir) {
    auto fd = bind_pipe(dir, 7, 0);
    EXPECT_TRUE(fd);
    listener = *fd;
  }
  ~FakeAgent() { ::close(listener); }
  int accept(std::chrono::milliseconds limit = 5s) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int listener = -1;
};

struct Client {
  explicit Client(HostServiceState initial = HostServiceState::Running) : state(initial) {
    status.modify([](state::StatusView& v) {
      v.service = state::ServiceLink{};
      return true;
    });
    PipeClientOptions o;
    o.run_dir = dir.path;
    o.session_id = 7;
    o.probe = [this] {
      std::lock_guard lock(m);
      ++probes;
      return ServiceProbe{state, console};
    };
    o.exit_application = [this] { exited = true; };
    o.busy_pause = 5ms;
    o.retry_pause = 20ms;
    opts = o;
  }
  void start() { tasks.spawn(pipe_client(status, requests, opts), "pipe client"); }
  ~Client() { tasks.abort_all(); }
  void set(HostServiceState s, std::optional<std::uint32_t> c = 7) {
    std::lock_guard lock(m);
    state = s;
    console = c;
  }
  int probe_count() {
    std::lock_guard lock(m);
    return probes;
  }
  state::StatusView view() { return status.snapshot(); }

  RunDir dir;
  rt::Runtime rt{{.workers = 2}};
  rt::TaskSet tasks{rt.executor()};
  state::HostShared status;
  std::shared_ptr<rt::Channel<ToAgent>> requests = std::make_shared<rt::Channel<ToAgent>>(rt::kUnbounded);
  PipeClientOptions opts;
  std::mutex m;
  HostServiceState state;
  std::optional<std::uint32_t> console = 7;
  int probes = 0;
  std::atomic<bool> exited{false};
};

std::string status_line(std::uint32_t code, bool autostart) {
  AgentStatus s;
  s.host.code = code;
  s.host.server = proto::ServerState::connected();
  s.autostart = autostart;
  return write_agent_status(s);
}

TEST(PipeClient, FollowsTheAgentAndEndsTheApplicationOnlyAfterAStatusLine) {
  Client c(HostServiceState::Missing);
  c.start();
  // Nothing served and no line seen yet: probes, never an exit.
  ASSERT_TRUE(eventually([&] { return c.probe_count() >= 3; }));
  EXPECT_FALSE(c.exited);
  EXPECT_FALSE(c.view().service->running);
  // Whose the console is: ours, nobody's (no session holds it), another session's.
  for (auto [console, other] : {std::pair<std::optional<std::uint32_t>, bool>{7, false}, {std::nullopt, true}, {7, false}}) {
    c.set(HostServiceState::Running, console);
    ASSERT_TRUE(eventually([&] { return c.view().service->running && c.view().service->other_session == other; }))
        << console.value_or(0);
  }
  c.set(HostServiceState::Starting, 2);  // the console belongs to session 2
  ASSERT_TRUE(eventually([&] { return c.view().service->running && c.view().service->other_session; }));

  FakeAgent agent(c.dir.path);
  int fd = agent.accept();
  ASSERT_GE(fd, 0);
  std::string line = status_line(123456789, true);
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(eventually([&] { return c.view().host.code == std::optional<std::uint32_t>(123456789); }));
  auto v = c.view();
  EXPECT_EQ(v.service, (state::ServiceLink{true, true, false, true}));
  // Identical lines wake the readers each time.
  auto before = c.status.version();
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(eventually([&] { return c.status.version() > before; }));

  // Requests go out as lines, in order.
  c.requests->try_send(ToAgent{ToAgent::SetAutostart{false}});
  c.requests->try_send(ToAgent{ToAgent::KickAll{}});
  Tray reader(fd);
  EXPECT_EQ(reader.line(), "{\"type\":\"setAutostart\",\"on\":false}");
  EXPECT_EQ(reader.line(), "{\"type\":\"kickAll\"}");

  // The agent goes: the status falls back to its default, and with the service found running
  // the client comes back.
  c.set(HostServiceState::Running);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  ASSERT_TRUE(eventually([&] { return !c.view().service->connected; }));
  EXPECT_FALSE(c.view().host.code);
  fd = agent.accept();
  ASSERT_GE(fd, 0);
  // A line the client can't read ends the connection; with the service stopped, it ends the
  // application.
  c.set(HostServiceState::Stopped);
  ::send(fd, "{\"host\":{}}\n", 12, MSG_NOSIGNAL);
  ASSERT_TRUE(eventually([&] { return c.exited.load(); }));
  ::close(fd);
}

TEST(PipeClient, ASquattedNameOrDirectoryIsIgnored) {
  testing::LogCapture logs;
  Client c;
  std::string path = pipe_path(c.dir.path, 7);
  // A plain file under the name.
  { std::ofstream(path) << "x"; }
  c.start();
  ASSERT_TRUE(eventually([&] { return logs.has("isn't served by Tessary, ignoring it"); }));
  fs::remove(path);
  // A socket served by somebody else than root.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Made before the fork: the child of a threaded process must not allocate.
  const std::string l = status_line(1, false);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // Listening as another user: that is whose credentials a connecting client sees.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::setresuid(1001, 1001, 1001) != 0 ||
        ::listen(fd, 4) != 0)
      ::_exit(1);
    (void)::write(ready[1], "r", 1);
    for (;;) {
      int c2 = ::accept(fd, nullptr, nullptr);
      if (c2 < 0) ::_exit(0);
      (void)::send(c2, l.data(), l.size(), MSG_NOSIGNAL);
      ::close(c2);
    }
  }
  // Held from here on: a failed assertion below still ends it.
  auto squatter = tessary::testing::Child::adopt(pid);
  ::close(ready[1]);  // so that a child that failed ends the read below
  char r;
  const auto got_ready = ::read(ready[0], &r, 1);
  ::close(ready[0]);
  ASSERT_EQ(got_ready, 1);
  std::size_t warned = logs.count("isn't served by Tessary");
  ASSERT_TRUE(eventually([&] { return logs.count("isn't served by Tessary") > warned + 1; })) << logs.text();
  EXPECT_FALSE(c.view().host.code);
  squatter.signal(SIGKILL);
  ASSERT_TRUE(squatter.wait(std::chrono::seconds(10)));
  fs::remove(path);
  // A directory that isn't root's.
  ::chown(c.dir.path.c_str(), kUser, 0);
  int squat = listen_at(path);
  ASSERT_GE(squat, 0);
  warned = logs.count("isn't served by Tessary");
  ASSERT_TRUE(eventually([&] { return logs.count("isn't served by Tessary") > warned; }));
  ::chown(c.dir.path.c_str(), 0, 0);
  ::close(squat);
}

}  // namespace
}  // namespace tessary::app::service
