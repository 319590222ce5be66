#pragma once
// The controller engine of one console connection: its relay link slot, the technician
// account, and the table of the sessions this console opened. Every operation here decides at
// once and hands off; none waits on the network or holds a lock across a wait.
//
// Lock order: the session table, then a session's recorder slot, then its AckRing or
// downloads, then its command queue. The link slot's lock and the account lock are never taken
// while the table is held; where both are held the account lock comes first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/handles.h"
#include "base/rt/oneshot.h"
#include "base/rt/tasks.h"
#include "base/rt/wakeup.h"
#include "link/console/console.h"
#include "link/controller/files.h"
#include "link/controller/queue.h"
#include "link/controller/record.h"
#include "link/secure/secret.h"
#include "link/transport/candidates.h"
#include "link/transport/relay_connection.h"
#include "proto/relay.h"

namespace tessary::link {

class LaneTable;

// The time limits of the engine. Tests shorten them; the program uses these.
struct EngineTimers {
  std::chrono::milliseconds disconnect_abort{150};  // release-all first, then the abort
  std::chrono::milliseconds relay_answer{10000};    // a connect request's answer
  std::chrono::milliseconds login_answer{15000};
  std::chrono::milliseconds host_lane{10000};       // the host's control lane after the grant
  std::chrono::milliseconds handshake_read{10000};
  std::chrono::milliseconds handshake_write{10000};
  std::chrono::milliseconds open_lane{5000};
  // The session loop.
  std::chrono::milliseconds stats{1000};
  std::chrono::milliseconds ack_repeat{30};
  std::chrono::milliseconds clipboard{300};
  std::chrono::milliseconds silent{20000};  // nothing heard from the host for longer ends the session
};

// What a connect request hears back from the relay.
using ConnectAnswer = std::variant<proto::SessionGrant, proto::Problem>;

// The connect requests waiting for the relay, by request id. One table per relay connection.
struct PendingRequests {
  std::mutex mu;
  std::map<std::uint32_t, rt::OneShotSender<ConnectAnswer>> table;
};
// Removes a request nobody waits for any more; its dropped sender wakes a waiter that is left.
void forget_request(PendingRequests& pending, std::uint32_t request_id);

inline constexpr std::size_t kClientQueue = 64;
inline constexpr std::size_t kMaxPendingRequests = 64;

// The engine's view of a relay connection while it is up.
struct ServerLink {
  std::shared_ptr<quic::Connection> connection;
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<LaneTable> lanes;
  rt::Sender<proto::ClientMsg> outgoing;  // bounded; never waited on
  std::shared_ptr<PendingRequests> pending;
};

using LoginAnswer = std::variant<LoginOk, proto::Problem>;

struct TechnicianAccount {
  std::optional<rt::OneShotSender<LoginAnswer>> pending_login;
  std::optional<std::string> name;
  std::optional<proto::Problem> error;
  bool required = false;
  std::optional<std::string> token;
  std::function<void(const AccountState&)> account_hook;

  AccountState state() const { return {required, name, error}; }
  void tell() const {
    if (account_hook) account_hook(state());
  }
};

// The video frames passed to the console and not yet acknowledged, oldest first.
class AckRing {
 public:
  static constexpr std::size_t kMax = 128;
  // The receiver's side: a frame went to the console.
  void forwarded(std::uint32_t seq, std::uint64_t arrival_us);
  // The newest frame forwarded, 0 before the first.
  std::uint32_t last_forwarded() const;
  // Removes every frame up to `seq` (in wrap-around order) and gives the arrival time of
  // `seq`; none when `seq` is not held.
  std::optional<std::uint64_t> acknowledge(std::uint32_t seq);

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::uint32_t, std::uint64_t>> pairs_;
  std::uint32_t last_ = 0;
};

// Turns the console's acknowledgements into datagrams to the host: each new number at once
// and up to three repeats at least 30 ms apart; older numbers are never sent.
class AckState {
 public:
  using Send = std::function<void(std::uint32_t seq, std::uint64_t arrived_us)>;
  using Clock = std::chrono::steady_clock;
  explicit AckState(Send send, std::function<Clock::time_point()> now = &Clock::now)
      : send_(std::move(send)), now_(std::move(now)) {}
  void send_video_ack(std::uint32_t seq, std::uint64_t arrived_us);
  // One repeat when one is left and `gap` has passed since the last send.
  void repeat(std::chrono::milliseconds gap);
  // When the next repeat is due; none while no repeat is left.
  std::optional<Clock::time_point> next_repeat(std::chrono::milliseconds gap);
  // The session's repeat timer: it sleeps until a repeat is due and, while none is, until the
  // next new acknowledgement, so an idle session (no video, nothing to acknowledge) isn't woken
  // every `gap`. Runs until cancelled; uses the steady clock, whatever `now` was given.
  boost::asio::awaitable<void> run_repeats(std::chrono::milliseconds gap);
  // With every ping: the newest acknowledgement once more, leaving the repeats as they are.
  void resend_newest();

