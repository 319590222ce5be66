// The desktop session's requests and events against a recording desktop: which ones restart
// the pipeline and what the controller is told.
#include <gtest/gtest.h>

#include "base/rt/test_util.h"
#include "base/testing/log_capture.h"
#include "link/host/desktop.h"
#include "link/host/testing.h"
#include "proto/host_msg.h"

namespace tessary::link::host {
namespace {

using R = ControllerRequest;
using testing::FakeDesktop;

proto::DisplayInfo screen(std::uint8_t i, std::string name, std::uint32_t w = 1280) {
  return proto::DisplayInfo{i, std::move(name), static_cast<std::int32_t>(i) * 1280, 0, w, 720, i == 0};
}

struct Desktop {
  explicit Desktop(std::vector<proto::DisplayInfo> displays, bool mic = true, bool listing_fails = false) {
    {
      std::lock_guard lock(fake.host->m);
      fake.host->displays = std::move(displays);
      fake.host->mic_supported = mic;
      fake.host->displays_fail = listing_fails;
    }
    DesktopSessionParams p;
    p.session_id = 7;
    p.flow = std::make_shared<FlowState>();
    p.cursors = std::make_shared<CursorCache>();
    p.video = [](MediaRecord&) { return rt::SendResult::Ok; };
    p.audio = [](MediaRecord&) { return rt::SendResult::Ok; };
    p.push = [](const proto::HostMsg&) { return PushResult::Queued; };
    p.mic_negotiated = true;
    session = std::make_unique<DesktopSession>(7, fake.open_session(std::move(p)), producer, nullptr, HostTimings{});
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run_on waits for the coroutine while the lambda lives
    EXPECT_TRUE(run([&]() -> asio::awaitable<Status> { co_return co_await session->start(default_session_settings(), false); }));
    sent();  // the hello and the microphone's state
    calls_before = fake.host->call_log().size();
  }
  ~Desktop() {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run_on waits for the coroutine while the lambda lives
    rt::testing::run_on(rt, [&]() -> asio::awaitable<void> { co_await session->take_down(); }());
  }
  template <class F>
  Status run(F f) {
    return rt::testing::run_on(rt, f());
  }
  Status request(R r) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run_on waits for the coroutine while the lambda lives
    return run([&]() -> asio::awaitable<Status> { co_return co_await session->handle(std::move(r)); });
  }
  Status event(DesktopEvent e) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run_on waits for the coroutine while the lambda lives
    return run([&]() -> asio::awaitable<Status> { co_return co_await session->handle(std::move(e)); });
  }
  void set_displays(std::vector<proto::DisplayInfo> d) {
    std::lock_guard lock(fake.host->m);
    fake.host->displays = std::move(d);
  }
  // Messages the controller got since the last call.
  std::vector<proto::HostMsg> sent() {
    int bad = 0;
    auto out = testing::drain_host_msgs(producer.queue(), &bad);
    EXPECT_EQ(bad, 0);
    return out;
  }
  // Calls made of the desktop since the session started.
  std::vector<std::string> calls() {
    auto all = fake.host->call_log();
    return {all.begin() + static_cast<std::ptrdiff_t>(calls_before), all.end()};
  }

  rt::Runtime rt{{.workers = 2}};
  FakeDesktop fake;
  SendQueueProducer producer{std::make_shared<SendQueue>()};
  std::unique_ptr<DesktopSession> session;
  std::size_t calls_before = 0;
};

