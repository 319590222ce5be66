/*
 * Turns the controller's Opus microphone records into sound in a virtual microphone device. A
 * session claims the owner slot, installs a sender in its sink slot and starts a thread; records
 * then pass through a bounded channel to that thread, which decodes them into the jitter buffer
 * and tops up the device from it through a linear resampler. The thread opens the device itself,
 * retries after failures and publishes its state for the session to report. Stopping doesn't wait
 * for the thread: the next thread joins the one before it, so two don't write at once.
 */
#include "app/host/mic/mic.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "base/rt/thread.h"

namespace tessary::app::mic {
namespace {

constexpr std::string_view kMicLog = "tessary_lib::host::mic";
constexpr std::size_t kPlayFrom = 2880;     // 60 ms: buffering ends here
constexpr std::size_t kFellBehind = 9600;   // 200 ms: more than this is cut to kPlayFrom

// Guards g_factory. make_backend holds it while the factory runs, so a factory that calls
// set_backend_factory or make_backend would deadlock.
std::mutex g_factory_m;
BackendFactory g_factory;

// Keeps the latest microphone thread after its session has let go of it, so that the next claim
// can hand it to the new thread to be joined.
struct PreviousThread {
  std::mutex m;
  std::jthread t;
};
PreviousThread& previous_thread() {
  static PreviousThread p;
  return p;
}

// Little-endian reads without a bounds check: the caller must have made sure that the bytes at the
// offset exist.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

void log_missing_device() {
  TLOG_INFO(kMicLog, "the virtual microphone needs the sink tessary_mic and the source tessary_mic_in: "
                  "scripts/virtual-mic loads them");
}

}  // namespace

MicReport report(proto::MicState value, std::optional<std::string> detail) { return MicReport{value, std::move(detail)}; }

std::string format_text(const Format& f) {
  return fmt::format("Format {{ sample: {}, channels: {}, rate: {}, block_align: {} }}", audio::sample_kind_name(f.sample),
                     f.channels, f.rate, f.block_align);
}

// Reads the fields at fixed offsets: tag at 0, channels at 2, rate at 4, block size at 12, bits at
// 14. Anything but 16, 24 or 32 bit integer and 32 bit float is refused, so the conversion code
// has four sample kinds to handle.
Result<Format> parse_wave_format(std::span<const std::uint8_t> b) {
  if (b.size() < 16) return failf("the wave format is too short ({} bytes)", b.size());
  unsigned tag = u16(b, 0), channels = u16(b, 2), block = u16(b, 12), bits = u16(b, 14);
  std::uint32_t rate = u32(b, 4);
  if (tag == 0xFFFE) {
    if (b.size() < 28) return fail("the extensible wave format is too short");
    // The extensible form carries the real tag in the first two bytes of its sub-format, at offset
    // 24; the size check above covers this read.
    tag = u16(b, 24);
  }
  Format f;
  if (tag == 1 && bits == 16) {
    f.sample = audio::SampleKind::I16;
  } else if (tag == 1 && bits == 24) {
    f.sample = audio::SampleKind::I24;
  } else if (tag == 1 && bits == 32) {
    f.sample = audio::SampleKind::I32;
  } else if (tag == 3 && bits == 32) {
    f.sample = audio::SampleKind::F32;
  } else {
    return failf("unsupported wave format (tag {:#x}, {} bits)", tag, bits);
  }
  // A block may be larger than its samples need but not smaller. fill_mic_buffer zeroes the spare
  // bytes, and a zero rate would break the divisions by the rate later on.
  if (channels == 0 || rate == 0 || block < audio::sample_bytes(f.sample) * channels)
    return failf("invalid wave format ({} channels, {} Hz, block {})", channels, rate, block);
  f.channels = channels;
  f.rate = rate;
  f.block_align = block;
  return f;
}

void set_backend_factory(BackendFactory f) {
  std::lock_guard lock(g_factory_m);
  g_factory = std::move(f);
}
std::unique_ptr<MicBackend> make_backend() {
  std::lock_guard lock(g_factory_m);
  return g_factory ? g_factory() : make_pulse_backend();
}

bool MicChannel::try_send(std::vector<std::uint8_t> packet) {
  std::lock_guard lock(m_);
  // A full queue refuses the new packet instead of blocking, because the caller may hold the sink
  // slot's lock.
  if (disconnected_ || q_.size() >= kCapacity) return false;
  q_.push_back(std::move(packet));
  cv_.notify_one();
  return true;
}

MicChannel::Got MicChannel::recv_for(std::chrono::milliseconds d, std::vector<std::uint8_t>& out) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, d, [this] { return disconnected_ || !q_.empty(); });
  // The queue is looked at before the flag, so packets sent before the disconnect are still handed
  // out and Disconnected comes once the queue is empty.
  if (!q_.empty()) {
    out = std::move(q_.front());
    q_.pop_front();
    return Got::Packet;
  }
  return disconnected_ ? Got::Disconnected : Got::Timeout;
}

