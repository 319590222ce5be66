// The host's capture + encoding pipeline on Xvfb 1920×1080 against ffmpeg's screen grabber with
// x264 (ultrafast, zerolatency) at the same frame rate and bit rate, both pinned to the same two
// cores, while a separate drawing process makes typing, scrolling, full motion or nothing.
// Prints CPU-seconds per second of each (Xvfb's own CPU apart), capture-to-record latency and
// sustained frame rates.
//
//   bench_video_screen [seconds per run, default 10]

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/host/capture/x11.h"
#include "app/host/pipeline.h"
#include "proto/media/media.h"
#include "tests/fixtures/xvfb.h"

using namespace tessary;
using namespace tessary::app::host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFps = 30;
// Both encoders get this one figure: ours through the pipeline's settings, ffmpeg as its target
// rate, peak rate and buffer size.
constexpr std::uint32_t kKbps = 8000;

// A pid of 0 means the calling thread. Threads and child processes started afterwards inherit the
// mask, so pinning has to come before the work it should confine.
void pin(pid_t pid, std::initializer_list<int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

// User and system time of all threads of this process. Child processes aren't included, so the
// drawer and ffmpeg don't show up in our own figure.
double cpu_seconds_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads a process's CPU time so far from /proc, and gives 0 when the line can't be read or is too
// short.
double cpu_seconds_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the split
  // into fields starts after the last one.
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  if (fields.size() < 13) return 0;
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

enum class Scene { Typing, Scrolling, Motion, Idle };
const char* name(Scene s) {
  switch (s) {
    case Scene::Typing: return "typing";
    case Scene::Scrolling: return "scrolling";
    case Scene::Motion: return "full motion";
    case Scene::Idle: return "idle";
  }
  return "";
}

// A separate process that draws the scene until it is killed, on a core of its own.
pid_t start_drawer(const std::string& display, Scene scene) {
  // The parent returns at once with the pid. The child never returns to the caller: it opens its
  // own X connection and draws until end() kills it.
  pid_t pid = fork();
  if (pid != 0) return pid;
  pin(0, {3});
  auto c = testing::XClient::connect(display);
  // Unlike exit, _exit leaves alone the stdio buffers and exit handlers copied from the parent,
  // which would otherwise run or print twice.
  if (!c) _exit(1);
  c->fill(0, 0, 1920, 1080, 0xf0f0f0);
  for (int i = 0; i < 40; ++i) c->fill(100, 80 + i * 22, 600 + (i * 37) % 900, 14, 0x303030);
  int n = 0;
  for (;;) {
    ++n;
    switch (scene) {
      case Scene::Typing: {  // ten characters a second along lines of text
        int col = n % 120, line = (n / 120) % 40;
        c->fill(100 + col * 9, 80 + line * 22, 8, 14, 0x101010);
        std::this_thread::sleep_for(100ms);
        break;
      }
      case Scene::Scrolling:  // a page moving up 20 pixels at 30 steps a second
        c->copy(100, 100, 1400, 880, 100, 80);
        // Clears the 20 rows the copy left behind at the bottom, before a new text line of varying
        // width goes there.
        c->fill(100, 960, 1400, 20, 0xf0f0f0);
        c->fill(100, 962, 200 + (n * 53) % 1100, 14, 0x202020);
        std::this_thread::sleep_for(33ms);
        break;
      case Scene::Motion:  // every pixel changes
        c->fill(0, 0, 1920, 1080, static_cast<std::uint32_t>(n * 0x010203) & 0xffffff);
        c->fill((n * 17) % 1800, (n * 11) % 1000, 120, 80, 0xffffff);
        // At most 200 steps a second, well above the 60 frames a second asked for in this scene,
        // so drawing doesn't hold back the encoders.
        std::this_thread::sleep_for(5ms);
        break;
      case Scene::Idle:
        std::this_thread::sleep_for(1s);
        break;
    }
  }
}

// Waits until the process is gone, so that one run's drawer can't draw into the next run.
void end(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// What the pipeline has delivered. The video callback fills it while the measuring thread reads,
// so every access to the fields holds the mutex.
struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> arrivals;  // arrival, capture time (media µs)
};

// The host's pipeline with its output ending in a counter. The pipeline is the last member and so
// destroyed first, before the sink and control its callback uses.
struct Ours {
  std::shared_ptr<CaptureRegistry> registry = std::make_shared<CaptureRegistry>([] { return make_x11_capture_backend(); });
  std::shared_ptr<PipelineControl> control = std::make_shared<PipelineControl>();
  Sink sink;
  std::unique_ptr<PipelineHandle> pipeline;

  explicit Ours(std::uint8_t fps) {
    control->flow = std::make_shared<link::FlowState>();
    control->cursors = std::make_shared<link::host::CursorCache>();
    control->settings.fps = fps;
    control->settings.bitrate_kbps = kKbps;
    // A fixed rate, as ffmpeg is given, keeps the two comparable.
    control->settings.adaptive = false;
    PipelineParams p;
    p.control = control;
    p.captures = registry;
    p.makers = EncoderMakers::platform();
    // Messages other than video are dropped but reported as queued, so the pipeline never meets a
    // refusal here.
    p.push = [](const proto::HostMsg&) { return link::host::PushResult::Queued; };
    p.video = [this](std::vector<std::uint8_t>& r) {
      // The media header starts after the record's first four bytes.
      auto h = proto::read_media_header(std::span(r).subspan(4));
      // An instant controller: every record counts as delivered at once.
      link::flow_record_ack(*control->flow, h->seq);
      std::lock_guard lock(sink.mutex);
      sink.records++;
      sink.bytes += r.size();
      sink.arrivals.emplace_back(Clock::now(), h->capture_us);
      sink.cv.notify_all();
      return rt::SendResult::Ok;
    };
    pipeline = std::make_unique<PipelineHandle>(std::move(p));
  }
  ~Ours() {
    pipeline->stop();
    registry->wait_idle(5s);
  }
  std::uint64_t records() {
    std::lock_guard lock(sink.mutex);
    return sink.records;
  }
};

struct Figures {
  double cpu = 0;  // CPU-seconds per second
  double fps = 0;
  double xvfb = 0;
};

Figures run_ours(testing::Xvfb& x, Scene scene, int seconds) {
  pid_t drawer = start_drawer(x.display(), scene);
  std::this_thread::sleep_for(500ms);
  Ours ours(scene == Scene::Motion ? 60 : kFps);
  // Idle is measured once the repeats after the last change are over.
  std::this_thread::sleep_for(scene == Scene::Idle ? 2s : 1s);
  // Baselines are taken after the warm-up, so start-up cost stays out of the figures. 3
  // CPU-seconds used over 10 s would read as 0.3.
  double c0 = cpu_seconds_self(), x0 = cpu_seconds_of(x.pid());
  auto r0 = ours.records();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  Figures f{(cpu_seconds_self() - c0) / dt, (ours.records() - r0) / dt, (cpu_seconds_of(x.pid()) - x0) / dt};
  end(drawer);
  return f;
}

// Same scene, warm-up and window as run_ours, but the CPU time is read from ffmpeg's own process.
Figures run_ffmpeg(testing::Xvfb& x, Scene scene, int seconds) {
  pid_t drawer = start_drawer(x.display(), scene);
  std::this_thread::sleep_for(500ms);
  const int fps = scene == Scene::Motion ? 60 : kFps;
  // Named before the fork, so that the child writes and the parent reads the same path.
  std::string log = "/tmp/bench_video_ffmpeg_" + std::to_string(getpid()) + ".log";
  pid_t pid = fork();
  if (pid == 0) {
    pin(0, {0, 1});
    freopen(log.c_str(), "w", stderr);
    std::string rate = std::to_string(fps), kbps = std::to_string(kKbps) + "k";
    // The stats option keeps the progress line, which gives the frame rate, despite the error-only
    // log level. The null output encodes without storing anything.
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-stats", "-f", "x11grab",
           "-framerate", rate.c_str(), "-video_size", "1920x1080", "-i", x.display().c_str(), "-c:v", "libx264",
           "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", kbps.c_str(), "-maxrate", kbps.c_str(), "-bufsize",
           kbps.c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(scene == Scene::Idle ? 2s : 1s);
  double c0 = cpu_seconds_of(pid), x0 = cpu_seconds_of(x.pid());
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  Figures f{(cpu_seconds_of(pid) - c0) / dt, 0, (cpu_seconds_of(x.pid()) - x0) / dt};
  // An interrupt lets ffmpeg finish and write its last progress line. It gets about 3 s (300 waits
  // of 10 ms) before end() kills it.
  kill(pid, SIGINT);
  int status = 0;
  for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  end(pid);
  end(drawer);
  // The frame count of the whole run from its last progress line, over the run's length.
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto at = all.rfind("fps=");
  // Skips the four characters of the key; atof passes over any padding. Without a progress line
  // the rate stays 0.
  if (at != std::string::npos) f.fps = std::atof(all.c_str() + at + 4);
  std::remove(log.c_str());
  return f;
}

// Draws one small change at a time and times how long a record showing it takes to reach the sink.
// Changes with no such record within 2 s are left out.
void latency(testing::Xvfb& x) {
  auto client = testing::XClient::connect(x.display());
  if (!client) return;
  client->fill(0, 0, 1920, 1080, 0xf0f0f0);
  Ours ours(60);
  std::this_thread::sleep_for(1s);
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    // 100 ms apart, so the repeats of a still picture (from 200 ms on) never interfere.
    std::this_thread::sleep_for(100ms);
    client->fill(200 + (i % 50) * 12, 300, 10, 14, 0x101010);  // returns once the server drew it
    auto drawn = Clock::now();
    auto drawn_us = proto::media_time_us(drawn);
    std::unique_lock lock(ours.sink.mutex);
    // A record counts if it arrived after the drawing call returned and was captured no more than
    // 20 ms before that: with drawn_us at 1,000,000, from 980,000 on. The condition is also tested
    // before waiting, so a record that came before the lock was taken isn't missed.
    bool got = ours.sink.cv.wait_for(lock, 2s, [&] {
      return !ours.sink.arrivals.empty() && ours.sink.arrivals.back().first > drawn &&
             ours.sink.arrivals.back().second + 20000 >= drawn_us;
    });
    if (got) ms.push_back(std::chrono::duration<double, std::milli>(ours.sink.arrivals.back().first - drawn).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  // With 200 samples, p50 is the sorted entry at index 100 and p99 the one at 198.
  std::printf("capture-to-record latency at 1080p (%zu changes): p50 %.1f ms, p99 %.1f ms\n", ms.size(),
              ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  auto x = testing::Xvfb::start({.width = 1920, .height = 1080});
  if (!x) {
    std::fprintf(stderr, "can't run: %s\n", x.error().c_str());
    return 1;
  }
  pin(x->pid(), {2});
  // The capture backend is made without a display argument, so the environment has to name it
  // before the first pipeline starts.
  setenv("DISPLAY", x->display().c_str(), 1);
  // Done before any pipeline exists, so its threads inherit cores 0 and 1; the X server has core 2
  // and the drawer moves itself to core 3.
  pin(0, {0, 1});
  std::printf("Xvfb 1920x1080, %d fps (full motion 60), %u kbit/s, %d s per run, both pinned to CPUs 0-1\n", kFps,
              kKbps, seconds);
  std::printf("%-12s %14s %14s %8s %10s %10s %9s\n", "scene", "ours cpu-s/s", "ffmpeg cpu-s/s", "ratio", "ours fps",
              "ffmpeg fps", "Xvfb ours/ffmpeg");
  for (Scene s : {Scene::Typing, Scene::Scrolling, Scene::Idle, Scene::Motion}) {
    // One after the other: our pipeline is torn down when run_ours returns, so the two never
    // compete for the shared cores.
    Figures o = run_ours(*x, s, seconds);
    Figures f = run_ffmpeg(*x, s, seconds);
    std::printf("%-12s %14.3f %14.3f %8.2f %10.1f %10.1f %6.2f/%.2f\n", name(s), o.cpu, f.cpu,
                f.cpu > 0 ? o.cpu / f.cpu : 0.0, o.fps, f.fps, o.xvfb, f.xvfb);
    // Shows each row as it is finished, and leaves the buffer empty before the next fork copies
    // it.
    std::fflush(stdout);
  }
  latency(*x);
  return 0;
}
