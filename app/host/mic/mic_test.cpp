// The microphone's rules over a scripted device: formats, loss concealment, skipping ahead,
// output conversion, the owner slot and the device's refusals.

#include "app/host/mic/mic.h"

#include <gtest/gtest.h>

#include <opus/opus.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "app/host/audio/test_util.h"
#include "proto/media/media.h"
#include "tests/fixtures/process.h"

namespace tessary::app::mic {
namespace {

using namespace std::chrono_literals;
using audio::SampleKind;

// Drives the microphone's rules from parsed wave-format bytes to the samples that reach a device.
// The lower tests feed encoded records straight into a jitter buffer and drain it through the
// resampler. The thread tests install a backend factory first, so that start_mic meets scripted
// devices instead of a sound server. Test and scripted devices share one MicScript: the test sets
// what the device offers or refuses, and the outputs append the bytes they were given. Its mutex
// has to be held while a microphone thread is running.
std::vector<std::uint8_t> wave(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t block,
                               std::uint16_t bits, std::size_t size = 18, std::uint16_t sub = 0) {
  std::vector<std::uint8_t> b(size, 0);
  auto put = [&](std::size_t at, std::uint32_t v, unsigned n) {
    // Writes the low byte first and drops whatever falls past the end, so a test can ask for a
    // truncated format just by passing a smaller size. With the usual 18 bytes, the sub-format at
    // offset 24 isn't written at all.
    for (unsigned i = 0; i < n && at + i < b.size(); ++i) b[at + i] = std::uint8_t(v >> (8 * i));
  };
  put(0, tag, 2);
  put(2, channels, 2);
  put(4, rate, 4);
  put(12, block, 2);
  put(14, bits, 2);
  put(24, sub, 2);
  return b;
}

// A row with a format must parse to exactly that; a row without one must fail with exactly that
// text. The refusals sit close to the limits: 15 bytes cut the two-byte bits field at offset 14 in
// half, 27 bytes still hold the sub-format number at 24 but are refused as too short, and a block
// of 5 can't be divided evenly between 2 channels. For an extensible format the error names the
// sub-format (0x92), not 0xFFFE.
TEST(MicFormat, ParseWaveFormat) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<Format> format;
    std::string error;
  } cases[] = {
      {wave(1, 2, 48000, 4, 16), Format{SampleKind::I16, 2, 48000, 4}, ""},
      {wave(1, 1, 44100, 3, 24), Format{SampleKind::I24, 1, 44100, 3}, ""},
      {wave(1, 2, 96000, 8, 32), Format{SampleKind::I32, 2, 96000, 8}, ""},
      {wave(3, 1, 48000, 4, 32), Format{SampleKind::F32, 1, 48000, 4}, ""},
      {wave(0xFFFE, 2, 48000, 8, 32, 40, 3), Format{SampleKind::F32, 2, 48000, 8}, ""},
      {wave(0xFFFE, 2, 48000, 8, 32, 27, 3), {}, "the extensible wave format is too short"},
      {wave(1, 2, 48000, 4, 16, 15), {}, "the wave format is too short (15 bytes)"},
      {wave(3, 2, 48000, 4, 16), {}, "unsupported wave format (tag 0x3, 16 bits)"},
      {wave(0xFFFE, 2, 48000, 4, 16, 40, 0x92), {}, "unsupported wave format (tag 0x92, 16 bits)"},
      {wave(1, 0, 48000, 4, 16), {}, "invalid wave format (0 channels, 48000 Hz, block 4)"},
      {wave(1, 2, 0, 4, 16), {}, "invalid wave format (2 channels, 0 Hz, block 4)"},
      {wave(1, 2, 48000, 5, 24), {}, "invalid wave format (2 channels, 48000 Hz, block 5)"},
  };
  for (const auto& c : cases) {
    auto r = parse_wave_format(c.bytes);
    if (c.format) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.format);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  EXPECT_EQ(format_text(Format{}), "Format { sample: F32, channels: 1, rate: 48000, block_align: 4 }");
}

