#include "link/host/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/rt/oneshot.h"
#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "base/rt/timeout.h"
#include "link/host/body.h"
#include "link/host/reader.h"
#include "link/host/writer.h"
#include "link/secure/handshake.h"
#include "link/session/merge.h"
#include "link/session/lanes.h"
#include "link/trust/trust.h"

namespace tessary::link::host {

namespace {

constexpr const char* kSessionLog = "tessary_link::host::session";

// The session's lanes as the handshake needs them: ours opened on the relay connection, the
// controller's taken from the session's entry in the lane table.
struct TableLanes : HandshakeLanes {
  quic::Connection* relay = nullptr;
  rt::Receiver<LaneArrival>* control = nullptr;
  std::uint64_t session_id = 0;
  std::chrono::milliseconds open_limit{};
  asio::awaitable<Result<std::unique_ptr<quic::SendStream>>> open_control_lane() override {
    co_return co_await open_lane(*relay, session_id, proto::LaneKind::Control, open_limit);
  }
  asio::awaitable<Result<std::unique_ptr<quic::RecvStream>>> next_control_lane() override {
    auto a = co_await control->recv();
    if (!a) co_return fail("the session ended");
    co_return std::move(a->stream);
  }
};

struct Opened {
  std::unique_ptr<quic::SendStream> bulk, video;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by the session task, which holds the connection
asio::awaitable<Result<Opened>> open_media_lanes(quic::Connection& relay, std::uint64_t id, std::chrono::milliseconds t) {
  Opened o;
  auto bulk = co_await open_lane(relay, id, proto::LaneKind::Bulk, t);
  if (!bulk) co_return std::unexpected(std::move(bulk.error()));
  auto video = co_await open_lane(relay, id, proto::LaneKind::Video, t);
  if (!video) co_return std::unexpected(std::move(video.error()));
  o.bulk = std::move(*bulk);
  o.video = std::move(*video);
  co_return o;
}

// An aborted session's port: its end joins the media threads, on the blocking pool, and the
// session waits for it at most `limit` before it goes on unwinding. The caller resets the abort's
// cancellation first: a cancelled coroutine can't even start this one. A port that takes longer
// ends by itself.
asio::awaitable<void> end_port_after_abort(std::unique_ptr<DesktopPort> port, std::chrono::milliseconds limit,
                                           std::uint64_t id) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::OneShot<bool>();
  asio::co_spawn(
      ex,
      [](std::unique_ptr<DesktopPort> p, rt::OneShotSender<bool> done) -> asio::awaitable<void> {
        (void)co_await rt::blocking([&p] { p.reset(); });
        done.send(true);
      }(std::move(port), std::move(tx)),
      asio::detached);
  if (!co_await rt::with_timeout(limit, rx.recv()))
    TLOG_WARN(kSessionLog, "the aborted session's desktop didn't end within {} ms", limit.count(),
              log::field("session_id", id));
}

}  // namespace

asio::awaitable<std::uint64_t> run_host_session(SessionInputs in) {
  const std::uint64_t id = in.session_id;
  auto ex = co_await asio::this_coro::executor;
  LaneReceivers lanes = register_lanes(in.lanes, id);
  struct Unregister {
    LaneTable& t;
    std::uint64_t id;
    ~Unregister() { unregister_lanes(t, id); }
  } unregister{*in.lanes, id};

  // ---- Handshake and the session's set-up.
  TableLanes hl;
  hl.relay = in.relay.get();
  hl.control = &lanes.control;
  hl.session_id = id;
  hl.open_limit = in.timings.lane_open;
  auto hs = co_await host_handshake(hl, *in.gate, id, in.init, in.control_code, in.timings.handshake);
  Result<Opened> opened = fail("");
  if (hs) {
    opened = co_await open_media_lanes(*in.relay, id, in.timings.lane_open);
  }
  if (!hs || !opened) {
    Error e = hs ? opened.error() : hs.error();
    TLOG_WARN(kSessionLog, "controller not admitted: {}", e.to_string(), log::field("session_id", id));
    co_return id;
  }
  auto& outcome = hs->outcome;
  // However the session ends from here on, an abort included (the run ending while the local
  // user is still asked), its approval request leaves the gate's answers and the status.
  struct Withdraw {
    HostGateOps* gate;
    std::uint64_t id;
    Withdraw(HostGateOps* g, std::uint64_t i) : gate(g), id(i) {}
    Withdraw(const Withdraw&) = delete;
    Withdraw& operator=(const Withdraw&) = delete;
    ~Withdraw() { gate->withdraw_request(id); }
  } withdraw{in.gate, id};
  if (outcome.admission == Admission::Known) {
    TLOG_INFO(kSessionLog, "a known controller connected", log::field("session_id", id));
  }

  auto queue = std::make_shared<SendQueue>();
  std::optional<SendQueueProducer> producer(std::in_place, queue);
  auto [video_tx, video_rx] = rt::channel<MediaRecord>(2);
  auto [audio_tx, audio_rx] = rt::channel<MediaRecord>(16);
  auto paths = std::make_shared<PathRegistry>(in.relay);

  auto writer_tasks = std::make_shared<rt::TaskSet>(ex);
  auto stream_tasks = std::make_shared<rt::TaskSet>(ex);
  rt::OneShot<Status> writer_end;
  {
    WriterInputs w;
    w.session_id = id;
    w.control_sealer.emplace(std::move(outcome.control_sealer));
    w.bulk_sealer.emplace(outcome.keys.bulk.send);
    w.video_sealer.emplace(outcome.keys.video.send);
    w.audio_sealer.emplace(outcome.keys.audio.send);
    w.control_lane = std::move(hs->control);
    w.bulk_lane = std::move(opened->bulk);
    w.video_lane = std::move(opened->video);
    w.queue = queue;
    w.video = std::move(video_rx);
    w.audio = std::move(audio_rx);
    w.paths = paths;
    w.timings = in.timings;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends
    writer_tasks->spawn([w = std::make_shared<WriterInputs>(std::move(w)),
                         tx = std::make_shared<rt::OneShotSender<Status>>(std::move(writer_end.sender))]() mutable
                        -> asio::awaitable<void> { tx->send(co_await run_host_writer(std::move(*w))); },
                        "session writer");
  }

  auto [streams, ends] = make_session_streams();
  auto reader_result = std::make_shared<std::optional<Status>>();
  // Pongs and probes share one sealer: its nonces are used up in the order of sealing.
  auto datagrams = std::make_shared<ControlDatagramSender>(FrameSealer(outcome.keys.control_datagram.send), id, paths);
  auto [answers_tx, answers_rx] = rt::channel<proto::DirectOffer>(kDirectAnswers);
  auto [echoes_tx, echoes_rx] = rt::channel<EchoIn>(kDirectEchoes);
  // The direct path asks for keyframes on the body's channel without keeping it open.
  rt::WeakSender<ControllerRequest> keyframes(ends.control);
  {
    ReaderInputs r{
        .session_id = id,
        .control = std::make_unique<LaneMerger>(proto::LaneKind::Control, false,
                                                FrameOpener(outcome.keys.control.recv, outcome.keys.control.mode),
                                                std::move(lanes.control), stream_tasks),
        .bulk = std::make_unique<LaneMerger>(proto::LaneKind::Bulk, false,
                                             FrameOpener(outcome.keys.bulk.recv, outcome.keys.bulk.mode),
                                             std::move(lanes.bulk), stream_tasks),
        .control_datagrams = std::move(lanes.control_datagrams),
        .audio_datagrams = std::move(lanes.audio),
        .control_opener = FrameOpener(outcome.keys.control_datagram.recv, outcome.keys.control_datagram.mode),
        .audio_opener = FrameOpener(outcome.keys.audio.recv, outcome.keys.audio.mode),
        .ends = std::move(ends),
        .pong = datagrams,
    };
    if (in.direct) {
      r.direct_answers = std::move(answers_tx);
      r.echoes = std::move(echoes_tx);
    }
    // The controller's control lane arrived during the handshake: its later frames are read here.
    if (hs->peer_control) (void)spawn_merge(*r.control, std::move(hs->peer_control), false);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends
    stream_tasks->spawn([r = std::make_shared<ReaderInputs>(std::move(r)), reader_result]() mutable
                        -> asio::awaitable<void> { *reader_result = co_await run_host_streams(std::move(*r)); },
                        "controller reader");
  }

  // ---- The direct path, once the session has started.
  auto started = std::make_shared<rt::Watch<bool>>(false);
  auto direct_tasks = std::make_shared<rt::TaskSet>(ex);
  if (in.direct) {
    HostDirectInputs d;
    d.session_id = id;
    d.observed = in.observed;
    d.host = in.direct;
    d.paths = paths;
    d.datagrams = datagrams;
    d.lanes = lanes.lanes;
    d.send_offer = [q = std::weak_ptr<SendQueue>(queue)](const proto::DirectOffer& offer) {
      auto sq = q.lock();
      return sq && link::queue_host_msg(*sq, proto::HostMsg{proto::HostMsg::Direct{offer}}).has_value();
    };
    d.answers = std::move(answers_rx);
    d.echoes = std::move(echoes_rx);
    d.switch_media = [paths, flow = streams.shared.flow, keyframes](bool use_direct, bool changed) {
      switch_media_path(*paths, *flow, keyframes, ControllerRequest{ControllerRequest::RequestKeyframe{}}, use_direct,
                        changed);
    };
    d.started = started;
    direct_tasks->spawn(host_direct_path(std::move(d)), "host direct path");
  }

  // ---- Flow control, input, the desktop and the body.
  auto flow = std::make_shared<FlowState>();
  DesktopSessionParams dp;
  dp.session_id = id;
  dp.flow = flow;
  dp.cursors = std::make_shared<CursorCache>();
  dp.mic_negotiated = (outcome.negotiated.features & proto::kFeatureMic) != 0;
  dp.video = [tx = video_tx](MediaRecord& r) { return tx.try_send(std::move(r)); };
  dp.audio = [tx = audio_tx](MediaRecord& r) { return tx.try_send(std::move(r)); };
  dp.push = [q = std::weak_ptr<SendQueue>(queue)](const proto::HostMsg& m) {
    auto sq = q.lock();
    if (!sq) return PushResult::Closed;
    auto r = link::queue_host_msg(*sq, m);
    if (r) return PushResult::Queued;
    switch (r.error()) {
      case SendQueueError::Full: return PushResult::Full;
      case SendQueueError::Closed: return PushResult::Closed;
      case SendQueueError::TooLarge: return PushResult::OverBudget;
    }
    return PushResult::Closed;
  };
  auto port = in.desktop->open_session(std::move(dp));
  if (auto s = port->start_input(); !s) {
    TLOG_WARN(kSessionLog, "can't start the input thread, this controller's input will be ignored: {}",
              s.error().to_string());
  }
  auto desktop = std::make_unique<DesktopSession>(id, std::move(port), *producer, in.files, in.timings);
  // The port's end joins the media threads it still holds (a pipeline that ended by itself, or
  // all of them when an abort unwinds this task): it goes to the blocking pool, never to a runtime
  // worker. Declared after the desktop session, it takes the port out of it however the task
  // ends; an abort awaits it below, and only an exception that isn't one leaves it unawaited.
  struct PortEnd {
    std::unique_ptr<DesktopSession>& desktop;
    asio::any_io_executor ex;
    std::unique_ptr<DesktopPort> port;
    ~PortEnd() {
      if (desktop) port = desktop->release_port();
      if (port && rt::has_blocking_pool(ex))
        asio::co_spawn(ex, rt::blocking([p = std::move(port)]() mutable { p.reset(); }), asio::detached);
    }
  } port_end{desktop, ex, nullptr};

  BodyInputs b;
  b.session_id = id;
  b.peer = in.peer;
  b.safety = outcome.safety;
  b.admission = outcome.admission;
  b.settings = outcome.intro.settings;
  b.sound = outcome.intro.audio;
  b.desktop = desktop.get();
  b.queue = queue.get();
  b.gate = in.gate;
  b.status = in.status;
  b.flow = flow;
  b.streams = &streams;
  b.kick = in.kick;
  b.kick_seen = in.kick_seen;
  b.approvals = in.approvals;
  b.writer_end = &writer_end.receiver;
  b.timings = in.timings;
  b.on_started = [started] { started->set(true); };
  Status body;
  std::exception_ptr unwound;
  try {
    body = co_await host_session_body(b);

    // ---- Take-down, desktop side: nothing queued is injected, then the media threads.
    co_await desktop->take_down();
    in.gate->withdraw_request(id);
    port_end.port = desktop->release_port();
    desktop.reset();
    // Whatever the port still holds ends before the transport side goes.
    (void)co_await rt::blocking([&port = port_end.port] { port.reset(); });
  } catch (...) {
    unwound = std::current_exception();
  }
  if (unwound) {
    // An abort (the run ending, a kick): the run that aborted this session finds its media
    // threads gone when the session task has ended.
    if (desktop) port_end.port = desktop->release_port();
    if (port_end.port && rt::has_blocking_pool(ex)) {
      co_await asio::this_coro::reset_cancellation_state();
      co_await end_port_after_abort(std::move(port_end.port), in.timings.port_end, id);
    }
    std::rethrow_exception(unwound);
  }

  // ---- Transport side: the direct path first, so that it offers nothing more.
  direct_tasks->abort_all();
  co_await direct_tasks->wait();
  producer.reset();
  video_tx.reset();
  audio_tx.reset();
  stream_tasks->abort_all();
  co_await stream_tasks->wait();
  (void)co_await rt::with_timeout(in.timings.writer_drain, writer_tasks->wait());
  if (!body) {
    TLOG_WARN(kSessionLog, "session failed: {}", body.error().to_string(), log::field("session_id", id));
  } else if (*reader_result && !**reader_result) {
    TLOG_WARN(kSessionLog, "session failed: {}", (*reader_result)->error().to_string(), log::field("session_id", id));
  } else {
    TLOG_INFO(kSessionLog, "session ended", log::field("session_id", id));
  }
  writer_tasks->abort_all();
  co_await writer_tasks->wait();
  co_return id;
}

}  // namespace tessary::link::host
