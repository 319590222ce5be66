// Opus cost per 20 ms frame of system sound, against ffmpeg's libopus encoder with the same
// settings (48 kHz stereo float, 96 kbit/s, complexity 8, 20 ms frames) on the same PCM.
// Goal: ours ≤ 1.2 × the reference.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <vector>

#include "app/host/audio/audio.h"

using namespace tessary::app::audio;

namespace {

// Ten seconds of a chord with a slow sweep and some noise: music-like, never silent.
std::vector<float> program(std::size_t frames) {
  std::vector<float> s(frames * 2);
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < frames; ++i) {
    double t = double(i) / 48000;
    double v = 0.2 * std::sin(2 * std::numbers::pi * 220 * t) + 0.15 * std::sin(2 * std::numbers::pi * 277.2 * t) +
               0.1 * std::sin(2 * std::numbers::pi * (330 + 200 * std::sin(t)) * t);
    noise = noise * 1664525 + 1013904223;
    v += 0.02 * (double(noise >> 8) / double(1 << 24) - 0.5);
    s[2 * i] = float(v);
    s[2 * i + 1] = float(v * 0.9);
  }
  return s;
}

double cpu_seconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  const std::size_t frames = 48000 * 10, packets = frames / 960;
  auto pcm = program(frames);

  // Ours: the capture thread's encoder and fan-out with one subscriber.
  auto st = make_audio_encoder();
  if (!st) return 1;
  AudioShared shared;
  auto queue = std::make_shared<tessary::app::host::AudioQueue>(packets + 1);
  shared.subscribers.push_back({tessary::app::host::AudioQueueSender(queue), 1, true});
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    while (queue->try_recv()) {
    }
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < packets; ++k) {
      std::copy_n(pcm.begin() + std::ptrdiff_t(k * kFrameSamples), kFrameSamples, st->frame.begin());
      if (!encode_audio_frame(shared, *st, t0)) return 1;
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  double ours_ms = best / double(packets) * 1e3;

  // The reference: ffmpeg on the same samples, its CPU time, best of five; the cost of a run
  // over a tenth of a second is taken off, so that start-up doesn't count.
  auto run_ffmpeg = [](const std::vector<float>& samples) {
    std::string file = "/tmp/bench_opus_" + std::to_string(getpid()) + ".f32";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
    double best_run = 1e9;
    for (int round = 0; round < 5; ++round) {
      rusage before{}, after{};
      getrusage(RUSAGE_CHILDREN, &before);
      pid_t pid = fork();
      if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-f", "f32le",
               "-ar", "48000", "-ac", "2", "-i", file.c_str(), "-c:a", "libopus", "-b:a", "96k", "-compression_level",
               "8", "-frame_duration", "20", "-application", "audio", "-f", "null", "-", nullptr);
        _exit(127);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      getrusage(RUSAGE_CHILDREN, &after);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
      best_run = std::min(best_run, cpu_seconds(after) - cpu_seconds(before));
    }
    std::remove(file.c_str());
    return best_run;
  };
  const std::size_t short_frames = 4800;
  double long_run = run_ffmpeg(pcm), short_run = run_ffmpeg(std::vector<float>(pcm.begin(), pcm.begin() + short_frames * 2));
  if (long_run < 0 || short_run < 0) std::printf("ffmpeg failed (is it installed with libopus?)\n");
  double ref_ms = (long_run - short_run) / double(packets - short_frames / 960) * 1e3;
  std::printf("opus per 20 ms frame: ours %.3f ms, ffmpeg libopus %.3f ms (start-up taken off), ratio %.2f (goal <= 1.2)\n",
              ours_ms, ref_ms, ref_ms > 0 ? ours_ms / ref_ms : 0.0);
  return 0;
}