// Microphone records of a tone, 20 ms each, as the controller sends them.
class MicPackets {
 public:
  MicPackets() {
    int err = 0;
    enc_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  }
  ~MicPackets() { opus_encoder_destroy(enc_); }
  // The sequence number is whatever the caller says, while the tone runs on from the packet
  // before. A test can therefore number packets with gaps or repeats without changing the audio
  // inside them.
  std::vector<std::uint8_t> next(std::uint32_t seq, bool discontinuity = false) {
    // 960 samples are 20 ms at 48 kHz. Passing frames_ as the phase joins the packets into one
    // unbroken sine; restarting at zero each time would put a jump at the packet borders and
    // disturb the frequency measurements.
    auto pcm = testutil::tone(600, 960, 1, 48000, 0.5f, frames_);
    frames_ += 960;
    std::uint8_t packet[1000];
    int n = opus_encode_float(enc_, pcm.data(), 960, packet, sizeof packet);
    proto::MediaHeader h;
    h.kind = proto::MediaKind::Audio;
    h.flags = discontinuity ? 1 : 0;
    h.seq = seq;
    std::vector<std::uint8_t> rec(proto::kMediaHeaderLen + std::size_t(n));
    h.write(rec.data());
    std::memcpy(rec.data() + proto::kMediaHeaderLen, packet, std::size_t(n));
    return rec;
  }

 private:
  OpusEncoder* enc_;
  std::size_t frames_ = 0;
};

TEST(MicJitterTest, ShortGapsAreConcealedLongOnesAndRestartsAreNot) {
  struct Case {
    std::vector<std::uint32_t> seqs;
    // Runs parallel to seqs, so both lists in a row need the same length. The flag belongs to the
    // packet at the same index: in {5, 8} with {false, true} it is packet 8 that announces the
    // restart.
    std::vector<bool> restart;
    std::size_t frames;  // 20 ms frames in the buffer afterwards
  } cases[] = {
      {{5, 6, 8}, {false, false, false}, 4},           // one concealment frame before 8
      {{5, 10}, {false, false}, 2},                    // four missing: none
      {{5, 9}, {false, false}, 5},                     // three missing: three
      {{5, 8}, {false, true}, 2},                      // a restart: none
      {{0xFFFFFFFF, 1}, {false, false}, 3},            // the counter wraps
      {{7, 7}, {false, false}, 2},                     // a repeat is decoded, nothing concealed
  };
  for (const auto& c : cases) {
    auto j = make_mic_jitter();
    ASSERT_TRUE(j);
    MicPackets packets;
    for (std::size_t i = 0; i < c.seqs.size(); ++i) accept_mic_packet(*j, packets.next(c.seqs[i], c.restart[i]));
    // The buffer holds mono samples at 48 kHz, 960 for each decoded or concealed frame. For {5, 9}
    // that is two packets and three concealed frames, 5 * 960 = 4800. For 0xFFFFFFFF followed by
    // 1, only number 0 is missing, so 3 * 960 = 2880.
    EXPECT_EQ(j->buffer.size(), c.frames * 960) << "case starting " << c.seqs[0] << ", " << c.seqs[1];
  }
}

TEST(MicJitterTest, MalformedRecordsAreIgnored) {
  auto j = make_mic_jitter();
  MicPackets packets;
  auto good = packets.next(1);
  // An empty record, one shorter than a header, and three copies of a good record that are each
  // spoilt in one way below. Byte 3 holds the header's length, which has to cover the whole header
  // and still lie inside the record: 23 is one too few, and 41 points past a record of 40 bytes.
  std::vector<std::vector<std::uint8_t>> bad = {{}, {3, 0, 0}, good, good, good};
  bad[2][0] = 1;   // a video record
  bad[3][3] = 23;  // a header that is too short
  bad[4].resize(40);
  bad[4][3] = 41;  // a header past the end
  for (auto& b : bad) accept_mic_packet(*j, b);
  EXPECT_TRUE(j->buffer.empty());
  // An ignored record mustn't leave its number behind, or the next good packet would be measured
  // against it and might get concealment frames for a gap that never was.
  EXPECT_FALSE(j->have_seq);
  // An undecodable payload still advances the sequence.
  auto garbage = good;
  // Keeps the good header with its sequence number 1 and replaces the payload with three bytes
  // that don't decode.
  garbage.resize(proto::kMediaHeaderLen + 3);
  garbage[24] = 0xFF, garbage[25] = 0xFF, garbage[26] = 0xFF;
  accept_mic_packet(*j, garbage);
  EXPECT_TRUE(j->have_seq);
  EXPECT_EQ(j->last_seq, 1u);
}