bool MicChannel::try_recv(std::vector<std::uint8_t>& out) {
  std::lock_guard lock(m_);
  if (q_.empty()) return false;
  out = std::move(q_.front());
  q_.pop_front();
  return true;
}

void MicChannel::disconnect() {
  std::lock_guard lock(m_);
  disconnected_ = true;
  cv_.notify_all();
}

bool OwnerSlot::claim(std::uint64_t id) {
  std::lock_guard lock(m_);
  auto cur = w_.get();
  if (cur && *cur != id) return false;
  // A second claim by the same session succeeds without setting the value again.
  if (!cur) w_.set(id);
  return true;
}

void OwnerSlot::release(std::uint64_t id) {
  std::lock_guard lock(m_);
  // The comparison keeps a late release from emptying a slot that another session has taken since;
  // an empty slot equals no id.
  if (w_.get() == id) w_.set(std::nullopt);
}

OwnerSlot& owner_slot() {
  static OwnerSlot s;
  return s;
}

// Only looks and claims nothing, so another session may take the microphone after a Ready;
// claim_mic decides for real. The session that already owns the slot isn't told Busy.
MicReport find_virtual_mic(std::uint64_t session_id) {
  if (auto h = owner_slot().holder(); h && *h != session_id) return report(proto::MicState::Busy);
  auto found = make_backend()->lookup();
  if (!found) {
    TLOG_WARN(kMicLog, "can't look for the virtual microphone: {}", found.error());
    return report(proto::MicState::Failed);
  }
  if (!*found) {
    // Sessions may ask again and again, so the hint about the missing device is logged once per
    // process here.
    static std::once_flag once;
    std::call_once(once, log_missing_device);
    return report(proto::MicState::NoDevice);
  }
  return report(proto::MicState::Ready);
}

// The slot is claimed first, so a session that loses changes nothing else. The sender is in place
// before the thread starts, and records arriving meanwhile wait in the channel.
MicReport claim_mic(host::HostSession& session) {
  const std::uint64_t id = session.session_id;
  if (!owner_slot().claim(id)) return report(proto::MicState::Busy);

  auto channel = std::make_shared<MicChannel>();
  {
    std::lock_guard lock(session.sink_slot->m);
    // The sink slot holds the sole reference to the sender. The thread gets the channel and not
    // the sender, otherwise resetting the slot would not disconnect it.
    session.sink_slot->sender = std::make_shared<MicSender>(channel);
  }
  auto shared = std::make_shared<MicShared>();
  {
    auto& prev = previous_thread();
    std::lock_guard lock(prev.m);
    // Moving the old thread out leaves prev.t empty, so the assignment below has nothing to join.
    // The join happens inside the new thread, and the claiming session doesn't wait for it.
    std::jthread old = std::move(prev.t);
    try {
      prev.t = std::jthread([channel, shared, old = std::move(old)]() mutable {
        rt::set_current_thread_name("tessary-mic");
        rt::apply_current_thread_priority(rt::ThreadPriority::High);
        mic_thread(channel, shared, std::move(old));
      });
    } catch (const std::exception& e) {
      // Without a thread nothing would ever publish: give the microphone back instead of
      // claiming it is ready.
      TLOG_WARN(kMicLog, "can't start the microphone thread: {}", e.what());
      {
        std::lock_guard sl(session.sink_slot->m);
        session.sink_slot->sender.reset();
      }
      owner_slot().release(id);
      return report(proto::MicState::Failed, fmt::format("can't start the microphone thread: {}", e.what()));
    }
  }
  TLOG_INFO(kMicLog, "the controller's microphone is on", log::field("session_id", id));
  // The thread may have published already, so value and version come from one snapshot. Keeping
  // that version in the handle lets a later change be told apart from the state returned here.
  auto snap = shared->state.watch().snapshot();
  auto handle = std::make_unique<MicHandle>();
  handle->sink = session.sink_slot;
  handle->shared = shared;
  handle->session_id = id;
  handle->seen = snap.version;
  session.mic = std::move(handle);
  return snap.value;
}

