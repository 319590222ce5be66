// The desktop application's console window as a technician runs it, beside the native VNC viewer
// and noVNC in a browser, on one 1920x1080 host screen.
// Ours: scripts/demo's session (an installed copy in a private tree, its console window opened
// from the tray, the host's code typed into the window), with the window filling a 1920x1080
// display of its own. A marker flips on the host's screen and the console's display is read at
// 1 kHz until the flip shows (idle, scrolling text, full-screen motion; median and p99). Beside
// each case the CPU per wall second of the console (the application and every process its web
// engine started, by kind) and of the host's side, on the load alone.
// References in the same run, on the same host screen and content, on the same console display:
// x11vnc with the native viewer (xtigervncviewer -FullScreen), and x11vnc + noVNC in Chromium.
//   bench_e2e_window [flips per case, default 100] [presets, default "balanced,smooth"] [norefs,nofull,noconnect,connectonly,noquiet,quietonly]
// Each preset is measured in the window as it opens and then in the console's full screen.
// Quiet screens (after the window's cases, and for the native viewer): the viewer's CPU while a
// 64x64 square flips on the host once a second, five times a second, and on a still screen, 20 s
// each, with the demo's stand-in service manager stopped meanwhile (a real installation's console
// has no service probe; the demo's asks the stand-in twice a second). "quietonly" runs only these.
// TESSARY_BENCH_APP_ENV adds variables for the application (its web engine's knobs); the build
// whose programs run is this benchmark's own. TESSARY_BENCH_TRACE=dir keeps, per preset and case,
// the flips' times and the host's and the console's frame records there (bench/e2e/trace.py
// lines them up).
// The connect case (first preset): the session's tab closed and the code typed again, Enter until
// the host's screen shows, TESSARY_BENCH_CONNECTS times (default 7); beside it the native viewer
// from its start until its first picture. "connectonly" runs nothing else.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/connect_case.h"
#include "bench/e2e/cpu.h"
#include "bench/e2e/glass.h"
#include "bench/e2e/screen_load.h"
#include "bench/e2e/vnc_reference.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/xvfb.h"

