// Click-to-packet latency of system sound on a private sound server: a 10 ms click is played
// into the default sink every 600 ms; we time from the moment the player handed it over until
// (a) the capture thread's packet carrying it reaches a session's audio queue, and (b) a bare
// libpulse recorder of the same monitor with 5 ms fragments sees it (the reference). Goal: our
// p50 and p99 within the reference's + 25 ms.

#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "app/host/audio/audio.h"
#include "proto/media/media.h"
#include "bench/sound/system_sound.h"
#include "tests/fixtures/pulse.h"

using namespace tessary::app;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_m;
std::vector<Clock::time_point> g_played, g_ours, g_reference;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::size_t(p * double(v.size() - 1))];
}

// Milliseconds from each click to the first detection after it.
std::vector<double> delays(const std::vector<Clock::time_point>& played, const std::vector<Clock::time_point>& seen) {
  std::vector<double> out;
  for (auto p : played) {
    auto it = std::lower_bound(seen.begin(), seen.end(), p);
    if (it != seen.end() && *it - p < std::chrono::milliseconds(500))
      out.push_back(std::chrono::duration<double, std::milli>(*it - p).count());
  }
  return out;
}

}  // namespace

int main() {
  host::HostSession session;
  auto pulse = tessary::bench::start_system_sound(session, {.virtual_mic = true});
  if (!pulse) return 1;
  std::atomic<bool> stop{false};

  std::thread ours([&] {
    while (!stop) {
      while (auto r = session.audio_queue->try_recv()) {
        auto h = tessary::proto::read_media_header(**r);
        if (h && (h->flags & tessary::proto::media_flags::kRunStart)) {
          std::lock_guard lock(g_m);
          g_ours.push_back(Clock::now());
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr rec_attr{std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1), 240 * 8};
  int err = 0;
  pa_simple* rec = pa_simple_new(pulse->server().c_str(), "reference", PA_STREAM_RECORD, "host_out.monitor", "reference",
                                 &ss, nullptr, &rec_attr, &err);
  std::thread reference([&] {
    std::vector<float> block(240 * 2);
    bool quiet = true;
    while (!stop && rec) {
      if (pa_simple_read(rec, block.data(), block.size() * 4, &err) < 0) break;
      bool loud = std::any_of(block.begin(), block.end(), [](float v) { return std::fabs(v) > 0.1f; });
      if (loud && quiet) {
        std::lock_guard lock(g_m);
        g_reference.push_back(Clock::now());
      }
      quiet = !loud;
    }
  });

  pa_buffer_attr play_attr{std::uint32_t(-1), 480 * 8 * 2, 0, std::uint32_t(-1), std::uint32_t(-1)};
  pa_simple* play = pa_simple_new(pulse->server().c_str(), "clicks", PA_STREAM_PLAYBACK, "host_out", "clicks", &ss,
                                  nullptr, &play_attr, &err);
  std::vector<float> silence(480 * 2, 0.0f), click(480 * 2, 0.8f);
  for (int i = 0; i < 1200 && play; ++i) {  // 12 s in 10 ms blocks, a click every 600 ms
    bool is_click = i % 60 == 30;
    pa_simple_write(play, is_click ? click.data() : silence.data(), silence.size() * 4, &err);
    if (is_click) {
      std::lock_guard lock(g_m);
      g_played.push_back(Clock::now());
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  ours.join();
  reference.join();
  if (play) pa_simple_free(play);
  if (rec) pa_simple_free(rec);
  audio::stop_system_audio(*session.audio);

  auto a = delays(g_played, g_ours), b = delays(g_played, g_reference);
  std::printf("click to packet (ms, %zu clicks): ours p50 %.1f p99 %.1f (%zu seen); bare recorder with 5 ms fragments "
              "p50 %.1f p99 %.1f (%zu seen); goal ours <= reference + 25 ms\n",
              g_played.size(), pct(a, 0.5), pct(a, 0.99), a.size(), pct(b, 0.5), pct(b, 0.99), b.size());
  return 0;
}