Status start_mic(host::HostSession& session) { return host::send_mic_state(session, claim_mic(session)); }

void stop_mic(host::HostSession& session) {
  if (!session.mic) return;
  // The flag is set before the sender goes: the disconnect wakes the thread from its wait, and the
  // flag ends its loop even if packets are still queued.
  session.mic->shared->stop = true;
  {
    std::lock_guard lock(session.sink_slot->m);
    session.sink_slot->sender.reset();
  }
  // The slot is freed while the thread may still be running. A new owner can claim at once, since
  // its thread joins this one before touching the device.
  owner_slot().release(session.session_id);
  TLOG_INFO(kMicLog, "the controller's microphone is off", log::field("session_id", session.session_id));
  session.mic.reset();
}

void mic_sink_send(host::HostSession& session, std::vector<std::uint8_t> packet) {
  mic_sink_send(*session.sink_slot, std::move(packet));
}

void mic_sink_send(host::MicSinkSlot& slot, std::vector<std::uint8_t> packet) {
  // The lock is held through the send, so stop_mic can't drop the sender halfway; a record that
  // comes after finds the slot empty and is discarded.
  std::lock_guard lock(slot.m);
  if (slot.sender) slot.sender->send(std::move(packet));
}

void OpusDecoderDeleter::operator()(void* d) const { opus_decoder_destroy(static_cast<OpusDecoder*>(d)); }

Result<MicJitter> make_mic_jitter() {
  int err = 0;
  // Mono at 48 kHz, so 48 samples are one millisecond throughout the jitter buffer.
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  if (!dec || err != OPUS_OK) return fail(opus_strerror(err));
  MicJitter j;
  j.decoder.reset(dec);
  return j;
}

// Appends one packet's samples to the buffer. An empty payload asks Opus to conceal a loss and
// yields 960 samples, 20 ms. A real packet may fill all of j.decoded, whose 5760 samples are 120
// ms, the longest an Opus packet can last. On an error the buffer stays as it was.
void decode_mic_packet(MicJitter& j, std::span<const std::uint8_t> payload) {
  auto* dec = static_cast<OpusDecoder*>(j.decoder.get());
  int n = payload.empty()
              ? opus_decode_float(dec, nullptr, 0, j.decoded.data(), 960, 0)
              : opus_decode_float(dec, payload.data(), opus_int32(std::min<std::size_t>(payload.size(), INT32_MAX)),
                                  j.decoded.data(), int(j.decoded.size()), 0);
  if (n < 0) {
    TLOG_DEBUG(kMicLog, "can't decode a microphone packet: {}", opus_strerror(n));
    return;
  }
  j.buffer.insert(j.buffer.end(), j.decoded.begin(), j.decoded.begin() + n);
}

