#include "link/session/merge.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/log.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kMergeLog = "tessary_link::merge";
using Bytes = std::vector<std::uint8_t>;

std::string_view kind_name(proto::LaneKind k) {
  switch (k) {
    case proto::LaneKind::Control: return "Control";
    case proto::LaneKind::Video: return "Video";
    case proto::LaneKind::Bulk: return "Bulk";
  }
  return "Control";
}

constexpr std::size_t kReadChunk = 64 << 10;

// One attached stream: its length-prefixed sealed frames into the merger's feed, then its end.
// The stream is read a chunk at a time and every whole frame in a chunk is handed over in one
// go; a frame longer than what is buffered is read straight into its own buffer. After a large
// frame the next length is read alone, so that a lane of large frames copies each byte once
// rather than through the chunk buffer.
asio::awaitable<void> merge_reader(std::unique_ptr<quic::RecvStream> stream, std::shared_ptr<MergeFeed> feed,
                                   std::uint64_t budget, bool direct) {
  std::vector<MergeEvent> batch;
  // Not a coroutine: this compiler destroys temporaries inside a co_await expression twice, so
  // the end item is queued first and handed over by a plain co_await on the batch.
  auto end = [&](std::optional<Error> e) { batch.push_back(MergeEvent{MergeEvent::End{direct, std::move(e)}}); };
  Bytes buf(kReadChunk);
  std::size_t pos = 0, have = 0;  // unread bytes: buf[pos, have)
  std::uint64_t arrival = 0;      // when the bytes at pos arrived
  bool large = false;             // the last frame was read straight into its own buffer and large
  for (;;) {
    // Every whole frame buffered.
    while (have - pos >= 4) {
      const std::uint32_t len = proto::frame_length(buf.data() + pos);
      if (len > budget) {
        if (!batch.empty() && !co_await feed->push(batch)) co_return;
        end(Error(proto::WireError::too_large(len).to_string()));
        co_await feed->push(batch);
        co_return;
      }
      if (have - pos - 4 < len) break;
      // A copy of a frame already delivered (the other path won) goes no further.
      if (len >= kSealOverhead && feed->delivered(sealed_counter(std::span(buf).subspan(pos + 4, len)))) {
        pos += 4 + len;
        continue;
      }
      Bytes frame(buf.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                  buf.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
      batch.push_back(MergeEvent{MergeEvent::Frame{std::move(frame), arrival, direct}});
      pos += 4 + len;
    }
    // A full feed holds the reader back, and with it the stream.
    if (!batch.empty() && !co_await feed->push(batch)) co_return;
    if (have - pos >= 4) {
      // The rest of a frame that outgrows what is buffered: straight into its own.
      const std::uint32_t len = proto::frame_length(buf.data() + pos);
      const std::size_t part = have - pos - 4;
      Bytes frame;
      frame.reserve(len);
      frame.assign(buf.begin() + static_cast<std::ptrdiff_t>(pos + 4), buf.begin() + static_cast<std::ptrdiff_t>(have));
      frame.resize(len);  // zeroes only what is still to come
      pos = have = 0;
      auto m = co_await stream->read(std::span(frame).subspan(part));
      if (!m) {
        end(m.error().to_error());
        co_await feed->push(batch);
        co_return;
      }
      if (part + *m < len) {
        end(Error("early eof"));
        co_await feed->push(batch);
        co_return;
      }
      large = len >= kReadChunk / 2;
      // Its counter comes last, so only now can a copy the other path won be left here: it
      // would take one of the window's few places only to be dropped.
      if (len >= kSealOverhead && feed->delivered(sealed_counter(frame))) continue;
      batch.push_back(MergeEvent{MergeEvent::Frame{std::move(frame), arrival, direct}});
      if (!co_await feed->push(batch)) co_return;
      continue;
    }
    // Fewer than four bytes left: keep them in front and read on.
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
    pos = 0;
    const auto want = std::span(buf).subspan(have, large ? 4 - have : buf.size() - have);
    quic::QResult<std::size_t> n{0};
    if (large) {
      n = co_await stream->read(want);
    } else {
      n = co_await stream->read_some(want);
    }
    if (!n) {
      end(n.error().to_error());
      co_await feed->push(batch);
      co_return;
    }
    if (*n < want.size() && (large || *n == 0)) {
      // The end of the stream: clean only between frames.
      end(have + *n == 0 ? std::nullopt : std::optional<Error>(Error("early eof")));
      co_await feed->push(batch);
      co_return;
    }
    arrival = link_clock_us();
    have += *n;
  }
}

}  // namespace

std::uint64_t link_clock_us() {
  static const MergeClock::time_point epoch = MergeClock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(MergeClock::now() - epoch).count());
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<bool> MergeFeed::push(std::vector<MergeEvent>& batch) {
  std::size_t i = 0;
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (closed_) break;
      const std::size_t room = window_ - std::min(window_, in_flight_);
      const std::size_t n = std::min(room, batch.size() - i);
      for (std::size_t k = 0; k < n; ++k) q_.push_back(std::move(batch[i + k]));
      i += n;
      in_flight_ += n;
      if (n > 0) merger_.wake_all();
      if (i == batch.size()) {
        batch.clear();
        co_return true;
      }
    }
    // Room for half the window (or all that is left) before trying again.
    const std::size_t want = std::min(batch.size() - i, (window_ + 1) / 2);
    co_await rt::detail::wait_until(m_, readers_, [&] { return closed_ || in_flight_ + want <= window_; });
  }
  batch.clear();
  co_return false;
}

std::deque<MergeEvent> MergeFeed::try_take_all() {
  std::lock_guard lock(m_);
  return std::exchange(q_, {});
}

