/*
 * Routes the lane streams and datagrams arriving on a QUIC connection into the channels of the
 * session they name. One task accepts streams and starts a further task per stream to read its
 * header; another reads datagrams. On a relay connection the target is looked up in the LaneTable,
 * whose one mutex covers both the registered sessions and the pending lanes. A direct connection
 * skips the table and uses a fixed set of senders.
 */
#include "link/session/lane_table.h"

#include <functional>

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "link/session/lanes.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLaneTableLog = "tessary_link::lanes";

using Bytes = std::vector<std::uint8_t>;

// Takes the stream and the callback by value because the coroutine runs on after the accept loop
// has gone back to waiting. A stream without a valid header has already been stopped by
// read_lane_header, so nothing is left to do for it here.
asio::awaitable<void> read_header_then(std::unique_ptr<quic::RecvStream> s, std::function<void(IncomingLane)> on_lane) {
  auto lane = co_await read_lane_header(std::move(s));
  if (lane) on_lane(std::move(*lane));
}

template <class T>
rt::WeakSender<T> weak(const rt::Sender<T>& s) {
  return rt::WeakSender<T>(s);
}

// The sources of one connection as coroutines of one task set that end together: new lane
// streams (each header read as a task of its own, so one slow peer stream delays nothing) and
// datagrams. Both fail once the connection is done, and so do the header reads on its streams.
template <class OnLane, class OnDatagram>
void spawn_lane_sources(const std::shared_ptr<rt::TaskSet>& tasks, std::shared_ptr<quic::Connection> conn,
                        OnLane on_lane, OnDatagram on_datagram) {
  // Weak, because the set keeps the closure below: a strong pointer in it would make the set own
  // itself.
  std::weak_ptr<rt::TaskSet> set = tasks;
  tasks->spawn(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the closure until the task ends
      [conn, set, on_lane]() -> asio::awaitable<void> {
        for (;;) {
          auto stream = co_await conn->accept_uni();
          // Locked anew for each stream and released at the end of the pass, so the loop holds no
          // strong pointer to the set while it waits for the next stream.
          auto tasks = set.lock();
          if (!tasks || !stream) co_return;
          tasks->spawn(read_header_then(std::move(*stream), on_lane), "lane header");
        }
      },
      "lane accept");
  tasks->spawn(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the closure until the task ends
      [conn, on_datagram]() -> asio::awaitable<void> {
        for (;;) {
          auto d = co_await conn->read_datagram();
          if (!d) co_return;
          on_datagram(std::move(*d));
        }
      },
      "datagrams");
}

}  // namespace

// All or nothing: if a single channel is gone, the strong senders already obtained are dropped
// again on return.
std::optional<SessionLanes> WeakSessionLanes::lock() const {
  auto c = control.lock();
  auto v = video.lock();
  auto b = bulk.lock();
  auto a = audio.lock();
  auto d = control_datagrams.lock();
  if (!c || !v || !b || !a || !d) return std::nullopt;
  return SessionLanes{std::move(*c), std::move(*v), std::move(*b), std::move(*a), std::move(*d)};
}

std::size_t LaneTable::pending_count() const {
  std::lock_guard lock(m_);
  return pending_.size();
}

std::size_t LaneTable::session_count() const {
  std::lock_guard lock(m_);
  return sessions_.size();
}

std::optional<std::uint64_t> datagram_session(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  std::uint64_t id = 0;
  // Goes from the last byte to the first, so the first ends up lowest: 01 02 and six zero bytes
  // give 0x0201, which is 513.
  for (int i = 7; i >= 0; --i) id = id << 8 | bytes[static_cast<std::size_t>(i)];
  return id;
}