namespace {

using namespace std::chrono_literals;
using tessary::bench::CpuMeter;
using tessary::bench::CpuShare;
using tessary::bench::Figures;
using tessary::bench::Load;
using tessary::bench::ScreenReader;
using tessary::testing::XClient;

constexpr const char* kSize = "1920x1080";
constexpr Load kLoads[] = {Load::idle, Load::scrolling, Load::motion};
// The first session tab in the console window's title bar (the window at the display's corner).
constexpr int kTabX = 160, kTabY = 18;
// The connect form's first code box in that window (1920x1080).
constexpr int kFirstBoxX = 802, kFirstBoxY = 248;

struct Case {
  Figures glass;
  CpuShare viewer, host;
};

struct Row {
  std::string name;
  std::map<Load, Case> cases;
};

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Runs every case: first the CPU of the load alone for `cpu_time`, then the flips.
Row run_cases(const std::string& name, XClient& host, ScreenReader& viewer, std::pair<int, int> at,
              const std::vector<pid_t>& viewer_pids, const std::vector<pid_t>& host_pids, int flips,
              std::chrono::seconds cpu_time, const std::filesystem::path& trace = {}) {
  Row row{name, {}};
  for (Load l : kLoads) {
    tessary::bench::ScreenLoad load(host, l);
    std::this_thread::sleep_for(2s);  // past the change of load
    CpuMeter vm(viewer_pids), hm(host_pids);
    std::this_thread::sleep_for(cpu_time);
    Case c;
    c.viewer = vm.share();
    c.host = hm.share();
    std::vector<tessary::bench::FlipTimes> times;
    c.glass = tessary::bench::measure(host, viewer, at, flips, &times);
    if (!trace.empty()) {
      std::ofstream f(trace.string() + "-" + tessary::bench::load_name(l) + ".flips");
      for (const auto& t : times) f << t.drawn_us << ' ' << t.shown_us << '\n';
    }
    std::fprintf(stderr, "bench_e2e_window: %s, %s: %.1f (%.1f) ms, viewer %.3f cores, host %.3f cores (load %s)\n",
                 name.c_str(), tessary::bench::load_name(l), c.glass.median, c.glass.p99, c.viewer.total, c.host.total,
                 load_average().c_str());
    row.cases[l] = c;
  }
  return row;
}

std::string kinds(const CpuShare& s) {
  std::vector<std::pair<double, std::string>> v;
  for (const auto& [k, c] : s.by_kind)
    if (c >= 0.0005) v.push_back({c, k});
  std::sort(v.rbegin(), v.rend());
  std::string out;
  for (const auto& [c, k] : v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%s %.3f", out.empty() ? "" : ", ", k.c_str(), c);
    out += buf;
  }
  return out.empty() ? "-" : out;
}

// The "name value" lines the demo writes once its console shows the host.
std::map<std::string, std::string> read_ready(const std::filesystem::path& p) {
  std::map<std::string, std::string> m;
  std::ifstream f(p);
  for (std::string k, v; f >> k >> v;) m[k] = v;
  return m;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_e2e_window: %s\n", why.c_str());
  return 1;
}

// The demo's session with one preset; runs `with` while it shows the host.
struct DemoSession {
  tessary::testing::Child demo;
  std::map<std::string, std::string> ready;
};

// Without `connect` the demo opens no session: the window shows its connect form.
std::optional<DemoSession> start_demo(const std::string& preset, const std::filesystem::path& dir, bool connect = true) {
  const auto ready = dir / ("ready-" + preset);
  const auto log = dir / ("demo-" + preset + ".log");
  auto env = tessary::testing::current_environment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
  env.push_back("TESSARY_DEMO_PREPARED=1");
  env.push_back(std::string("TESSARY_DEMO_BUILD=") + TESSARY_BUILD_DIR);
  env.push_back(std::string("TESSARY_DEMO_HOST_SIZE=") + kSize);
  env.push_back(std::string("TESSARY_DEMO_CONSOLE_SIZE=") + kSize);
  env.push_back("TESSARY_DEMO_PRESET=" + preset);
  env.push_back("TESSARY_DEMO_READY=" + ready.string());
  if (!connect) env.push_back("TESSARY_DEMO_CONNECT=0");
  std::string app_env = std::getenv("TESSARY_BENCH_APP_ENV") ? std::getenv("TESSARY_BENCH_APP_ENV") : "";
  if (std::getenv("TESSARY_BENCH_TRACE")) {
    // The frames' records: sent by the host's pipeline, received by the console, acknowledged
    // by its page's worker.
    // The steps of opening a session, in both.
    env.push_back("TESSARY_DEMO_HOST_ENV=TESSARY_LOG=info,tessary_lib::host::pipeline=trace,tessary::connect=trace");
    app_env += " TESSARY_LOG=info,tessary_link::controller=trace,tessary::connect=trace";
  }
  env.push_back("TESSARY_DEMO_APP_ENV=" + app_env);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  DemoSession s;
  s.demo = tessary::testing::spawn({std::string(TESSARY_SOURCE_DIR) + "/scripts/demo"}, env,
                                   {.stdout_fd = out, .keep_stderr = true});
  ::close(out);
  const auto end = std::chrono::steady_clock::now() + 240s;
  while (!std::filesystem::exists(ready)) {
    if (std::chrono::steady_clock::now() > end || s.demo.wait(0ms)) {
      std::fprintf(stderr, "bench_e2e_window: the demo didn't show the host (its steps are on standard error)\n");
      return std::nullopt;
    }
    std::this_thread::sleep_for(200ms);
  }
  s.ready = read_ready(ready);
  return s;
}

// Clicks the session toolbar's full-screen button of the console window (at a fixed place from
// the window's top-right corner: the toolbar's layout puts it second from the right) and waits
// until the host's marker shows where it is on the host: the picture is then shown 1:1.
std::optional<std::pair<int, int>> enter_full_screen(XClient& host, ScreenReader& viewer, const std::string& display,
                                                     const std::string& window) {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DISPLAY=" + display};
  std::map<std::string, int> g;  // X, Y, WIDTH, HEIGHT
  const std::string cmd = "DISPLAY=" + display + " xdotool getwindowgeometry --shell " + std::to_string(std::atol(window.c_str()));
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, f))
      if (const char* eq = std::strchr(line, '=')) g[std::string(line, static_cast<std::size_t>(eq - line))] = std::atoi(eq + 1);
    ::pclose(f);
  }
  if (g["WIDTH"] <= 0) return std::nullopt;
  const int x = g["X"] + g["WIDTH"] - 71, y = g["Y"] + 62;
  tessary::testing::spawn({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}, env).wait(10s);
  // The pointer leaves the top edge (where the floating toolbar would show) for the screen's
  // lower right corner, away from the marker.
  std::this_thread::sleep_for(300ms);
  tessary::testing::spawn({"xdotool", "mousemove", std::to_string(g["X"] + g["WIDTH"] - 5), std::to_string(g["Y"] + g["HEIGHT"] - 5)}, env).wait(10s);
  const tessary::bench::Marker m;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1s);
    auto at = tessary::bench::locate(host, viewer, 5s);
    if (at && std::abs(at->first - (m.x + m.size / 2)) <= 2 && std::abs(at->second - (m.y + m.size / 2)) <= 2) return at;
  }
  return std::nullopt;
}

