// The encoding pipeline over a scripted capture back end, an encoder double, a recorded send
// queue and video channel.
#include "app/host/pipeline.h"

#include <gtest/gtest.h>

#include "app/host/capture/test_backend.h"
#include "app/host/encoder/test_encoder.h"
#include "proto/media/media.h"

namespace tessary::app::host {
namespace {

using namespace std::chrono_literals;
using link::host::PushResult;
using proto::HostMsg;
using testing::EncoderLog;
using testing::Script;

struct Rig {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<CaptureRegistry> registry = testing::scripted_registry(script, {.open_retry = 1ms, .reopen_pause = 1ms});
  std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
  std::function<EncodeResult(bool, int)> answer = [](bool k, int) { return testing::unit(600, k); };
  std::mutex mutex;
  std::vector<HostMsg> msgs;
  std::vector<std::vector<std::uint8_t>> records;
  rt::SendResult video_answer = rt::SendResult::Ok;
  std::shared_ptr<PipelineControl> control = std::make_shared<PipelineControl>();
  std::unique_ptr<PipelineHandle> pipeline;

  Rig() {
    script->width = 128;
    script->height = 96;
  }
  void start(std::uint8_t fps = 60) {
    control->flow = std::make_shared<link::FlowState>();
    control->cursors = std::make_shared<link::host::CursorCache>();
    control->settings.fps = fps;
    control->settings.adaptive = false;
    PipelineParams p;
    p.control = control;
    p.display = 0;
    p.captures = registry;
    p.push = [this](const HostMsg& m) {
      std::lock_guard lock(mutex);
      msgs.push_back(m);
      return PushResult::Queued;
    };
    p.video = [this](std::vector<std::uint8_t>& r) {
      std::lock_guard lock(mutex);
      if (video_answer == rt::SendResult::Ok) records.push_back(std::move(r));
      return video_answer;
    };
    p.makers.software = [this](OutputSize o, std::uint8_t, std::uint32_t, bool) -> Result<std::unique_ptr<VideoEncoder>> {
      std::lock_guard lock(log->mutex);
      ++log->created;
      return std::unique_ptr<VideoEncoder>(std::make_unique<testing::ScriptedEncoder>(
          proto::EncoderInfo{proto::Codec::H264, "double", false, o.width, o.height}, log,
          [this](bool k, int n) { return answer(k, n); }));
    };
    pipeline = std::make_unique<PipelineHandle>(std::move(p));
  }
  ~Rig() {
    if (pipeline) pipeline->stop();
    registry->wait_idle(5s);
  }

