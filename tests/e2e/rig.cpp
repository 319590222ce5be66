/*
 * Starts a host, a relay, a console bridge and a browser driver as separate processes, each wired
 * to the addresses and files of the one before, and lets a test steer them. Rig::start() builds
 * the chain in dependency order and the destructor takes it down from the browser end. The host's
 * state comes back through a pipe client that keeps a shared status, which code(), requests() and
 * the like poll. The console is steered by JSON lines exchanged with the driver, one reply for
 * each command. open_browser() has to succeed before any browser() command can.
 */
#include "tests/e2e/rig.h"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/service/pipe_client.h"
#include "app/service/service_main.h"
#include "app/service/supervisor.h"
#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "link/trust/trust.h"
#include "tests/fixtures/process.h"
#include "tests/relay/relay_process.h"

namespace tessary::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- LineProcess ----

std::expected<LineProcess, std::string> LineProcess::start(const std::vector<std::string>& args,
                                                           const std::vector<std::string>& env) {
  // in[] becomes the child's stdin and out[] its stdout. O_CLOEXEC keeps these ends out of other
  // children; an inherited write end would hold the pipe open and hide its end.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected("pipe");
  }
  // Once the child is spawned, this side must close its copies of in[0] and out[1]. While it held
  // out[1] itself, read_line() would never see end of file after the child exits.
  auto child = tessary::testing::spawn(args, env, {.stdin_fd = in[0], .stdout_fd = out[1], .keep_stderr = true});
  ::close(in[0]);
  ::close(out[1]);
  if (!child) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected("fork");
  }
  // A driver that died must not take this process with it through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  LineProcess p;
  p.child_ = std::move(child);
  p.in_ = in[1];
  p.out_ = out[0];
  return p;
}

// The source's descriptors become -1, so its destructor's stop() doesn't close what the new object
// now owns.
LineProcess::LineProcess(LineProcess&& o) noexcept
    : child_(std::move(o.child_)), in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)),
      buffered_(std::move(o.buffered_)) {}

LineProcess::~LineProcess() { stop(); }