void accept_mic_packet(MicJitter& j, std::span<const std::uint8_t> p) {
  // Byte 3 is the header length. Requiring at least 24, and no more than the record holds, also
  // makes the sequence read at offset 4 and the subspan below stay in bounds.
  if (p.size() < 4 || p[3] < 24 || p[3] > p.size() || p[0] != 3) return;
  const std::uint32_t s = u32(p, 4);
  if (j.have_seq && !(p[1] & 1)) {
    // Unsigned arithmetic survives the wrap of the counter: after 10, record 13 gives 2 missing,
    // and after 0xFFFFFFFF, record 1 gives 1. A repeated or older number gives a huge value, which
    // the test below excludes, as it does gaps above 3. Bit 0 of byte 1 turns concealment off for
    // a record.
    std::uint32_t missing = s - j.last_seq - 1;
    if (missing >= 1 && missing <= 3)
      for (std::uint32_t i = 0; i < missing; ++i) decode_mic_packet(j, {});
  }
  decode_mic_packet(j, p.subspan(p[3]));
  j.have_seq = true;
  j.last_seq = s;
  if (j.buffer.size() > kFellBehind) {
    // Dropping the oldest samples down to the starting level, not just to the limit, avoids a cut
    // at every packet. With 10560 samples buffered, 7680 go (160 ms) and 2880 stay.
    std::size_t dropped = j.buffer.size() - kPlayFrom;
    j.buffer.erase(j.buffer.begin(), j.buffer.begin() + std::ptrdiff_t(dropped));
    TLOG_DEBUG(kMicLog, "the microphone fell behind, skipping ahead", log::field("dropped_ms", dropped / 48));
  }
}

