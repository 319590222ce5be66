// System sound from the sound server: a float stereo 48 kHz record stream on the monitor of
// the default sink. The server converts to the asked format, so the mix-format path is never
// taken here.
//
// A sink's monitor delivers zeros without end while nothing plays, which would keep the capture
// thread busy with silence. The record stream therefore stays corked while no stream plays into
// the sink (the sink-input events say when one does), and the thread finds no packets: an idle
// sink costs a poll that finds nothing.

#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "app/host/audio/audio.h"
#include "app/host/audio/pulse_client.h"

namespace tessary::app::audio {
namespace {

constexpr std::uint32_t kPulseRate = 48000;

Error no_device() { return Error("no default audio output device"); }

bool is_output(const std::string& sink) { return !sink.empty() && sink != pulse::kMicSink; }

// Which streams play into one sink, kept by the sink-input events of the stream's context.
class SinkInputs {
 public:
  SinkInputs(pulse::Client& client, std::uint32_t sink) : client_(client), sink_(sink) {
    pa_context* c = client_.context();
    pa_context_set_subscribe_callback(c, &SinkInputs::on_event, this);
    track(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
    track(pa_context_get_sink_input_info_list(c, &SinkInputs::on_info, this));
  }
  ~SinkInputs() {
    pa_context* c = client_.context();
    pa_context_set_subscribe_callback(c, nullptr, nullptr);
    if (pa_operation* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr)) pa_operation_unref(op);
    for (pa_operation* op : ops_) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
  }
  SinkInputs(const SinkInputs&) = delete;
  SinkInputs& operator=(const SinkInputs&) = delete;

  // Something plays into the sink: an input on it that isn't corked.
  bool playing() const { return !playing_.empty(); }
  // Forgets answered requests; called after each iteration of the loop.
  void tidy() {
    std::erase_if(ops_, [](pa_operation* op) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(op);
      return true;
    });
  }

 private:
  void track(pa_operation* op) {
    if (op) ops_.push_back(op);
  }
  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* ud) {
    auto* self = static_cast<SinkInputs*>(ud);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->playing_.erase(index);
      return;
    }
    // New or changed (corked, uncorked, moved to another sink): ask for its state.
    self->track(pa_context_get_sink_input_info(c, index, &SinkInputs::on_info, self));
  }
  static void on_info(pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
    if (eol || !i) return;
    auto* self = static_cast<SinkInputs*>(ud);
    if (i->sink == self->sink_ && !i->corked)
      self->playing_.insert(i->index);
    else
      self->playing_.erase(i->index);
  }

  pulse::Client& client_;
  std::uint32_t sink_;
  std::unordered_set<std::uint32_t> playing_;
  std::vector<pa_operation*> ops_;
};

class PulseStream final : public LoopbackStream {
 public:
  // Recording runs this long after the last stream into the sink stopped, for what the sink
  // still renders of it.
  static constexpr auto kTail = std::chrono::milliseconds(500);

  PulseStream(pulse::Client& client, pa_stream* s, std::uint32_t sink) : client_(client), s_(s), inputs_(client, sink) {}
  ~PulseStream() override {
    pa_stream_disconnect(s_);
    pa_stream_unref(s_);
  }
  CaptureFormat format() const override { return {SampleKind::F32, 2, kPulseRate, 8}; }