// Returns one line without its newline, or nothing on timeout, end of file or error. Bytes past
// the newline stay in buffered_ for the next call: after reading "a\nb\nc", calls give "a", then
// "b", and "c" waits for its newline.
std::optional<std::string> LineProcess::read_line(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Checked after the buffer, so a complete line already read is returned even with a limit of
    // zero. Less than a whole millisecond left rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (out_ < 0 || left <= 0ms) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// Loops because a pipe may take only part of the text. With stdin already closed the loop is
// skipped, and 0 bytes done against at least the newline gives false.
bool LineProcess::write_line(const std::string& line) {
  std::string s = line + "\n";
  std::size_t done = 0;
  while (in_ >= 0 && done < s.size()) {
    ssize_t n = ::write(in_, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return done == s.size();
}

// Closing stdin first gives a child that reads it the chance to end by itself within `grace`; only
// then is it stopped by force. Its stdout stays open until then, so that last output doesn't hit a
// closed pipe.
void LineProcess::stop(std::chrono::milliseconds grace) {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
  if (!child_.wait(grace)) child_.stop();
  if (out_ >= 0) ::close(std::exchange(out_, -1));
}

// Gives the command's stdout only when it ended within `limit` and the exit status was success; a
// failed spawn, a timeout and a failing command all look the same to the caller. The limit covers
// reading the output, and the wait for the exit has its own 30 s.
std::optional<std::string> run_command(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                       std::chrono::milliseconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  auto child = tessary::testing::spawn(args, env, {.stdout_fd = out[1]});
  ::close(out[1]);
  std::string text;
  auto deadline = Clock::now() + limit;
  bool ended = false;
  while (child) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file normally means that the child has exited or closed its stdout. A read error also
    // ends the loop, and the exit status decides from there.
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!ended) return std::nullopt;  // the child's handle ends it
  auto status = child.wait(30s);
  if (!status || !status->success()) return std::nullopt;
  return text;
}

// ---- the host's console user ----

namespace {

// The process id of the test follows this prefix in the account name, which is how a later run
// tells whose account it is.
constexpr const char* kAccountPrefix = "tessary-e2e-";
const std::vector<std::string> kAdminEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// Accounts whose test process is gone (killed before it could remove them).
void remove_stale_accounts() {
  std::ifstream passwd("/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    if (line.rfind(kAccountPrefix, 0) != 0) continue;
    std::string name = line.substr(0, line.find(':'));
    char* end = nullptr;
    // For "tessary-e2e-4321" this gives 4321. A suffix that isn't wholly a positive number is left
    // alone, and so is an account whose process still exists: signal 0 only probes, and just ESRCH
    // proves that the process is gone (EPERM would mean that it lives).
    long pid = std::strtol(name.c_str() + std::strlen(kAccountPrefix), &end, 10);
    if (pid > 0 && *end == '\0' && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      (void)run_command({"userdel", name}, kAdminEnv, 20s);
  }
}

}  // namespace

// Owns the throwaway account and its home. `name` is set only once useradd has succeeded, so a
// half-made Account removes its folder without trying to delete an account it never created.
struct Rig::Account {
  std::string name;
  fs::path home;
  uid_t uid = 0;
  ~Account() {
    if (!name.empty()) (void)run_command({"userdel", name}, kAdminEnv, 20s);
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }

  static std::expected<std::unique_ptr<Account>, std::string> make() {
    if (::geteuid() != 0) return std::unexpected("a console user needs root");
    remove_stale_accounts();
    auto a = std::make_unique<Account>();
    char tmpl[] = "/tmp/tessary-e2e-home-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::unexpected(std::string("home: ") + std::strerror(errno));
    a->home = tmpl;
    const std::string name = kAccountPrefix + std::to_string(::getpid());
    // useradd refuses while another one holds the password files: a few tries.
    for (int attempt = 0; attempt < 10 && a->name.empty(); ++attempt) {
      if (run_command({"useradd", "--system", "--no-create-home", "--home-dir", a->home.string(), "--shell",
                       "/usr/sbin/nologin", "--user-group", name},
                      kAdminEnv, 20s))
        a->name = name;
      else
        std::this_thread::sleep_for(200ms);
    }
    if (a->name.empty()) return std::unexpected("useradd " + name + " failed");
    struct passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return std::unexpected("no account " + name + " after useradd");
    a->uid = pw->pw_uid;
    // mkdtemp made the folder for root with mode 0700, so without the change of owner the console
    // user couldn't enter its own home.
    if (::chown(a->home.c_str(), pw->pw_uid, pw->pw_gid) != 0) return std::unexpected(std::string("chown: ") + std::strerror(errno));
    return a;
  }
};

const fs::path& Rig::home() const { return account_->home; }

// ---- the host's pipe, followed as the desktop application follows it ----

struct Rig::Pipe {
  // Declared first and so destroyed last: the task set uses this runtime's executor, and the
  // client task uses the status and the channel.
  rt::Runtime rt{rt::RuntimeOptions{2, 1}};
  rt::TaskSet tasks{rt.executor()};
  app::state::HostShared status;
  std::shared_ptr<rt::Channel<app::service::ToAgent>> requests =
      std::make_shared<rt::Channel<app::service::ToAgent>>(rt::kUnbounded);
  ~Pipe() { tasks.abort_all(); }
};

namespace {

// The agent launch, the pipe client and its probe must all use this same number, or the client
// would look for a different session than the one launched.
constexpr std::uint32_t kRigSession = 7;

// Polls `get` every 20 ms until its result tests true, and returns an empty value of the same type
// on timeout. The first call comes before the deadline check, so even a zero limit asks once.
template <class F>
auto wait_for(std::chrono::milliseconds limit, F get) -> decltype(get()) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto v = get()) return v;
    if (Clock::now() > deadline) return {};
    std::this_thread::sleep_for(20ms);
  }
}

// Drops everything but ASCII digits, so "123-456" becomes "123456". It doesn't check that six
// remain.
std::string six_digits(std::string s) {
  std::erase_if(s, [](char c) { return c < '0' || c > '9'; });
  return s;
}

// What a child of the tests may see of this process's environment.
std::vector<std::string> child_env(std::initializer_list<const char*> names) {
  // A variable that isn't set is left out rather than passed as empty.
  std::vector<std::string> env;
  for (const char* n : names)
    if (const char* v = std::getenv(n)) env.push_back(std::string(n) + "=" + v);
  return env;
}

}  // namespace