// ---- quiet screens ----

struct QuietCase {
  const char* name;
  int flips_per_second;  // 0: a still screen
};
constexpr QuietCase kQuiet[] = {{"1 change/s", 1}, {"5 changes/s", 5}, {"still", 0}};

struct QuietRow {
  std::string name;
  std::vector<CpuShare> cases;  // in kQuiet's order
};

// A 64x64 square on the host, away from the marker, flipped between black and white at a steady
// rate on a thread of its own: a clock, a status light, a blinking cursor.
class SquareFlips {
 public:
  SquareFlips(XClient& x, int per_second) : x_(x), per_second_(per_second) {
    if (per_second_ > 0) thread_ = std::thread([this] { run(); });
  }
  ~SquareFlips() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  SquareFlips(const SquareFlips&) = delete;
  SquareFlips& operator=(const SquareFlips&) = delete;

 private:
  void run() {
    const auto step = std::chrono::microseconds(1'000'000 / per_second_);
    auto next = std::chrono::steady_clock::now();
    for (bool white = false; !stop_; white = !white) {
      tessary::bench::fill(x_, 1200, 640, 64, 64, white ? 0xFFFFFF : 0x000000);
      next += step;
      std::this_thread::sleep_until(next);
    }
  }
  XClient& x_;
  int per_second_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The first process under `root` whose command line holds `needle`, or -1.
pid_t find_in_tree(pid_t root, const std::string& needle) {
  for (const auto& [pid, p] : tessary::bench::tree({root})) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(needle) != std::string::npos) return pid;
  }
  return -1;
}

