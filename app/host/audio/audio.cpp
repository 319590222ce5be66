/*
 * Carries captured sound from a LoopbackSource to the subscribers' queues. start_system_audio
 * joins the running capture or spawns a thread for a new one; that thread drains packets into a 48
 * kHz stereo batch, end_batch cuts the batch into frames, encode_audio_frame applies the silence
 * rule and fan_out_audio_packet delivers the result. Sessions and thread meet in one AudioShared,
 * whose mutex guards the subscriber list and whose stop flag ends the thread. Code that needs both
 * mutexes takes the registry's before AudioShared's.
 */
#include "app/host/audio/audio.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/rt/thread.h"
#include "proto/media/media.h"

namespace tessary::app::audio {
namespace {

constexpr std::string_view kAudioLog = "tessary_lib::host::audio";
constexpr std::uint32_t kRate = 48000;

// Duration of `frames` at 48 kHz.
Clock::duration frames_at_48k(std::size_t frames) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(frames) / kRate));
}

// The weak pointer lets a later session find the running capture without keeping it alive;
// ownership lies with the handles and the capture thread.
struct Registry {
  std::mutex m;
  std::weak_ptr<AudioShared> current;
};
Registry& registry() {
  static Registry r;
  return r;
}
std::atomic<std::uint64_t> g_next_subscriber{0};

std::mutex g_factory_m;
SourceFactory g_factory;

// The factory runs with g_factory_m held, so it must not call set_source_factory: the mutex isn't
// recursive and the thread would block on itself.
std::unique_ptr<LoopbackSource> make_source() {
  std::lock_guard lock(g_factory_m);
  return g_factory ? g_factory() : make_pulse_source();
}

