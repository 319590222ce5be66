#pragma once
// The desktop session: what one controller's session does with the controller's requests
// once it has started, and with the changes on the host the controller must learn about
// (clipboard, displays, sound, microphone). The host engine's side is a DesktopPort.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/rt/select.h"
#include "link/host/files/files.h"
#include "link/host/limits.h"
#include "link/host/requests.h"
#include "link/host/services.h"
#include "link/session/send_queue.h"

namespace tessary::link::host {

// The settings a session starts with until the controller's own arrive.
proto::QualitySettings default_session_settings();

// Pushes `m` on the session's send queue; the queue's refusal as an error.
Status send_host_msg(SendQueue& q, const proto::HostMsg& m);

// The session's file work, made at its first file request.
class FileHandler {
 public:
  virtual ~FileHandler() = default;
  // Handles one request completely; never fails the session.
  virtual asio::awaitable<void> handle(FileRequest request) = 0;
};
using FileHandlerFactory = std::function<std::unique_ptr<FileHandler>(SendQueueProducer)>;

// A host without file transfers answers every request that has an id with a failure.
std::unique_ptr<FileHandler> no_file_transfers(SendQueueProducer producer);
// The host's file service (uploads, downloads, listings) with what `setup` gives at the
// session's first file request.
FileHandlerFactory file_service(std::function<FileSessionSetup()> setup);

struct DesktopEvent {
  struct ClipboardPoll {};
  struct SoundStatus {
    std::optional<std::string> failure;
  };
  struct DisplayCheck {};
  struct MicStateChanged {
    proto::HostMsg::Mic state;
  };
  struct MicAvailability {};
  struct MicRetry {};
  std::variant<ClipboardPoll, SoundStatus, DisplayCheck, MicStateChanged, MicAvailability, MicRetry> v;
};

class DesktopSession {
 public:
  DesktopSession(std::uint64_t session_id, std::unique_ptr<DesktopPort> port, SendQueueProducer producer,
                 FileHandlerFactory files, HostTimings timings);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  DesktopPort& port() { return *port_; }
  // Hands the port over for its end elsewhere (it may block); the session uses it no more.
  std::unique_ptr<DesktopPort> release_port() { return std::move(port_); }
  bool started() const { return started_; }

  // Starts the desktop: hello, notices, the pipeline, sound when asked for, the microphone's
  // state. An error ends the session.
  asio::awaitable<Status> start(proto::QualitySettings settings, bool sound);
  asio::awaitable<Status> handle(ControllerRequest request);
  // The next event when there is one now. With join_events, the session body's select watches
  // the desktop's sources directly: a desktop with nothing to say costs the body nothing.
  std::optional<DesktopEvent> poll_event();
  // Wakes `w` once poll_event() may give something.
  void join_events(const rt::detail::WakeRef& w);
  asio::awaitable<Status> handle(DesktopEvent event);

  // Sends a microphone state unless it equals the last one sent.
  Status send_mic_state(const proto::HostMsg::Mic& state);

  // The session's end, desktop side: input first (nothing queued is injected), then the
  // pipeline, sound and microphone; then the file work.
  asio::awaitable<void> take_down();

  // For tests.
  const std::vector<proto::DisplayInfo>& displays() const { return displays_; }
  std::uint8_t current_display() const { return current_; }
  const proto::QualitySettings& settings() const { return settings_; }

 private:
  struct Ticker {
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point next;
    void fired();
  };
  void choose_events();
  DesktopEvent take_event(std::size_t i);
  asio::awaitable<void> restart_pipeline();
  asio::awaitable<Status> recheck_mic();
  // The device look-up on the blocking pool; a job that fails reports `Failed`.
  asio::awaitable<proto::HostMsg::Mic> look_up_mic();
  asio::awaitable<Status> check_displays();
  Status push(const proto::HostMsg& m) { return send_host_msg(producer_.queue(), m); }

  std::uint64_t session_id_;
  std::unique_ptr<DesktopPort> port_;
  SendQueueProducer producer_;
  FileHandlerFactory files_factory_;
  std::unique_ptr<FileHandler> files_;
  HostTimings timings_;

  bool started_ = false;
  std::vector<proto::DisplayInfo> displays_;
  std::uint8_t current_ = 0;
  proto::QualitySettings settings_;
  bool mic_wanted_ = false;
  std::optional<proto::HostMsg::Mic> last_mic_sent_;

  Ticker clipboard_, display_check_, mic_retry_;
  std::uint64_t sound_seen_ = 0, mic_state_seen_ = 0, owner_seen_ = 0;
  rt::Select events_;
  std::size_t ev_clipboard_, ev_sound_, ev_displays_, ev_mic_state_, ev_owner_, ev_retry_;
};

}  // namespace tessary::link::host