// Stops a process while it lives (SIGSTOP), and lets it go on after (SIGCONT).
struct Held {
  pid_t pid;
  explicit Held(pid_t p) : pid(p) {
    if (pid > 0) ::kill(pid, SIGSTOP);
  }
  ~Held() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

QuietRow run_quiet(const std::string& name, XClient& host, const std::vector<pid_t>& viewer_pids,
                   std::chrono::seconds cpu_time) {
  QuietRow row{name, {}};
  tessary::bench::fill(host, 0, 0, host.width(), host.height(), 0xC8C8C8);
  for (const QuietCase& q : kQuiet) {
    SquareFlips flips(host, q.flips_per_second);
    std::this_thread::sleep_for(3s);  // past the change of load, and the pictures of the last one
    CpuMeter vm(viewer_pids);
    std::this_thread::sleep_for(cpu_time);
    row.cases.push_back(vm.share());
    std::fprintf(stderr, "bench_e2e_window: %s, quiet screen, %s: viewer %.4f cores (load %s)\n", name.c_str(), q.name,
                 row.cases.back().total, load_average().c_str());
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const int flips = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
  std::vector<std::string> presets;
  {
    std::istringstream in(argc > 2 ? argv[2] : "balanced,smooth");
    for (std::string p; std::getline(in, p, ',');)
      if (!p.empty()) presets.push_back(p);
  }
  // "norefs" leaves the references out, "nofull" the console's full-screen view.
  const std::string opts = argc > 3 ? argv[3] : "";
  const bool refs = opts.find("norefs") == std::string::npos;
  const bool connect_only = opts.find("connectonly") != std::string::npos;
  const bool quiet_only = opts.find("quietonly") != std::string::npos;
  const bool full = opts.find("nofull") == std::string::npos && !quiet_only && !connect_only;
  const bool quiet = (opts.find("noquiet") == std::string::npos && !connect_only) || quiet_only;
  const int connects = opts.find("noconnect") != std::string::npos || quiet_only ? 0
                       : std::getenv("TESSARY_BENCH_CONNECTS")  ? std::max(1, std::atoi(std::getenv("TESSARY_BENCH_CONNECTS")))
                                                                : 7;
  std::vector<std::pair<std::string, tessary::bench::ConnectTimes>> connect_rows;
  // An idle console's work comes in bursts a few seconds apart (a repaint when a figure of the
  // toolbar changes, a collection of the page's garbage): six seconds caught one or none and
  // read anywhere from 0.010 to 0.030 cores of the same console, so the load runs longer.
  const auto cpu_time = 20s;
  char tmpl[] = "/tmp/tessary-window-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("no temporary directory");
  const std::filesystem::path dir = tmpl;
  // Gone on every way out, a failed step's too (the demo's log is printed before).
  struct Remove {
    std::filesystem::path p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } remove_dir{dir};
  std::vector<Row> rows;
  std::vector<QuietRow> quiet_rows;
  std::string first_load = load_average();

  for (size_t i = 0; i < presets.size(); ++i) {
    // The window's own first connect is timed too when the form's preset is the one wanted.
    const bool first_connect = i == 0 && connects > 0 && presets[i] == "balanced";
    auto s = start_demo(presets[i], dir, !first_connect);
    if (!s) return fail("the console window's session with preset " + presets[i]);
    auto host = XClient::connect(s->ready["host_display"]);
    if (!host) return fail(host.error());
    tessary::bench::fill(*host, 0, 0, host->width(), host->height(), 0xC8C8C8);
    ScreenReader viewer(s->ready["console_display"]);
    const pid_t app = std::stoi(s->ready["app_pid"]), agent = std::stoi(s->ready["host_pid"]);
    std::optional<std::pair<int, int>> at;
    if (!first_connect) {
      at = tessary::bench::locate(*host, viewer, 60s);
      if (!at) return fail("the marker never showed in the console window");
    }
    const char* trace_dir = std::getenv("TESSARY_BENCH_TRACE");
    const std::filesystem::path trace = trace_dir ? std::filesystem::path(trace_dir) / presets[i] : std::filesystem::path();
    if (trace_dir) {
      std::error_code ec;
      std::filesystem::create_directories(trace_dir, ec);
      if (ec) return fail(std::string("can't make the trace directory: ") + ec.message());
    }
    if (i == 0 && connects > 0) {
      const std::string cons = s->ready["console_display"];
      // The session's tab is the first of the title bar's tab strip.
      tessary::bench::ConsoleConnect cc{cons,      s->ready["window"], {kTabX, kTabY}, {kFirstBoxX, kFirstBoxY},
                                        at.value_or(std::pair<int, int>{}), s->ready["code"]};
      auto times = tessary::bench::console_connects(*host, viewer, cc, connects + (first_connect ? 1 : 0), first_connect,
                                                    trace.empty() ? trace : std::filesystem::path(trace.string() + "-connect.enters"));
      if (first_connect) {
        if (times.ms.empty() || times.missed) return fail("the console window's first connect didn't show the host");
        connect_rows.push_back({"console window, its first connect: Enter to first picture", {{times.ms.front()}, 0}});
        times.ms.erase(times.ms.begin());
      }
      connect_rows.push_back({"console window, a closed tab's code again: Enter to first picture", times});
      tessary::testing::spawn({"xdotool", "windowunmap", "--sync", s->ready["window"]}, {"PATH=/usr/bin:/bin", "DISPLAY=" + cons}).wait(10s);
      connect_rows.push_back({"x11vnc + xtigervncviewer, start to first picture",
                              tessary::bench::vnc_connects(*host, viewer, s->ready["host_display"], cons, dir, connects)});
      tessary::testing::spawn({"xdotool", "windowmap", "--sync", s->ready["window"]}, {"PATH=/usr/bin:/bin", "DISPLAY=" + cons}).wait(10s);
      tessary::bench::fill(*host, 0, 0, host->width(), host->height(), 0xC8C8C8);
      at = tessary::bench::locate(*host, viewer, 60s);
      if (!at) return fail("the marker didn't show again in the console window");
    }
    if (!quiet_only && !connect_only)
      rows.push_back(run_cases("console window, " + presets[i], *host, viewer, *at, {app}, {agent}, flips, cpu_time, trace));
    if (quiet) {
      // The demo's service probe is left out: its stand-in manager stopped, the probe waits in
      // its call, as the console of an installation whose service runs probes nothing.
      const pid_t stand_in = find_in_tree(s->demo.pid(), "standin_manager");
      if (stand_in < 0) std::fprintf(stderr, "bench_e2e_window: no stand-in service manager found: the probe stays\n");
      Held held(stand_in);
      quiet_rows.push_back(run_quiet("console window, " + presets[i], *host, {app}, cpu_time));
    }
    if (full) {
      // The console's own full screen, as a technician switches to it: the toolbar's button.
      // The view then has the screen's size, so the host's picture is shown 1:1.
      if (auto full_at = enter_full_screen(*host, viewer, s->ready["console_display"], s->ready["window"]))
        rows.push_back(run_cases("console window full screen, " + presets[i], *host, viewer, *full_at, {app}, {agent},
                                 flips, cpu_time, trace.empty() ? trace : std::filesystem::path(trace.string() + "-full")));
      else
        std::fprintf(stderr, "bench_e2e_window: the console's full screen didn't show the host 1:1\n");
    }
    if (trace_dir) {
      // The demo's directory goes with it: its programs' logs are kept beside the flips.
      const std::filesystem::path work = s->ready["work"];
      std::error_code ec;
      std::filesystem::copy_file(work / "host.log", trace.string() + "-host.log", std::filesystem::copy_options::overwrite_existing, ec);
      std::filesystem::copy_file(work / "console.log", trace.string() + "-console.log", std::filesystem::copy_options::overwrite_existing, ec);
    }

    if (refs && i == 0 && !connect_only) {
      // The references on the same displays. The console window leaves the screen to them
      // (unmapped, so neither its drawing nor its picture is in the way); the session stays,
      // so the host agent's idle cost is part of the machine's load in both.
      const std::string cons = s->ready["console_display"];
      tessary::testing::spawn({"xdotool", "windowunmap", "--sync", s->ready["window"]}, {"PATH=/usr/bin:/bin", "DISPLAY=" + cons})
          .wait(10s);
      tessary::bench::fill(*host, 0, 0, host->width(), host->height(), 0xC8C8C8);
      {
        tessary::bench::VncReference vnc(s->ready["host_display"]);
        auto viewer_proc = tessary::testing::spawn(
            {"xtigervncviewer", "-FullScreen", "-SecurityTypes", "None", "127.0.0.1::" + std::to_string(vnc.rfb_port())},
            {"PATH=/usr/bin:/bin", "DISPLAY=" + cons, "HOME=" + dir.string()});
        auto ref_at = tessary::bench::locate(*host, viewer, 60s);
        if (ref_at && !quiet_only)
          rows.push_back(run_cases("x11vnc + xtigervncviewer -FullScreen", *host, viewer, *ref_at, {viewer_proc.pid()},
                                   {vnc.server_pid()}, flips, cpu_time));
        else if (!ref_at)
          std::fprintf(stderr, "bench_e2e_window: the marker never showed in the native viewer\n");
        if (ref_at && quiet)
          quiet_rows.push_back(run_quiet("x11vnc + xtigervncviewer -FullScreen", *host, {viewer_proc.pid()}, cpu_time));
        viewer_proc.stop();
        if (quiet_only) {
          s->demo.stop(15s);
          continue;
        }
        const auto profile = dir / "chromium";
        std::vector<std::string> chromium = {"chromium", "--user-data-dir=" + profile.string(), "--no-first-run",
                                             "--no-default-browser-check", "--disable-extensions", "--kiosk",
                                             "--window-position=0,0", "--window-size=1920,1080", vnc.viewer_url()};
        // Its sandbox refuses to run as root (these machines' benchmarks).
        if (::geteuid() == 0) chromium.insert(chromium.begin() + 1, {"--no-sandbox", "--test-type"});
        auto browser =
            tessary::testing::spawn(chromium, {"PATH=/usr/bin:/bin", "DISPLAY=" + cons, "HOME=" + dir.string()});
        auto web_at = tessary::bench::locate(*host, viewer, 90s);
        if (web_at)
          rows.push_back(run_cases("x11vnc + noVNC in Chromium", *host, viewer, *web_at, {browser.pid()},
                                   {vnc.server_pid(), vnc.proxy_pid()}, flips, cpu_time));
        else
          std::fprintf(stderr, "bench_e2e_window: the marker never showed in noVNC\n");
        browser.stop();
      }
    }
    s->demo.stop(15s);
  }

  std::printf("glass to glass, ms, median (p99), %d flips a case, read at 1 kHz; host screen and console display %s;"
              " CPU in cores on the load alone (%lds); load average %s at the start, %s at the end\n",
              flips, kSize, static_cast<long>(cpu_time.count()), first_load.c_str(), load_average().c_str());
  std::printf("| viewer | idle | scrolling text | full-screen motion | viewer CPU idle / scrolling / motion | host CPU idle / scrolling / motion |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s |", r.name.c_str());
    for (Load l : kLoads) {
      const Figures& f = r.cases.at(l).glass;
      std::printf(" %.1f (%.1f)%s |", f.median, f.p99, f.missed ? (" " + std::to_string(f.missed) + " missed").c_str() : "");
    }
    std::printf(" %.3f / %.3f / %.3f | %.3f / %.3f / %.3f |\n", r.cases.at(Load::idle).viewer.total,
                r.cases.at(Load::scrolling).viewer.total, r.cases.at(Load::motion).viewer.total,
                r.cases.at(Load::idle).host.total, r.cases.at(Load::scrolling).host.total,
                r.cases.at(Load::motion).host.total);
  }
  if (!connect_rows.empty()) {
    std::printf("\nconnect, ms: median (range) over the runs, and each run\n");
    std::printf("| viewer | median (range) | runs |\n|---|---|---|\n");
    for (const auto& [name, t] : connect_rows) {
      std::string each;
      for (double v : t.ms) each += (each.empty() ? "" : ", ") + std::to_string(static_cast<int>(v + 0.5));
      std::printf("| %s | %.0f (%.0f-%.0f)%s | %s |\n", name.c_str(), t.median(), t.min(), t.max(),
                  t.missed ? (" " + std::to_string(t.missed) + " missed").c_str() : "", each.c_str());
    }
  }
  std::printf("\nviewer CPU by process kind, cores\n");
  for (const Row& r : rows)
    for (Load l : kLoads)
      std::printf("%-40s %-20s %s\n", r.name.c_str(), tessary::bench::load_name(l), kinds(r.cases.at(l).viewer).c_str());
  if (!quiet_rows.empty()) {
    std::printf("\nquiet screens: viewer CPU in cores over %lds each (the application and every process it started);"
                " a 64x64 square flipped on the host, or nothing; the demo's service probe left out\n",
                static_cast<long>(cpu_time.count()));
    std::printf("| viewer |");
    for (const QuietCase& q : kQuiet) std::printf(" %s |", q.name);
    std::printf("\n|---|");
    for (size_t k = 0; k < std::size(kQuiet); ++k) std::printf("---|");
    std::printf("\n");
    for (const QuietRow& r : quiet_rows) {
      std::printf("| %s |", r.name.c_str());
      for (const CpuShare& c : r.cases) std::printf(" %.4f |", c.total);
      std::printf("\n");
    }
    for (const QuietRow& r : quiet_rows)
      for (size_t k = 0; k < r.cases.size(); ++k)
        std::printf("%-40s %-20s %s\n", r.name.c_str(), kQuiet[k].name, kinds(r.cases[k]).c_str());
  }
  return 0;
}
