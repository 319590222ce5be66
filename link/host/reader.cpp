#include "link/host/reader.h"

#include <deque>

#include "base/log.h"
#include "base/rt/select.h"
#include "link/audio/datagram.h"
#include "link/host/clock.h"
#include "proto/cbor.h"
#include "proto/datagram.h"

namespace tessary::link::host {

namespace {

constexpr const char* kReaderLog = "tessary_link::host::reader";

class Reader {
 public:
  explicit Reader(ReaderInputs in) : in_(std::move(in)), clock_(std::chrono::steady_clock::now()) {}
  asio::awaitable<Status> run();

 private:
  // A lane's next message; none at its end.
  // A lane's next message when one is there now; none while the lane has nothing.
  std::optional<Result<std::optional<proto::ControllerMsg>>> poll_msg(LaneMerger& lane);
  asio::awaitable<Status> on_control(proto::ControllerMsg m, bool& stop);
  void on_control_datagram(ControlDatagramIn d);
  void on_audio_datagram(std::vector<std::uint8_t> d);
  void heard() { in_.ends.shared.heard->mark(); }

  ReaderInputs in_;
  HostClock clock_;
  bool late_input_ = false;
  bool confirmed_ = false;
  AudioReceiveState mic_;
  std::deque<std::vector<std::uint8_t>> mic_packets_;
};

std::optional<Result<std::optional<proto::ControllerMsg>>> Reader::poll_msg(LaneMerger& lane) {
  for (;;) {
    auto p = poll_lanes(lane);
    if (!p) return std::nullopt;
    auto& f = *p;
    if (!f) return std::unexpected(std::move(f.error()));
    if (!*f) return std::optional<proto::ControllerMsg>{};
    if (lane.kind() == proto::LaneKind::Control && !confirmed_) {
      if (auto c = check_confirmation((*f)->body); !c) return std::unexpected(std::move(c.error()));
      confirmed_ = true;
      heard();
      in_.ends.confirmation.send(true);
      continue;
    }
    proto::ControllerMsg m;
    auto r = proto::read_controller_body((*f)->body, lane.kind(), m);
    if (!r) return fail(r.error().to_string());
    if (*r) return std::optional<proto::ControllerMsg>(std::move(m));
    // A message from a newer controller: skipped.
  }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the reader, which holds `stop`
asio::awaitable<Status> Reader::on_control(proto::ControllerMsg m, bool& stop) {
  heard();
  if (auto* in = std::get_if<proto::ControllerMsg::Input>(&m.v)) {
    bool late = observe_remote_time(clock_, in->t, std::chrono::steady_clock::now());
    if (!late) {
      late_input_ = false;
    } else if (!late_input_) {
      TLOG_WARN(kReaderLog, "dropping input that arrived too late", log::field("session_id", in_.session_id));
      late_input_ = true;
      in->events = {proto::InputEvent{proto::InputEvent::ReleaseAll{}}};
    } else {
      co_return Status{};
    }
  } else if (auto* d = std::get_if<proto::ControllerMsg::Direct>(&m.v)) {
    // The direct-path task may be busy: a full channel drops the answer.
    if (in_.direct_answers) (void)in_.direct_answers.try_send(std::move(d->offer));
    co_return Status{};
  }
  if (auto req = filter_controller_msg(std::move(m))) {
    if (!co_await in_.ends.control.send(std::move(*req))) stop = true;  // the body is gone
  }
  co_return Status{};
}

void Reader::on_control_datagram(ControlDatagramIn d) {
  if (d.bytes.size() < kDatagramPrefix || !in_.control_opener) return;
  std::vector<std::uint8_t> unit(d.bytes.begin() + kDatagramPrefix, d.bytes.end());
  if (!open_session_frame(*in_.control_opener, unit)) return;
  auto msg = proto::decode_controller_datagram(unit);
  if (!msg) return;
  if (auto* ping = std::get_if<proto::ControllerDatagram::Ping>(&msg->v)) {
    (void)observe_remote_time(clock_, ping->t, std::chrono::steady_clock::now());
    heard();
    if (in_.pong) {
      if (auto bytes = send_path_message(*in_.pong, proto::HostDatagram{proto::HostDatagram::Pong{ping->t}}))
        send_datagram_on_paths(in_.pong->paths(), *bytes);
    }
  } else if (auto* ack = std::get_if<proto::ControllerDatagram::Ack>(&msg->v)) {
    heard();
    if (auto flow = in_.ends.shared.flow->get()) flow->on_ack(ack->seq, ack->arrived);
  } else if (auto* echo = std::get_if<proto::ControllerDatagram::Echo>(&msg->v)) {
    if (in_.echoes) (void)in_.echoes.try_send(EchoIn{d.direct ? MediaPath::Direct : MediaPath::Relay, echo->t});
    heard();
  }
}

void Reader::on_audio_datagram(std::vector<std::uint8_t> d) {
  if (d.size() < kDatagramPrefix || !in_.audio_opener) return;
  std::vector<std::uint8_t> unit(d.begin() + kDatagramPrefix, d.end());
  if (!open_session_frame(*in_.audio_opener, unit)) return;
  heard();
  unpack_audio_datagram(mic_, unit, mic_packets_);
  auto sink = in_.ends.shared.mic->get();
  while (!mic_packets_.empty()) {
    if (sink) sink->push(std::move(mic_packets_.front()));
    mic_packets_.pop_front();
  }
}

asio::awaitable<Status> Reader::run() {
  rt::Select sel;
  using Next = Result<std::optional<proto::ControllerMsg>>;
  const auto src_control = sel.add_ready<Next>([&] { return poll_msg(*in_.control); },
                                               [&](const rt::detail::WakeRef& w) { join_lanes(*in_.control, w); });
  const auto src_bulk = sel.add_ready<Next>([&] { return poll_msg(*in_.bulk); },
                                            [&](const rt::detail::WakeRef& w) { join_lanes(*in_.bulk, w); });
  const auto src_dgram = sel.add_receiver(in_.control_datagrams);
  const auto src_audio = sel.add_receiver(in_.audio_datagrams);
  if (!in_.bulk) sel.set_active(src_bulk, false);
  if (!in_.control_datagrams) sel.set_active(src_dgram, false);
  if (!in_.audio_datagrams) sel.set_active(src_audio, false);

  for (;;) {
    std::size_t i = co_await sel.next();
    if (i == src_control) {
      auto m = sel.take<Result<std::optional<proto::ControllerMsg>>>(i);
      if (!m) co_return std::unexpected(std::move(m.error()));
      if (!*m) co_return Status{};  // the controller closed its control lane
      bool stop = false;
      if (auto r = co_await on_control(std::move(**m), stop); !r) co_return r;
      if (stop) co_return Status{};
    } else if (i == src_bulk) {
      auto m = sel.take<Result<std::optional<proto::ControllerMsg>>>(i);
      if (!m) co_return std::unexpected(std::move(m.error()));
      if (!*m) {
        sel.set_active(src_bulk, false);
        continue;
      }
      heard();
      if (auto req = filter_controller_msg(std::move(**m))) {
        if (!co_await in_.ends.bulk.send(std::move(*req))) sel.set_active(src_bulk, false);
      }
    } else if (i == src_dgram) {
      auto d = sel.take<std::optional<ControlDatagramIn>>(i);
      if (!d) {
        sel.set_active(src_dgram, false);
        continue;
      }
      on_control_datagram(std::move(*d));
    } else if (i == src_audio) {
      auto d = sel.take<std::optional<std::vector<std::uint8_t>>>(i);
      if (!d) {
        sel.set_active(src_audio, false);
        continue;
      }
      on_audio_datagram(std::move(*d));
    }
  }
}

}  // namespace

Status check_confirmation(proto::ByteView body) {
  proto::Reader r(body);
  auto check = [&]() -> proto::DecodeStatus {
    PROTO_TRY(h, r.map());
    for (;;) {
      PROTO_TRY(more, r.more(h));
      if (!more) return {};
      PROTO_CHECK(r.sint(INT64_MIN, INT64_MAX));
      PROTO_CHECK(r.skip());
    }
  };
  if (auto s = check(); !s) {
    return fail(Error(s.error().to_string()).context("the controller's first frame isn't a handshake confirmation"));
  }
  return {};
}

asio::awaitable<Status> run_host_streams(ReaderInputs in) {
  Reader reader(std::move(in));
  co_return co_await reader.run();
}

}  // namespace tessary::link::host
