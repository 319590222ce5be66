#pragma once
// System sound: one process-wide capture thread (`tessary-audio`) records what the host's
// speakers play, encodes it as 20 ms Opus frames and offers each packet, as a media record, to
// the audio queue of every subscribed session. The capture itself sits behind LoopbackSource so
// that the thread's rules (silence, flushing, resampling, reopening) run over a scripted double.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/audio/session_link.h"
#include "base/error.h"
#include "base/rt/watch.h"

namespace tessary::app::audio {

using Clock = std::chrono::steady_clock;

enum class SampleKind { F32, I16, I24, I32 };
std::string_view sample_kind_name(SampleKind k);
unsigned sample_bytes(SampleKind k);
// One sample of any kind as a float in [-1, 1).
float sample_to_f32(SampleKind k, const std::uint8_t* p);

struct Stereo {
  float l = 0, r = 0;
};
// One frame of `channels` samples folded to stereo: centre and surrounds mixed in at -3 dB,
// the low-frequency channel and channels beyond the eighth left out.
Stereo frame_to_stereo(SampleKind k, unsigned channels, const std::uint8_t* frame);

struct CaptureFormat {
  SampleKind kind = SampleKind::F32;
  unsigned channels = 2;
  std::uint32_t rate = 48000;
  unsigned block_align = 8;
};

// A device's own mix format, as the device describes it.
struct MixFormat {
  std::uint16_t tag = 0;                                // 1 PCM, 3 float, 0xFFFE extensible
  std::optional<std::array<std::uint8_t, 16>> subformat;  // extensible with a full extension
  unsigned bits = 0;
  unsigned channels = 0;
  std::uint32_t rate = 0;
  unsigned block_align = 0;
};
Result<CaptureFormat> classify_mix_format(const MixFormat& f);

// Linear resampler to 48 kHz, carried across packets.
struct Resampler {
  double step = 1.0;      // rate / 48,000
  double position = 1.0;  // fractional read position
  Stereo last{};
  void run(std::span<const Stereo> in, std::vector<float>& out);
};

// One captured packet, valid until release_packet.
struct CapturedPacket {
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  bool silent = false;  // treat the data as zeros
  // When the packet's first frame was captured; none when the source can't tell.
  std::optional<Clock::time_point> time;
};

// A started capture of one output device's mix.
class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
  virtual CaptureFormat format() const = 0;
  // The next captured packet; nullopt when none is waiting. An error ends the capture.
  virtual Result<std::optional<CapturedPacket>> next_packet() = 0;
  virtual Status release_packet() = 0;
};

// The default output device, opened but not yet capturing.
class LoopbackDevice {
 public:
  virtual ~LoopbackDevice() = default;
  virtual std::string id() const = 0;
  // Capture converted by the system to float stereo 48 kHz.
  virtual Result<std::unique_ptr<LoopbackStream>> start_converted() = 0;
  // The device's own format, and capture in it.
  virtual Result<MixFormat> mix_format() = 0;
  virtual Result<std::unique_ptr<LoopbackStream>> start_mix() = 0;
};

class LoopbackSource {
 public:
  virtual ~LoopbackSource() = default;
  // Errors carry the open's context ("no default audio output device", ...).
  virtual Result<std::unique_ptr<LoopbackDevice>> open_default() = 0;
  // The id of the current default output device, for the once-a-second check.
  virtual Result<std::string> default_device_id() = 0;
};

// Makes the capture back end on the capture thread. Tests replace it; the default is the
// system's sound server.
using SourceFactory = std::function<std::unique_ptr<LoopbackSource>()>;
void set_source_factory(SourceFactory f);
std::unique_ptr<LoopbackSource> make_pulse_source();

// A watched value that wakes its readers only when a publish changes it.
template <class T>
class Published {
 public:
  explicit Published(T initial = T{}) : w_(std::move(initial)) {}
  void publish(const T& v) {
    std::lock_guard lock(writer_);
    if (w_.get() != v) w_.set(v);
  }
  rt::Watch<T>& watch() { return w_; }

 private:
  std::mutex writer_;
  rt::Watch<T> w_;
};

struct AudioSubscriber {
  host::AudioQueueSender queue;
  std::uint64_t id = 0;
  bool first = true;
};

struct AudioShared {
  Published<std::optional<std::string>> failure;
  std::mutex m;
  std::vector<AudioSubscriber> subscribers;
  std::atomic<bool> stop{false};
};

class AudioHandle {
 public:
  AudioHandle(std::shared_ptr<AudioShared> shared, std::uint64_t id);
  std::uint64_t id() const { return id_; }
  // The current failure text and its version, for the session's watch.
  rt::Watch<std::optional<std::string>>& failure() { return shared_->failure.watch(); }
  std::uint64_t seen = 0;  // the failure version the owner last acted on
  const std::shared_ptr<AudioShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<AudioShared> shared_;
  std::uint64_t id_;
};

Status start_system_audio(host::HostSession& session);
void stop_system_audio(AudioHandle& handle);
// What a session sends its controller for a change of the failure text it watched: Notice
// AudioFailed {detail} for a text, AudioRecovered for none.
proto::HostMsg failure_notice(const std::optional<std::string>& failure);

// The thread's state for encoding; exposed for the tests of the silence rule and flushing.
inline constexpr std::size_t kFrameSamples = 1920;  // 960 stereo frames, 20 ms
inline constexpr std::size_t kMaxPacket = 939;
inline constexpr float kSilenceLevel = 1.0f / 32768.0f;

struct OpusEncoderDeleter {
  void operator()(void* e) const;
};

struct AudioEncoderState {
  std::vector<float> pending;
  std::vector<float> frame = std::vector<float>(kFrameSamples);
  std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(kMaxPacket);
  Clock::duration lookahead{};
  std::optional<Clock::time_point> next_time;
  std::unique_ptr<void, OpusEncoderDeleter> encoder;
  std::uint32_t silent_frames = 0;
  bool sending = false;
  std::uint32_t seq = 0;
};

// The encoder of the Opus settings used for system sound; the error names the failing call.
Result<AudioEncoderState> make_audio_encoder();
// Silence rule, encoding and fan-out of `frame` captured at `t`. Returns the encoding error.
Status encode_audio_frame(AudioShared& shared, AudioEncoderState& st, Clock::time_point t);
void fan_out_audio_packet(AudioShared& shared, AudioEncoderState& st, std::span<const std::uint8_t> packet,
                          bool discontinuity, Clock::time_point t);

// The body of `tessary-audio`.
void audio_loopback_thread(std::shared_ptr<AudioShared> shared);

}  // namespace tessary::app::audio