// Each step needs what earlier ones produced: the settings need the relay's address and
// fingerprint, the agent needs the display and sound server, the console needs the relay. On an
// early return the unique_ptr destroys the partly built rig, so the destructor has to cope with
// members that were never set.
std::expected<std::unique_ptr<Rig>, std::string> Rig::start(RigOptions options) {
  std::unique_ptr<Rig> r(new Rig());
  r->options_ = options;
  auto step = [](std::string what, const std::string& why) { return std::unexpected(what + ": " + why); };

  char tmpl[] = "/tmp/tessary-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) return step("temporary directory", std::strerror(errno));
  r->dir_ = tmpl;
  fs::create_directory(r->dir_ / "run");

  auto x = tessary::testing::Xvfb::start({.width = options.width, .height = options.height});
  if (!x) return step("host display (Xvfb)", x.error());
  r->xvfb_.emplace(std::move(*x));
  auto screen = tessary::testing::XClient::connect(r->xvfb_->display());
  if (!screen) return step("X client on the host's display", screen.error());
  r->screen_.emplace(std::move(*screen));
  auto pulse = tessary::testing::PulseServer::start({.virtual_mic = true});
  if (!pulse) return step("host sound server (PulseAudio)", pulse.error());
  r->pulse_.emplace(std::move(*pulse));

  // Named files keep the relay's certificate (it writes them on its first start), so that a
  // relay started again after a crash is the same relay to everyone who pinned it.
  const std::string cert = (r->dir_ / "relay-cert.der").string(), key = (r->dir_ / "relay-key.der").string();
  // Must be set before restart_relay(), which passes these arguments on the first start as well as
  // on later ones.
  r->relay_args_ = {"--cert", cert, "--key", key};
  if (auto started = r->restart_relay(options.relay_listen); !started) return step("relay", started.error());
  r->relay_address_ = r->relay_->address();
  r->relay_dial_ = options.relay_dial.empty() ? r->relay_address_ : options.relay_dial;
  // The host's settings, as its user would write them.
  const fs::path config = r->dir_ / "config.toml";
  {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the agent is launched.
    std::ofstream(config) << "server = \"" << r->relay_dial_ << "\"\nserver_fp = \""
                          << link::fingerprint_hex(r->relay_->fingerprint()) << "\"\naccess = \"" << options.access
                          << "\"\nconsent = \"" << options.consent << "\"\n";
  }
  ::setenv("TESSARY_CONFIG", config.c_str(), 1);
  r->launcher_ = app::service::process_agent_launcher(TESSARY_BIN, (r->dir_ / "run").string());
  uid_t console_uid = ::getuid();
  if (options.console_user) {
    auto account = Account::make();
    if (!account) return step("console user", account.error());
    r->account_ = std::move(*account);
    console_uid = r->account_->uid;
  }
  // The pulse fixture's runtime directory is the agent's XDG_RUNTIME_DIR, so its sound clients
  // find that server.
  std::string pulse_dir = r->pulse_->server().substr(5);
  // Both cuts assume the form "unix:<dir>/pulse/native". "unix:/tmp/p/pulse/native" loses its
  // 5-character scheme, then the 13-character tail, and leaves "/tmp/p".
  pulse_dir = pulse_dir.substr(0, pulse_dir.size() - std::string("/pulse/native").size());
  // Starts as a failure, so that a `place` hook that never runs the callback ends in the error
  // below rather than in a missing agent.
  Result<std::unique_ptr<app::service::AgentProcess>> agent = fail("not started");
  r->on(RigOptions::Side::host,
        [&] { agent = r->launcher_->start({kRigSession, console_uid, r->xvfb_->display(), "", pulse_dir}); });
  ::unsetenv("TESSARY_CONFIG");
  if (!agent) return step("host agent", agent.error().to_string());
  r->agent_ = std::move(*agent);

  r->pipe_ = std::make_unique<Pipe>();
  app::service::PipeClientOptions o;
  o.run_dir = (r->dir_ / "run").string();
  o.session_id = kRigSession;
  // Always reports a running service with the rig's session, so the client goes for the agent in
  // run_dir without asking the machine about an installed service.
  o.probe = [] { return app::service::ServiceProbe{app::service::HostServiceState::Running, kRigSession}; };
  o.exit_application = [] {};
  r->pipe_->tasks.spawn(app::service::pipe_client(r->pipe_->status, r->pipe_->requests, o), "e2e pipe client");

  auto console_env = child_env({"PATH", "HOME", "TESSARY_LOG"});
  if (options.console_display) {
    auto cx = tessary::testing::Xvfb::start({.width = 640, .height = 480});
    if (!cx) return step("console display (Xvfb)", cx.error());
    r->console_xvfb_.emplace(std::move(*cx));
    console_env.push_back("DISPLAY=" + r->console_xvfb_->display());
  }
  fs::create_directory(r->console_folder());
  // The optional gives the callback somewhere to put the result, since it may run on another
  // thread through `place`.
  std::optional<std::expected<LineProcess, std::string>> console;
  r->on(RigOptions::Side::console, [&] {
    console.emplace(LineProcess::start({TESSARY_CONSOLE_FIXTURE_BIN, "--relay", r->relay_dial_,
                                        link::fingerprint_hex(r->relay_->fingerprint()), "--downloads",
                                        r->console_folder().string()},
                                       console_env));
  });
  if (!*console) return step("console bridge", console->error());
  r->console_.emplace(std::move(**console));
  // The bridge's first line is its readiness signal as well as its address: what follows the 8
  // characters of "console " is the URL the browser gets.
  auto line = r->console_->read_line(20s);
  if (!line || line->rfind("console ", 0) != 0) return step("console bridge", "it printed no address within 20 s");
  r->console_url_ = line->substr(8);
  return r;
}

