#pragma once
// The whole program on one machine, as a user meets it: tessary-relay on loopback; a host that
// is the real `tessary --agent`, started the way the service starts it, on a private Xvfb with
// a private PulseAudio, and followed over its pipe the way the desktop application follows it
// (its code, its pairing code, the approval requests); the controller's console bridge
// (tessary-console-fixture --relay) with the web console in Debian's Chromium, driven by
// tests/e2e/browser/console.mjs. Every process is held by its pidfd and every wait is bounded;
// a failed step names itself.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state/host_shared.h"
#include "tests/fixtures/pulse.h"
#include "tests/fixtures/xvfb.h"

namespace tessary::app::service {
class AgentLauncher;
class AgentProcess;
}  // namespace tessary::app::service

namespace tessary::testing {
class RelayProcess;
}

namespace tessary::e2e {

using namespace std::chrono_literals;

// For gtest bodies: runs a step that gives std::expected and fails the test with the step's own
// words (the processes' logs are already in the test's output).
#define E2E_STEP(var, expr) \
  auto var = (expr);        \
  ASSERT_TRUE(var.has_value()) << "step " #expr ": " << var.error()

// Opens the rig's console in Chromium; skips the test where the front end's tools are missing.
#define E2E_OPEN_BROWSER(rig, ...)                                                          \
  if (auto opened_ = (rig).open_browser(__VA_ARGS__); !opened_) {                           \
    if (opened_.error().find("not installed") != std::string::npos) GTEST_SKIP() << opened_.error(); \
    FAIL() << opened_.error();                                                               \
  }

// A child whose standard input and output are line streams and whose standard error is the
// caller's (so its log lands beside the test's). Dies with the thread that started it.
class LineProcess {
 public:
  static std::expected<LineProcess, std::string> start(const std::vector<std::string>& args,
                                                       const std::vector<std::string>& env);
  LineProcess(LineProcess&& o) noexcept;
  LineProcess& operator=(LineProcess&&) = delete;
  LineProcess(const LineProcess&) = delete;
  ~LineProcess();

  // The next line of its output; nullopt when `limit` passed or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  bool write_line(const std::string& line);
  // Closes its input, waits up to `grace`, then SIGTERM and SIGKILL; reaps it. Idempotent.
  void stop(std::chrono::milliseconds grace = 0ms);
  pid_t pid() const { return child_.pid(); }

 private:
  LineProcess() = default;
  tessary::testing::Child child_;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

struct RigOptions {
  std::string access = "pairing";  // the host's config.toml
  std::string consent = "ask";
  int width = 1280;                // the host's screen
  int height = 720;
  // Where the relay, the host agent and the console (bridge and browser) run. By default in
  // this process's network; a test with a network of its own starts each in its namespace
  // (`place` runs the start on a thread there, one that outlives what it starts). The relay
  // listens on `relay_listen`; both sides dial `relay_dial` (default: where it listens).
  enum class Side { relay, host, console };
  std::function<void(Side, const std::function<void()>&)> place;
  std::string relay_listen = "127.0.0.1:0";
  std::string relay_dial;
  // The host's console user: a throwaway account with a home of its own, so that the files a
  // test sends land there, with that user's rights, and never in a real user's folders.
  bool console_user = false;
  // The console bridge on an X display of its own, whose clipboard is the console's clipboard.
  bool console_display = false;
};

// Polls `cond` every 50 ms until it holds or `limit` has passed; whether it held.
template <class F>
bool holds_within(std::chrono::milliseconds limit, F cond) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Runs a short command with `env` and gives its standard output; nullopt when it couldn't start,
// exited with an error or outran `limit` (then it is killed).
std::optional<std::string> run_command(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                       std::chrono::milliseconds limit = 60s);

class Rig {
 public:
  // Starts everything but the browser; the error names the step that failed.
  static std::expected<std::unique_ptr<Rig>, std::string> start(RigOptions options = {});
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // What the host's own user would read off the desktop application: its six digits.
  std::expected<std::string, std::string> code(std::chrono::milliseconds limit = 20s);
  std::expected<std::string, std::string> pairing(std::chrono::milliseconds limit = 20s);
  // The approval requests the host's user is asked about now.
  std::vector<app::state::Controller> requests();
  std::expected<app::state::Controller, std::string> next_request(std::chrono::milliseconds limit = 20s);
  void answer(std::uint64_t session_id, bool allow);

