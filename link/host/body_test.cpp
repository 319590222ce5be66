/*
 * Runs host_session_body against a fake desktop, gate and status with short deadlines, while the
 * test plays the controller and the writer task. Env holds what sessions share: the runtime, the
 * fakes, two approval permits and the kick watch. Each Session wires its own queue, streams and
 * DesktopSession into BodyInputs and runs the body as a task. Tests feed it through the reader
 * ends and writer_end, and read its answers by draining the send queue. The result crosses back
 * under a mutex, once the desktop is taken down.
 */
#include "link/host/body.h"

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "base/rt/test_util.h"
#include "link/host/testing.h"

namespace tessary::link::host {
namespace {

using namespace std::chrono_literals;
using link::testing::FakeGate;
using testing::FakeDesktop;
using testing::FakeStatus;
using R = ControllerRequest;

// The order of the deadlines matters: confirmation and approval (150 ms) must run out before
// silence (300 ms), or tests would see the wrong ending. Unacknowledged video shares the 300 ms,
// so its test has to keep the controller heard.
HostTimings quick() {
  HostTimings t;
  t.confirmation = 150ms;
  t.approval = 150ms;
  t.liveness_tick = 20ms;
  t.silence = 300ms;
  t.unacked_video = 300ms;
  t.clipboard_poll = 20ms;
  t.display_check = 50ms;
  t.mic_retry = 50ms;
  return t;
}

// Everything the body of one session stands on, with the controller's side in the test's hands.
struct Session {
  // Callbacks and the task keep pointers to this object, so it must stay at one address until its
  // task has ended.
  Session(rt::Runtime& rt, FakeDesktop& desktop, FakeGate& gate, FakeStatus& status, rt::Semaphore& approvals,
          std::shared_ptr<KickWatch> kick, std::uint64_t id, Admission admission)
      : rt_(rt), producer(std::make_shared<SendQueue>()) {
    flow = std::make_shared<FlowState>();
    DesktopSessionParams p;
    p.session_id = id;
    p.flow = flow;
    p.cursors = std::make_shared<CursorCache>();
    // No test receives from this channel of two, so frames stay unacknowledged. The channel is
    // declared before desktop_session and therefore outlives the callback's owner.
    p.video = [this](MediaRecord& rec) { return video.try_send(std::move(rec)); };
    p.audio = [](MediaRecord&) { return rt::SendResult::Ok; };
    // Messages the desktop pushes this way are dropped and don't show up in sent(), which reads
    // only the producer's queue.
    p.push = [](const proto::HostMsg&) { return PushResult::Queued; };
    p.mic_negotiated = true;
    desktop_session = std::make_unique<DesktopSession>(id, desktop.open_session(std::move(p)), producer, nullptr, quick());
    in.session_id = id;
    in.peer.name = "tech-" + std::to_string(id);
    in.safety = "111 222";
    in.admission = admission;
    in.settings = default_session_settings();
    in.desktop = desktop_session.get();
    in.queue = &producer.queue();
    in.gate = &gate;
    in.status = &status;
    in.flow = flow;
    in.streams = &streams;
    in.kick = std::move(kick);
    // Read through in.kick because the parameter has just been moved from. A kick set before this
    // point counts as already seen unless the test lowers kick_seen.
    in.kick_seen = in.kick->version();
    in.approvals = &approvals;
    in.writer_end = &writer_end.receiver;
    in.timings = quick();
  }

  void start(rt::TaskSet& tasks) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends
    tasks.spawn([this]() -> asio::awaitable<void> {
      auto r = co_await host_session_body(in);
      co_await desktop_session->take_down();
      // Locked only after the last co_await, since a coroutine may resume on another thread and a
      // std::mutex must be released by the one that took it.
      std::lock_guard lock(m);
      result = std::move(r);
      ended = true;
    });
  }
  bool wait_end() {
    return rt::testing::eventually([&] {
      std::lock_guard lock(m);
      return ended;
    });
  }
  // Valid only after wait_end() returned true; before that, result is empty.
  Status outcome() {
    std::lock_guard lock(m);
    return *result;
  }