// Users go before what they use: browser before bridge, agent before the account it runs as
// (userdel refuses a user with live processes), X client before its display. The directory goes
// last because the processes keep files in it.
Rig::~Rig() {
  if (browser_) {
    browser_->write_line(R"({"do":"quit"})");
    browser_->stop(10s);
  }
  if (console_) console_->stop();
  console_xvfb_.reset();
  pipe_.reset();
  if (agent_) agent_->stop();
  agent_.reset();
  account_.reset();
  relay_.reset();
  screen_.reset();
  pulse_.reset();
  xvfb_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// The kernel lists a pidfd's process in its fdinfo as "Pid:" and a number; stol skips the tab
// between them. Gives -1 without an agent or when there is no such line.
pid_t Rig::agent_pid() const {
  if (!agent_ || agent_->wait_fd() < 0) return -1;
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(agent_->wait_fd()));
  std::string l;
  while (std::getline(info, l))
    if (l.rfind("Pid:", 0) == 0) return static_cast<pid_t>(std::stol(l.substr(4)));
  return -1;
}

void Rig::kill_relay() {
  if (relay_) relay_->kill();
  relay_.reset();
}

// Listens on the address recorded at the first start, so the host and console find the relay again
// without being told anything new.
std::expected<void, std::string> Rig::restart_relay() { return restart_relay(relay_address_); }

// The new process is started before the old handle is replaced; to reuse an address, call
// kill_relay() first.
std::expected<void, std::string> Rig::restart_relay(const std::string& listen) {
  std::string why;
  on(RigOptions::Side::relay, [&] {
    try {
      relay_ = std::make_unique<tessary::testing::RelayProcess>(relay_args_, listen);
    } catch (const std::exception& e) {
      // The exception is turned into text inside the callback: it may run on a thread of the
      // `place` hook, where an escaping exception would end the test process.
      why = e.what();
    }
  });
  if (!why.empty()) return std::unexpected("relay start: " + why);
  return {};
}