  // The host's screen, for drawing known content.
  tessary::testing::XClient& screen() { return *screen_; }
  const tessary::testing::Xvfb& display() const { return *xvfb_; }
  // The host's sound server (its speakers and its virtual microphone).
  const tessary::testing::PulseServer& sound() const { return *pulse_; }

  // The web console, opened and connected to its relay ("open" done): headless, or in a window
  // on `display` (for benchmarks that read the console's screen).
  struct BrowserOptions {
    bool headless = true;
    std::string display;
    std::string fake_mic;  // a WAV file that the console's microphone plays, looped
    int width = 0;         // the page's size; 0 keeps the driver's 1280 × 800
    int height = 0;
  };
  std::expected<void, std::string> open_browser(BrowserOptions o);
  std::expected<void, std::string> open_browser() { return open_browser(BrowserOptions{}); }
  // One command to the console driver; its answer, or the error (its own or a time-out).
  std::expected<nlohmann::json, std::string> browser(nlohmann::json command, std::chrono::milliseconds limit = 120s);
  // Types the host's current code into the console, as a user would, and waits until the live
  // picture shows the default pattern (drawn by the caller).
  std::expected<void, std::string> connect_showing_pattern();
  // Waits until the console's path tag says `path` ("Direct" or "Relayed"). The tag is the path
  // of the newest video frame and an idle screen sends none, so a small square in the middle of
  // the host's screen changes meanwhile.
  std::expected<void, std::string> path_shown(const std::string& path, std::chrono::milliseconds limit = 30s);

  pid_t agent_pid() const;
  pid_t relay_pid() const;
  // Faults: the relay killed with SIGKILL, then started again at the same address with the same
  // certificate; the host agent killed with SIGKILL.
  void kill_relay();
  std::expected<void, std::string> restart_relay();
  void kill_host();
  // The relay link state the host's user sees ("connected", "connecting", ...).
  std::string host_server_state();
  // A private directory for the test's files, removed with the rig.
  const std::filesystem::path& dir() const { return dir_; }
  // The console user's home (with console_user), owned by that user.
  const std::filesystem::path& home() const;
  // Where the console saves the files it fetches, and its recordings.
  std::filesystem::path console_folder() const { return dir_ / "console"; }
  // The console's own display (with console_display).
  const tessary::testing::Xvfb& console_display() const { return *console_xvfb_; }

 private:
  Rig() = default;
  struct Pipe;
  struct Account;
  std::unique_ptr<Account> account_;
  std::optional<tessary::testing::Xvfb> console_xvfb_;
  RigOptions options_;
  std::filesystem::path dir_;
  std::optional<tessary::testing::Xvfb> xvfb_;
  std::optional<tessary::testing::PulseServer> pulse_;
  std::optional<tessary::testing::XClient> screen_;
  std::unique_ptr<tessary::testing::RelayProcess> relay_;
  std::expected<void, std::string> restart_relay(const std::string& listen);
  // Starts something on `side`'s network.
  void on(RigOptions::Side side, const std::function<void()>& start) const;
  std::vector<std::string> relay_args_;
  std::string relay_address_;  // where it listens (a restarted relay takes the same)
  std::string relay_dial_;
  std::unique_ptr<app::service::AgentLauncher> launcher_;
  std::unique_ptr<app::service::AgentProcess> agent_;
  std::unique_ptr<Pipe> pipe_;
  std::optional<LineProcess> console_;
  std::string console_url_;
  std::optional<LineProcess> browser_;
};

// The four-colour pattern the tests draw over the host's screen, and the command that waits
// until the console shows it.
// Red, green, blue and yellow by default: distinct in every channel pair, so that neither
// chroma subsampling nor a swapped channel order passes for the pattern. A test that must tell
// a new picture from the old one draws other colours.
using Quadrants = std::array<std::uint32_t, 4>;
inline constexpr Quadrants kQuadrants{0xD02020, 0x20B040, 0x2040D0, 0xD0C020};
void draw_quadrants(tessary::testing::XClient& x, const Quadrants& colours = kQuadrants);
nlohmann::json quadrants_shown(std::chrono::milliseconds limit = 30s, const Quadrants& colours = kQuadrants);

}  // namespace tessary::e2e