TEST(MicJitterTest, ABurstAfterAStallIsCutTo60ms) {
  auto j = make_mic_jitter();
  MicPackets packets;
  std::size_t most = 0;
  bool cut = false;
  for (std::uint32_t s = 1; s <= 15; ++s) {  // 300 ms at once
    std::size_t before = j->buffer.size();
    accept_mic_packet(*j, packets.next(s));
    most = std::max(most, j->buffer.size());
    // Nothing drains the buffer here, so it can only shrink when accept_mic_packet drops audio. At
    // that moment exactly 2880 samples, 60 ms, must remain.
    if (j->buffer.size() < before) {
      cut = true;
      EXPECT_EQ(j->buffer.size(), 2880u);
    }
  }
  EXPECT_TRUE(cut);
  // 9600 samples are 200 ms. The 15 packets would make 14400 without a cut, so this bounds the
  // delay that a burst can leave behind after any packet.
  EXPECT_LE(most, 9600u);
}

// Plays `packets` through the jitter buffer into `f` and returns channel 0 as floats.
std::vector<float> play(const Format& f, std::size_t packets, std::vector<std::uint8_t>* raw = nullptr) {
  auto j = make_mic_jitter();
  MicPackets p;
  for (std::uint32_t s = 1; s <= packets; ++s) accept_mic_packet(*j, p.next(s));
  // The first value is the number of 48 kHz input samples for each output frame: 1 for a 48 kHz
  // format, about 1.088 for 44.1 kHz.
  MicResampler rs{48000.0 / f.rate, 1.0, 0, 0};
  // Room for as long as the packets last, at 50 packets a second: 10 packets at 44100 Hz give 8820
  // frames, and with a block of 4 that is 35280 bytes.
  std::vector<std::uint8_t> out(std::size_t(f.rate) * packets / 50 * f.block_align);
  fill_mic_buffer(*j, rs, f, out.data(), out.size());
  if (raw) *raw = out;
  std::vector<float> ch0;
  // Steps by whole frames and reads the sample at the start of each, which is channel 0.
  for (std::size_t at = 0; at < out.size(); at += f.block_align) ch0.push_back(audio::sample_to_f32(f.sample, &out[at]));
  return ch0;
}

TEST(MicOutputTest, FramesAreConvertedToTheWrittenFormat) {
  // 44.1 kHz 16-bit stereo: the tone keeps its pitch and both channels carry it.
  Format f{SampleKind::I16, 2, 44100, 4};
  std::vector<std::uint8_t> raw;
  auto ch0 = play(f, 10, &raw);
  EXPECT_NEAR(testutil::frequency(ch0, 1, 44100), 600.0, 6.0);
  // A frame is two bytes for the left channel and two for the right. Comparing the bytes shows
  // that the mono voice is copied to both sides exactly, not just at the same pitch.
  for (std::size_t at = 0; at < raw.size(); at += 4) ASSERT_EQ(std::memcmp(&raw[at], &raw[at + 2], 2), 0);

  // 24-bit in a 32-bit slot, 48 kHz: each sample in the low three bytes of its slot.
  Format g{SampleKind::I24, 2, 48000, 8};
  auto g0 = play(g, 10, &raw);
  EXPECT_NEAR(testutil::frequency(g0, 1, 48000), 600.0, 6.0);
  for (std::size_t at = 0; at < raw.size(); at += 8) {
    ASSERT_EQ(raw[at + 6], 0);
    ASSERT_EQ(raw[at + 7], 0);
  }
}