LaneReceivers register_lanes(const std::shared_ptr<LaneTable>& table, std::uint64_t session_id) {
  auto [control_tx, control_rx] = rt::channel<LaneArrival>(rt::kUnbounded);
  auto [video_tx, video_rx] = rt::channel<LaneArrival>(rt::kUnbounded);
  auto [bulk_tx, bulk_rx] = rt::channel<LaneArrival>(rt::kUnbounded);
  auto [audio_tx, audio_rx] = rt::channel<Bytes>(kAudioDatagramQueue);
  auto [dg_tx, dg_rx] = rt::channel<ControlDatagramIn>(kControlDatagramQueue);
  // The weak ends must be made before the strong senders are moved into `lanes` below.
  LaneReceivers r{std::move(control_rx), std::move(video_rx), std::move(bulk_rx), std::move(audio_rx), std::move(dg_rx),
                  WeakSessionLanes{weak(control_tx), weak(video_tx), weak(bulk_tx), weak(audio_tx), weak(dg_tx)},
                  table, session_id};
  SessionLanes lanes{std::move(control_tx), std::move(video_tx), std::move(bulk_tx), std::move(audio_tx),
                     std::move(dg_tx)};
  // Declared outside the locked block, so the old senders are destroyed only after the mutex is
  // released.
  std::optional<SessionLanes> replaced;
  {
    std::lock_guard lock(table->m_);
    auto [it, fresh] = table->sessions_.try_emplace(session_id);
    if (!fresh) replaced = std::move(it->second);
    it->second = std::move(lanes);
    // Lanes that came before the session: routed now, the others keep their places.
    std::deque<PendingLane> keep;
    // Runs under the same lock as the insertion, so a lane arriving meanwhile is either already in
    // the queue or finds the new entry. Early lanes keep their order of arrival.
    for (auto& p : table->pending_) {
      if (p.session_id == session_id) {
        route_lane(it->second, p.kind, std::move(p.stream), false);
      } else {
        keep.push_back(std::move(p));
      }
    }
    table->pending_.swap(keep);
  }
  return r;  // `replaced` goes here: the earlier registration's receivers see their end
}

void unregister_lanes(LaneTable& table, std::uint64_t session_id) {
  // Declared before the lock, hence destroyed after it: the senders close their channels with the
  // mutex released.
  std::optional<SessionLanes> removed;
  std::lock_guard lock(table.m_);
  if (auto it = table.sessions_.find(session_id); it != table.sessions_.end()) {
    removed = std::move(it->second);
    table.sessions_.erase(it);
  }
}

// Returns copies so that the caller can send without holding the table's mutex.
std::optional<DatagramSenders> datagram_senders(LaneTable& table, std::uint64_t session_id) {
  std::lock_guard lock(table.m_);
  auto it = table.sessions_.find(session_id);
  if (it == table.sessions_.end()) return std::nullopt;
  return DatagramSenders{it->second.audio, it->second.control_datagrams};
}

void route_lane(const SessionLanes& lanes, std::uint8_t kind, std::unique_ptr<quic::RecvStream> stream, bool direct) {
  const rt::Sender<LaneArrival>* to = nullptr;
  switch (kind) {
    case 0: to = &lanes.control; break;
    case 1: to = &lanes.video; break;
    case 2: to = &lanes.bulk; break;
    default:
      TLOG_DEBUG(kLaneTableLog, "ignoring a lane this version doesn't know", log::field("lane", kind));
      stream->stop(0);
      return;
  }
  LaneArrival a{std::move(stream), direct};
  // Unbounded: only a dropped receiver refuses, and then the peer learns of it.
  if (to->try_send(std::move(a)) != rt::SendResult::Ok) a.stream->stop(0);
}

void route_datagram(const rt::Sender<Bytes>& audio, const rt::Sender<ControlDatagramIn>& control, Bytes bytes,
                    bool direct) {
  // Makes the read of bytes[8] below valid: the shortest datagram that passes has 9 bytes, the
  // prefix and no payload. The prefix isn't stripped, so receivers get the datagram whole.
  if (bytes.size() < kDatagramPrefix) return;
  switch (bytes[8]) {
    case kAudioDatagram: (void)audio.try_send(std::move(bytes)); break;
    case kControlDatagram: (void)control.try_send(ControlDatagramIn{direct, std::move(bytes)}); break;
    default: break;
  }
}