  // What the host sent so far, control row first, as messages.
  std::vector<proto::HostMsg> sent() {
    // Draining empties the queue, so messages pile up in got and each call returns the whole
    // history. That lets count() and wait_for() run repeatedly without losing anything. got has no
    // lock: call this from one thread at a time.
    int bad = 0;
    for (auto& m : testing::drain_host_msgs(producer.queue(), &bad)) got.push_back(std::move(m));
    EXPECT_EQ(bad, 0);
    return got;
  }
  template <class T>
  int count() {
    int n = 0;
    for (auto& m : sent()) n += std::holds_alternative<T>(m.v);
    return n;
  }
  template <class T>
  bool wait_for() {
    return rt::testing::eventually([&] { return count<T>() > 0; });
  }
  void confirm() { reader.confirmation.send(true); }
  // A failed assertion here returns from this helper only; the test itself goes on.
  void request(ControllerRequest r) { ASSERT_TRUE(reader.control.try_send(std::move(r)) == rt::SendResult::Ok); }

  rt::Runtime& rt_;
  SendQueueProducer producer;
  // Must stand before streams and reader, which bind to its two halves during construction.
  std::pair<SessionStreams, ReaderEnds> ends = make_session_streams();
  SessionStreams& streams = ends.first;
  ReaderEnds& reader = ends.second;
  std::shared_ptr<FlowState> flow;
  rt::Channel<MediaRecord> video{2};
  rt::OneShot<Status> writer_end;
  std::unique_ptr<DesktopSession> desktop_session;
  BodyInputs in;
  std::mutex m;
  bool ended = false;
  std::optional<Status> result;
  std::vector<proto::HostMsg> got;
};

using HM = proto::HostMsg;

struct Env {
  rt::Runtime rt{{.workers = 2}};
  FakeDesktop desktop;
  FakeGate gate;
  FakeStatus status;
  rt::Semaphore approvals{2};
  std::shared_ptr<KickWatch> kick = std::make_shared<KickWatch>();
  rt::TaskSet tasks{rt.executor()};
  std::vector<std::unique_ptr<Session>> sessions;

