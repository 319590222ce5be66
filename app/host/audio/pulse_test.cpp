// System sound from a real sound server: a tone played into the default sink comes back from
// the packets, losing the sink (with the microphone's sink still there) is a failure that
// clears when it returns, and an idle sink delivers no packets at all.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/host/audio/audio.h"
#include "app/host/audio/pulse_client.h"
#include "app/host/audio/test_util.h"
#include "tests/fixtures/pulse.h"

namespace tessary::app::audio {
namespace {

using namespace std::chrono_literals;

std::string write_tone_file(const std::string& path, double hz, double seconds) {
  auto samples = testutil::tone(hz, std::size_t(48000 * seconds), 2);
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
  return path;
}

std::string module_of(const testing::PulseServer& p, const std::string& arg) {
  std::string out;
  p.pactl({"list", "short", "modules"}, &out);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find(arg) != std::string::npos) return line.substr(0, line.find('\t'));
  return "";
}

TEST(PulseSound, ATonePlayedIntoTheSinkComesBackFromThePackets) {
  auto pulse = testing::PulseServer::start({.virtual_mic = true});
  if (!pulse) GTEST_SKIP() << pulse.error();
  pulse->use_in_this_process();
  set_source_factory(nullptr);

  testutil::TestSession t(1, 256);
  ASSERT_TRUE(start_system_audio(t.s));
  auto& failure = t.s.audio->failure();
  std::this_thread::sleep_for(300ms);  // the capture opens
  EXPECT_FALSE(failure.get().has_value()) << *failure.get();
  t.drain();  // silence of an idle monitor sends nothing

  std::string file = write_tone_file("/tmp/tessary-tone-" + std::to_string(getpid()) + ".raw", 997, 1.0);
  std::thread player([&] {
    pulse->run({"pacat", "--playback", "--device=host_out", "--format=float32le", "--rate=48000", "--channels=2",
                "--raw", file});
  });
  std::vector<host::MediaRecord> got;
  t.collect(got, 50, 5s);
  player.join();
  std::remove(file.c_str());
  ASSERT_GE(got.size(), 40u);
  auto first = proto::read_media_header(*got.front());
  EXPECT_EQ(first->flags, proto::media_flags::kRunStart);
  auto pcm = testutil::decode_records(got, 2);
  EXPECT_NEAR(testutil::frequency(pcm, 2), 997.0, 9.97);

  // The host's sink goes away: the default falls to the microphone's sink, which isn't an
  // output device.
  std::string module = module_of(*pulse, "sink_name=host_out");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(pulse->pactl({"unload-module", module}));
  ASSERT_TRUE(testutil::eventually([&] { return failure.get().has_value(); }, 5s));
  EXPECT_TRUE(failure.get()->starts_with("no default audio output device")) << *failure.get();

  ASSERT_TRUE(pulse->pactl({"load-module", "module-null-sink", "sink_name=host_out", "format=float32le", "rate=48000",
                            "channels=2"}));
  EXPECT_TRUE(testutil::eventually([&] { return !failure.get().has_value(); }, 5s)) << *failure.get();
}

// Frames the stream delivers until `done` holds, polled the way the capture thread polls it; the
// stream is drained once more after `done` first holds.
template <class Done>
std::size_t frames_until(LoopbackStream& s, Done done) {
  std::size_t frames = 0;
  for (bool last = false; !last;) {
    last = done();
    for (;;) {
      auto p = s.next_packet();
      if (!p || !*p) break;
      frames += (**p).frames;
      EXPECT_TRUE(s.release_packet());
    }
    if (!last) std::this_thread::sleep_for(5ms);
  }
  return frames;
}

std::size_t frames_within(LoopbackStream& s, std::chrono::milliseconds d) {
  const auto end = Clock::now() + d;
  return frames_until(s, [&] { return Clock::now() >= end; });
}

TEST(PulseSound, TheMonitorDeliversPacketsOnlyWhileSomethingPlaysIntoTheSink) {
  auto pulse = testing::PulseServer::start({.virtual_mic = true});
  if (!pulse) GTEST_SKIP() << pulse.error();
  pulse->use_in_this_process();
  auto source = make_pulse_source();
  auto device = source->open_default();
  ASSERT_TRUE(device) << device.error().to_string();
  auto stream = (*device)->start_converted();
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_EQ(frames_within(**stream, 300ms), 0u);

  std::string file = write_tone_file("/tmp/tessary-tone-" + std::to_string(getpid()) + ".raw", 440, 1.0);
  // Counts over the whole of a one-second tone played into `sink`, however late the player starts.
  auto frames_while_playing_into = [&](const std::string& sink) {
    std::atomic<bool> done{false};
    std::thread player([&] {
      pulse->run({"pacat", "--playback", "--device=" + sink, "--format=float32le", "--rate=48000", "--channels=2", "--raw",
                  file});
      done = true;
    });
    std::size_t frames = frames_until(**stream, [&] { return done.load(); });
    player.join();
    return frames;
  };
  // Another sink (the microphone's) playing leaves this one idle.
  EXPECT_EQ(frames_while_playing_into(app::pulse::kMicSink), 0u);
  EXPECT_GT(frames_while_playing_into("host_out"), 48000u / 2);
  std::remove(file.c_str());
  // What the sink still rendered comes through; then nothing again.
  frames_within(**stream, 1s);
  EXPECT_EQ(frames_within(**stream, 300ms), 0u);
}

}  // namespace
}  // namespace tessary::app::audio
