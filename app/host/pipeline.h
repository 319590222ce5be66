#pragma once
// The encoding pipeline of one session: the body of its `tessary-encoder` thread. It follows
// the shared capture of one screen, forwards pointer changes, reports capture failures, paces
// pictures to the requested rate, waits for flow control, keeps an encoder that fits, encodes
// and hands video records to the session. A still screen gets a few repeats of its last
// picture so the controller's picture converges; keyframe requests re-encode it as an IDR.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/host/capture/capture.h"
#include "app/host/encoder/selection.h"
#include "base/rt/channel.h"
#include "link/host/cursor.h"
#include "link/session/flow.h"
#include "proto/quality.h"

namespace tessary::app::host {

// Shared between the session (writer) and its encoder thread (reader).
struct PipelineControl {
  std::shared_ptr<link::FlowState> flow;
  std::shared_ptr<link::host::CursorCache> cursors;
  std::atomic<std::uint64_t> settings_version{0};
  std::mutex settings_mutex;
  proto::QualitySettings settings;
  std::atomic<std::uint32_t> last_keyframe_seq{0};
  std::atomic<bool> keyframe_requested{true};  // a pipeline's first picture is a keyframe
  std::atomic<bool> stop{false};
};

// New settings for a running pipeline: stored first, then the version raised.
void update_settings(PipelineControl& control, const proto::QualitySettings& settings);
// A keyframe, unless one later than the controller's `after` has gone out already.
void request_keyframe(PipelineControl& control, std::optional<std::uint32_t> after);

// The pacing of encoded pictures to the frame rate: a slot an interval after the last encoding
// (less 1/64 of one, so the schedule doesn't drift), which a picture may take a quarter of an
// interval early. A fresh picture captured a whole frame after the last one encoded (within an
// eighth of an interval) goes at once: the capture paced it already. Without that, a pipeline
// that fell behind once (a slow encoding, a flow wait) keeps its slots out of step with the
// capture's, both advancing by the same interval, and every later picture waits up to three
// quarters of an interval for its slot.
struct PictureSchedule {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> next_due;
  std::optional<Clock::time_point> last_captured;  // of the last fresh picture encoded

  // The earliest start of an encoding: of a fresh picture captured at `captured`, or of a
  // repeat of the last one (nullopt).
  Clock::time_point earliest(std::optional<Clock::time_point> captured, std::chrono::nanoseconds interval) const;
  // An encoding starts at `now`.
  void started(Clock::time_point now, std::optional<Clock::time_point> captured, std::chrono::nanoseconds interval);
};

// Offers a video record to the session's video channel without waiting; moves it only on Ok.
using VideoOffer = std::function<rt::SendResult(std::vector<std::uint8_t>&)>;

struct PipelineParams {
  std::shared_ptr<PipelineControl> control;
  VideoOffer video;
  link::host::PushHostMsg push;  // the session's send queue
  std::uint8_t display = 0;
  std::shared_ptr<CaptureRegistry> captures;
  EncoderMakers makers;
};

void encoding_pipeline(PipelineParams params);

// A running pipeline thread. Destroying it stops the pipeline without waiting for it.
class PipelineHandle {
 public:
  explicit PipelineHandle(PipelineParams params);
  PipelineHandle(const PipelineHandle&) = delete;
  PipelineHandle& operator=(const PipelineHandle&) = delete;
  ~PipelineHandle();

  PipelineControl& control() const { return *control_; }
  // Sets `stop`, wakes the flow wait so a refused pipeline notices at once, and joins.
  void stop();
  // Whether the thread has ended (by itself or after stop).
  bool finished() const { return finished_->load(); }

 private:
  std::shared_ptr<PipelineControl> control_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread thread_;
};

}  // namespace tessary::app::host