std::string guid_text(const std::array<std::uint8_t, 16>& g) {
  // The first three fields are stored little-endian.
  return fmt::format("{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// The tail shared by the PCM and IEEE-float sub-format identifiers.
constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

std::string_view sample_kind_name(SampleKind k) {
  switch (k) {
    case SampleKind::F32: return "F32";
    case SampleKind::I16: return "I16";
    case SampleKind::I24: return "I24";
    case SampleKind::I32: return "I32";
  }
  return "?";
}

unsigned sample_bytes(SampleKind k) {
  switch (k) {
    case SampleKind::I16: return 2;
    case SampleKind::I24: return 3;
    default: return 4;
  }
}

float sample_to_f32(SampleKind k, const std::uint8_t* p) {
  switch (k) {
    case SampleKind::F32: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case SampleKind::I16: {
      // Joined unsigned, then cast to get the sign back: bytes 00 80 make 0x8000, which is -32768
      // and scales to -1.0.
      auto v = std::int16_t(std::uint16_t(p[0] | p[1] << 8));
      return float(v) * (1.0f / 32768.0f);
    }
    case SampleKind::I24: {
      // The bytes fill the top of the word so that the shift by 8 copies the sign down: FF FF FF
      // becomes 0xFFFFFF00 and then -1, while FF FF 7F gives 8388607.
      std::int32_t v = std::int32_t(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 24) >> 8;
      return float(v) * (1.0f / 8388608.0f);
    }
    case SampleKind::I32: {
      auto v = std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                            std::uint32_t(p[3]) << 24);
      return float(double(v) * (1.0 / 2147483648.0));
    }
  }
  return 0;
}

// Each divisor is the sum of the weights in its numerator, so samples within full scale stay
// within it: with six channels, 1 + 2 × 0.7071 = 2.4142. There must be at least one channel, and
// the frame must hold `channels` whole samples.
Stereo frame_to_stereo(SampleKind k, unsigned channels, const std::uint8_t* frame) {
  const unsigned b = sample_bytes(k);
  auto c = [&](unsigned n) { return sample_to_f32(k, frame + n * b); };
  constexpr float kHalf = 0.70710677f;
  if (channels == 1) {
    float v = c(0);
    return {v, v};
  }
  if (channels == 2) return {c(0), c(1)};
  if (channels <= 5) return {(c(0) + kHalf * c(2)) / 1.7071068f, (c(1) + kHalf * c(2)) / 1.7071068f};
  if (channels <= 7)
    return {(c(0) + kHalf * (c(2) + c(4))) / 2.4142137f, (c(1) + kHalf * (c(2) + c(5))) / 2.4142137f};
  return {(c(0) + kHalf * (c(2) + c(4) + c(6))) / 3.1213205f, (c(1) + kHalf * (c(2) + c(5) + c(7))) / 3.1213205f};
}

Result<CaptureFormat> classify_mix_format(const MixFormat& f) {
  bool is_float;
  if (f.tag == 1) {
    is_float = false;
  } else if (f.tag == 3) {
    is_float = true;
  } else if (f.tag == 0xFFFE && f.subformat) {
    const auto& g = *f.subformat;
    // The last 14 bytes must match the shared tail; the first two, little-endian, then carry the
    // same codes as the plain tags, 1 for integers and 3 for float.
    bool known_tail = std::memcmp(g.data() + 2, kGuidTail, sizeof kGuidTail) == 0;
    std::uint16_t head = std::uint16_t(g[0] | g[1] << 8);
    if (known_tail && head == 3) {
      is_float = true;
    } else if (known_tail && head == 1) {
      is_float = false;
    } else {
      return failf("unsupported mix format {}", guid_text(g));
    }
  } else {
    return failf("unsupported mix format 0x{:x}", f.tag);
  }
  CaptureFormat out;
  if (is_float && f.bits == 32) {
    out.kind = SampleKind::F32;
  } else if (!is_float && f.bits == 16) {
    out.kind = SampleKind::I16;
  } else if (!is_float && f.bits == 24) {
    out.kind = SampleKind::I24;
  } else if (!is_float && f.bits == 32) {
    out.kind = SampleKind::I32;
  } else {
    return failf("unsupported sample format ({} bits, float={})", f.bits, is_float);
  }
  // frame_to_stereo reads a frame's channels without a bounds check, so the block must hold them
  // all: 16 bits × 2 channels need 32 bits, which 4 bytes cover and 3 don't. Larger blocks pass,
  // their excess unread.
  if (f.channels == 0 || f.rate == 0 || std::uint64_t(f.block_align) * 8 < std::uint64_t(f.bits) * f.channels)
    return fail("invalid mix format");
  out.channels = f.channels;
  out.rate = f.rate;
  out.block_align = f.block_align;
  return out;
}

// A position p in [i, i+1) blends frame i-1 into frame i, so for i = 0 the previous packet's final
// frame is needed and kept in `last`. Starting at 1.0 makes the first output equal the first
// input. At 44.1 kHz the step is 0.91875: a first packet of 441 frames yields 479 outputs and ends
// at 441.08125, carried over as 0.08125, and the next packet yields 480.
void Resampler::run(std::span<const Stereo> in, std::vector<float>& out) {
  const std::size_t n = in.size();
  if (n == 0) return;
  auto index = [this] { return position < 0 ? std::size_t(0) : std::size_t(std::floor(position)); };
  for (std::size_t i = index(); i < n; i = index()) {
    const Stereo prev = i == 0 ? last : in[i - 1];
    const float frac = float(position - double(i));
    out.push_back(prev.l + (in[i].l - prev.l) * frac);
    out.push_back(prev.r + (in[i].r - prev.r) * frac);
    position += step;
  }
  position -= double(n);
  last = in[n - 1];
}

// Takes effect for the next capture thread; a running one keeps the source it made. An empty
// function restores make_pulse_source.
void set_source_factory(SourceFactory f) {
  std::lock_guard lock(g_factory_m);
  g_factory = std::move(f);
}

AudioHandle::AudioHandle(std::shared_ptr<AudioShared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {
  seen = shared_->failure.watch().version();
}

proto::HostMsg failure_notice(const std::optional<std::string>& failure) {
  if (failure) return proto::HostMsg::Notice{proto::Notice{proto::Notice::AudioFailed{*failure}}};
  return proto::HostMsg::Notice{proto::Notice{proto::Notice::AudioRecovered{}}};
}

// The new subscription is in place before the session's old one is dropped, so a sole subscriber
// that starts again doesn't stop the capture, and a refused notice leaves the earlier handle
// untouched.
Status start_system_audio(host::HostSession& session) {
  std::shared_ptr<AudioShared> shared;
  std::uint64_t id;
  {
    auto& reg = registry();
    // Held across both the lookup and the push: stop_system_audio takes the same lock, so the last
    // subscriber can't end the capture in between.
    std::lock_guard lock(reg.m);
    id = ++g_next_subscriber;
    AudioSubscriber sub{session.audio_sender, id, true};
    shared = reg.current.lock();
    if (shared && !shared->stop.load()) {
      std::lock_guard sl(shared->m);
      shared->subscribers.push_back(std::move(sub));
    } else {
      shared = std::make_shared<AudioShared>();
      shared->subscribers.push_back(std::move(sub));
      reg.current = shared;
      // The lambda's copy of the pointer keeps the state alive for the detached thread after the
      // last handle is gone.
      auto t = rt::spawn_thread("tessary-audio", [shared] { audio_loopback_thread(shared); }, rt::ThreadPriority::High);
      t.detach();
    }
  }
  auto handle = std::make_unique<AudioHandle>(shared, id);
  auto failure = shared->failure.watch().snapshot();
  handle->seen = failure.version;
  if (failure.value) {
    auto pushed = session.push_send_queue(failure_notice(failure.value));
    if (!pushed) {
      stop_system_audio(*handle);
      return pushed;
    }
  }
  if (session.audio) stop_system_audio(*session.audio);
  session.audio = std::move(handle);
  return {};
}

// An id that is already gone erases nothing. The list is checked and `stop` set under both locks,
// so no session can join a capture that is about to end. Releasing the handle is left to the
// caller.
void stop_system_audio(AudioHandle& handle) {
  auto& reg = registry();
  std::lock_guard lock(reg.m);
  auto& shared = *handle.shared();
  std::lock_guard sl(shared.m);
  std::erase_if(shared.subscribers, [&](const AudioSubscriber& s) { return s.id == handle.id(); });
  if (shared.subscribers.empty()) {
    shared.stop = true;
    // The registry may already point at a newer capture, which must stay registered.
    if (reg.current.lock().get() == &shared) reg.current.reset();
  }
}

void OpusEncoderDeleter::operator()(void* e) const { opus_encoder_destroy(static_cast<OpusEncoder*>(e)); }

Result<AudioEncoderState> make_audio_encoder() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &err);
  if (!enc || err != OPUS_OK) return fail(Error(opus_strerror(err)).context("opus_encoder_create"));
  AudioEncoderState st;
  // Owned from here on, so the error returns below destroy the encoder.
  st.encoder.reset(enc);
  if (int e = opus_encoder_ctl(enc, OPUS_SET_BITRATE(96000)); e != OPUS_OK)
    return fail(Error(opus_strerror(e)).context("OPUS_SET_BITRATE"));
  if (int e = opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(8)); e != OPUS_OK)
    return fail(Error(opus_strerror(e)).context("OPUS_SET_COMPLEXITY"));
  opus_int32 lookahead = 0;
  if (int e = opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead)); e != OPUS_OK)
    return fail(Error(opus_strerror(e)).context("OPUS_GET_LOOKAHEAD"));
  st.lookahead = frames_at_48k(std::size_t(std::max<opus_int32>(lookahead, 0)));
  st.pending.reserve(7680);
  return st;
}

