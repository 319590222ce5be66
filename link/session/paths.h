#pragma once
// A session's paths: the relay connection, and for a while a direct connection to the peer
// whose frames go through a writer task with a bounded channel, so a slow direct path never
// blocks the session. Also the control datagrams (pings, pongs, echoes, probes, video
// acknowledgements), sealed once and sent on every installed path.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/rt/handles.h"
#include "base/rt/watch.h"
#include "link/quic/quic.h"
#include "link/secure/frame.h"
#include "link/session/flow.h"
#include "proto/datagram.h"

namespace tessary::link {

using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kDirectWriterQueue = 64;

// What `set_direct_path` hands back for the caller to run as `path_writer`.
struct PathWriterState {
  rt::Receiver<SharedFrame> frames;
  std::unique_ptr<quic::SendStream> lane;
  std::shared_ptr<quic::Connection> conn;
};

class PathRegistry {
 public:
  explicit PathRegistry(std::shared_ptr<quic::Connection> relay) : relay_(std::move(relay)) {}
  PathRegistry(const PathRegistry&) = delete;
  PathRegistry& operator=(const PathRegistry&) = delete;

  const std::shared_ptr<quic::Connection>& relay() const { return relay_; }
  // The direct connection when one is installed, whether or not media uses it.
  std::shared_ptr<quic::Connection> current_path() const;
  // The direct connection only while media uses it.
  std::shared_ptr<quic::Connection> direct_connection() const;
  // Installs `conn` with a writer onto `control_lane` (replacing, and so ending, any earlier
  // writer); media stays on the relay until switched.
  PathWriterState set_direct_path(std::shared_ptr<quic::Connection> conn, std::unique_ptr<quic::SendStream> control_lane);
  void clear_direct_path();
  // An extra copy of `frame` for the direct lane; never waits, drops what doesn't fit.
  void send_on_direct(const SharedFrame& frame);
  // Whether a writer is installed (a closed one is removed by the next send_on_direct).
  bool has_direct_writer() const;
  void set_direct_active(bool use_direct);

  // Raised by the host writer when a write on the installed direct connection fails.
  rt::Watch<std::uint64_t>& failure() { return failure_; }
  void raise_failure() { failure_.modify([](std::uint64_t& n) { ++n; }); }
  // Raises the failure only while `conn` is still the installed direct connection (media on
  // it or not), decided and raised under the registry's one lock.
  void raise_failure_if_installed(const std::shared_ptr<quic::Connection>& conn);

 private:
  struct Direct {
    std::shared_ptr<quic::Connection> conn;
    std::optional<rt::Sender<SharedFrame>> writer;
  };
  const std::shared_ptr<quic::Connection> relay_;
  mutable std::mutex m_;
  std::optional<Direct> direct_;
  bool direct_active_ = false;
  rt::Watch<std::uint64_t> failure_{0};
};

// Drains the writer channel onto the direct lane; finishes the lane once every sender is gone,
// ends without finishing it when a write fails.
boost::asio::awaitable<void> path_writer(PathWriterState st);

// The session's set-once slot of its flow controller.
class FlowSlot {
 public:
  void set(FlowControl f) {
    std::lock_guard lock(m_);
    if (!f_) f_.emplace(std::move(f));
  }
  std::optional<FlowControl> get() const {
    std::lock_guard lock(m_);
    return f_;
  }

 private:
  mutable std::mutex m_;
  std::optional<FlowControl> f_;
};

// Moves media onto the direct path (when one is installed) or back to the relay, resets flow
// control, and on a change asks for a keyframe through the weak handle, never waiting.
template <class Request>
void switch_media_path(PathRegistry& paths, const FlowSlot& flow, const rt::WeakSender<Request>& control,
                       Request keyframe_request, bool use_direct, bool changed) {
  paths.set_direct_active(use_direct);
  if (auto f = flow.get()) f->reset(changed);
  if (!changed) return;
  if (auto tx = control.lock()) (void)tx->try_send(std::move(keyframe_request));
}

// Session id (u64 LE), kind byte, then the payload sealed from offset 9.
Result<std::vector<std::uint8_t>> seal_datagram(FrameSealer& sealer, std::uint64_t session_id, std::uint8_t kind,
                                                std::span<const std::uint8_t> payload);

class ControlDatagramSender {
 public:
  ControlDatagramSender(FrameSealer sealer, std::uint64_t session_id, std::shared_ptr<PathRegistry> paths)
      : sealer_(std::move(sealer)), session_id_(session_id), paths_(std::move(paths)) {}
  PathRegistry& paths() const { return *paths_; }

 private:
  friend std::optional<std::vector<std::uint8_t>> seal_control_payload(ControlDatagramSender&,
                                                                       const std::vector<std::uint8_t>&);
  std::mutex m_;  // sealing uses up nonces: in the order of sealing
  FrameSealer sealer_;
  const std::uint64_t session_id_;
  const std::shared_ptr<PathRegistry> paths_;
};

// The sealed datagram of one value, or nothing when sealing failed (logged).
std::optional<std::vector<std::uint8_t>> encode_control_datagram(ControlDatagramSender& s,
                                                                 const proto::ControllerDatagram& d);
std::optional<std::vector<std::uint8_t>> send_path_message(ControlDatagramSender& s, const proto::HostDatagram& d);
// Seals once; a copy on the direct connection when one is installed (its failure ignored),
// and always one on the relay.
void send_datagram_on_paths(PathRegistry& paths, const std::vector<std::uint8_t>& datagram);
void send_control_datagram(ControlDatagramSender& s, const proto::ControllerDatagram& d);
// The host's answer to every Ping.
std::function<void(std::uint64_t)> make_pong_callback(std::shared_ptr<ControlDatagramSender> s);

}  // namespace tessary::link