TEST(MicOutputTest, SilenceUntil60msAreBufferedAndAgainWhenDry) {
  auto j = make_mic_jitter();
  MicPackets p;
  Format f{SampleKind::F32, 1, 48000, 4};
  MicResampler rs;
  std::vector<float> out(960);
  accept_mic_packet(*j, p.next(1));
  accept_mic_packet(*j, p.next(2));  // 40 ms: still buffering
  // Two packets are 1920 samples, short of the 2880 needed to start. This fill must also leave
  // them in the buffer, otherwise the third packet couldn't bring it to 60 ms below.
  fill_mic_buffer(*j, rs, f, reinterpret_cast<std::uint8_t*>(out.data()), out.size() * 4);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0; }));
  EXPECT_TRUE(j->buffering);
  accept_mic_packet(*j, p.next(3));  // 60 ms: plays
  // Ten frames more than the 2880 samples that three packets hold, so that this one fill both
  // plays the tone and runs out of it.
  std::vector<float> more(2880 + 10);
  fill_mic_buffer(*j, rs, f, reinterpret_cast<std::uint8_t*>(more.data()), more.size() * 4);
  EXPECT_TRUE(std::any_of(more.begin(), more.end(), [](float v) { return v != 0; }));
  EXPECT_TRUE(j->buffering) << "ran dry and buffers again";
}

// A scripted virtual microphone; outputs record what is written and consume in real time.
struct MicScript {
  std::mutex m;
  bool present = true;
  std::vector<std::uint8_t> speaker = wave(3, 1, 48000, 4, 32), microphone = wave(3, 1, 48000, 4, 32);
  // Taken from the front, one for each exclusive open; once it is empty, opens succeed.
  std::deque<OpenError> exclusive_errors;
  // One entry for each attempt, refused ones included.
  std::vector<std::int64_t> exclusive_durations;
  int shared_opens = 0;
  std::vector<std::uint8_t> written;
};

class ScriptedOutput final : public MicOutput {
 public:
  ScriptedOutput(std::shared_ptr<MicScript> s, Format f) : s_(std::move(s)), f_(f) {}
  Format format() const override { return f_; }
  // Models a device that has played for as long as the output has existed. At 48 kHz the buffer is
  // 4800 frames (100 ms): after writing 4800 frames, 50 ms later 2400 count as played and 2400 as
  // queued. When the writer falls behind, the queue reads 0 instead of wrapping round below zero.
  Result<Fill> available() override {
    auto played = std::uint64_t(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() * f_.rate);
    return Fill{std::uint32_t(frames_ > played ? frames_ - played : 0), f_.rate / 10};
  }
  Status write(std::uint32_t frames, const std::function<void(std::uint8_t*, std::size_t)>& fill) override {
    std::vector<std::uint8_t> b(std::size_t(frames) * f_.block_align);
    // Runs the caller's code before taking the script's lock, so that a test waiting on the lock
    // never waits for the conversion, and the callback can't deadlock on it.
    fill(b.data(), b.size());
    frames_ += frames;
    std::lock_guard lock(s_->m);
    s_->written.insert(s_->written.end(), b.begin(), b.end());
    return {};
  }

 private:
  std::shared_ptr<MicScript> s_;
  Format f_;
  std::uint64_t frames_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class ScriptedBackend final : public MicBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<MicScript> s) : s_(std::move(s)) {}
  Result<std::optional<VirtualMicDevice>> lookup() override {
    std::lock_guard lock(s_->m);
    // An empty optional inside a successful result means that the device isn't there, which is not
    // the same as a lookup that failed.
    if (!s_->present) return std::optional<VirtualMicDevice>();
    return std::optional<VirtualMicDevice>(VirtualMicDevice{s_->speaker, s_->microphone});
  }
  Result<std::unique_ptr<MicOutput>> open_shared(const VirtualMicDevice&) override {
    std::lock_guard lock(s_->m);
    ++s_->shared_opens;
    return std::unique_ptr<MicOutput>(new ScriptedOutput(s_, Format{}));
  }
  std::expected<std::unique_ptr<MicOutput>, OpenError> open_exclusive(const VirtualMicDevice&, const Format& f,
                                                                      std::int64_t duration) override {
    std::lock_guard lock(s_->m);
    // Recorded before the refusal is considered, so the test sees the durations of failed attempts
    // too.
    s_->exclusive_durations.push_back(duration);
    if (!s_->exclusive_errors.empty()) {
      OpenError e = std::move(s_->exclusive_errors.front());
      s_->exclusive_errors.pop_front();
      return std::unexpected(std::move(e));
    }
    return std::unique_ptr<MicOutput>(new ScriptedOutput(s_, f));
  }

 private:
  std::shared_ptr<MicScript> s_;
};

class MicThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = std::make_shared<MicScript>();
    // The factory captures its own shared_ptr and gives every new backend the same script, so
    // changes the test makes later reach the backend already in use.
    set_backend_factory([s = script] { return std::make_unique<ScriptedBackend>(s); });
  }
  void TearDown() override { set_backend_factory(nullptr); }
  // Waits for the state the thread publishes and reports it the way the session body does.
  MicReport state_after(testutil::TestSession& t, std::function<bool(const MicReport&)> until) {
    auto& w = t.s.mic->shared->state.watch();
    testutil::eventually([&] { return until(w.get()); }, 3s);
    return w.get();
  }
  std::shared_ptr<MicScript> script;
};

TEST_F(MicThreadTest, OneSessionAtATimeAndTheHandOver) {
  testutil::TestSession a(1), b(2);
  ASSERT_TRUE(start_mic(a.s));
  ASSERT_TRUE(a.s.mic);
  EXPECT_EQ(a.sent.back(), proto::HostMsg{report(proto::MicState::Ready)});
  EXPECT_EQ(find_virtual_mic(2).state, proto::MicState::Busy);
  EXPECT_EQ(find_virtual_mic(1).state, proto::MicState::Ready);

  auto& owner = owner_slot().watch();
  // Read before the owner stops, so that a changed version afterwards can only come from what
  // happened since.
  auto seen = owner.version();
  ASSERT_TRUE(start_mic(b.s));
  // Being refused isn't an error: start_mic succeeds, leaves the session without a handle and
  // tells the controller "busy". The second session isn't served automatically later; it has to
  // call start_mic again once the slot is free.
  EXPECT_FALSE(b.s.mic);
  EXPECT_EQ(b.sent.back(), proto::HostMsg{report(proto::MicState::Busy)});

  stop_mic(a.s);
  EXPECT_NE(owner.version(), seen) << "the other sessions are woken";
  EXPECT_EQ(owner_slot().holder(), std::nullopt);
  ASSERT_TRUE(start_mic(b.s));
  ASSERT_TRUE(b.s.mic);
  EXPECT_EQ(b.sent.back(), proto::HostMsg{report(proto::MicState::Ready)});
  EXPECT_EQ(owner_slot().holder(), 2u);
}

// A thread that can't be made leaves nothing claimed: no handle, no sink, no owner, and the
// controller hears "failed" rather than "ready". The child process becomes an unprivileged user
// allowed no more processes, so making a thread fails; the checks report through its exit code.
TEST_F(MicThreadTest, AThreadThatCantStartReleasesEverything) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testutil::TestSession t(7);
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Dropping root matters since the process limit set next doesn't bind root. Code 20 turns into
    // a skipped test in the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(20);
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(10);
    Status st = start_mic(t.s);
    // A thread that can't be made is reported to the controller as a message; the call itself
    // still returns success.
    if (!st) ::_exit(11);
    if (t.s.mic) ::_exit(12);
    if (t.s.sink_slot->sender) ::_exit(13);
    if (owner_slot().holder()) ::_exit(14);
    if (t.sent.empty()) ::_exit(15);
    const auto* msg = std::get_if<MicReport>(&t.sent.back().v);
    if (!msg || msg->state != proto::MicState::Failed || !msg->detail ||
        msg->detail->rfind("can't start the microphone thread: ", 0) != 0)
      ::_exit(16);
    ::_exit(0);
  }
  auto child = tessary::testing::Child::adopt(pid);
  auto status = child.wait(30s);
  ASSERT_TRUE(status) << "the child didn't end within 30 s";
  // Looked at before the exit code, which means something only if the child ended by itself.
  ASSERT_EQ(status->signal, 0) << "the child ended by signal " << status->signal;
  if (status->code == 20) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  EXPECT_EQ(status->code, 0) << "see the exit codes in the child";
}