namespace {

// Gives the next 48 kHz sample, or silence while buffering. Playback starts at 2880 samples and
// then runs until the buffer is empty, which goes back to buffering; the gap between the two
// levels keeps jitter from switching it on and off with each packet.
float next_input(MicJitter& j) {
  if (j.buffering) {
    if (j.buffer.size() < kPlayFrom) return 0;
    j.buffering = false;
  }
  if (j.buffer.empty()) {
    TLOG_DEBUG(kMicLog, "the microphone ran dry, buffering again");
    j.buffering = true;
    return 0;
  }
  float v = j.buffer.front();
  j.buffer.pop_front();
  return v;
}

void put_le(std::uint8_t* at, std::uint32_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) at[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

// Linear interpolation between two neighbouring input samples, with the state kept in rs so that
// consecutive calls join without a click. Bytes after the last whole frame are left untouched.
void fill_mic_buffer(MicJitter& j, MicResampler& rs, const Format& f, std::uint8_t* out, std::size_t bytes) {
  if (f.block_align == 0) return;
  const unsigned sb = audio::sample_bytes(f.sample);
  for (std::size_t at = 0; at + f.block_align <= bytes; at += f.block_align) {
    // The starting position of 1.0 loads an input before the first output. At 96 kHz the step is
    // 0.5: with inputs a and b the output is 0, a/2, a, then halfway between a and b. At 8 kHz the
    // step is 6, so six inputs are taken per frame.
    while (rs.position >= 1.0) {
      rs.previous = rs.current;
      rs.current = next_input(j);
      rs.position -= 1.0;
    }
    float s = rs.previous + (rs.current - rs.previous) * float(rs.position);
    rs.position += rs.step;
    std::uint8_t* frame = out + at;
    std::memset(frame, 0, f.block_align);
    // Decoded samples can go beyond full scale, and converting an out-of-range float to an integer
    // is undefined.
    s = std::clamp(s, -1.0f, 1.0f);
    std::uint8_t sample[4];
    switch (f.sample) {
      case audio::SampleKind::F32: std::memcpy(sample, &s, 4); break;
      case audio::SampleKind::I16:
        put_le(sample, std::uint32_t(std::int32_t(std::clamp(s * 32767.0f, -32768.0f, 32767.0f))), 2);
        break;
      case audio::SampleKind::I24: put_le(sample, std::uint32_t(std::int32_t(s * 8388607.0f)), 3); break;
      case audio::SampleKind::I32:
        // Computed in double because a float can't hold 2147483647: it would round up to
        // 2147483648 and overflow the conversion.
        put_le(sample, std::uint32_t(std::int32_t(std::clamp(double(s) * 2147483647.0, -2147483648.0, 2147483647.0))), 4);
        break;
    }
    // The mono sample is copied to each channel, and the second condition keeps the copies inside
    // the block.
    for (unsigned c = 0; c < f.channels && (c + 1) * sb <= f.block_align; ++c) std::memcpy(frame + c * sb, sample, sb);
  }
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Chooses the mode and opens the device; shared_mode tells the caller which one was chosen.
Result<std::unique_ptr<MicOutput>> open_output(MicBackend& backend, const VirtualMicDevice& d, bool& shared_mode) {
  auto mic = with_context(parse_wave_format(d.microphone_format), "the microphone's format");
  if (!mic) return fail(std::move(mic.error()));
  auto speaker = with_context(parse_wave_format(d.speaker_format), "the speaker side's format");
  if (!speaker) return fail(std::move(speaker.error()));
  // The block size is left out of the comparison: equal sample kind, channels and rate are enough
  // for shared mode.
  shared_mode = mic->sample == speaker->sample && mic->channels == speaker->channels && mic->rate == speaker->rate;
  if (shared_mode) return with_context(backend.open_shared(d), fmt::format("can't open {} (shared)", kDeviceName));

  // The duration is in units of 100 ns, so 400000 is 40 ms.
  auto out = backend.open_exclusive(d, *mic, 400000);
  if (!out && out.error().kind == OpenFailure::BufferNotAligned) {
    // Turns the frame count the device asked for back into 100 ns units, rounded to the nearest:
    // 448 frames at 44100 Hz give 101587. There is one such retry; a second failure falls through
    // to the messages below.
    auto duration = std::int64_t(std::llround(1e7 * double(out.error().aligned_frames) / double(mic->rate)));
    out = backend.open_exclusive(d, *mic, duration);
  }
  if (out) return std::move(*out);
  OpenError& e = out.error();
  switch (e.kind) {
    case OpenFailure::ExclusiveNotAllowed:
      return failf("exclusive mode is turned off for {}: allow it in the sound settings, or give its speaker and "
                   "microphone sides the same default format ({})",
                   kDeviceName, e.error);
    case OpenFailure::InUse: return failf("{} is in use by another program: {}", kDeviceName, e.error);
    default: return fail(std::move(e.error).context(fmt::format("can't open {} (exclusive)", kDeviceName)));
  }
}

class MicThread {
 public:
  MicThread(MicShared& shared, MicBackend& backend, MicJitter& jitter) : shared_(shared), backend_(backend), jitter_(jitter) {}

  void run(MicChannel& channel) {
    std::vector<std::uint8_t> packet;
    while (!shared_.stop.load()) {
      // The short wait also paces the refills: without packets the loop still comes round about
      // every 5 ms, well inside the 10 ms that refill keeps queued.
      auto got = channel.recv_for(std::chrono::milliseconds(5), packet);
      if (got == MicChannel::Got::Disconnected) break;
      if (got == MicChannel::Got::Packet) {
        // The channel is emptied before refilling, so that a burst goes through the skip-ahead
        // first and the device gets the newest sound.
        accept_mic_packet(jitter_, packet);
        while (channel.try_recv(packet)) accept_mic_packet(jitter_, packet);
      }
      if (output_) {
        refill();
      } else if (SteadyClock::now() >= next_open_) {
        if (open()) refill();
      }
    }
  }

 private:
  // Tries once to open the device and publishes the outcome. On failure it sets next_open_ a
  // second ahead, and run keeps taking packets meanwhile.
  bool open() {
    auto found = backend_.lookup();
    if (found && !*found) {
      shared_.state.publish(report(proto::MicState::NoDevice));
      if (!told_missing_) log_missing_device();
      told_missing_ = true;
      next_open_ = SteadyClock::now() + std::chrono::seconds(1);
      return false;
    }
    bool shared_mode = false;
    Result<std::unique_ptr<MicOutput>> out = found ? open_output(backend_, **found, shared_mode)
                                                   : Result<std::unique_ptr<MicOutput>>(fail(std::move(found.error())));
    // Asking for the fill level is part of opening: an output that can't answer counts as failed.
    // The empty error is a filler, as the real one is taken from out below.
    Result<MicOutput::Fill> fill = out ? (*out)->available() : Result<MicOutput::Fill>(fail(Error()));
    if (!out || !fill) {
      Error e = !out ? std::move(out.error()) : std::move(fill.error());
      ++failures_;
      // With a try each second, logging the first failure and then every 30th keeps the log short;
      // the state is still published each time.
      if (failures_ == 1 || failures_ % 30 == 0) TLOG_WARN(kMicLog, "can't open the virtual microphone: {}", e);
      shared_.state.publish(report(proto::MicState::Failed, e.to_string()));
      next_open_ = SteadyClock::now() + std::chrono::seconds(1);
      return false;
    }
    const Format written = (*out)->format();
    TLOG_DEBUG(kMicLog, "virtual microphone buffer", log::field("frames", fill->buffer), log::field("rate", written.rate));
    // Both formats were parsed successfully inside open_output, so dereferencing these results is
    // sound.
    auto mic = parse_wave_format((**found).microphone_format);
    auto speaker = parse_wave_format((**found).speaker_format);
    TLOG_INFO(kMicLog, "the virtual microphone is open", log::field("shared", shared_mode),
              log::field("render", format_text(*speaker)), log::field("capture", format_text(*mic)));
    TLOG_INFO(kMicLog, "writing into tessary_mic", log::field("fmt", format_text(written)));
    shared_.state.publish(report(proto::MicState::Ready));
    failures_ = 0;
    // A new output may have another rate, so the interpolation starts afresh, while the decoder
    // and buffered samples in jitter_ carry over.
    rs_ = MicResampler{48000.0 / double(written.rate), 1.0, 0, 0};
    output_ = std::move(*out);
    return true;
  }

  // Tops the device up to 10 ms of sound, or to its whole buffer if that is smaller, which keeps
  // the delay low.
  void refill() {
    const Format f = output_->format();
    auto fill = output_->available();
    Status written;
    if (fill) {
      // At 48000 Hz the goal is 480 frames; with 200 queued, 280 are written. The signed type
      // matters: more frames queued than the goal must give a negative number, not a huge unsigned
      // one.
      std::int64_t target = std::int64_t(std::min<std::uint32_t>(f.rate / 100, fill->buffer)) - fill->queued;
      if (target > 0)
        written = output_->write(std::uint32_t(target), [&](std::uint8_t* out, std::size_t bytes) {
          fill_mic_buffer(jitter_, rs_, f, out, bytes);
        });
    } else {
      written = fail(std::move(fill.error()));
    }
    if (!written) {
      TLOG_INFO(kMicLog, "the virtual microphone stopped, reopening: {}", written.error());
      // Dropping the output sends run back to open, after a pause shorter than the one for a
      // failed open.
      output_.reset();
      next_open_ = SteadyClock::now() + std::chrono::milliseconds(200);
    }
  }

  MicShared& shared_;
  MicBackend& backend_;
  MicJitter& jitter_;
  std::unique_ptr<MicOutput> output_;
  MicResampler rs_;
  // Failed opens since the last success; a missing device isn't counted.
  unsigned failures_ = 0;
  bool told_missing_ = false;
  SteadyClock::time_point next_open_ = SteadyClock::now();
};

}  // namespace

// The join comes before the decoder and backend are created, so the earlier thread has let go of
// the device by then. If the decoder can't be created the thread ends with Failed published, while
// the session keeps its handle until stop_mic.
void mic_thread(std::shared_ptr<MicChannel> channel, std::shared_ptr<MicShared> shared, std::jthread previous) {
  if (previous.joinable()) previous.join();
  auto jitter = make_mic_jitter();
  if (!jitter) {
    TLOG_WARN(kMicLog, "can't create the Opus decoder: {}", jitter.error());
    shared->state.publish(report(proto::MicState::Failed, "Opus: " + jitter.error().to_string()));
    return;
  }
  auto backend = make_backend();
  MicThread t(*shared, *backend, *jitter);
  t.run(*channel);
}

}  // namespace tessary::app::mic