TEST(DesktopRequests, SelectDisplay) {
  struct Case {
    const char* name;
    std::uint8_t index;
    std::vector<std::string> calls;
    std::optional<std::uint8_t> told;  // the current index in a Displays message
  };
  const Case cases[] = {
      {"the current one", 0, {}, std::nullopt},
      {"past the end", 2, {}, std::nullopt},
      {"another one", 1, {"start_pipeline 1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d({screen(0, "A"), screen(1, "B")});
    ASSERT_TRUE(d.request(R{R::SelectDisplay{c.index}}));
    EXPECT_EQ(d.calls(), c.calls);
    auto msgs = d.sent();
    if (c.told) {
      ASSERT_EQ(msgs.size(), 1u);
      auto* m = std::get_if<proto::HostMsg::Displays>(&msgs[0].v);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->current, *c.told);
      EXPECT_EQ(m->displays.size(), 2u);
    } else {
      EXPECT_TRUE(msgs.empty());
    }
  }
}

TEST(DesktopEvents, DisplayChanges) {
  struct Case {
    const char* name;
    std::uint8_t current;  // chosen before the change
    std::vector<proto::DisplayInfo> now;
    bool told;
    std::uint8_t index_after;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"unchanged", 1, {screen(0, "A"), screen(1, "B")}, false, 1, {}},
      {"none found", 1, {}, false, 1, {}},
      {"only a size changed", 1, {screen(0, "A"), screen(1, "B", 1920)}, true, 1, {}},
      {"the current screen moved in the order", 1, {screen(0, "B"), screen(1, "A")}, true, 0, {"start_pipeline 0"}},
      {"the current screen is gone", 1, {screen(0, "A")}, true, 0, {"start_pipeline 0"}},
      {"another screen is gone, index kept", 0, {screen(0, "A")}, true, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d({screen(0, "A"), screen(1, "B")});
    if (c.current != 0) { ASSERT_TRUE(d.request(R{R::SelectDisplay{c.current}})); }
    d.sent();
    d.calls_before = d.fake.host->call_log().size();
    d.set_displays(c.now);
    ASSERT_TRUE(d.event(DesktopEvent{DesktopEvent::DisplayCheck{}}));
    EXPECT_EQ(d.calls(), c.calls);
    EXPECT_EQ(d.session->current_display(), c.index_after);
    auto msgs = d.sent();
    ASSERT_EQ(msgs.size(), c.told ? 1u : 0u);
    if (c.told) { EXPECT_EQ(std::get<proto::HostMsg::Displays>(msgs[0].v).current, c.index_after); }
  }
}

TEST(DesktopRequests, WithoutAPipelineOrMicrophoneNothingHappens) {
  // No display: no pipeline, so settings are kept for later and keyframes are not asked for.
  Desktop d({}, /*mic=*/false);
  auto q = default_session_settings();
  q.bitrate_kbps = 900;
  ASSERT_TRUE(d.request(R{R::Settings{q}}));
  ASSERT_TRUE(d.request(R{R::RequestKeyframe{5}}));
  ASSERT_TRUE(d.request(R{R::Mic{true}}));
  EXPECT_TRUE(d.calls().empty());
  EXPECT_TRUE(d.sent().empty());
  EXPECT_EQ(d.session->settings().bitrate_kbps, 900u);
}

// The sound fails right after the subscription's start looked at its status: the session must
// still tell the controller, from the version the start reported, not from a later look.
TEST(DesktopEvents, ASoundFailureJustAfterTheStartIsReported) {
  Desktop d({screen(0, "A")});
  d.fake.host->sound_fails_after_start = true;
  ASSERT_TRUE(d.request(R{R::Audio{true}}));
  auto e = d.session->poll_event();
  for (int i = 0; i < 10 && e && !std::holds_alternative<DesktopEvent::SoundStatus>(e->v); ++i) {
    ASSERT_TRUE(d.event(std::move(*e)));
    e = d.session->poll_event();
  }
  ASSERT_TRUE(e && std::holds_alternative<DesktopEvent::SoundStatus>(e->v));
  ASSERT_TRUE(d.event(std::move(*e)));
  auto msgs = d.sent();
  auto failed = std::find_if(msgs.begin(), msgs.end(), [](const proto::HostMsg& m) {
    auto* n = std::get_if<proto::HostMsg::Notice>(&m.v);
    return n && n->notice && std::holds_alternative<proto::Notice::AudioFailed>(n->notice->v);
  });
  EXPECT_NE(failed, msgs.end());
}

// The look-up job itself failing (not the look-up reporting an error) is a failed look-up too.
TEST(DesktopRequests, AFailedMicrophoneLookUpJobReportsFailed) {
  Desktop d({screen(0, "A")});
  d.fake.host->mic_lookup_throws = true;
  ASSERT_TRUE(d.request(R{R::Mic{false}}));
  auto msgs = d.sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<proto::HostMsg::Mic>(msgs[0].v), (proto::HostMsg::Mic{proto::MicState::Failed, std::nullopt}));
}

// A failed listing is an empty one, quietly: the controller hears of no displays, the log
// gets nothing of it.
TEST(DesktopEvents, AFailedListingStartsWithoutDisplaysAndLogsNothing) {
  tessary::testing::LogCapture logs;
  Desktop d({screen(0, "A")}, true, /*listing_fails=*/true);
  EXPECT_FALSE(d.fake.host->called("start_pipeline 0"));
  EXPECT_FALSE(logs.has("no display server")) << logs.text();
}

TEST(DesktopRequests, MicrophoneStateIsSentOnlyWhenItChanges) {
  Desktop d({screen(0, "A")});
  const proto::HostMsg::Mic ready{proto::MicState::Ready, std::nullopt};
  const proto::HostMsg::Mic failed{proto::MicState::Failed, std::string("no device")};
  const proto::HostMsg::Mic failed_other{proto::MicState::Failed, std::string("gone")};
  ASSERT_TRUE(d.session->send_mic_state(ready));  // the start sent Ready already
  ASSERT_TRUE(d.session->send_mic_state(failed));
  ASSERT_TRUE(d.session->send_mic_state(failed));
  ASSERT_TRUE(d.session->send_mic_state(failed_other));  // only the text differs
  auto msgs = d.sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<proto::HostMsg::Mic>(msgs[0].v), failed);
  EXPECT_EQ(std::get<proto::HostMsg::Mic>(msgs[1].v), failed_other);
}

}  // namespace
}  // namespace tessary::link::host