  Result<std::optional<CapturedPacket>> next_packet() override {
    const bool news = client_.iterate();
    if (news) {
      inputs_.tidy();
      if (pa_stream_get_state(s_) != PA_STREAM_READY)
        return fail(Error(client_.last_error()).context("the record stream ended"));
    }
    follow_sink();
    // Data only comes with a round of the main loop: after a look that found the stream empty,
    // a quiet loop means it still is.
    if (drained_ && !news) return std::optional<CapturedPacket>();
    const void* data = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(s_, &data, &n) < 0) return fail(Error(client_.last_error()).context("pa_stream_peek"));
    drained_ = n == 0;
    if (n == 0) return std::optional<CapturedPacket>();
    peeked_ = true;
    CapturedPacket p;
    p.frames = std::uint32_t(n / 8);
    p.data = static_cast<const std::uint8_t*>(data);
    p.silent = data == nullptr;  // a hole in the stream
    // The interpolated latency says how long ago the first byte at the read index was captured.
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(s_, &latency, &negative) == 0) {
      auto now = Clock::now();
      p.time = negative ? now : now - std::chrono::microseconds(latency);
    }
    return std::optional<CapturedPacket>(p);
  }

  Status release_packet() override {
    if (!peeked_) return {};
    peeked_ = false;
    client_.touched();
    if (pa_stream_drop(s_) < 0) return fail(Error(client_.last_error()).context("pa_stream_drop"));
    return {};
  }

 private:
  // Uncorks the stream when something plays into the sink, corks it again after the tail.
  void follow_sink() {
    auto now = Clock::now();
    if (inputs_.playing()) last_playing_ = now;
    bool want = inputs_.playing() || (last_playing_ && now - *last_playing_ < kTail);
    if (want == running_) return;
    client_.touched();
    if (pa_operation* op = pa_stream_cork(s_, want ? 0 : 1, nullptr, nullptr)) {
      pa_operation_unref(op);
      running_ = want;
    }
  }

  pulse::Client& client_;
  pa_stream* s_;
  SinkInputs inputs_;
  std::optional<Clock::time_point> last_playing_;
  bool running_ = false;  // the stream starts corked
  bool peeked_ = false;
  bool drained_ = false;  // the last look found nothing
};

class PulseDevice final : public LoopbackDevice {
 public:
  PulseDevice(pulse::Client& client, std::string sink) : client_(client), sink_(std::move(sink)) {}
  std::string id() const override { return sink_; }

  Result<std::unique_ptr<LoopbackStream>> start_converted() override {
    auto sink = client_.sink_index(sink_);
    if (!sink) return fail(std::move(sink.error()).context("can't record " + sink_));
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kPulseRate, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* s = pa_stream_new(client_.context(), "system sound", &ss, &map);
    if (!s) return fail(Error(client_.last_error()).context("pa_stream_new"));
    // 5 ms fragments, the pace at which the capture thread polls.
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(5000, &ss));
    std::string monitor = sink_ + ".monitor";
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                   PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE |
                                   PA_STREAM_START_CORKED);
    if (auto r = client_.await_stream(s, pa_stream_connect_record(s, monitor.c_str(), &attr, flags),
                                      "can't record " + monitor);
        !r)
      return fail(std::move(r.error()));
    return std::unique_ptr<LoopbackStream>(new PulseStream(client_, s, *sink));
  }
  Result<MixFormat> mix_format() override { return fail("the sound server converts every format"); }
  Result<std::unique_ptr<LoopbackStream>> start_mix() override { return fail("the sound server converts every format"); }

 private:
  pulse::Client& client_;
  std::string sink_;
};

class PulseSource final : public LoopbackSource {
 public:
  ~PulseSource() override { cancel_check(); }

  Result<std::unique_ptr<LoopbackDevice>> open_default() override {
    cancel_check();
    if (auto c = client_.connect("tessary system sound"); !c) return fail(std::move(c.error()));
    auto sink = client_.default_sink();
    if (!sink) return fail(std::move(sink.error()).context("no default audio output device"));
    if (!is_output(*sink)) return fail(no_device());
    checked_ = *sink;
    return std::unique_ptr<LoopbackDevice>(new PulseDevice(client_, *sink));
  }

  // Answers from the previous check and asks again, so the capture thread never waits here.
  Result<std::string> default_device_id() override {
    client_.iterate();
    if (!client_.connected()) return fail(Error(client_.last_error()).context("can't connect to the sound server"));
    if (op_ && pa_operation_get_state(op_) != PA_OPERATION_RUNNING) {
      pa_operation_unref(op_);
      op_ = nullptr;
      checked_ = answer_;
    }
    if (!op_) {
      client_.touched();
      op_ = pa_context_get_server_info(
          client_.context(),
          [](pa_context*, const pa_server_info* info, void* ud) {
            *static_cast<std::string*>(ud) = info && info->default_sink_name ? info->default_sink_name : "";
          },
          &answer_);
    }
    if (!is_output(checked_)) return fail(no_device());
    return checked_;
  }

 private:
  void cancel_check() {
    if (op_) {
      pa_operation_cancel(op_);
      pa_operation_unref(op_);
      op_ = nullptr;
    }
  }
  pulse::Client client_;
  pa_operation* op_ = nullptr;
  std::string answer_;
  std::string checked_;
};

}  // namespace

std::unique_ptr<LoopbackSource> make_pulse_source() { return std::make_unique<PulseSource>(); }

}  // namespace tessary::app::audio
