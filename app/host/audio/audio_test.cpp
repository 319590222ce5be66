// The capture thread's rules over a scripted capture: silence and pauses, flushing, sharing
// packets between sessions, the device's own mix format, and failures.

#include "app/host/audio/audio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "app/host/audio/test_util.h"

namespace tessary::app::audio {
namespace {

using namespace std::chrono_literals;
using testutil::TestSession;

// One scripted packet. It owns its bytes, so a test's buffer may go away after add.
struct Item {
  Clock::duration due;  // after the stream started
  std::vector<std::uint8_t> bytes;
  std::uint32_t frames = 0;
};

// What the scripted capture delivers; shared with the capture thread.
struct Script {
  // Guards items, open_error and opens, which tests touch while the capture thread runs. The
  // device reads `converts` and `mix` without it, so a test sets those before it subscribes.
  std::mutex m;
  std::deque<Item> items;
  std::optional<std::string> open_error;
  bool converts = true;
  MixFormat mix;
  int opens = 0;

  void add(Clock::duration due, const void* data, std::size_t bytes, std::uint32_t frames) {
    std::lock_guard lock(m);
    Item it{due, std::vector<std::uint8_t>(bytes), frames};
    std::memcpy(it.bytes.data(), data, bytes);
    items.push_back(std::move(it));
  }
  // Float stereo, in 10 ms packets from `start`.
  void add_stereo(Clock::duration start, const std::vector<float>& samples) {
    // `at` counts floats, so 960 of them are 480 stereo frames or 10 ms. 48000 zeros from 100 ms
    // become 50 packets, due at 100 to 590 ms.
    for (std::size_t at = 0, n = 0; at < samples.size(); at += 960, ++n) {
      std::size_t len = std::min<std::size_t>(960, samples.size() - at);
      add(start + n * 10ms, samples.data() + at, len * 4, std::uint32_t(len / 2));
    }
  }
};

// Releases items by the clock, counted from the stream's construction. Items leave the shared
// script when they are read, so a stream opened later continues with what remains.
class ScriptedStream final : public LoopbackStream {
 public:
  ScriptedStream(std::shared_ptr<Script> s, CaptureFormat f) : s_(std::move(s)), f_(f), start_(Clock::now()) {}
  CaptureFormat format() const override { return f_; }
  Result<std::optional<CapturedPacket>> next_packet() override {
    std::lock_guard lock(s_->m);
    // Only the front item is examined, so items have to be added in order of their due time.
    if (s_->items.empty() || Clock::now() < start_ + s_->items.front().due) return std::optional<CapturedPacket>();
    // Kept in the stream because the returned packet points into these bytes; they last until the
    // next item is taken.
    held_ = std::move(s_->items.front());
    s_->items.pop_front();
    return std::optional<CapturedPacket>(CapturedPacket{held_.bytes.data(), held_.frames, false, Clock::now()});
  }
  Status release_packet() override { return {}; }

