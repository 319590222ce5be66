// CPU time per frame of the session recorder writing a 1080p H.264 stream of 3,000 frames to
// disk, beside ffmpeg remuxing the same stream into fragmented MP4 (-c copy, fragments at key
// frames) in the same run. ffmpeg makes the stream first (libx264, a key frame every 0.5 s).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "link/controller/record.h"
#include "link/controller/record_check.h"
#include "link/files/test_dir.h"
#include "proto/media/media.h"

// Compares CPU cost per frame of two ways to store the same video. The first call to stream()
// builds the input once, both as a file for ffmpeg and as in-memory records for the recorder, and
// both benchmarks skip with an error unless it holds kFrames records. The recorder runs in this
// process and is charged by the process CPU clock; ffmpeg runs as a child and is charged by its
// resource usage. Both report cpu_us_per_frame, so the two figures can be compared directly.
extern char** environ;

namespace tessary::link {
namespace {
namespace fs = std::filesystem;

constexpr int kFrames = 3000;

double cpu_seconds(rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Runs a command, waits for it, and returns the CPU time it used (user and system), or -1.
double run_cpu(std::vector<std::string> args) {
  // The pointers refer to the strings in args, which is taken by value and so outlives the spawn;
  // the list must end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage ru{};
  // wait4 reports the usage of this child alone; death by a signal or a nonzero exit status gives
  // -1.
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return cpu_seconds(ru);
}

struct Stream {
  testing::TestDir dir;
  fs::path h264;
  std::vector<std::vector<std::uint8_t>> records;

  Stream() {
    h264 = dir.path / "in.h264";
    std::size_t k = 0;
    for (const auto& au : testing::make_h264_stream(h264, 1920, 1080, kFrames, 15)) {
      proto::MediaHeader h;
      h.flags = au.key ? proto::media_flags::kKeyframe : 0;
      h.width = 1920;
      h.height = 1080;
      // Multiplying before dividing keeps rounding from adding up: frames 1, 2 and 3 get 33333,
      // 66666 and 100000.
      h.capture_us = k++ * 1'000'000 / 30;
      std::vector<std::uint8_t> r(proto::kMediaHeaderLen);
      h.write(r.data());
      r.insert(r.end(), au.annex_b.begin(), au.annex_b.end());
      records.push_back(std::move(r));
    }
  }
};

Stream& stream() {
  static Stream s;
  return s;
}

void BM_Recorder(benchmark::State& state) {
  Stream& s = stream();
  if (s.records.size() != kFrames) return state.SkipWithError("ffmpeg didn't make the stream");
  double cpu = 0;
  for (auto _ : state) {
    testing::TestDir out;
    timespec a, b;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    {
      // The inner scope destroys the recorder before the second clock reading, so the work of its
      // destructor is counted.
      Recorder r(out.path, "bench");
      for (const auto& rec : s.records)
        if (!r.write_record(rec)) return state.SkipWithError("write failed");
    }
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    // The nanosecond difference may be negative: from 1.9 s to 2.1 s gives 1 - 0.8 = 0.2.
    cpu += (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  }
  // For example, 0.3 s over 5 iterations is 20 us per frame.
  state.counters["cpu_us_per_frame"] = cpu / state.iterations() / kFrames * 1e6;
  std::size_t bytes = 0;
  for (const auto& rec : s.records) bytes += rec.size();
  state.counters["kib_per_frame"] = static_cast<double>(bytes) / kFrames / 1024;
}

void BM_FfmpegRemux(benchmark::State& state) {
  Stream& s = stream();
  if (s.records.size() != kFrames) return state.SkipWithError("ffmpeg didn't make the stream");
  double cpu = 0;
  for (auto _ : state) {
    testing::TestDir out;
    double c = run_cpu({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-framerate", "30", "-i", s.h264.string(), "-c",
                        "copy", "-movflags", "frag_keyframe+empty_moov+default_base_moof", (out.path / "o.mp4").string()});
    if (c < 0) return state.SkipWithError("ffmpeg failed");
    cpu += c;
    // Reports the child's CPU time as the iteration time, which takes effect through UseManualTime
    // at registration.
    state.SetIterationTime(c);
  }
  state.counters["cpu_us_per_frame"] = cpu / state.iterations() / kFrames * 1e6;
}

BENCHMARK(BM_Recorder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FfmpegRemux)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
}  // namespace tessary::link

BENCHMARK_MAIN();
