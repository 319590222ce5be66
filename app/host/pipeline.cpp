#include "app/host/pipeline.h"

#include <algorithm>
#include <chrono>

#include "app/host/encoder/prepare.h"
#include "base/log.h"
#include "base/rt/thread.h"
#include "proto/media/media.h"

namespace tessary::app::host {
namespace {

constexpr const char* kPipelineLog = "tessary_lib::host::pipeline";
constexpr auto kPictureWait = std::chrono::milliseconds(40);
constexpr auto kRetry = std::chrono::milliseconds(5);
constexpr auto kRepeatDelay = std::chrono::milliseconds(200);
constexpr int kRepeats = 8;
constexpr std::size_t kConvergedBytes = 512;
constexpr std::size_t kVideoBudget = 32u << 20;  // a whole record, header included

using Clock = std::chrono::steady_clock;

std::int64_t mono_us(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
using link::host::PushResult;

class Pipeline {
 public:
  explicit Pipeline(PipelineParams p) : p_(std::move(p)), c_(*p_.control) {}

  void run() {
    rt::apply_current_thread_priority(rt::ThreadPriority::High);
    {
      std::lock_guard lock(c_.settings_mutex);
      settings_ = c_.settings;
    }
    seen_version_ = c_.settings_version.load();
    capture_ = p_.captures->subscribe(p_.display, settings_.fps);
    interval_ = frame_interval(settings_.fps);
    link::flow_set_target(*c_.flow, settings_.bitrate_kbps, settings_.adaptive);
    (void)proto::media_time_us(Clock::now());  // fixes the media clock's origin
    TLOG_CONNECT_STEP("host_pipeline_started");
    TLOG_INFO(kPipelineLog, "encoding pipeline started", log::field("screen", unsigned{p_.display}),
              log::field("settings", debug_string(settings_)));
    while (!stopping() && pass()) {
    }
    TLOG_INFO(kPipelineLog, "encoding pipeline stopped", log::field("screen", unsigned{p_.display}));
    last_error_.reset();
    last_frame_.reset();
    encoder_.reset();
    capture_.reset();
  }

 private:
  bool stopping() const { return c_.stop.load(); }

  // A control message, retried every 5 ms while the queue is full; false when it wasn't taken.
  bool send(const proto::HostMsg& m) {
    for (;;) {
      PushResult r = p_.push(m);
      if (r == PushResult::Queued) return true;
      if (r != PushResult::Full || stopping()) return false;
      std::this_thread::sleep_for(kRetry);
    }
  }

  void reload_settings() {
    std::uint64_t v = c_.settings_version.load();
    if (v == seen_version_) return;
    {
      std::lock_guard lock(c_.settings_mutex);
      settings_ = c_.settings;
    }
    set_capture_fps(*capture_, settings_.fps);
    interval_ = frame_interval(settings_.fps);
    link::flow_set_target(*c_.flow, settings_.bitrate_kbps, settings_.adaptive);
    if (encoder_) {
      encoder_->encoder->set_bitrate(link::flow_target(*c_.flow));
      if (last_frame_ && !encoder_fits(*encoder_, *last_frame_, settings_)) c_.keyframe_requested.store(true);
    }
    TLOG_CONNECT_STEP("host_settings_updated");
    TLOG_INFO(kPipelineLog, "quality settings updated", log::field("settings", debug_string(settings_)));
    seen_version_ = v;
  }

  // Waits for flow control to admit `bytes`; false when the pipeline stops instead.
  bool admit(std::uint64_t bytes) {
    while (!link::flow_admit(*c_.flow, bytes, c_.stop)) {
      if (stopping()) return false;
    }
    return true;
  }

  // One round of the loop; false ends the pipeline.
  bool pass() {
    reload_settings();
    CaptureShared& cap = capture_->shared();

    auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kPictureWait);
    if (repeats_ > 0 && deadline_) {
      auto left = *deadline_ - Clock::now();
      limit = std::clamp<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1), kPictureWait);
    }
    CaptureNews news = wait_capture_news(cap, seen_frame_, seen_cursor_, limit);

    if (news.cursor_changes > seen_cursor_ || cursor_.retry) {
      CursorInfo info = capture_cursor(cap);
      link::host::CursorSnapshot snap{static_cast<std::uint32_t>(info.state), info.shape_generation, info.shape};
      if (link::host::cursor_step(*c_.cursors, snap, cursor_, p_.push) == link::host::CursorStep::Stop) return false;
    }
    seen_cursor_ = news.cursor_changes;