// Builds at most two records, flagged and plain, each on first need, and subscribers share them by
// pointer. A session that joined during a run gets the flagged one while the others get the plain
// one, both with the same number, since numbers count packets of the capture and not of a session.
void fan_out_audio_packet(AudioShared& shared, AudioEncoderState& st, std::span<const std::uint8_t> packet,
                          bool discontinuity, Clock::time_point t) {
  ++st.seq;
  proto::MediaHeader h;
  h.kind = proto::MediaKind::Audio;
  h.seq = st.seq;
  h.capture_us = proto::media_time_us(t);
  host::MediaRecord with_flag, without_flag;
  auto build = [&](std::uint8_t flags) {
    h.flags = flags;
    auto rec = std::make_shared<std::vector<std::uint8_t>>(proto::kMediaHeaderLen + packet.size());
    h.write(rec->data());
    std::memcpy(rec->data() + proto::kMediaHeaderLen, packet.data(), packet.size());
    return host::MediaRecord(std::move(rec));
  };
  std::lock_guard lock(shared.m);
  for (auto& sub : shared.subscribers) {
    host::MediaRecord rec;
    if (discontinuity || sub.first) {
      if (!with_flag) with_flag = build(proto::media_flags::kRunStart);
      rec = with_flag;
    } else {
      if (!without_flag) without_flag = build(0);
      rec = without_flag;
    }
    sub.first = false;
    if (sub.queue.offer(std::move(rec)) == rt::SendResult::Full)
      TLOG_DEBUG(kAudioLog, "audio queue full, dropping a packet", log::field("sub", sub.id));
  }
}