 private:
  std::shared_ptr<Script> s_;
  CaptureFormat f_;
  Clock::time_point start_;
  Item held_;
};

class ScriptedDevice final : public LoopbackDevice {
 public:
  explicit ScriptedDevice(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::string id() const override { return "speakers"; }
  Result<std::unique_ptr<LoopbackStream>> start_converted() override {
    if (!s_->converts) return fail("the device refuses float stereo");
    // The defaults of CaptureFormat are float stereo at 48 kHz, the very format start_converted
    // promises.
    return std::unique_ptr<LoopbackStream>(new ScriptedStream(s_, CaptureFormat{}));
  }
  Result<MixFormat> mix_format() override { return s_->mix; }
  Result<std::unique_ptr<LoopbackStream>> start_mix() override {
    auto f = classify_mix_format(s_->mix);
    if (!f) return fail(f.error());
    return std::unique_ptr<LoopbackStream>(new ScriptedStream(s_, *f));
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedSource final : public LoopbackSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<std::unique_ptr<LoopbackDevice>> open_default() override {
    std::lock_guard lock(s_->m);
    // Counted before the scripted error is returned, so a test can see retries that fail.
    ++s_->opens;
    if (s_->open_error) return fail(*s_->open_error);
    return std::unique_ptr<LoopbackDevice>(new ScriptedDevice(s_));
  }
  // The same id the device reports, so the once-a-second check never reopens the capture in these
  // tests.
  Result<std::string> default_device_id() override { return std::string("speakers"); }

 private:
  std::shared_ptr<Script> s_;
};

// Installs a fresh script for each test through the source factory. The factory shares ownership
// of it, so the capture thread can still use the script while the fixture is torn down.
class AudioThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = std::make_shared<Script>();
    set_source_factory([s = script] { return std::make_unique<ScriptedSource>(s); });
  }
  void TearDown() override {
    // The sessions have left; the thread notices the stop within its next wait.
    std::this_thread::sleep_for(30ms);
    set_source_factory(nullptr);
  }
  void subscribe(TestSession& t) { ASSERT_TRUE(start_system_audio(t.s)); }
  std::shared_ptr<Script> script;
};

struct Seen {
  std::uint32_t seq;
  std::uint8_t flags;
};
std::vector<Seen> headers(const std::vector<host::MediaRecord>& rs) {
  std::vector<Seen> out;
  for (const auto& r : rs) {
    auto h = proto::read_media_header(*r);
    EXPECT_TRUE(h && h->kind == proto::MediaKind::Audio);
    out.push_back({h->seq, h->flags});
  }
  return out;
}

// The 500 ms of zeros are 25 frames, of which 15 are sent and 10 dropped. Dropped frames take no
// number, so the sequence runs from 1 to 26 without a gap, and the second tone opens a flagged run
// at index 5 + 15 = 20.
TEST_F(AudioThreadTest, FifteenSilentFramesFollowTheLastLoudOneThenTheStreamPauses) {
  // 100 ms of tone, 500 ms of zeros (what an idle monitor delivers), 100 ms of tone, then no data.
  script->add_stereo(0ms, testutil::tone(440, 4800, 2));
  script->add_stereo(100ms, std::vector<float>(48000, 0.0f));
  script->add_stereo(600ms, testutil::tone(440, 4800, 2));
  TestSession t(1);
  subscribe(t);
  std::vector<host::MediaRecord> got;
  // 5 loud, 15 silent, 5 loud, then the flush of the gap adds one all-zero frame.
  ASSERT_TRUE(t.collect(got, 26, 5s));
  // Longer than the 60 ms after which the thread flushes, so a stray extra packet would have shown
  // up by now.
  std::this_thread::sleep_for(200ms);
  auto more = t.drain();
  EXPECT_TRUE(more.empty()) << more.size() << " packets after the pause";
  auto h = headers(got);
  ASSERT_EQ(h.size(), 26u);
  for (std::size_t i = 0; i < h.size(); ++i) {
    EXPECT_EQ(h[i].seq, i + 1);
    EXPECT_EQ(h[i].flags, (i == 0 || i == 20) ? 1 : 0) << "packet " << i;
  }
}

// The 1440 frames are one whole frame of 960 and 480 left over. The second tone comes long after
// the 60 ms limit, so the run has ended by then; its single frame is flagged and followed by the
// all-zero frame of its own flush, five packets in total.
TEST_F(AudioThreadTest, AGapWithoutDataFlushesThePartialFrameAndPauses) {
  // 30 ms of tone: one whole frame, then half a frame that only the idle flush can send.
  script->add_stereo(0ms, testutil::tone(440, 1440, 2));
  script->add_stereo(400ms, testutil::tone(440, 960, 2));
  TestSession t(2);
  subscribe(t);
  std::vector<host::MediaRecord> got;
  ASSERT_TRUE(t.collect(got, 5, 3s));
  auto h = headers(got);
  // frame, padded half frame, the all-zero frame, pause; the next sound is flagged.
  ASSERT_EQ(h.size(), 5u);
  std::vector<std::uint8_t> flags;
  for (auto& x : h) flags.push_back(x.flags);
  EXPECT_EQ(flags, (std::vector<std::uint8_t>{1, 0, 0, 1, 0}));
}

// `stuck` never reads, `reader` keeps up and `late` joins in the middle. All three draw on one
// capture, so the numbers show who received what: `stuck` keeps the first 16 packets and loses the
// later ones, while `reader` gets all 50.
TEST_F(AudioThreadTest, SubscribersShareEachPacketAndAFullQueueHurtsOnlyItsOwner) {
  script->add_stereo(0ms, testutil::tone(440, 48000, 2));
  TestSession stuck(10), reader(11), late(12);
  subscribe(stuck);
  subscribe(reader);
  std::vector<host::MediaRecord> from_reader, from_late;
  // Drains both reading sessions on every poll, so neither queue fills up while the test waits for
  // its condition.
  auto pump = [&](auto until) {
    testutil::eventually([&] {
      auto a = reader.drain();
      from_reader.insert(from_reader.end(), a.begin(), a.end());
      auto b = late.drain();
      from_late.insert(from_late.end(), b.begin(), b.end());
      return until();
    }, 5s);
  };
  pump([&] { return from_reader.size() >= 15; });
  subscribe(late);
  pump([&] { return from_reader.size() >= 50; });

  auto r = headers(from_reader);
  ASSERT_EQ(r.size(), 50u);
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].seq, i + 1);
  auto s = headers(stuck.drain());
  ASSERT_EQ(s.size(), host::kAudioQueueCapacity);
  EXPECT_EQ(s.front().seq, 1u);
  EXPECT_EQ(s.back().seq, 16u);
  auto l = headers(from_late);
  ASSERT_FALSE(l.empty());
  // The run began long before, yet a session's first packet is flagged for it alone; `reader` gets
  // the same packet plain.
  EXPECT_EQ(l.front().flags, 1);
  EXPECT_GT(l.front().seq, 15u);
  for (std::size_t i = 1; i < l.size(); ++i) {
    EXPECT_EQ(l[i].flags, 0);
    EXPECT_EQ(l[i].seq, l.front().seq + i);
  }