  std::size_t record_count() {
    std::lock_guard lock(mutex);
    return records.size();
  }
  // Waits until no record arrives for `quiet` (at most 5 s in all); the count then.
  std::size_t settle(std::chrono::milliseconds quiet = 400ms) {
    auto end = std::chrono::steady_clock::now() + 5s;
    std::size_t n = record_count();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      std::size_t m = record_count();
      if (m != n) {
        n = m;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= quiet) {
        break;
      }
    }
    return n;
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(mutex);
        if (done()) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  template <class T>
  std::vector<T> sent() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (auto& m : msgs) {
      if (auto* v = std::get_if<T>(&m.v)) out.push_back(*v);
    }
    return out;
  }
  std::vector<proto::Notice> notices() {
    std::vector<proto::Notice> out;
    for (auto& n : sent<HostMsg::Notice>()) out.push_back(*n.notice);
    return out;
  }
  bool keyframe(std::size_t i) {
    std::lock_guard lock(mutex);
    return proto::read_media_header(std::span(records[i]).subspan(4))->flags & proto::media_flags::kKeyframe;
  }
};

// The schedule against a simulated capture paced on its own (pictures every `period`) and an
// encoder that takes `busy(n)` for its n-th picture. Per encoding: how long its picture waited
// from capture to the start of the encoding, beyond the time the encoder was still busy.
struct Simulated {
  std::vector<double> waits_ms;  // per encoding
  int encodings = 0;
};
Simulated simulate(std::chrono::nanoseconds period, std::chrono::nanoseconds interval,
                   const std::function<std::chrono::nanoseconds(int)>& busy, std::chrono::seconds length) {
  using Clock = PictureSchedule::Clock;
  const Clock::time_point origin{};
  auto captured = [&](Clock::time_point now) { return origin + ((now - origin) / period) * period; };
  PictureSchedule s;
  Simulated out;
  Clock::time_point now = origin, last{Clock::duration::min()};
  while (now - origin < length) {
    Clock::time_point c = captured(now);
    if (c <= last) {  // nothing new: wait for the next picture
      now = c + period;
      continue;
    }
    const Clock::time_point free = now;
    if (auto wake = s.earliest(c, interval); wake > now) now = wake;
    c = captured(now);  // the newest picture once the wait is over
    s.started(now, c, interval);
    out.waits_ms.push_back(std::chrono::duration<double, std::milli>(now - std::max(free, c)).count());
    last = c;
    now += busy(out.encodings++);
  }
  return out;
}

TEST(PictureSchedule, APipelineThatFellBehindOnceCatchesUpWithTheCapture) {
  const std::chrono::nanoseconds interval = frame_interval(30);
  const auto period = interval - interval / 64;  // the capture's own pacing when it is busy
  // The second encoding is slow (a scene change, a flow wait): the pipeline misses a picture.
  auto r = simulate(period, interval, [](int n) { return n == 1 ? 45ms : 6ms; }, 2s);
  ASSERT_GT(r.encodings, 50);
  for (std::size_t i = 3; i < r.waits_ms.size(); ++i) EXPECT_EQ(r.waits_ms[i], 0.0) << "encoding " << i;

  // Pictures still go at the frame rate when the capture runs faster for another viewer: twice
  // as fast, or only a little faster, so that each picture comes nearly a whole interval later.
  for (auto faster : {period / 2, interval * 9 / 10, interval * 15 / 16}) {
    auto fast = simulate(faster, interval, [](int) { return 6ms; }, 6s);
    EXPECT_GE(fast.encodings, 6 * 29) << faster.count();
    EXPECT_LE(fast.encodings, 6 * 31) << faster.count();
  }
  // And repeats of the last picture at most one per three quarters of an interval.
  PictureSchedule repeats;
  PictureSchedule::Clock::time_point t{};
  for (int i = 0; i < 5; ++i) {
    t = std::max(t, repeats.earliest(std::nullopt, interval));
    repeats.started(t, std::nullopt, interval);
    EXPECT_GE(repeats.earliest(std::nullopt, interval) - t, interval * 3 / 4 - interval / 64);
  }
}

TEST(Pipeline, StillScreenGetsAtMostEightRepeatsThenOnlyKeyframes) {
  Rig rig;
  rig.start();
  rig.script->push({.image = 1, .cursor_state = 1, .shape = proto::CursorShape{1, 1, 0, 0, {9, 9, 9, 255}}});
  EXPECT_EQ(rig.settle(), 9u);  // the picture and 8 repeats
  EXPECT_TRUE(rig.keyframe(0));
  for (std::size_t i = 1; i < 9; ++i) EXPECT_FALSE(rig.keyframe(i)) << i;
  auto enc = rig.sent<HostMsg::Encoder>();
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_EQ(enc[0].info.width, 128u);
  EXPECT_EQ(rig.sent<HostMsg::CursorImage>().size(), 1u);
  ASSERT_FALSE(rig.sent<HostMsg::Cursor>().empty());
  {
    std::lock_guard lock(rig.mutex);
    auto h = proto::read_media_header(std::span(rig.records[0]).subspan(4));
    EXPECT_EQ(h->kind, proto::MediaKind::Video);
    EXPECT_EQ(h->width, 128);
    EXPECT_EQ(h->height, 96);
    EXPECT_EQ(h->seq, 1u);
    EXPECT_EQ(rig.records[0].size(), 4u + 24 + 600);
  }
  // A keyframe request re-encodes the last picture as a keyframe; the controller's `after`
  // rule keeps an older request from asking again.
  EXPECT_EQ(rig.control->last_keyframe_seq.load(), 1u);
  request_keyframe(*rig.control, std::nullopt);
  EXPECT_EQ(rig.settle(), 10u + 8);  // the keyframe arms the repeats again
  EXPECT_TRUE(rig.keyframe(9));
  EXPECT_EQ(rig.control->last_keyframe_seq.load(), 10u);
}

TEST(Pipeline, RepeatsEndOnceOneEncodesSmall) {
  Rig rig;
  rig.answer = [](bool k, int n) { return testing::unit(n == 0 ? 5000 : 100, k); };
  rig.start();
  rig.script->push({.image = 1});
  EXPECT_EQ(rig.settle(), 2u);
}

// The encoder hears which rows changed since the picture it was given last: every row at
// first, what the capture reported (added up over a skipped picture) for a new picture, nothing
// for a repeat.
TEST(Pipeline, TellsTheEncoderWhatChangedSinceItsLastPicture) {
  Rig rig;
  // The first picture's encoding lasts until two more are published, so the pipeline skips one.
  std::atomic<bool> both{false};
  rig.answer = [&](bool k, int n) {
    for (int i = 0; n == 0 && !both && i < 500; ++i) std::this_thread::sleep_for(10ms);
    return testing::unit(n == 0 ? 5000 : 100, k);  // the small repeat ends the repeats
  };
  auto watch = rig.registry->subscribe(0, 60);
  rig.start();
  auto rows = [](std::uint32_t b, std::uint32_t e) {
    ChangedRows r = ChangedRows::none();
    r.add(b, e);
    return r;
  };
  rig.script->push({.image = 1});
  ASSERT_TRUE(rig.wait_for([&] {
    std::lock_guard lock(rig.log->mutex);
    return !rig.log->changes.empty();
  }));
  rig.script->push({.image = 2, .changed = rows(4, 8)});
  rig.script->push({.image = 3, .changed = rows(20, 24)});
  EXPECT_EQ(wait_capture_news(watch->shared(), 2, ~0ull, 5s).frame_generation, 3u);
  both = true;
  EXPECT_EQ(rig.settle(), 3u);
  watch.reset();
  std::lock_guard lock(rig.log->mutex);
  ASSERT_EQ(rig.log->changes.size(), 3u);
  EXPECT_TRUE(rig.log->changes[0].everything());
  ASSERT_FALSE(rig.log->changes[1].everything());
  EXPECT_EQ(rig.log->changes[1].bands(), (std::vector<ChangedRows::Band>{{4, 8}, {20, 24}}));
  EXPECT_TRUE(rig.log->changes[2].nothing());
}

TEST(Pipeline, KeyframeRequestRules) {
  struct Case {
    std::uint32_t last;
    std::optional<std::uint32_t> after;
    bool requested;
  } cases[] = {{7, 5, false}, {4, 5, true}, {0, 5, true}, {7, std::nullopt, true}, {5, 5, true}};
  for (const auto& c : cases) {
    PipelineControl control;
    control.keyframe_requested = false;
    control.last_keyframe_seq = c.last;
    request_keyframe(control, c.after);
    EXPECT_EQ(control.keyframe_requested.load(), c.requested) << c.last;
  }
}

TEST(Pipeline, SettingsChangeRebuildsTheEncoderButBitrateDoesNot) {
  Rig rig;
  rig.start();
  rig.script->push({.image = 1});
  rig.settle(100ms);
  auto s = rig.control->settings;
  s.bitrate_kbps = 1234;
  update_settings(*rig.control, s);
  ASSERT_TRUE(rig.wait_for([&] {
    std::lock_guard lock(rig.log->mutex);  // the encoder thread writes the log under it
    return !rig.log->bitrates.empty() && rig.log->bitrates.back() == 1234;
  }));
  EXPECT_EQ(rig.sent<HostMsg::Encoder>().size(), 1u);
  s.fps = 30;
  update_settings(*rig.control, s);
  ASSERT_TRUE(rig.wait_for([&] { return rig.msgs.size() > 0 && std::count_if(rig.msgs.begin(), rig.msgs.end(), [](auto& m) {
                                           return std::holds_alternative<HostMsg::Encoder>(m.v);
                                         }) == 2; }));
  std::size_t n = rig.settle();
  EXPECT_GT(n, 1u);
}

// Stands in for a new session's first read, during which the console's view limit arrives:
// the first encoder is made at the view's size, and no second encoder and keyframe follow.
TEST(Pipeline, SettingsThatArriveWithTheFirstPictureApplyToIt) {
  Rig rig;
  rig.script->width = 256;
  rig.script->height = 192;
  rig.start();
  ASSERT_TRUE(rig.script->wait([&] { return rig.script->passes >= 3; }));
  rig.script->before_image = [&] {
    auto s = rig.control->settings;
    s.max_short = 96;
    update_settings(*rig.control, s);
  };
  rig.script->push({.image = 1});
  ASSERT_TRUE(rig.wait_for([&] { return !rig.records.empty(); }));
  rig.settle(100ms);
  auto made = rig.sent<HostMsg::Encoder>();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].info.width, 128u);
  EXPECT_EQ(made[0].info.height, 96u);
  EXPECT_TRUE(rig.keyframe(0));
}