    if (news.frame_generation > seen_frame_) {
      if (last_error_) {
        if (!send(proto::HostMsg::Notice{proto::Notice::CaptureRecovered{}})) return false;
        last_error_.reset();
      }
    } else {
      if (auto text = capture_failure(cap); text && text != last_error_) {
        if (!send(proto::HostMsg::Notice{proto::Notice::CaptureFailed{*text}})) return false;
        last_error_ = text;
      }
      bool wanted = c_.keyframe_requested.load();
      if (repeats_ > 0) wanted = wanted || (deadline_ && Clock::now() >= *deadline_);
      if (!wanted || !last_frame_) return true;
    }

    {
      std::optional<Clock::time_point> captured;
      if (auto waiting = latest_frame(cap, seen_frame_)) captured = waiting->first->time;
      auto wake = schedule_.earliest(captured, interval_);
      if (wake > Clock::now()) std::this_thread::sleep_until(wake);
    }
    TLOG_CONNECT_STEP("host_paced");
    if (!admit(link::flow_frame_bytes(link::flow_target(*c_.flow), settings_.fps))) return false;
    TLOG_CONNECT_STEP("host_admitted");

    std::shared_ptr<CapturedFrame> picture;
    bool fresh = false;
    if (auto latest = latest_frame(cap, seen_frame_)) {
      picture = std::move(latest->first);
      seen_frame_ = latest->second;
      fresh = true;
      // A picture that arrived during a repeat's pacing or flow wait is taken here, and the
      // check above never sees it as news: the recovery is reported here then.
      if (last_error_) {
        if (!send(proto::HostMsg::Notice{proto::Notice::CaptureRecovered{}})) return false;
        last_error_.reset();
      }
    } else if (last_frame_) {
      picture = last_frame_;
    } else {
      return true;
    }
    const auto t = Clock::now();
    schedule_.started(t, fresh ? std::optional(picture->time) : std::nullopt, interval_);

    // Settings that came while the picture was awaited apply to it: the view limit the console
    // sends on the host's hello reaches a new session during its first read, and reading it only
    // at the next round would make a whole-screen encoder and keyframe, then another pair.
    reload_settings();
    bool keyframe = c_.keyframe_requested.exchange(false);
    if (!encoder_ || !encoder_fits(*encoder_, *picture, settings_)) {
      encoder_.reset();
      encoder_ = create_encoder(*picture, settings_, link::flow_target(*c_.flow), hw_failures_, gpu_failures_,
                                p_.makers);
      TLOG_CONNECT_STEP("host_encoder_created");
      if (!encoder_) {
        c_.keyframe_requested.store(true);
        for (int i = 0; i < 100 && !stopping(); ++i) std::this_thread::sleep_for(kRetry);
        return true;
      }
      keyframe = true;
      if (!send(proto::HostMsg::Encoder{encoder_->encoder->info()})) {
        encoder_.reset();
        return false;
      }
    }

    encoder_->encoder->set_bitrate(link::flow_target(*c_.flow));
    if (fresh || keyframe) {
      deadline_ = t + kRepeatDelay;
      repeats_ = kRepeats;
    } else if (repeats_ > 0) {
      --repeats_;
    }
    // What differs from the picture prepared last: a repeat is that picture again.
    ChangedRows changed = fresh ? capture_changes(cap, prepared_generation_, seen_frame_) : ChangedRows::none();
    if (fresh) prepared_generation_ = seen_frame_;
    EncodeResult encoded = prepare_frame(*encoder_, *picture, keyframe, changed);
    if (!encoded) {
      TLOG_WARN(kPipelineLog, "encoding failed, recreating the encoder: {}", encoded.error(), log::field("gpu", encoder_->gpu));
      if (encoder_->gpu) {
        ++gpu_failures_;
      } else if (encoder_->encoder->info().hardware) {
        ++hw_failures_;
      }
      encoder_.reset();
      c_.keyframe_requested.store(true);
    } else if (!*encoded) {
      if (keyframe) c_.keyframe_requested.store(true);  // still owed
    } else if (!send_video(**encoded, *picture, fresh, t, Clock::now())) {
      return false;
    }
    last_frame_ = std::move(picture);
    return !stopping();
  }