// A frame is silent when no sample exceeds kSilenceLevel, one 16-bit step. After sound, silent
// frames 1 to 15 (300 ms) are still sent; the 16th ends the run, and nothing goes out until a loud
// frame opens a new one with `discontinuity` set. Skipped frames never reach the fan-out, so they
// use up no sequence number.
Status encode_audio_frame(AudioShared& shared, AudioEncoderState& st, Clock::time_point t) {
  bool loud = std::any_of(st.frame.begin(), st.frame.end(), [](float s) { return std::fabs(s) > kSilenceLevel; });
  bool discontinuity = false;
  if (loud) {
    st.silent_frames = 0;
    discontinuity = !st.sending;
    st.sending = true;
  } else {
    if (st.silent_frames < UINT32_MAX) ++st.silent_frames;
    if (!st.sending) return {};
    if (st.silent_frames > 15) {
      st.sending = false;
      return {};
    }
  }
  opus_int32 n = opus_encode_float(static_cast<OpusEncoder*>(st.encoder.get()), st.frame.data(), 960,
                                   st.packet.data(), opus_int32(kMaxPacket));
  if (n < 0) return fail(opus_strerror(n));
  // Opus delays its output by the lookahead, so the first sound decoded from this packet was
  // captured that much before t.
  Clock::time_point stamp = t - st.lookahead;
  fan_out_audio_packet(shared, st, std::span(st.packet.data(), std::size_t(n)), discontinuity, stamp);
  return {};
}