TEST(Pipeline, CaptureFailureReportedOncePerTextThenRecovered) {
  Rig rig;
  std::atomic<bool> broken{false};
  rig.script->on_open = [&](int) -> Status {
    if (broken.load()) return fail("display 0 doesn't exist");
    return {};
  };
  rig.start();
  rig.script->push({.image = 1});
  rig.settle(100ms);  // the repeats are still armed: a recovery may arrive during one
  broken = true;
  rig.script->push({.error = "unplugged"});
  ASSERT_TRUE(rig.script->wait([&] { return rig.script->opens >= 40; }));
  ASSERT_TRUE(rig.wait_for([&] { return !rig.msgs.empty(); }));
  std::this_thread::sleep_for(100ms);  // several passes see the same text
  broken = false;
  rig.script->push({.image = 2});
  EXPECT_TRUE(rig.wait_for([&] {
    return std::any_of(rig.msgs.begin(), rig.msgs.end(), [](auto& m) {
      auto* n = std::get_if<HostMsg::Notice>(&m.v);
      return n && std::holds_alternative<proto::Notice::CaptureRecovered>(n->notice->v);
    });
  }));
  EXPECT_EQ(rig.notices(), (std::vector<proto::Notice>{proto::Notice::CaptureFailed{"display 0 doesn't exist"},
                                                       proto::Notice::CaptureRecovered{}}));
}

