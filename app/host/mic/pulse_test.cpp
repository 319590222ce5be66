// The microphone on a real sound server: the controller's packets come out of tessary_mic_in
// as the tone they carry, and the device going away and coming back is reported.

#include <gtest/gtest.h>

#include <opus/opus.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstring>
#include <thread>

#include "app/host/audio/test_util.h"
#include "app/host/mic/mic.h"
#include "proto/media/media.h"
#include "tests/fixtures/pulse.h"

namespace tessary::app::mic {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> record_of(OpusEncoder* enc, std::uint32_t seq, std::size_t phase) {
  auto pcm = testutil::tone(440, 960, 1, 48000, 0.5f, phase);
  std::uint8_t packet[1000];
  int n = opus_encode_float(enc, pcm.data(), 960, packet, sizeof packet);
  proto::MediaHeader h;
  h.kind = proto::MediaKind::Audio;
  h.seq = seq;
  std::vector<std::uint8_t> rec(proto::kMediaHeaderLen + std::size_t(n));
  h.write(rec.data());
  std::memcpy(rec.data() + proto::kMediaHeaderLen, packet, std::size_t(n));
  return rec;
}

TEST(PulseMic, TheControllersToneComesOutOfTheMicrophoneSide) {
  auto pulse = testing::PulseServer::start({.virtual_mic = true});
  if (!pulse) GTEST_SKIP() << pulse.error();
  pulse->use_in_this_process();
  set_backend_factory(nullptr);

  testutil::TestSession t(1);
  EXPECT_EQ(find_virtual_mic(1).state, proto::MicState::Ready);
  ASSERT_TRUE(start_mic(t.s));
  auto& state = t.s.mic->shared->state.watch();

  // A program of the host records the microphone side while the controller talks.
  pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 48000, 1};
  int err = 0;
  pa_simple* rec = pa_simple_new(pulse->server().c_str(), "test", PA_STREAM_RECORD, "tessary_mic_in", "listener", &ss,
                                 nullptr, nullptr, &err);
  ASSERT_NE(rec, nullptr) << pa_strerror(err);
  std::vector<float> heard(48000);
  std::thread listener([&] { pa_simple_read(rec, heard.data(), heard.size() * 4, &err); });

  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t s = 1; s <= 50; ++s) {
    mic_sink_send(t.s, record_of(enc, s, (s - 1) * 960));
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  opus_encoder_destroy(enc);
  listener.join();
  pa_simple_free(rec);
  EXPECT_EQ(state.get().state, proto::MicState::Ready);
  EXPECT_NEAR(testutil::frequency(heard, 1), 440.0, 4.4);

  // The modules go away: noDevice within about a second; back: ready.
  std::string why;
  ASSERT_TRUE(pulse->virtual_mic("unload", &why)) << why;
  EXPECT_TRUE(testutil::eventually([&] { return state.get().state == proto::MicState::NoDevice; }, 2s))
      << proto::mic_state_name(state.get().state);
  ASSERT_TRUE(pulse->virtual_mic("load", &why)) << why;
  EXPECT_TRUE(testutil::eventually([&] { return state.get().state == proto::MicState::Ready; }, 2s))
      << proto::mic_state_name(state.get().state);
  stop_mic(t.s);
}

}  // namespace
}  // namespace tessary::app::mic