  Env() { gate.status = &status; }
  // The tasks use the sessions by raw pointer, and sessions, declared last, is destroyed first.
  // Aborting and waiting here lets the tasks finish before any member goes.
  ~Env() {
    tasks.abort_all();
    rt::testing::run_on(rt, tasks.wait());
  }
  // The returned reference survives later calls: the vector may move its unique_ptrs, but not the
  // sessions they own.
  Session& open(std::uint64_t id, Admission a) {
    sessions.push_back(std::make_unique<Session>(rt, desktop, gate, status, approvals, kick, id, a));
    sessions.back()->start(tasks);
    return *sessions.back();
  }
  std::size_t listed() {
    return status.read([](FakeStatus& s) { return s.controllers.size(); });
  }
  std::size_t requested() {
    return status.read([](FakeStatus& s) { return s.requests.size(); });
  }
};

struct SessionBody : ::testing::Test, Env {};

TEST_F(SessionBody, AdmittedControllerGetsTheDesktopAtOnceAndIsListedOnlyWhenConfirmed) {
  for (Admission a : {Admission::Open, Admission::Known, Admission::Paired}) {
    auto& s = open(10 + static_cast<int>(a), a);
    ASSERT_TRUE(s.wait_for<HM::Hello>());
    ASSERT_TRUE(rt::testing::eventually([&] { return desktop.host->frames_sent > 0; }));
    // Earlier rounds stay listed, so in the second round two sessions exist and one is listed
    // until confirm().
    EXPECT_EQ(listed(), sessions.size() - 1);
    s.confirm();
    ASSERT_TRUE(rt::testing::eventually([&] { return listed() == sessions.size(); }));
  }
  // Without a confirmation the session ends after its deadline.
  auto& late = open(20, Admission::Open);
  ASSERT_TRUE(late.wait_end());
  EXPECT_EQ(late.outcome().error().to_string(), "the controller didn't confirm the handshake");
}

TEST_F(SessionBody, ApprovalGatesTheDesktopAndKeepsOnlyTheLastSettingsAndSoundFlag) {
  auto& s = open(1, Admission::NeedsApproval);
  s.request(R{R::Input{{proto::InputEvent::Text{"early"}}}});
  // Long enough for a wrong early message to show, yet well inside the 150 ms confirmation
  // deadline.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.sent().size(), 0u);  // nothing before the confirmation
  s.confirm();
  ASSERT_TRUE(s.wait_for<HM::AwaitingApproval>());
  EXPECT_EQ(requested(), 1u);
  auto q = default_session_settings();
  q.bitrate_kbps = 1234;
  s.request(R{R::Settings{q}});
  // Two settings arrive while approval waits; the later one, 5678, must be in force once the
  // desktop starts. The early text and the clipboard must never reach it.
  q.bitrate_kbps = 5678;
  s.request(R{R::Settings{q}});
  s.request(R{R::Audio{true}});
  s.request(R{R::Clipboard{"before start"}});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.count<HM::Hello>(), 0);
  EXPECT_FALSE(desktop.host->called("start_pipeline 0"));
  // AwaitingApproval may be queued before the gate holds the request, so wait until there is
  // something to answer.
  ASSERT_TRUE(rt::testing::eventually([&] { return gate.waiting(1); }));
  ASSERT_TRUE(gate.answer(1, true));
  ASSERT_TRUE(s.wait_for<HM::Hello>());
  ASSERT_TRUE(rt::testing::eventually([&] { return desktop.host->called("start_sound"); }));
  EXPECT_EQ(s.desktop_session->settings().bitrate_kbps, 5678u);
  EXPECT_TRUE(desktop.host->input.empty());
  EXPECT_TRUE(desktop.host->clipboard_written.empty());
  EXPECT_EQ(requested(), 0u);
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(gate.withdrawals(), std::vector<std::uint64_t>{1});
}

TEST_F(SessionBody, ApprovalEndings) {
  struct Case {
    const char* what;
    std::function<void(Env&, Session&)> act;
    proto::ByeReason reason;
  } cases[] = {
      {"declined", [](Env& f, Session&) { ASSERT_TRUE(f.gate.answer(1, false)); }, proto::ByeReason::Declined},
      {"unanswered", [](Env&, Session&) {}, proto::ByeReason::Unanswered},
      {"kicked", [](Env& f, Session&) { f.kick->set(Kick{proto::ByeReason::Kicked}); }, proto::ByeReason::Kicked},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Env for each case, because the kick watch and the permits are shared by all sessions
    // of one Env.
    Env f;
    auto& s = f.open(1, Admission::NeedsApproval);
    s.confirm();
    ASSERT_TRUE(s.wait_for<HM::AwaitingApproval>());
    ASSERT_TRUE(rt::testing::eventually([&] { return f.gate.waiting(1); }));
    // The controller keeps talking, so silence doesn't end it first.
    c.act(f, s);
    ASSERT_TRUE(s.wait_end());
    // An ending announced with Bye counts as success, not as an error.
    EXPECT_TRUE(s.outcome());
    auto sent = s.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), HM{HM::Bye{c.reason}});
    EXPECT_EQ(s.count<HM::Hello>(), 0);
    EXPECT_EQ(f.approvals.available(), 2u);
  }
}