  // Everybody leaves and somebody comes back at once: a new thread, counting from 1.
  for (auto* t : {&stuck, &reader, &late}) {
    // The last of these calls empties the list, which stops the thread and clears the registry, so
    // the next subscriber gets a new encoder state.
    stop_system_audio(*t->s.audio);
    t->s.audio.reset();
  }
  script->add_stereo(0ms, testutil::tone(440, 4800, 2));
  TestSession again(13);
  subscribe(again);
  std::vector<host::MediaRecord> got;
  ASSERT_TRUE(again.collect(got, 1, 3s));
  EXPECT_EQ(headers(got).front().seq, 1u);
}

// Runs the whole fallback path: refusal of the converted format, classification, 24-bit decoding,
// folding and resampling. All six channels carry the same tone, so folding leaves its level
// unchanged.
TEST_F(AudioThreadTest, TheMixFormatIsFoldedToStereoAndResampledTo48k) {
  // 44.1 kHz, six channels, 24-bit integers: the device refuses the converted format.
  script->converts = false;
  script->mix = MixFormat{0xFFFE, std::array<std::uint8_t, 16>{1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71},
                          24, 6, 44100, 18};
  auto t44 = testutil::tone(1000, 44100, 1, 44100);
  std::vector<std::uint8_t> bytes;
  for (float v : t44) {
    // Scaled by the largest positive 24-bit value, so a peak of 1.0 still fits. The low three
    // bytes are then written little-endian.
    auto s = std::int32_t(std::lround(v * 8388607.0f));
    for (int c = 0; c < 6; ++c)
      for (int b = 0; b < 3; ++b) bytes.push_back(std::uint8_t(std::uint32_t(s) >> (8 * b)));
  }
  // 441 frames of 18 bytes are 10 ms at 44.1 kHz.
  for (std::size_t at = 0, n = 0; at < bytes.size(); at += 441 * 18, ++n)
    script->add(n * 10ms, bytes.data() + at, std::min<std::size_t>(441 * 18, bytes.size() - at),
                std::uint32_t(std::min<std::size_t>(441 * 18, bytes.size() - at) / 18));
  TestSession t(20, 64);
  subscribe(t);
  std::vector<host::MediaRecord> got;
  // The result is ignored because fewer than 51 packets can be correct; the bounds below decide.
  t.collect(got, 51, 3s);
  // One second at 48 kHz is 50 frames; the flush may add the padded tail and a zero frame.
  EXPECT_GE(got.size(), 50u);
  EXPECT_LE(got.size(), 52u);
  auto pcm = testutil::decode_records(got, 2);
  // Played at 48 kHz without resampling, the tone would come out near 1088 Hz, far outside the
  // tolerance.
  EXPECT_NEAR(testutil::frequency(pcm, 2), 1000.0, 10.0);
}