void MergeFeed::join_take(const rt::detail::WakeRef& w) {
  rt::detail::join_until(m_, merger_, w, [this] { return !q_.empty(); });
}

void MergeFeed::taken(std::size_t n) {
  std::lock_guard lock(m_);
  in_flight_ -= std::min(n, in_flight_);
  if (in_flight_ <= window_ / 2) readers_.wake_all();
}

void MergeFeed::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  q_.clear();
  readers_.wake_all();
}

LaneMerger::LaneMerger(proto::LaneKind kind, bool video, FrameOpener opener, rt::Receiver<LaneArrival> arrivals,
                       std::shared_ptr<rt::TaskSet> tasks, MergeOptions options)
    : kind_(kind),
      st_(std::move(opener), video),
      feed_(std::make_shared<MergeFeed>(merge_window(kind))),
      options_(std::move(options)),
      tasks_(std::move(tasks)) {
  feed_->advance(st_.next);
  bool spawned = tasks_->spawn(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the closure until the task ends
      [arrivals = std::move(arrivals), feed = feed_]() mutable -> asio::awaitable<void> {
        std::vector<MergeEvent> batch;
        // Events are built as named values before they are handed over: a temporary holding a
        // stream inside the co_await expression is destroyed twice by this compiler.
        // Streams that arrived together are handed over together, so that the merger attaches
        // them all before any of their readers can report.
        while (auto a = co_await arrivals.recv()) {
          MergeEvent ev{std::move(*a)};
          batch.push_back(std::move(ev));
          while (auto more = arrivals.try_recv()) {
            MergeEvent next{std::move(*more)};
            batch.push_back(std::move(next));
          }
          if (!co_await feed->push(batch)) co_return;
        }
        MergeEvent closed{MergeEvent::ArrivalsClosed{}};
        batch.push_back(std::move(closed));
        co_await feed->push(batch);
      },
      "lane arrivals");
  if (!spawned) more_arrivals_ = false;
}

// The readers stop at their next hand-over.
LaneMerger::~LaneMerger() { feed_->close(); }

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
  bool spawned = m.tasks_->spawn(merge_reader(std::move(stream), m.feed_, frame_budget(m.kind_), direct),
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
  gap_.reset();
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
      TLOG_DEBUG(kMergeLog, "video: skipping to a keyframe", log::field("from", st.next), log::field("to", c));
      auto d = m.skip_to(c);
      if (!d) return std::unexpected(std::move(d.error()));
      return std::move(*d);
    }
    if (!m.gap_) m.gap_ = LaneMerger::Gap{now, rt::WakeAt::Clock::now() + m.options_.video_wait};
    if (now < m.gap_->start + m.options_.video_wait && st.held.size() <= kMaxHeldVideoFrames &&
        st.held_bytes <= kMaxHeldVideoBytes)
      return std::nullopt;
    const std::uint64_t first = st.held.begin()->first;
    TLOG_DEBUG(kMergeLog, "video: gave up waiting for frames", log::field("from", st.next), log::field("to", first));
    auto d = m.skip_to(first);
    if (!d) return std::unexpected(std::move(d.error()));
    d->gap = true;
    return std::move(*d);
  }
  m.gap_.reset();
  return std::nullopt;
}

Status merge_event(LaneMerger& m, MergeEvent ev) {
  if (auto* f = std::get_if<MergeEvent::Frame>(&ev.v))
    return accept_video_packet(m.st_, f->direct, std::move(f->bytes), f->arrival);
  if (auto* e = std::get_if<MergeEvent::End>(&ev.v)) {
    if (e->direct) {
      if (m.direct_streams_ > 0) --m.direct_streams_;
      if (e->error)
        TLOG_DEBUG(kMergeLog, "a direct stream ended: {}", e->error->to_string(),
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

std::optional<Result<std::optional<DeliveredFrame>>> poll_lanes(LaneMerger& m) {
  for (;;) {
    auto ready = reorder_video(m, m.options_.now());
    if (!ready || *ready) {
      m.feed_->advance(m.st_.next);
      return ready;
    }

    const bool relay_done = m.relay_ == LaneMerger::RelayState::Ended ||
                            (m.relay_ == LaneMerger::RelayState::None && !m.more_arrivals_);
    if (relay_done && (!m.video() || (m.direct_streams_ == 0 && m.st_.held.empty())))
      return std::optional<DeliveredFrame>{};

    if (m.inbox_.empty()) {
      m.inbox_ = m.feed_->try_take_all();
      if (m.inbox_.empty()) return std::nullopt;
    }
    MergeEvent ev = std::move(m.inbox_.front());
    m.inbox_.pop_front();
    m.feed_->taken();
    if (auto s = merge_event(m, std::move(ev)); !s) return std::unexpected(std::move(s.error()));
  }
}

void join_lanes(LaneMerger& m, const rt::detail::WakeRef& w) {
  m.feed_->join_take(w);
  if (!m.gap_) {
    m.gap_end_.cancel();
    return;
  }
  m.gap_end_.join(m.gap_->wake, w);
}

static void join_lanes_of(void* m, const rt::detail::WakeRef& w) { join_lanes(*static_cast<LaneMerger*>(m), w); }

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<Result<std::optional<DeliveredFrame>>> merge_lanes(LaneMerger& m) {
  for (;;) {
    if (auto r = poll_lanes(m)) co_return std::move(*r);
    if (auto ec = co_await rt::detail::wait_joined(&join_lanes_of, &m)) throw boost::system::system_error(ec);
  }
}

}  // namespace tessary::link