// Callers read what `start` produced as soon as this returns, so a `place` hook must run it to the
// end before returning.
void Rig::on(RigOptions::Side side, const std::function<void()>& start) const {
  if (options_.place) options_.place(side, start);
  else start();
}

void Rig::kill_host() {
  // Signals through the pidfd, which can't hit another process that got the same pid. agent_ is
  // kept, and the destructor still stops and releases it.
  if (agent_) (void)tessary::testing::signal_pidfd(agent_->wait_fd(), SIGKILL);
}

std::string Rig::host_server_state() {
  auto s = pipe_->status.snapshot();
  // The snapshot may still hold the last known server state after the pipe has dropped, so the
  // connection is checked before that state is believed.
  if (!s.service || !s.service->connected) return "no agent";
  switch (s.host.server.state) {
    case proto::ServerState::State::Connected: return "connected";
    case proto::ServerState::State::Connecting: return "connecting";
    case proto::ServerState::State::Disconnected: return "disconnected";
  }
  return "?";
}

pid_t Rig::relay_pid() const { return relay_ ? relay_->pid() : -1; }

std::expected<std::string, std::string> Rig::code(std::chrono::milliseconds limit) {
  auto c = wait_for(limit, [&] { return pipe_->status.snapshot().host.code; });
  if (!c) return std::unexpected("the host showed no code within the limit");
  return std::to_string(*c);
}

std::expected<std::string, std::string> Rig::pairing(std::chrono::milliseconds limit) {
  auto p = wait_for(limit, [&] { return pipe_->status.snapshot().host.pairing; });
  if (!p) return std::unexpected("the host showed no pairing code within the limit");
  return six_digits(*p);
}

std::vector<app::state::Controller> Rig::requests() { return pipe_->status.snapshot().host.requests; }

// Looks at the first pending request without removing it: a second call can return the same one
// until the host's status no longer lists it.
std::expected<app::state::Controller, std::string> Rig::next_request(std::chrono::milliseconds limit) {
  auto r = wait_for(limit, [&]() -> std::optional<app::state::Controller> {
    auto all = requests();
    if (all.empty()) return std::nullopt;
    return all.front();
  });
  if (!r) return std::unexpected("no approval request reached the host's user");
  return *r;
}

// Only queues the answer; the pipe client's task sends it later, so a test has to wait for the
// effect rather than expect it on return.
void Rig::answer(std::uint64_t session_id, bool allow) {
  (void)pipe_->requests->try_send(app::service::ToAgent{app::service::ToAgent::Answer{session_id, allow}});
}

std::expected<void, std::string> Rig::open_browser(BrowserOptions bo) {
  // EndToEndFiles skips its tests when the error contains "not installed"; with other wording they
  // would fail instead.
  if (!fs::exists(TESSARY_SOURCE_DIR "/ui/node_modules/playwright-core")) return std::unexpected("the front end's tools are not installed");
  nlohmann::json o = {{"packageJson", TESSARY_SOURCE_DIR "/ui/package.json"},
                      {"manifest", TESSARY_UI_MANIFEST},
                      {"consoleUrl", console_url_},
                      {"headless", bo.headless}};
  if (!bo.fake_mic.empty()) o["fakeMic"] = bo.fake_mic;
  // The size is passed on only as a pair; with either one unset the driver gets neither.
  if (bo.width > 0 && bo.height > 0) {
    o["width"] = bo.width;
    o["height"] = bo.height;
  }
  auto env = child_env({"HOME", "TESSARY_CHROMIUM"});
  // DISPLAY isn't taken from the test's own environment, so the browser uses a display only when
  // the test names one.
  if (!bo.display.empty()) env.push_back("DISPLAY=" + bo.display);
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=" TESSARY_NODE_DIR ":") + (path ? path : "/usr/bin:/bin"));
  std::optional<std::expected<LineProcess, std::string>> b;
  on(RigOptions::Side::console,
     [&] { b.emplace(LineProcess::start({"node", TESSARY_SOURCE_DIR "/tests/e2e/browser/console.mjs", o.dump()}, env)); });
  if (!*b) return std::unexpected("browser: " + b->error());
  browser_.emplace(std::move(**b));
  // The content of this first line isn't checked, but it must be read here, or the browser() call
  // below would take it for the reply to "open".
  auto ready = browser_->read_line(60s);
  if (!ready) return std::unexpected("browser: the console driver didn't start within 60 s");
  auto opened = browser({{"do", "open"}});
  if (!opened) return std::unexpected(opened.error());
  return {};
}