namespace {

// Ends a run. With 10 ms pending it sends a frame of 10 ms sound and 10 ms zeros, then an all-zero
// frame 20 ms later that carries out the tail held back by the encoder's lookahead. Clearing
// next_time makes the next batch set its times afresh, and clearing `sending` gets the next loud
// frame flagged.
void flush(AudioShared& shared, AudioEncoderState& st) {
  Clock::time_point t = st.next_time.value_or(Clock::now());
  st.next_time.reset();
  if (!st.pending.empty()) {
    std::fill(st.frame.begin(), st.frame.end(), 0.0f);
    std::copy_n(st.pending.begin(), std::min(st.pending.size(), kFrameSamples), st.frame.begin());
    st.pending.clear();
    if (auto r = encode_audio_frame(shared, st, t); !r) {
      TLOG_WARN(kAudioLog, "Opus encoding failed: {}", r.error());
      return;
    }
    t += std::chrono::milliseconds(20);
  }
  if (st.sending) {
    std::fill(st.frame.begin(), st.frame.end(), 0.0f);
    if (auto r = encode_audio_frame(shared, st, t); !r) {
      TLOG_WARN(kAudioLog, "Opus encoding failed: {}", r.error());
      return;
    }
  }
  st.sending = false;
  st.silent_frames = 0;
}

// Encodes every whole frame of what a batch brought.
void end_batch(AudioShared& shared, AudioEncoderState& st, std::vector<float>& acc,
               std::optional<Clock::time_point> batch_time, Clock::time_point now) {
  // next_time is when the first sample in `pending` was captured. Leftovers are older than the
  // batch, so 480 leftover frames put it 10 ms before batch_time.
  if (batch_time) {
    st.next_time = *batch_time - frames_at_48k(st.pending.size() / 2);
  } else if (!st.next_time) {
    // With neither a packet time nor a running timeline, the newest sample is taken to be captured
    // now.
    st.next_time = now - frames_at_48k((st.pending.size() + acc.size()) / 2);
  }
  st.pending.insert(st.pending.end(), acc.begin(), acc.end());
  std::size_t k = 0;
  // k counts samples, two per stereo frame: 960 left over and 2880 new make exactly two frames of
  // 1920.
  for (; k + kFrameSamples <= st.pending.size(); k += kFrameSamples) {
    std::copy_n(st.pending.begin() + std::ptrdiff_t(k), kFrameSamples, st.frame.begin());
    Clock::time_point t = *st.next_time + frames_at_48k(k / 2);
    if (auto r = encode_audio_frame(shared, st, t); !r) {
      // The frame is dropped, not kept: retried, it would fail again with every batch while
      // `pending` grew behind it. What follows it waits for the next batch.
      TLOG_WARN(kAudioLog, "Opus encoding failed: {}", r.error());
      k += kFrameSamples;
      break;
    }
  }
  st.pending.erase(st.pending.begin(), st.pending.begin() + std::ptrdiff_t(k));
  *st.next_time += frames_at_48k(k / 2);
}

struct OpenCapture {
  std::string device_id;
  std::unique_ptr<LoopbackStream> stream;
  CaptureFormat format;
};

// Tries the system's conversion first and the device's own format second. The device object is
// destroyed on return, so a stream must be able to work without it.
Result<OpenCapture> open_capture(LoopbackSource& source) {
  auto device = source.open_default();
  if (!device) return fail(std::move(device.error()));
  OpenCapture oc;
  oc.device_id = (*device)->id();
  auto stream = (*device)->start_converted();
  if (stream) {
    oc.format = CaptureFormat{SampleKind::F32, 2, kRate, 8};
  } else {
    TLOG_DEBUG(kAudioLog, "system format conversion unavailable ({}), using the device mix format", stream.error());
    auto mix = (*device)->mix_format();
    if (!mix) return fail(std::move(mix.error()).context("can't initialize audio capture"));
    auto format = classify_mix_format(*mix);
    if (!format) return fail(std::move(format.error()));
    stream = (*device)->start_mix();
    if (!stream) return fail(std::move(stream.error()).context("can't initialize audio capture"));
    oc.format = *format;
  }
  oc.stream = std::move(*stream);
  TLOG_INFO(kAudioLog, "audio capture opened", log::field("rate", oc.format.rate), log::field("channels", oc.format.channels),
            log::field("kind", sample_kind_name(oc.format.kind)));
  return oc;
}

// Sleeps `d` in steps of at most 100 ms; false when `stop` was set meanwhile.
bool pause_unless_stopped(const AudioShared& shared, Clock::duration d) {
  auto end = Clock::now() + d;
  while (!shared.stop.load()) {
    auto now = Clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(100)));
  }
  return false;
}

}  // namespace

