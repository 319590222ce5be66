#pragma once
// The controller's microphone: its Opus packets are decoded, smoothed through a jitter buffer
// and written into a virtual microphone, whose other side the host's programs record from.
// One session at a time owns it (the owner slot); one `tessary-mic` thread at a time writes.
// The device sits behind MicBackend so that the thread's rules run over a scripted double.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/host/audio/audio.h"
#include "app/host/audio/session_link.h"
#include "base/error.h"
#include "proto/host_msg.h"

namespace tessary::app::mic {

// The reported state: a value and, for `failed` from the thread, a detail.
using MicReport = proto::HostMsg::Mic;
MicReport report(proto::MicState value, std::optional<std::string> detail = std::nullopt);

// The name in texts that speak of the device: the speaker side's sink.
inline constexpr std::string_view kDeviceName = "tessary_mic";

struct Format {
  audio::SampleKind sample = audio::SampleKind::F32;
  unsigned channels = 1;
  std::uint32_t rate = 48000;
  unsigned block_align = 4;
  friend bool operator==(const Format&, const Format&) = default;
};
// "Format { sample: F32, channels: 1, rate: 48000, block_align: 4 }"
std::string format_text(const Format& f);
// A device format given as wave-format bytes.
Result<Format> parse_wave_format(std::span<const std::uint8_t> bytes);

// Both sides of the virtual microphone, as found.
struct VirtualMicDevice {
  std::vector<std::uint8_t> speaker_format;     // the side the host writes
  std::vector<std::uint8_t> microphone_format;  // the side programs record
};

class MicOutput {
 public:
  virtual ~MicOutput() = default;
  virtual Format format() const = 0;
  struct Fill {
    std::uint32_t queued = 0;  // frames still waiting in the device
    std::uint32_t buffer = 0;  // the device buffer, in frames
  };
  virtual Result<Fill> available() = 0;
  // Writes `frames` frames that `fill` produces into a buffer of frames × block_align bytes.
  virtual Status write(std::uint32_t frames, const std::function<void(std::uint8_t*, std::size_t)>& fill) = 0;
};

enum class OpenFailure { Other, ExclusiveNotAllowed, InUse, BufferNotAligned };
struct OpenError {
  OpenFailure kind = OpenFailure::Other;
  Error error;
  std::uint32_t aligned_frames = 0;  // for BufferNotAligned: the buffer size the device wants
};

class MicBackend {
 public:
  virtual ~MicBackend() = default;
  // nullopt when either side is missing.
  virtual Result<std::optional<VirtualMicDevice>> lookup() = 0;
  // Float mono 48 kHz, converted by the system.
  virtual Result<std::unique_ptr<MicOutput>> open_shared(const VirtualMicDevice& d) = 0;
  // The microphone side's own format, with a buffer of `duration_100ns`.
  virtual std::expected<std::unique_ptr<MicOutput>, OpenError> open_exclusive(const VirtualMicDevice& d,
                                                                              const Format& f,
                                                                              std::int64_t duration_100ns) = 0;
};

using BackendFactory = std::function<std::unique_ptr<MicBackend>()>;
void set_backend_factory(BackendFactory f);
std::unique_ptr<MicBackend> make_pulse_backend();
std::unique_ptr<MicBackend> make_backend();

// The bounded channel from the sink to the thread; 32 packets, newest dropped when full.
class MicChannel {
 public:
  static constexpr std::size_t kCapacity = 32;
  bool try_send(std::vector<std::uint8_t> packet);
  enum class Got { Packet, Timeout, Disconnected };
  Got recv_for(std::chrono::milliseconds d, std::vector<std::uint8_t>& out);
  bool try_recv(std::vector<std::uint8_t>& out);
  void disconnect();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> q_;
  bool disconnected_ = false;
};
// The one sender: dropping it disconnects the channel.
class MicSender {
 public:
  explicit MicSender(std::shared_ptr<MicChannel> ch) : ch_(std::move(ch)) {}
  ~MicSender() { ch_->disconnect(); }
  bool send(std::vector<std::uint8_t> p) { return ch_->try_send(std::move(p)); }

 private:
  std::shared_ptr<MicChannel> ch_;
};

// The process-wide owner slot: which session has the microphone.
class OwnerSlot {
 public:
  // Takes the slot for `id` unless another session holds it: one compare-and-set under the lock.
  bool claim(std::uint64_t id);
  // Empties the slot when `id` holds it.
  void release(std::uint64_t id);
  std::optional<std::uint64_t> holder() { return w_.get(); }
  rt::Watch<std::optional<std::uint64_t>>& watch() { return w_; }

 private:
  std::mutex m_;
  rt::Watch<std::optional<std::uint64_t>> w_;
};
OwnerSlot& owner_slot();

struct MicShared {
  audio::Published<MicReport> state{MicReport{proto::MicState::Ready, std::nullopt}};
  std::atomic<bool> stop{false};
};

class MicHandle {
 public:
  std::shared_ptr<host::MicSinkSlot> sink;
  std::shared_ptr<MicShared> shared;
  std::uint64_t session_id = 0;
  std::uint64_t seen = 0;  // the state version last reported
};

// The look-up, mapped to a state: busy when another session owns the microphone; noDevice,
// ready or failed from the device look-up (which may wait on the sound server: run it on the
// blocking pool).
MicReport find_virtual_mic(std::uint64_t session_id);
// For a session without a handle: claims the microphone and starts the thread; reports the
// state with send_mic_state. The error is the report's.
Status start_mic(host::HostSession& session);
// start_mic without the report: the state to send.
MicReport claim_mic(host::HostSession& session);
void stop_mic(host::HostSession& session);
// The session's handing over of one microphone record.
void mic_sink_send(host::HostSession& session, std::vector<std::uint8_t> packet);
// The same through the session's sink slot, which whoever hands records over may hold longer
// than the session: empty once the microphone stopped, so a late record goes nowhere.
void mic_sink_send(host::MicSinkSlot& slot, std::vector<std::uint8_t> packet);

// The thread's jitter buffer and decoder; public for the tests and the fuzz target.
struct OpusDecoderDeleter {
  void operator()(void* d) const;
};
struct MicJitter {
  std::deque<float> buffer;
  std::vector<float> decoded = std::vector<float>(5760);
  bool have_seq = false;
  std::uint32_t last_seq = 0;
  std::unique_ptr<void, OpusDecoderDeleter> decoder;
  bool buffering = true;
};
Result<MicJitter> make_mic_jitter();
void accept_mic_packet(MicJitter& j, std::span<const std::uint8_t> packet);
void decode_mic_packet(MicJitter& j, std::span<const std::uint8_t> payload);

struct MicResampler {
  double step = 1.0;  // 48,000 / output rate
  double position = 1.0;
  float previous = 0, current = 0;
};
void fill_mic_buffer(MicJitter& j, MicResampler& rs, const Format& f, std::uint8_t* out, std::size_t bytes);

// The thread body; `previous` is joined first.
void mic_thread(std::shared_ptr<MicChannel> channel, std::shared_ptr<MicShared> shared, std::jthread previous);

}  // namespace tessary::app::mic