// Replies are matched to commands by order alone, so the driver must answer each command with
// exactly one line. A `limit` longer than the command's own timeoutMs, such as 90 s against 60000
// ms, lets the driver's own error arrive instead of a bare timeout.
std::expected<nlohmann::json, std::string> Rig::browser(nlohmann::json command, std::chrono::milliseconds limit) {
  const std::string what = command.value("do", "?");
  if (!browser_) return std::unexpected("console " + what + ": no browser");
  if (!browser_->write_line(command.dump())) return std::unexpected("console " + what + ": the driver is gone");
  auto line = browser_->read_line(limit);
  if (!line) return std::unexpected("console " + what + ": no answer within the limit");
  // With exceptions off, malformed text comes back as a discarded value.
  auto reply = nlohmann::json::parse(*line, nullptr, false);
  if (reply.is_discarded()) return std::unexpected("console " + what + ": not JSON: " + *line);
  // A reply without "ok" counts as a failure; without "error" the message falls back to the
  // command's name.
  if (!reply.value("ok", false)) return std::unexpected("console " + reply.value("error", what));
  return reply;
}

// The caller must have drawn the default quadrants on the host's screen beforehand; this only
// connects and waits for them.
std::expected<void, std::string> Rig::connect_showing_pattern() {
  auto c = code();
  if (!c) return std::unexpected("the host's code: " + c.error());
  if (auto live = browser({{"do", "connect"}, {"code", *c}}); !live) return std::unexpected("connect: " + live.error());
  if (auto shown = browser(quadrants_shown()); !shown) return std::unexpected("the pattern: " + shown.error());
  return {};
}

std::expected<void, std::string> Rig::path_shown(const std::string& path, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  std::string last = "not asked";
  for (int i = 0; Clock::now() < end; ++i) {
    // Changing the screen on each try keeps new pictures flowing while the path is awaited. The
    // 32-pixel square sits where the quadrants meet, away from their centres: at a width of 1280
    // it covers 624 to 655, while the centres are at 320 and 960. It stays on the screen
    // afterwards.
    screen_->fill(screen_->width() / 2 - 16, screen_->height() / 2 - 16, 32, 32, i % 2 ? 0x101010 : 0x404040);
    auto r = browser({{"do", "waitText"}, {"selector", ".addr-stats"}, {"contains", path}, {"timeoutMs", 500}}, 10s);
    if (r) return {};
    last = r.error();
  }
  return std::unexpected("the console didn't show the " + path + " path: " + last);
}

void draw_quadrants(tessary::testing::XClient& x, const Quadrants& colours) {
  // The right and lower parts take the remainder, so an odd size leaves no gap: a width of 1281
  // splits into 640 and 641.
  int w = x.width() / 2, h = x.height() / 2;
  x.fill(0, 0, w, h, colours[0]);
  x.fill(w, 0, x.width() - w, h, colours[1]);
  x.fill(0, h, w, x.height() - h, colours[2]);
  x.fill(w, h, x.width() - w, x.height() - h, colours[3]);
}

// Only builds the command; it has to be passed to browser(). The centres are fractions of the
// picture, listed in the order draw_quadrants() uses its colours: {0.75, 0.25}, the upper right,
// belongs to colours[1].
nlohmann::json quadrants_shown(std::chrono::milliseconds limit, const Quadrants& colours) {
  return {{"do", "pattern"},
          {"colours", colours},
          {"centres", {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}},
          {"timeoutMs", limit.count()}};
}

}  // namespace tessary::e2e