TEST_F(MicThreadTest, AMissingDeviceIsNoDeviceUntilItAppears) {
  script->present = false;
  testutil::TestSession t(3);
  EXPECT_EQ(find_virtual_mic(3).state, proto::MicState::NoDevice);
  ASSERT_TRUE(start_mic(t.s));
  EXPECT_EQ(state_after(t, [](auto& r) { return r.state == proto::MicState::NoDevice; }).state,
            proto::MicState::NoDevice);
  {
    std::lock_guard lock(script->m);
    script->present = true;
  }
  // No second start_mic is needed: the running thread notices the device by itself, within the 3 s
  // that state_after allows.
  EXPECT_EQ(state_after(t, [](auto& r) { return r.state == proto::MicState::Ready; }).state, proto::MicState::Ready);
  EXPECT_EQ(script->shared_opens, 1) << "the same format on both sides: shared mode";
}

TEST_F(MicThreadTest, ExclusiveModeAndItsRefusals) {
  // Different formats on the two sides: exclusive mode in the microphone side's format.
  script->speaker = wave(1, 2, 48000, 4, 16);
  script->microphone = wave(1, 2, 44100, 4, 16);
  // The refusal carries the aligned size, 441 frames. At 44100 Hz that is 10 ms, or 100000 units
  // of 100 ns, which is the second duration expected below after the first try with 400000 (40
  // ms).
  script->exclusive_errors.push_back({OpenFailure::BufferNotAligned, Error("not aligned"), 441});
  testutil::TestSession t(4);
  ASSERT_TRUE(start_mic(t.s));
  // Waits for written audio instead of a state, so the retry has certainly finished by the time
  // the durations are compared.
  EXPECT_EQ(state_after(t, [&](auto&) { std::lock_guard l(script->m); return script->written.size() > 0; }).state,
            proto::MicState::Ready);
  {
    std::lock_guard lock(script->m);
    EXPECT_EQ(script->exclusive_durations, (std::vector<std::int64_t>{400000, 100000}));
  }
  // Frees the owner slot; otherwise the sessions below would be told "busy" and get no microphone.
  stop_mic(t.s);

  struct Case {
    OpenFailure kind;
    std::string detail;
  } cases[] = {
      {OpenFailure::ExclusiveNotAllowed,
       "exclusive mode is turned off for tessary_mic: allow it in the sound settings, or give its speaker and "
       "microphone sides the same default format (refused)"},
      {OpenFailure::InUse, "tessary_mic is in use by another program: refused"},
      {OpenFailure::Other, "can't open tessary_mic (exclusive): refused"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(script->m);
      // Replaces the queue with a single refusal. The two sides still have different formats from
      // the setup above, so each case goes through exclusive mode again.
      script->exclusive_errors.assign(1, OpenError{c.kind, Error("refused"), 0});
    }
    testutil::TestSession s(5);
    ASSERT_TRUE(start_mic(s.s));
    auto r = state_after(s, [](auto& r) { return r.state == proto::MicState::Failed; });
    EXPECT_EQ(r.state, proto::MicState::Failed);
    EXPECT_EQ(r.detail, c.detail);
  }
}

TEST_F(MicThreadTest, PacketsThroughTheSinkComeOutAsTheTone) {
  testutil::TestSession t(6);
  ASSERT_TRUE(start_mic(t.s));
  MicPackets p;
  for (std::uint32_t s = 1; s <= 25; ++s) {
    mic_sink_send(t.s, p.next(s));
    // Sends at the speed the device plays. All 25 packets at once would be 500 ms of audio, and
    // most of it would be cut as a burst.
    std::this_thread::sleep_for(20ms);
  }
  // Leaves time for the audio still held in the jitter buffer to be written before the microphone
  // stops.
  std::this_thread::sleep_for(100ms);
  stop_mic(t.s);
  std::vector<float> out;
  {
    std::lock_guard lock(script->m);
    // The script's default formats lead to shared mode, whose output is mono 32-bit float, so four
    // bytes make one sample.
    out.resize(script->written.size() / 4);
    std::memcpy(out.data(), script->written.data(), out.size() * 4);
  }
  EXPECT_NEAR(testutil::frequency(out, 1), 600.0, 6.0);
  // A stopped microphone takes nothing more.
  mic_sink_send(t.s, p.next(26));
}

}  // namespace
}  // namespace tessary::app::mic
