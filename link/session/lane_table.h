#pragma once
// The lane table of one relay connection: per-session channels for the lanes and datagrams the
// peer sends, the dispatch that routes everything arriving on the connection by session id,
// and the acceptor that does the same for a direct connection of one session. Lanes that
// arrive before their session registers wait in a short pending queue.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/handles.h"
#include "base/rt/tasks.h"
#include "link/quic/quic.h"
#include "proto/frame.h"

namespace tessary::link {

struct IncomingLane;

// A peer's lane stream, positioned after its header.
struct LaneArrival {
  std::unique_ptr<quic::RecvStream> stream;
  bool direct = false;  // came over a direct connection, not the relay
};

struct ControlDatagramIn {
  bool direct = false;
  std::vector<std::uint8_t> bytes;
};

inline constexpr std::size_t kAudioDatagramQueue = 16;
inline constexpr std::size_t kControlDatagramQueue = 64;
inline constexpr std::size_t kMaxPendingLanes = 16;
inline constexpr std::chrono::seconds kPendingLaneAge{10};
// Session id (u64 LE) and the kind byte travel in clear in front of every session datagram.
inline constexpr std::size_t kDatagramPrefix = 9;
inline constexpr std::uint8_t kAudioDatagram = 0;
inline constexpr std::uint8_t kControlDatagram = 1;

// The sending ends of one session, in the table and in a direct acceptor.
struct SessionLanes {
  rt::Sender<LaneArrival> control, video, bulk;
  rt::Sender<std::vector<std::uint8_t>> audio;
  rt::Sender<ControlDatagramIn> control_datagrams;
};

// The same ends held weakly: they reach the channels while the table's entry (or a direct
// acceptor) keeps them open, and never keep them open themselves, so a replaced or removed
// registration still ends the session's receivers.
struct WeakSessionLanes {
  rt::WeakSender<LaneArrival> control, video, bulk;
  rt::WeakSender<std::vector<std::uint8_t>> audio;
  rt::WeakSender<ControlDatagramIn> control_datagrams;
  // Strong copies for a direct acceptor; nothing once the registration has ended.
  std::optional<SessionLanes> lock() const;
};

class LaneTable;

struct DatagramSenders {
  rt::Sender<std::vector<std::uint8_t>> audio;
  rt::Sender<ControlDatagramIn> control;
};

struct LaneReceivers {
  rt::Receiver<LaneArrival> control, video, bulk;
  rt::Receiver<std::vector<std::uint8_t>> audio;
  rt::Receiver<ControlDatagramIn> control_datagrams;
  WeakSessionLanes lanes;
  std::shared_ptr<LaneTable> table;
  std::uint64_t session_id = 0;
};

struct PendingLane {
  std::chrono::steady_clock::time_point arrival;
  std::uint64_t session_id = 0;
  std::uint8_t kind = 0;
  std::unique_ptr<quic::RecvStream> stream;
};

class LaneTable {
 public:
  LaneTable() = default;
  LaneTable(const LaneTable&) = delete;
  LaneTable& operator=(const LaneTable&) = delete;

  std::size_t pending_count() const;
  std::size_t session_count() const;

 private:
  friend LaneReceivers register_lanes(const std::shared_ptr<LaneTable>&, std::uint64_t);
  friend void unregister_lanes(LaneTable&, std::uint64_t);
  friend void route_incoming_lane(LaneTable&, IncomingLane, std::chrono::steady_clock::time_point);
  friend std::optional<DatagramSenders> datagram_senders(LaneTable&, std::uint64_t);

  mutable std::mutex m_;
  std::unordered_map<std::uint64_t, SessionLanes> sessions_;
  std::deque<PendingLane> pending_;
};

// Registers a session: its channels, with any lanes of it that were waiting already routed.
// A second registration of the same id ends the first one's channels.
LaneReceivers register_lanes(const std::shared_ptr<LaneTable>& table, std::uint64_t session_id);
void unregister_lanes(LaneTable& table, std::uint64_t session_id);
// Copies of a registered session's two datagram senders.
std::optional<DatagramSenders> datagram_senders(LaneTable& table, std::uint64_t session_id);

// Into the session's channel of that kind; kinds this version doesn't know, and lanes of a
// session that dropped that receiver, are stopped.
void route_lane(const SessionLanes& lanes, std::uint8_t kind, std::unique_ptr<quic::RecvStream> stream, bool direct);
// By the kind byte after the session id; never waits: what doesn't fit is dropped.
void route_datagram(const rt::Sender<std::vector<std::uint8_t>>& audio, const rt::Sender<ControlDatagramIn>& control,
                    std::vector<std::uint8_t> bytes, bool direct);
// A lane whose header was read on the relay connection: to its session, or into the pending
// queue (trimmed first: entries older than 10 s, and the oldest while 16 wait).
void route_incoming_lane(LaneTable& table, IncomingLane lane, std::chrono::steady_clock::time_point now);

// The dispatch of one relay connection: accepts its lanes and datagrams until the connection
// stops delivering them. Dropping the handle stops the dispatch.
class LaneDispatch {
 public:
  LaneDispatch(std::shared_ptr<LaneTable> table, std::shared_ptr<rt::TaskSet> tasks)
      : table_(std::move(table)), tasks_(std::move(tasks)) {}
  LaneDispatch(LaneDispatch&&) = default;
  LaneDispatch& operator=(LaneDispatch&&) = default;
  ~LaneDispatch();
  const std::shared_ptr<LaneTable>& table() const { return table_; }
  // Completes when the dispatch has ended.
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<LaneTable> table_;
  std::shared_ptr<rt::TaskSet> tasks_;
};
LaneDispatch spawn_lane_dispatch(std::shared_ptr<quic::Connection> conn, boost::asio::any_io_executor ex);

// A direct connection's acceptor for one session: runs until the connection stops delivering.
// Lanes and datagrams of any other session are stopped or dropped.
boost::asio::awaitable<void> accept_lanes(std::shared_ptr<quic::Connection> conn, std::uint64_t session_id,
                                          SessionLanes lanes, std::unique_ptr<quic::RecvStream> first = nullptr);
inline boost::asio::awaitable<void> controller_accept_lanes(std::shared_ptr<quic::Connection> conn,
                                                            std::uint64_t session_id, SessionLanes lanes,
                                                            std::unique_ptr<quic::RecvStream> first = nullptr) {
  return accept_lanes(std::move(conn), session_id, std::move(lanes), std::move(first));
}

// The session id of a datagram, when it has one.
std::optional<std::uint64_t> datagram_session(std::span<const std::uint8_t> bytes);

}  // namespace tessary::link