// The scripted error makes each open fail until it is cleared, with the thread retrying after 2 s.
// The version must hold still over a repeated failure and the text must vanish after a successful
// open.
TEST_F(AudioThreadTest, OpenFailuresArePublishedOnceAndClearedWhenTheDeviceComesBack) {
  script->open_error = "no default audio output device";
  TestSession first(30);
  subscribe(first);
  auto& failure = first.s.audio->failure();
  ASSERT_TRUE(testutil::eventually([&] { return failure.get().has_value(); }, 2s));
  EXPECT_EQ(*failure.get(), "no default audio output device");
  EXPECT_EQ(std::get<proto::HostMsg::Notice>(failure_notice(failure.get()).v).notice,
            proto::Notice{proto::Notice::AudioFailed{"no default audio output device"}});
  auto version = failure.version();

  // A session that subscribes now is told at once; one whose send queue refuses is not
  // subscribed at all.
  TestSession second(31), refused(32);
  subscribe(second);
  ASSERT_EQ(second.sent.size(), 1u);
  EXPECT_EQ(second.sent[0], failure_notice(std::string("no default audio output device")));
  refused.refuse = true;
  EXPECT_FALSE(start_system_audio(refused.s));
  EXPECT_FALSE(refused.s.audio);
  {
    std::lock_guard lock(first.s.audio->shared()->m);
    // Only `first` and `second` remain: the refused session was added and then taken out again.
    EXPECT_EQ(first.s.audio->shared()->subscribers.size(), 2u);
  }

  // The retry fails the same way: no change, so nobody is woken.
  ASSERT_TRUE(testutil::eventually([&] { std::lock_guard l(script->m); return script->opens >= 2; }, 3s));
  EXPECT_EQ(failure.version(), version);

  {
    std::lock_guard lock(script->m);
    script->open_error.reset();
  }
  ASSERT_TRUE(testutil::eventually([&] { return !failure.get().has_value(); }, 3s));
  EXPECT_EQ(failure_notice(std::nullopt), proto::HostMsg{proto::HostMsg::Notice{proto::Notice{proto::Notice::AudioRecovered{}}}});
}