// Each round opens a capture if there is none, drains it, encodes whole frames and then decides
// whether to flush. The encoder state lives outside the loop, so sequence numbers run on across a
// reopened device. Once `stop` is set, pending samples are discarded.
void audio_loopback_thread(std::shared_ptr<AudioShared> shared_ptr) {
  AudioShared& shared = *shared_ptr;
  auto made = make_audio_encoder();
  if (!made) {
    TLOG_WARN(kAudioLog, "can't create the Opus encoder: {}", made.error());
    shared.failure.publish("can't create the Opus encoder: " + made.error().to_string());
    return;
  }
  AudioEncoderState st = std::move(*made);
  std::vector<float> acc;
  acc.reserve(9600);
  std::vector<Stereo> converted;
  std::unique_ptr<LoopbackSource> source = make_source();
  Clock::time_point last_data = Clock::now(), last_check = last_data;
  TLOG_INFO(kAudioLog, "audio capture started");

  std::optional<OpenCapture> capture;
  Resampler resampler;
  unsigned failures = 0;
  bool idle = true;
  while (!shared.stop.load()) {
    if (!capture) {
      auto opened = open_capture(*source);
      if (!opened) {
        ++failures;
        shared.failure.publish(opened.error().to_string());
        if (failures == 1 || failures % 30 == 0)
          TLOG_WARN(kAudioLog, "can't open audio capture (no audio output device?): {}", opened.error());
        pause_unless_stopped(shared, std::chrono::seconds(2));
        continue;
      }
      capture = std::move(*opened);
      const auto& f = capture->format;
      resampler = Resampler{double(f.rate) / kRate, 1.0, {}};
      last_check = Clock::now();
      shared.failure.publish(std::nullopt);
      failures = 0;
    }

    // One batch: drain what the capture holds.
    acc.clear();
    std::optional<Clock::time_point> batch_time;
    bool reopen = false;
    const CaptureFormat f = capture->format;
    const bool direct = f.kind == SampleKind::F32 && f.channels == 2 && f.rate == kRate;
    for (;;) {
      auto next = capture->stream->next_packet();
      if (!next) {
        TLOG_INFO(kAudioLog, "audio capture interrupted, reopening: {}", next.error());
        reopen = true;
        break;
      }
      if (!*next) {
        auto now = Clock::now();
        // Reached only when no packet is waiting. Failing to read the default id counts as a
        // change and reopens the capture too.
        if (now - last_check > std::chrono::seconds(1)) {
          last_check = now;
          auto id = source->default_device_id();
          if (!id || *id != capture->device_id) {
            TLOG_INFO(kAudioLog, "default audio output device changed, switching capture device");
            reopen = true;
          }
        }
        break;
      }
      const CapturedPacket& p = **next;
      // Must run before this packet's samples are appended, because acc then holds just what came
      // earlier: after 480 untimed frames, the batch began 10 ms before this packet.
      if (!batch_time && p.time) batch_time = *p.time - frames_at_48k(acc.size() / 2);
      if (direct) {
        if (p.silent || !p.data) {
          // Silence still adds its full length in zeros, so frame times and the silence count
          // advance.
          acc.insert(acc.end(), std::size_t(p.frames) * 2, 0.0f);
        } else {
          auto* s = reinterpret_cast<const float*>(p.data);
          acc.insert(acc.end(), s, s + std::size_t(p.frames) * 2);
        }
      } else {
        converted.clear();
        for (std::uint32_t i = 0; i < p.frames; ++i) {
          if (p.silent || !p.data)
            converted.push_back({});
          else
            converted.push_back(frame_to_stereo(f.kind, f.channels, p.data + std::size_t(i) * f.block_align));
        }
        if (f.rate == kRate) {
          for (auto s : converted) {
            acc.push_back(s.l);
            acc.push_back(s.r);
          }
        } else {
          resampler.run(converted, acc);
        }
      }
      if (auto r = capture->stream->release_packet(); !r) {
        TLOG_INFO(kAudioLog, "audio capture interrupted, reopening: {}", r.error());
        reopen = true;
        break;
      }
    }

    if (!acc.empty()) {
      last_data = Clock::now();
      end_batch(shared, st, acc, batch_time, last_data);
    }

    if (reopen) {
      // Sent now so that samples of two devices don't share a frame.
      flush(shared, st);
      capture.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      idle = true;
    } else if (acc.empty() && idle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (Clock::now() - last_data > std::chrono::milliseconds(60)) {
      // After more than 60 ms without data the partial frame goes out padded. A shorter gap leaves
      // it in `pending` for the next batch to complete.
      flush(shared, st);
      idle = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      idle = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  TLOG_INFO(kAudioLog, "audio capture stopped");
}

}  // namespace tessary::app::audio