  bool send_video(EncodedFrame& unit, const CapturedFrame& picture, bool fresh, Clock::time_point t,
                  Clock::time_point encoded) {
    if (stopping()) return false;
    const std::size_t size = proto::kMediaHeaderLen + unit.data.size();
    if (size > kVideoBudget) {
      for (;;) {  // the notice must get through before the pipeline gives up
        PushResult r = p_.push(proto::HostMsg::Notice{proto::Notice::CaptureFailed{"encoded frame exceeds the video budget"}});
        if (r != PushResult::Full || stopping()) break;
        std::this_thread::sleep_for(kRetry);
      }
      return false;
    }
    if (!admit(size)) return false;
    std::uint32_t seq = link::flow_record_sent(*c_.flow, size, Clock::now());
    if (unit.keyframe) c_.last_keyframe_seq.store(seq);
    if (!fresh && !unit.keyframe && unit.data.size() < kConvergedBytes) repeats_ = 0;

    const auto& info = encoder_->encoder->info();
    proto::MediaHeader h;
    h.kind = proto::MediaKind::Video;
    h.flags = unit.keyframe ? proto::media_flags::kKeyframe : 0;
    h.codec = static_cast<std::uint8_t>(info.codec.value);
    h.seq = seq;
    h.width = static_cast<std::uint16_t>(info.width);
    h.height = static_cast<std::uint16_t>(info.height);
    h.capture_us = proto::media_time_us(fresh ? picture.time : t);
    std::vector<std::uint8_t> record = proto::build_media_frame(h, unit.data);
    unit.data = {};
    for (;;) {
      if (stopping()) {
        link::flow_record_ack(*c_.flow, seq);
        return false;
      }
      rt::SendResult r = p_.video(record);
      if (r == rt::SendResult::Ok) {
        // A frame's way through the pipeline, on the machine's monotonic clock, so that a
        // latency trace can line it up with the console's records of the same sequence number.
        TLOG_TRACE(kPipelineLog, "video frame sent", log::field("seq", seq), log::field("bytes", size),
                   log::field("captured_us", mono_us(picture.time)), log::field("taken_us", mono_us(t)),
                   log::field("encoded_us", mono_us(encoded)), log::field("sent_us", mono_us(Clock::now())),
                   log::field("fresh", fresh));
        return true;
      }
      if (r == rt::SendResult::Closed) {
        link::flow_record_ack(*c_.flow, seq);  // never sent: out of flight again
        return false;
      }
      std::this_thread::sleep_for(kRetry);
    }
  }

  PipelineParams p_;
  PipelineControl& c_;
  proto::QualitySettings settings_;
  std::uint64_t seen_version_ = 0;
  std::unique_ptr<CaptureHandle> capture_;
  std::chrono::nanoseconds interval_{};
  std::uint64_t seen_frame_ = 0;
  std::uint64_t seen_cursor_ = 0;
  std::uint64_t prepared_generation_ = 0;  // of the last fresh picture prepared
  std::shared_ptr<CapturedFrame> last_frame_;
  int repeats_ = 0;
  std::optional<Clock::time_point> deadline_;
  PictureSchedule schedule_;
  std::optional<std::string> last_error_;
  unsigned hw_failures_ = 0;
  unsigned gpu_failures_ = 0;
  std::optional<ActiveEncoder> encoder_;
  link::host::CursorProgress cursor_;
};

}  // namespace

PictureSchedule::Clock::time_point PictureSchedule::earliest(std::optional<Clock::time_point> captured,
                                                            std::chrono::nanoseconds interval) const {
  if (!next_due) return Clock::time_point::min();
  // A picture captured about a whole interval after the last one encoded may go up to an interval
  // early: a pipeline whose slots fell out of step with the capture doesn't hold every picture
  // back, and since each start still moves the slot on by an interval, a capture running faster
  // for another viewer gets no more than the frame rate.
  if (captured && last_captured && *captured - *last_captured >= interval - interval / 8) return *next_due - interval;
  return *next_due - interval / 4;
}

void PictureSchedule::started(Clock::time_point now, std::optional<Clock::time_point> captured,
                              std::chrono::nanoseconds interval) {
  next_due = next_due ? std::max(now, *next_due - interval / 64) + interval : now + interval;
  if (captured) last_captured = captured;
}

void update_settings(PipelineControl& control, const proto::QualitySettings& settings) {
  {
    std::lock_guard lock(control.settings_mutex);
    control.settings = settings;
  }
  control.settings_version.fetch_add(1);
}

void request_keyframe(PipelineControl& control, std::optional<std::uint32_t> after) {
  std::uint32_t last = control.last_keyframe_seq.load();
  if (after && last != 0 && static_cast<std::int32_t>(last - *after) > 0) return;
  control.keyframe_requested.store(true);
}

void encoding_pipeline(PipelineParams params) { Pipeline(std::move(params)).run(); }

PipelineHandle::PipelineHandle(PipelineParams params)
    : control_(params.control), finished_(std::make_shared<std::atomic<bool>>(false)) {
  thread_ = std::thread([params = std::move(params), done = finished_]() mutable {
    rt::set_current_thread_name("tessary-encoder");
    encoding_pipeline(std::move(params));
    done->store(true);
  });
}

void PipelineHandle::stop() {
  control_->stop.store(true);
  control_->flow->wake_all();
  if (thread_.joinable()) thread_.join();
}

PipelineHandle::~PipelineHandle() {
  control_->stop.store(true);
  control_->flow->wake_all();
  if (thread_.joinable()) thread_.detach();
}

}  // namespace tessary::app::host