// Each row expects either a sample kind or the exact error text. The last row fails on its block
// size, since 3 bytes are 24 bits and two 16-bit channels need 32.
TEST(MixFormat, Classification) {
  using A = std::array<std::uint8_t, 16>;
  const A pcm{1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  const A flt{3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  // A known tail with an unknown leading code, so the identifier itself has to appear in the
  // error.
  const A odd{0x92, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  struct Case {
    MixFormat f;
    std::optional<SampleKind> kind;
    std::string error;
  } cases[] = {
      {{1, {}, 16, 2, 44100, 4}, SampleKind::I16, ""},
      {{1, {}, 24, 2, 48000, 6}, SampleKind::I24, ""},
      {{3, {}, 32, 8, 48000, 32}, SampleKind::F32, ""},
      {{0xFFFE, pcm, 32, 2, 96000, 8}, SampleKind::I32, ""},
      {{0xFFFE, flt, 32, 6, 48000, 24}, SampleKind::F32, ""},
      {{0xFFFE, odd, 16, 2, 48000, 4}, {}, "unsupported mix format {00000092-0000-0010-8000-00AA00389B71}"},
      {{0xFFFE, {}, 16, 2, 48000, 4}, {}, "unsupported mix format 0xfffe"},
      {{0x55, {}, 16, 2, 48000, 4}, {}, "unsupported mix format 0x55"},
      {{3, {}, 64, 2, 48000, 16}, {}, "unsupported sample format (64 bits, float=true)"},
      {{1, {}, 8, 2, 48000, 2}, {}, "unsupported sample format (8 bits, float=false)"},
      {{1, {}, 16, 0, 48000, 4}, {}, "invalid mix format"},
      {{1, {}, 16, 2, 0, 4}, {}, "invalid mix format"},
      {{1, {}, 16, 2, 48000, 3}, {}, "invalid mix format"},
  };
  for (const auto& c : cases) {
    auto r = classify_mix_format(c.f);
    if (c.kind) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->kind, *c.kind);
      EXPECT_EQ(r->rate, c.f.rate);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(MixFormat, SamplesAndChannelsFoldToStereo) {
  const std::uint8_t i16[] = {0x00, 0x80};        // -32768
  const std::uint8_t i24[] = {0xFF, 0xFF, 0x7F};  // 8388607
  const std::uint8_t i32[] = {0, 0, 0, 0x40};     // 2^30
  EXPECT_FLOAT_EQ(sample_to_f32(SampleKind::I16, i16), -1.0f);
  EXPECT_FLOAT_EQ(sample_to_f32(SampleKind::I24, i24), 8388607.0f / 8388608.0f);
  EXPECT_FLOAT_EQ(sample_to_f32(SampleKind::I32, i32), 0.5f);

  // Channels hold 1, 2, 3, ... as floats: front left, front right, centre, LFE, surrounds.
  auto frame = [](unsigned n) {
    std::vector<std::uint8_t> b(n * 4);
    for (unsigned i = 0; i < n; ++i) {
      float v = float(i + 1);
      std::memcpy(b.data() + 4 * i, &v, 4);
    }
    return b;
  };
  const float h = 0.70710677f;
  // The fourth channel, holding 4, appears in no expected value. For six channels the left side is
  // (1 + 0.7071 × 8) / 2.4142, about 2.757. The row with ten channels expects the same as the one
  // with eight.
  struct Case {
    unsigned channels;
    float l, r;
  } cases[] = {
      {1, 1, 1},
      {2, 1, 2},
      {4, (1 + h * 3) / 1.7071068f, (2 + h * 3) / 1.7071068f},
      {6, (1 + h * (3 + 5)) / 2.4142137f, (2 + h * (3 + 6)) / 2.4142137f},
      {8, (1 + h * (3 + 5 + 7)) / 3.1213205f, (2 + h * (3 + 6 + 8)) / 3.1213205f},
      {10, (1 + h * (3 + 5 + 7)) / 3.1213205f, (2 + h * (3 + 6 + 8)) / 3.1213205f},
  };
  for (const auto& c : cases) {
    auto f = frame(c.channels);
    Stereo s = frame_to_stereo(SampleKind::F32, c.channels, f.data());
    EXPECT_FLOAT_EQ(s.l, c.l) << c.channels;
    EXPECT_FLOAT_EQ(s.r, c.r) << c.channels;
  }
}

TEST(MixFormat, ResamplerCarriesItsPositionAcrossPackets) {
  // 44.1 kHz in ten packets of 441 frames: 4800 frames out, the same as in one piece.
  std::vector<Stereo> in(4410);
  // On a ramp, each interpolated value equals the input index it was read from, so a wrong
  // position shows directly in the output.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = {float(i), -float(i)};
  Resampler whole{44100.0 / 48000.0, 1.0, {}}, pieces = whole;
  std::vector<float> a, b;
  whole.run(in, a);
  for (std::size_t at = 0; at < in.size(); at += 441) pieces.run(std::span(in).subspan(at, 441), b);
  EXPECT_EQ(a.size(), b.size());
  // The first output sits on input frame 0 and the last input frame is 4409, so 4409 / 0.91875
  // leaves room for 4799 outputs, one short of 4800.
  EXPECT_NEAR(double(a.size() / 2), 4800.0, 1.0);
  // The tolerance covers rounding, as the split run subtracts each packet's length from its
  // position and the whole run doesn't.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) ASSERT_NEAR(a[i], b[i], 1e-3) << i;
  // Output k sits at input position 1 + k × step, interpolated from the frame before.
  EXPECT_FLOAT_EQ(a[2 * 10], float(10 * 44100.0 / 48000.0));
}

}  // namespace
}  // namespace tessary::app::audio
