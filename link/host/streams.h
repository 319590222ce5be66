#pragma once
// What the session body and the controller-message reader share: the two request channels
// (control lane, 64; bulk lane, 2), the handshake confirmation, when the controller was last
// heard from, and the flow-control and microphone slots the body fills at its start.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/rt/handles.h"
#include "base/rt/oneshot.h"
#include "base/rt/watch.h"
#include "link/host/requests.h"
#include "link/host/services.h"
#include "link/session/paths.h"
#include "proto/host_msg.h"

namespace tessary::link::host {

inline constexpr std::size_t kControlRequests = 64;
inline constexpr std::size_t kBulkRequests = 2;
// From the reader to the direct-path task; what doesn't fit is dropped.
inline constexpr std::size_t kDirectAnswers = 4;
inline constexpr std::size_t kDirectEchoes = 8;

class LastHeard {
 public:
  LastHeard() : at_(std::chrono::steady_clock::now()) {}
  void mark() {
    std::lock_guard lock(m_);
    at_ = std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::time_point get() const {
    std::lock_guard lock(m_);
    return at_;
  }

 private:
  mutable std::mutex m_;
  std::chrono::steady_clock::time_point at_;
};

// Set once by the body; until then the reader drops the controller's microphone packets.
class MicSlot {
 public:
  void set(std::shared_ptr<MicSink> sink) {
    std::lock_guard lock(m_);
    if (!sink_) sink_ = std::move(sink);
  }
  std::shared_ptr<MicSink> get() const {
    std::lock_guard lock(m_);
    return sink_;
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<MicSink> sink_;
};

struct SessionShared {
  std::shared_ptr<LastHeard> heard = std::make_shared<LastHeard>();
  std::shared_ptr<FlowSlot> flow = std::make_shared<FlowSlot>();
  std::shared_ptr<MicSlot> mic = std::make_shared<MicSlot>();
};

// The body's ends.
struct SessionStreams {
  rt::Receiver<ControllerRequest> control;
  rt::Receiver<ControllerRequest> bulk;
  rt::OneShotReceiver<bool> confirmation;
  SessionShared shared;
};

// The reader's ends: the only full senders, so the channels close when the reader ends.
struct ReaderEnds {
  rt::Sender<ControllerRequest> control;
  rt::Sender<ControllerRequest> bulk;
  rt::OneShotSender<bool> confirmation;
  SessionShared shared;
};

inline std::pair<SessionStreams, ReaderEnds> make_session_streams() {
  auto [ctl_tx, ctl_rx] = rt::channel<ControllerRequest>(kControlRequests);
  auto [blk_tx, blk_rx] = rt::channel<ControllerRequest>(kBulkRequests);
  rt::OneShot<bool> confirm;
  SessionShared shared;
  return {SessionStreams{std::move(ctl_rx), std::move(blk_rx), std::move(confirm.receiver), shared},
          ReaderEnds{std::move(ctl_tx), std::move(blk_tx), std::move(confirm.sender), shared}};
}

// The runner's word to every session of a relay connection: a reason to end them all, and
// whether the runner still holds the watch (it lets go when its run ends).
struct Kick {
  std::optional<proto::ByeReason> reason;
  bool closed = false;
};
using KickWatch = rt::Watch<Kick>;

// "Kicked", ..., "Unknown(n)".
inline std::string end_reason_text(proto::ByeReason r) {
  return proto::open_enum_debug(r.value, {"Kicked", "CodeChanged", "Declined", "Unanswered", "TooManyRequests"});
}

}  // namespace tessary::link::host