void route_incoming_lane(LaneTable& table, IncomingLane lane, std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<quic::RecvStream>> trimmed;  // stopped after unlocking
  {
    // Held over both the look-up and the queueing; otherwise a session could register in between
    // and its lane would stay in the queue.
    std::lock_guard lock(table.m_);
    if (auto it = table.sessions_.find(lane.header.session_id); it != table.sessions_.end()) {
      route_lane(it->second, lane.header.kind, std::move(lane.stream), false);
      return;
    }
    auto& q = table.pending_;
    // Looks only at the front, as lanes are queued in order of arrival. With 16 waiting, one is
    // removed before the push, so the queue never exceeds 16. An age of exactly 10 s is still
    // kept, and nothing expires until another lane has to be queued.
    while (!q.empty() && (now - q.front().arrival > kPendingLaneAge || q.size() >= kMaxPendingLanes)) {
      trimmed.push_back(std::move(q.front().stream));
      q.pop_front();
    }
    q.push_back(PendingLane{now, lane.header.session_id, lane.header.kind, std::move(lane.stream)});
  }
  for (auto& s : trimmed) s->stop(0);
}

LaneDispatch::~LaneDispatch() {
  // A handle that was moved from has no task set left to abort.
  if (tasks_) tasks_->abort_all();
}

asio::awaitable<void> LaneDispatch::wait() { co_await tasks_->wait(); }

LaneDispatch spawn_lane_dispatch(std::shared_ptr<quic::Connection> conn, asio::any_io_executor ex) {
  auto table = std::make_shared<LaneTable>();
  auto tasks = std::make_shared<rt::TaskSet>(ex);
  spawn_lane_sources(
      tasks, std::move(conn),
      [table](IncomingLane lane) { route_incoming_lane(*table, std::move(lane), std::chrono::steady_clock::now()); },
      [table](Bytes d) {
        // The id has to be read before `d` is moved on. A datagram of a session that isn't
        // registered is dropped, not queued as a lane would be.
        auto id = datagram_session(d);
        if (!id) return;
        if (auto to = datagram_senders(*table, *id)) route_datagram(to->audio, to->control, std::move(d), false);
      });
  return LaneDispatch(std::move(table), std::move(tasks));
}

asio::awaitable<void> accept_lanes(std::shared_ptr<quic::Connection> conn, std::uint64_t session_id,
                                   SessionLanes lanes, std::unique_ptr<quic::RecvStream> first) {
  auto tasks = std::make_shared<rt::TaskSet>(co_await asio::this_coro::executor);
  auto to = std::make_shared<const SessionLanes>(std::move(lanes));
  auto on_lane = [to, session_id](IncomingLane lane) {
    // A direct connection serves one session: anything else is stopped at once.
    if (lane.header.session_id != session_id) {
      lane.stream->stop(0);
      return;
    }
    route_lane(*to, lane.header.kind, std::move(lane.stream), true);
  };
  // A stream the caller has already accepted but whose header is still unread; it takes the same
  // path as the accepted ones.
  if (first) {
    tasks->spawn(read_header_then(std::move(first), on_lane), "lane header");
  }
  spawn_lane_sources(tasks, std::move(conn), on_lane, [to, session_id](Bytes d) {
    // An empty optional never equals an id, so datagrams shorter than 8 bytes are dropped here
    // too.
    if (datagram_session(d) != session_id) return;
    route_datagram(to->audio, to->control_datagrams, std::move(d), true);
  });
  to.reset();
  try {
    co_await tasks->wait();
  } catch (...) {
    // When the wait throws, the source tasks are aborted before the exception goes on to the
    // caller.
    tasks->abort_all();
    throw;
  }
}

}  // namespace tessary::link