TEST_F(SessionBody, AThirdWaitingControllerIsTurnedAwayAndAnEndingOneGivesItsPermitBack) {
  auto& a = open(1, Admission::NeedsApproval);
  auto& b = open(2, Admission::NeedsApproval);
  a.confirm();
  b.confirm();
  // Both must hold their permits before the third session opens, or it could take one of the two
  // itself.
  ASSERT_TRUE(a.wait_for<HM::AwaitingApproval>());
  ASSERT_TRUE(b.wait_for<HM::AwaitingApproval>());
  auto& c = open(3, Admission::NeedsApproval);
  c.confirm();
  ASSERT_TRUE(c.wait_end());
  EXPECT_EQ(c.sent().back(), HM{HM::Bye{proto::ByeReason::TooManyRequests}});
  // a leaves (its reader ends): its permit frees a place for the next one.
  a.reader.control.reset();
  // Waiting for the end makes sure the permit is back before the next session asks for one.
  ASSERT_TRUE(a.wait_end());
  EXPECT_TRUE(a.outcome());
  auto& d = open(4, Admission::NeedsApproval);
  d.confirm();
  ASSERT_TRUE(d.wait_for<HM::AwaitingApproval>());
}

TEST_F(SessionBody, SilenceEndsTheSessionAlsoWhileApprovalWaits) {
  // Built by hand because open() starts the task at once, and the timings must be changed before
  // that. With approval at 10 s, the 300 ms of silence come first.
  sessions.push_back(std::make_unique<Session>(rt, desktop, gate, status, approvals, kick, 1, Admission::NeedsApproval));
  auto& s = *sessions.back();
  s.in.timings.approval = 10s;
  s.start(tasks);
  s.confirm();
  ASSERT_TRUE(s.wait_for<HM::AwaitingApproval>());
  ASSERT_TRUE(s.wait_end());
  EXPECT_EQ(s.outcome().error().to_string(), "the controller stopped responding");
}

TEST_F(SessionBody, UnacknowledgedVideoAndTheWriterEndTheSession) {
  auto& s = open(1, Admission::Open);
  s.confirm();
  // Keep the controller heard from, but acknowledge nothing.
  std::atomic<bool> talking{true};
  // Marks every 10 ms keep the silence deadline from firing, which leaves the missing
  // acknowledgements as the only cause.
  std::thread heard([&] {
    while (talking) {
      s.streams.shared.heard->mark();
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(s.wait_end());
  talking = false;
  heard.join();
  EXPECT_EQ(s.outcome().error().to_string(), "the controller stopped acknowledging video");

  auto& w = open(2, Admission::Open);
  // Neither this session nor the next is confirmed; the writer's result arrives well before the
  // 150 ms confirmation deadline and decides the outcome. Even a writer that ends without error
  // ends the session with one.
  w.writer_end.sender.send(fail("the peer reset the lane"));
  ASSERT_TRUE(w.wait_end());
  EXPECT_EQ(w.outcome().error().to_string(), "session writer failed: the peer reset the lane");
  auto& v = open(3, Admission::Open);
  v.writer_end.sender.send(Status{});
  ASSERT_TRUE(v.wait_end());
  EXPECT_EQ(v.outcome().error().to_string(), "session writer ended: finished");
}

TEST_F(SessionBody, AKickFoundAtTheStartEndsWithByeAndNoDesktop) {
  kick->set(Kick{proto::ByeReason::CodeChanged});
  auto s = std::make_unique<Session>(rt, desktop, gate, status, approvals, kick, 1, Admission::Open);
  // The constructor recorded the version after the kick; going back to 0 makes the body find it as
  // a change.
  s->in.kick_seen = 0;  // the session task saw the watch before the change
  s->start(tasks);
  ASSERT_TRUE(s->wait_end());
  EXPECT_TRUE(s->outcome());
  // The exact comparison also proves that no Hello went out.
  EXPECT_EQ(s->sent(), std::vector<HM>{HM{HM::Bye{proto::ByeReason::CodeChanged}}});
}

}  // namespace
}  // namespace tessary::link::host
