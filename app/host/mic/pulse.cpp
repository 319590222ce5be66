// The virtual microphone on the sound server: a null sink `tessary_mic` (the speaker side,
// written by the host) whose monitor feeds a remap source `tessary_mic_in` (the microphone side,
// recorded by programs); scripts/virtual-mic loads both. Each side's sample spec is given as
// wave-format bytes so that the format rules read it the way they read any device's.

#include <cstring>

#include "app/host/audio/pulse_client.h"
#include "app/host/mic/mic.h"

namespace tessary::app::mic {
namespace {

// Lets the host speak into a virtual microphone on a PulseAudio server. A lookup asks for both
// sides of the device and turns their sample specs into wave-format bytes; opening connects a
// playback stream to the speaker side, and the returned output tells how much is queued and takes
// new frames. Lookups and streams run over the one connection the backend owns, and outputs only
// hold a reference to it, so an output must be gone before its backend is destroyed.
std::vector<std::uint8_t> wave_format_of(const pa_sample_spec& ss) {
  std::uint16_t tag = 1, bits = std::uint16_t(8 * pa_sample_size(&ss));
  switch (ss.format) {
    case PA_SAMPLE_S16LE: case PA_SAMPLE_S24LE: case PA_SAMPLE_S32LE: break;
    case PA_SAMPLE_FLOAT32LE: tag = 3; break;
    default: tag = 0; break;  // a format the writer can't produce; the parse refuses it
  }
  std::uint16_t block = std::uint16_t(pa_frame_size(&ss));
  std::vector<std::uint8_t> b(18, 0);
  auto put = [&](std::size_t at, std::uint32_t v, unsigned n) {
    // Low byte first and without a bounds check, so each field has to fit in the 18 bytes. The
    // last one written ends at 16; the two bytes after it, the size of an extension, stay 0.
    for (unsigned i = 0; i < n; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
  };
  put(0, tag, 2);
  put(2, ss.channels, 2);
  put(4, ss.rate, 4);
  // Bytes per second: stereo 16-bit at 48000 Hz has a block of 4, which gives 192000.
  put(8, ss.rate * block, 4);
  put(12, block, 2);
  put(14, bits, 2);
  return b;
}

pa_sample_format_t pulse_format(audio::SampleKind k) {
  switch (k) {
    case audio::SampleKind::I16: return PA_SAMPLE_S16LE;
    // This format packs a sample into three bytes, which agrees with the block that wave_format_of
    // reports for it: 3 for each channel.
    case audio::SampleKind::I24: return PA_SAMPLE_S24LE;
    case audio::SampleKind::I32: return PA_SAMPLE_S32LE;
    default: return PA_SAMPLE_FLOAT32LE;
  }
}

// Owns the stream it is given and releases it at the end, but only borrows the client.
class PulseOutput final : public MicOutput {
 public:
  PulseOutput(pulse::Client& c, pa_stream* s, Format f, std::uint32_t tlength) : c_(c), s_(s), f_(f), tlength_(tlength) {}
  ~PulseOutput() override {
    pa_stream_disconnect(s_);
    pa_stream_unref(s_);
  }
  Format format() const override { return f_; }

  Result<Fill> available() override {
    // Handles what the server has sent so far; without it the stream's state and writable size
    // below would be out of date.
    c_.iterate();
    if (pa_stream_get_state(s_) != PA_STREAM_READY) return fail(Error(c_.last_error()).context("the playback stream ended"));
    std::size_t writable = pa_stream_writable_size(s_);
    // The library reports failure as the largest size_t. Unchecked, it would pass for a huge
    // amount of free room and read as an empty queue.
    if (writable == std::size_t(-1)) return fail(Error(c_.last_error()).context("pa_stream_writable_size"));
    Fill fill;
    fill.buffer = tlength_ / f_.block_align;
    // The queue is the target length less what the server still asks for. With mono float at 48
    // kHz, 40 ms are 7680 bytes: if 1920 are writable, 5760 bytes or 1440 frames are queued. The
    // server can ask for more than the target after an underrun, and the subtraction would then
    // wrap, hence the 0.
    fill.queued = writable >= tlength_ ? 0 : std::uint32_t((tlength_ - writable) / f_.block_align);
    return fill;
  }

  Status write(std::uint32_t frames, const std::function<void(std::uint8_t*, std::size_t)>& fill) override {
    buf_.resize(std::size_t(frames) * f_.block_align);
    fill(buf_.data(), buf_.size());
    // Without a free callback the library copies the data, so buf_ can be reused for the next
    // write.
    if (pa_stream_write(s_, buf_.data(), buf_.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0)
      return fail(Error(c_.last_error()).context("pa_stream_write"));
    c_.touched();
    c_.iterate();
    return {};
  }

 private:
  pulse::Client& c_;
  pa_stream* s_;
  Format f_;
  std::uint32_t tlength_;
  std::vector<std::uint8_t> buf_;
};

class PulseBackend final : public MicBackend {
 public:
  Result<std::optional<VirtualMicDevice>> lookup() override {
    if (auto c = client_.connect("tessary microphone"); !c) return fail(std::move(c.error()));
    struct Answer {
      bool done = false;
      std::optional<pa_sample_spec> spec;
    };
    // The callbacks write into these locals through plain pointers, so neither request may outlive
    // this call.
    Answer sink, source;
    pa_operation* a = pa_context_get_sink_info_by_name(
        client_.context(), pulse::kMicSink,
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
          auto* r = static_cast<Answer*>(ud);
          if (i) r->spec = i->sample_spec;
          // The end marker is positive after the last entry and negative on an error such as an
          // unknown name. Both finish the request, so a device that isn't loaded comes out as
          // "done" without a spec and not as a failed lookup.
          if (eol != 0) r->done = true;
        },
        &sink);
    pa_operation* b = pa_context_get_source_info_by_name(
        client_.context(), pulse::kMicSource,
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* r = static_cast<Answer*>(ud);
          // A source that is a sink's monitor doesn't count as the microphone side, even if it has
          // the right name.
          if (i && i->monitor_of_sink == PA_INVALID_INDEX) r->spec = i->sample_spec;
          if (eol != 0) r->done = true;
        },
        &source);
    bool ok = a && b && client_.run_until([&] { return sink.done && source.done; });
    for (pa_operation* op : {a, b}) {
      if (!op) continue;
      // Stops a late reply from writing into an Answer that no longer exists.
      if (!ok) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (!ok) return fail(Error(client_.last_error()).context("can't list the sound server's devices"));
    // One side alone isn't a usable device, so it is reported as absent.
    if (!sink.spec || !source.spec) return std::optional<VirtualMicDevice>();
    return std::optional<VirtualMicDevice>(VirtualMicDevice{wave_format_of(*sink.spec), wave_format_of(*source.spec)});
  }

  Result<std::unique_ptr<MicOutput>> open_shared(const VirtualMicDevice&) override {
    // The format is fixed whatever the sink uses, because the server converts between stream and
    // sink.
    return open(Format{audio::SampleKind::F32, 1, 48000, 4});
  }

  // Opens the same kind of stream as shared mode, only in the given format. The duration is
  // ignored, and every failure is reported as Other, so callers never see an alignment or in-use
  // refusal from this backend.
  std::expected<std::unique_ptr<MicOutput>, OpenError> open_exclusive(const VirtualMicDevice&, const Format& f,
                                                                      std::int64_t) override {
    auto out = open(f);
    if (!out) return std::unexpected(OpenError{OpenFailure::Other, std::move(out.error()), 0});
    return std::move(*out);
  }

 private:
  Result<std::unique_ptr<MicOutput>> open(const Format& f) {
    if (auto c = client_.connect("tessary microphone"); !c) return fail(std::move(c.error()));
    pa_sample_spec ss{pulse_format(f.sample), f.rate, std::uint8_t(f.channels)};
    if (!pa_sample_spec_valid(&ss)) return fail("the sample spec isn't valid");
    pa_channel_map map;
    // Also fills a map for channel counts that have no standard layout, by adding auxiliary
    // channels.
    pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* s = pa_stream_new(client_.context(), "controller microphone", &ss, &map);
    if (!s) return fail(Error(client_.last_error()).context("pa_stream_new"));
    // A short buffer keeps the voice's delay low. After an underrun the server waits for one
    // refill (10 ms) before it plays again, so that what is written next isn't behind the
    // read position and lost.
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    // For mono float at 48 kHz the target is 7680 bytes and the prebuffer 1920. The fields set to
    // -1 are left to the server.
    attr.tlength = std::uint32_t(pa_usec_to_bytes(40000, &ss));
    attr.prebuf = std::uint32_t(pa_usec_to_bytes(10000, &ss));
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(-1);
    // The first flag makes the target cover the sink's latency as well as the stream's own buffer;
    // the second keeps the stream from being moved to another sink, where the voice would come out
    // somewhere else.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (auto r = client_.await_stream(s, pa_stream_connect_playback(s, pulse::kMicSink, &attr, flags, nullptr, nullptr),
                                      "can't play into tessary_mic");
        !r)
      return fail(std::move(r.error()));
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(s);
    // The server may grant a different length than requested, and available() has to count against
    // the granted one.
    std::uint32_t tlength = got ? got->tlength : attr.tlength;
    return std::unique_ptr<MicOutput>(new PulseOutput(client_, s, f, tlength));
  }

  pulse::Client client_;
};

}  // namespace

std::unique_ptr<MicBackend> make_pulse_backend() { return std::make_unique<PulseBackend>(); }

}  // namespace tessary::app::mic
