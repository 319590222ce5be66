#include "link/session/merge.h"

#include <array>

#include <fmt/format.h>

#include "base/log.h"
#include "base/rt/timeout.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "tessary_link::merge";
using Bytes = std::vector<std::uint8_t>;

std::string_view kind_name(proto::LaneKind k) {
  switch (k) {
    case proto::LaneKind::Control: return "Control";
    case proto::LaneKind::Video: return "Video";
    case proto::LaneKind::Bulk: return "Bulk";
  }
  return "Control";
}

// Fills `buf` from the stream: its size when complete, fewer at the stream's end.
asio::awaitable<quic::QResult<std::size_t>> read_exact(quic::RecvStream& s, std::span<std::uint8_t> buf) {
  return s.read(buf);
}

// One attached stream: length-prefixed sealed frames into the merger's channel, then its end.
asio::awaitable<void> merge_reader(std::unique_ptr<quic::RecvStream> stream, rt::Sender<MergeEvent> tx,
                                   std::uint64_t budget, bool direct) {
  auto end = [&](std::optional<Error> e) {
    MergeEvent ev{MergeEvent::End{direct, std::move(e)}};
    return tx.send(std::move(ev));
  };
  for (;;) {
    std::array<std::uint8_t, 4> len_bytes{};
    auto n = co_await read_exact(*stream, len_bytes);
    if (!n) {
      co_await end(n.error().to_error());
      co_return;
    }
    if (*n == 0) {
      co_await end(std::nullopt);
      co_return;
    }
    if (*n < len_bytes.size()) {
      co_await end(Error("early eof"));
      co_return;
    }
    const std::uint32_t len = proto::frame_length(len_bytes.data());
    if (len > budget) {
      co_await end(Error(proto::WireError::too_large(len).to_string()));
      co_return;
    }
    const std::uint64_t arrival = link_clock_us();
    Bytes frame(len);
    auto m = co_await read_exact(*stream, frame);
    if (!m) {
      co_await end(m.error().to_error());
      co_return;
    }
    if (*m < len) {
      co_await end(Error("early eof"));
      co_return;
    }
    // A full channel holds the reader back, and with it the stream.
    MergeEvent ev{MergeEvent::Frame{std::move(frame), arrival, direct}};
    if (!co_await tx.send(std::move(ev))) co_return;
  }
}

}  // namespace

std::uint64_t link_clock_us() {
  static const MergeClock::time_point epoch = MergeClock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(MergeClock::now() - epoch).count());
}

LaneMerger::LaneMerger(proto::LaneKind kind, bool video, FrameOpener opener, rt::Receiver<LaneArrival> arrivals,
                       std::shared_ptr<rt::TaskSet> tasks, MergeOptions options)
    : kind_(kind), st_(std::move(opener), video), options_(std::move(options)), tasks_(std::move(tasks)) {
  auto [tx, rx] = rt::channel<MergeEvent>(merge_window(kind));
  events_ = std::move(rx);
  events_tx_ = std::move(tx);
  bool spawned = tasks_->spawn(
      [arrivals = std::move(arrivals), tx = events_tx_]() mutable -> asio::awaitable<void> {
        // Events are built as named values before they are sent: a temporary holding a stream
        // inside the co_await expression is destroyed twice by this compiler.
        while (auto a = co_await arrivals.recv()) {
          MergeEvent ev{std::move(*a)};
          if (!co_await tx.send(std::move(ev))) co_return;
        }
        MergeEvent closed{MergeEvent::ArrivalsClosed{}};
        co_await tx.send(std::move(closed));
      },
      "lane arrivals");
  if (!spawned) more_arrivals_ = false;
}

Status spawn_merge(LaneMerger& m, std::unique_ptr<quic::RecvStream> stream, bool direct) {
  if (!direct) {
    if (m.relay_ != LaneMerger::RelayState::None) {
      stream->stop(0);
      return failf("the relay opened {} twice", kind_name(m.kind_));
    }
    m.relay_ = LaneMerger::RelayState::Attached;
  } else {
    ++m.direct_streams_;
  }
  bool spawned = m.tasks_->spawn(merge_reader(std::move(stream), m.events_tx_, frame_budget(m.kind_), direct),
                                 direct ? "direct lane reader" : "relay lane reader");
  // A set that is shutting down takes nothing: the stream is over for us.
  if (!spawned) {
    if (direct) {
      --m.direct_streams_;
    } else {
      m.relay_ = LaneMerger::RelayState::Ended;
    }
  }
  return {};
}