 private:
  rt::WakeUp fresh_;  // a new acknowledgement went out
  std::mutex mu_;
  std::optional<Clock::time_point> last_sent_;
  std::uint64_t arrived_ = 0;
  std::uint32_t seq_ = 0;
  std::uint8_t repeats_left_ = 0;
  Send send_;
  std::function<Clock::time_point()> now_;
};

inline constexpr std::size_t kClipboardLane = 4;   // encoded frames
inline constexpr std::size_t kMicQueue = 16;       // media records
inline constexpr std::size_t kMaxClipboardText = 1048576;

// A file-transfer message on its way to the bulk lane, encoded when it is queued.
struct FileLaneMsg {
  proto::Bytes frame;
  std::uint32_t file = 0;
  std::optional<std::uint64_t> chunk;  // a FileData's size of data, for the progress report
  bool closes = false;                 // a FileClose: the transfer's progress count ends
};

struct ControllerSession {
  std::string host_name;
  std::optional<std::filesystem::path> recordings_folder;  // only in the installed console
  std::shared_ptr<CommandQueue> queue;
  rt::Sender<proto::Bytes> clipboard;  // encoded Clipboard frames for the bulk lane
  std::shared_ptr<rt::TaskSet> task;   // the session task; aborting it ends the session
  std::shared_ptr<AckRing> acks;
  std::shared_ptr<AckState> ack_state;
  rt::Sender<FileLaneMsg> files;  // unbounded: uploads and their closes
  std::shared_ptr<Downloads> downloads;
  std::shared_ptr<RecorderSlot> recorder;
  ConsoleSink sink{nullptr, 0};
  std::shared_ptr<std::atomic<bool>> clipboard_sync;  // only with a local clipboard
  std::optional<rt::Sender<proto::Bytes>> mic;        // only when the host plays our microphone
  std::shared_ptr<std::atomic<bool>> mic_enabled = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t relay_session_id = 0;
};

// The controller's long-term identity for the end-to-end handshake.
struct ControllerIdentity {
  Secret32 key;
  std::string name;
  std::string os;
};

class ControllerCore {
 public:
  ControllerCore(boost::asio::any_io_executor ex, RelaySettings relay, ControllerIdentity identity,
                 ConsoleHooks hooks, EngineTimers timers = {});

  const boost::asio::any_io_executor& executor() const { return ex_; }
  const RelaySettings& relay() const { return relay_; }
  const ControllerIdentity& identity() const { return identity_; }
  const EngineTimers& timers() const { return timers_; }
  const ConsoleHooks& hooks() const { return hooks_; }

  // The link slot.
  std::mutex link_mu;
  std::optional<ServerLink> link;
  // Copies of the link's handles, or none while the relay is down.
  std::optional<ServerLink> current_link();

  // The account (its hook is the console's on_account_hook).
  std::mutex account_mu;
  TechnicianAccount account;

  std::atomic<std::uint32_t> request_counter{0};
  std::atomic<std::uint32_t> session_counter{0};

  std::mutex table_mu;
  std::map<std::uint32_t, std::shared_ptr<ControllerSession>> sessions;

  // Where each session's direct-path attempt aims its route probes; set before the first
  // session (tests aim them at loopback).
  ProbeTargets direct_probes = public_probe_targets();

 private:
  boost::asio::any_io_executor ex_;
  RelaySettings relay_;
  ControllerIdentity identity_;
  ConsoleHooks hooks_;
  EngineTimers timers_;
};

// The shared handle of the console connection, its connect and login tasks. The last one
// released closes the engine: every session task and the server link task are aborted.
struct ControllerHandle {
  std::shared_ptr<ControllerCore> core;
  std::shared_ptr<rt::TaskSet> link_task;  // the server link; empty until it is started

  explicit ControllerHandle(std::shared_ptr<ControllerCore> c) : core(std::move(c)) {}
  ~ControllerHandle() { close_controller(); }
  ControllerHandle(const ControllerHandle&) = delete;
  ControllerHandle& operator=(const ControllerHandle&) = delete;

 private:
  void close_controller();
};

// Sends a file-transfer message (FileOpen, FileData, FileClose) on the session's file channel;
// noSession when the session is unknown or its task has ended.
Outcome queue_session_msg(ControllerCore& core, std::uint32_t sid, const proto::ControllerMsg& m);
// A FileData from a chunk held elsewhere, encoded from where it lies.
Outcome queue_file_chunk(ControllerCore& core, std::uint32_t sid, std::uint32_t file, std::span<const std::uint8_t> chunk);

// Drops an empty or oversized text; a busy lane drops with a warning, a closed one silently.
void send_clipboard_update(const rt::Sender<proto::Bytes>& clipboard, const std::string& text);

// Tells the relay that the session is being recorded; nothing when the session or the link is
// missing or the link's queue is full.
void notify_recording(ControllerCore& core, std::uint32_t sid);

// Aborts the session task after `delay`, unless it ended first.
void abort_after_delay(const boost::asio::any_io_executor& ex, std::shared_ptr<rt::TaskSet> task,
                       std::chrono::milliseconds delay);

}  // namespace tessary::link