TEST(Pipeline, FlowRefusalWaitsAndStopEndsIt) {
  Rig rig;
  rig.start();
  rig.script->push({.image = 1});
  ASSERT_TRUE(rig.wait_for([&] { return rig.records.size() >= 1; }));
  for (int i = 0; i < 32; ++i) link::flow_record_sent(*rig.control->flow, 100, link::FlowClock::now());
  std::size_t before = rig.settle(300ms);
  rig.script->push({.image = 2});
  EXPECT_EQ(rig.settle(300ms), before);  // refused: nothing goes out
  EXPECT_TRUE(rig.control->flow->view().limited);
  rig.pipeline->stop();
  EXPECT_TRUE(rig.pipeline->finished());
}

TEST(Pipeline, VideoBudgetAndClosedChannelEndThePipeline) {
  {
    Rig rig;
    rig.answer = [](bool k, int) { return testing::unit(33'554'408, k); };
    rig.start();
    rig.script->push({.image = 1});
    ASSERT_TRUE(rig.wait_for([&] { return rig.records.size() == 1; }));
    EXPECT_EQ(rig.records[0].size(), 4u + 33'554'432);
    EXPECT_TRUE(rig.notices().empty());
  }
  {
    Rig rig;
    rig.answer = [](bool k, int) { return testing::unit(33'554'409, k); };
    rig.start();
    rig.script->push({.image = 1});
    ASSERT_TRUE(rig.wait_for([&] { return rig.pipeline->finished(); }));
    EXPECT_EQ(rig.notices(),
              std::vector<proto::Notice>{proto::Notice::CaptureFailed{"encoded frame exceeds the video budget"}});
    EXPECT_EQ(rig.record_count(), 0u);
  }
  Rig rig;
  rig.video_answer = rt::SendResult::Closed;
  rig.start();
  rig.script->push({.image = 1});
  ASSERT_TRUE(rig.wait_for([&] { return rig.pipeline->finished(); }));
  EXPECT_EQ(rig.control->flow->view().in_flight, 0u);  // the unsent frame was withdrawn
}

TEST(Pipeline, NothingEncodedKeepsTheKeyframeOwed) {
  Rig rig;
  rig.answer = [](bool k, int n) -> EncodeResult {
    if (n == 0) return std::nullopt;  // a skipped picture
    return testing::unit(600, k);
  };
  rig.start();
  rig.script->push({.image = 1});
  rig.settle();
  std::lock_guard lock(rig.log->mutex);
  ASSERT_GE(rig.log->keyframes.size(), 2u);
  EXPECT_TRUE(rig.log->keyframes[0]);
  EXPECT_TRUE(rig.log->keyframes[1]);  // the keyframe was still owed
}

}  // namespace
}  // namespace tessary::app::host