Result<DeliveredFrame> LaneMerger::deliver(Bytes bytes, PendingFrame f, bool gap) {
  if (!st_.open_on_arrival) {
    if (auto s = open_session_frame(st_.opener, bytes); !s) return std::unexpected(std::move(s.error()));
  }
  wait_start_.reset();
  return DeliveredFrame{std::move(bytes), f.arrival, f.direct, gap};
}

Result<DeliveredFrame> LaneMerger::skip_to(std::uint64_t k) {
  while (!st_.held.empty() && st_.held.begin()->first < k) {
    st_.held_bytes -= st_.held.begin()->second.bytes.size();
    st_.held.erase(st_.held.begin());
  }
  st_.next = k;
  auto node = st_.held.extract(k);
  st_.held_bytes -= node.mapped().bytes.size();
  st_.next = k + 1;
  Bytes bytes = std::move(node.mapped().bytes);
  return deliver(std::move(bytes), std::move(node.mapped()), false);
}

Result<std::optional<DeliveredFrame>> reorder_video(LaneMerger& m, MergeClock::time_point now) {
  auto& st = m.st_;
  if (auto it = st.held.find(st.next); it != st.held.end()) {
    auto node = st.held.extract(it);
    st.held_bytes -= node.mapped().bytes.size();
    Bytes bytes = std::move(node.mapped().bytes);
    ++st.next;
    auto d = m.deliver(std::move(bytes), std::move(node.mapped()), false);
    if (!d) return std::unexpected(std::move(d.error()));
    return std::move(*d);
  }
  if (m.video() && !st.held.empty()) {
    for (auto& [c, f] : st.held) {
      if (!f.keyframe) continue;
      TLOG_DEBUG(kLog, "video: skipping to a keyframe", log::field("from", st.next), log::field("to", c));
      auto d = m.skip_to(c);
      if (!d) return std::unexpected(std::move(d.error()));
      return std::move(*d);
    }
    if (!m.wait_start_) m.wait_start_ = now;
    if (now < *m.wait_start_ + m.options_.video_wait && st.held.size() <= kMaxHeldVideoFrames &&
        st.held_bytes <= kMaxHeldVideoBytes)
      return std::nullopt;
    const std::uint64_t first = st.held.begin()->first;
    TLOG_DEBUG(kLog, "video: gave up waiting for frames", log::field("from", st.next), log::field("to", first));
    auto d = m.skip_to(first);
    if (!d) return std::unexpected(std::move(d.error()));
    d->gap = true;
    return std::move(*d);
  }
  m.wait_start_.reset();
  return std::nullopt;
}

Status merge_event(LaneMerger& m, MergeEvent ev) {
  if (auto* f = std::get_if<MergeEvent::Frame>(&ev.v))
    return accept_video_packet(m.st_, f->direct, std::move(f->bytes), f->arrival);
  if (auto* e = std::get_if<MergeEvent::End>(&ev.v)) {
    if (e->direct) {
      if (m.direct_streams_ > 0) --m.direct_streams_;
      if (e->error)
        TLOG_DEBUG(kLog, "a direct stream ended: {}", e->error->to_string(),
                   log::field("lane", static_cast<unsigned>(m.kind_)));
      return {};
    }
    if (e->error) return std::unexpected(std::move(*e->error));
    m.relay_ = LaneMerger::RelayState::Ended;
    return {};
  }
  if (auto* a = std::get_if<LaneArrival>(&ev.v)) return spawn_merge(m, std::move(a->stream), a->direct);
  m.more_arrivals_ = false;
  return {};
}

asio::awaitable<Result<std::optional<DeliveredFrame>>> merge_lanes(LaneMerger& m) {
  for (;;) {
    auto ready = reorder_video(m, m.options_.now());
    if (!ready || *ready) co_return ready;

    const bool relay_done = m.relay_ == LaneMerger::RelayState::Ended ||
                            (m.relay_ == LaneMerger::RelayState::None && !m.more_arrivals_);
    if (relay_done && (!m.video() || (m.direct_streams_ == 0 && m.st_.held.empty())))
      co_return std::optional<DeliveredFrame>{};

    std::optional<MergeEvent> ev;
    if (m.wait_start_) {
      auto left = *m.wait_start_ + m.options_.video_wait - m.options_.now();
      if (left <= MergeClock::duration::zero()) continue;
      auto got = co_await rt::with_timeout(left, m.events_.recv());
      if (!got) continue;  // the gap's time is up
      ev = std::move(*got);
    } else {
      ev = co_await m.events_.recv();
    }
    if (!ev) co_return std::optional<DeliveredFrame>{};  // not while the merger holds a sender
    if (auto s = merge_event(m, std::move(*ev)); !s) co_return std::unexpected(std::move(s.error()));
  }
}

}  // namespace tessary::link
