#pragma once
// What the host session link needs of the rest of the host: the access gate's approval and
// pairing-reset operations, saving the control code, the status the desktop application shows,
// and per session the desktop (displays, encoding pipeline, input, sound, microphone,
// clipboard). The host engine supplies the real ones; `link/host/testing.h` has doubles.
//
// Blocking calls are marked: the session link runs them on the runtime's blocking pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rt/channel.h"
#include "base/rt/oneshot.h"
#include "base/rt/watch.h"
#include "link/host/cursor.h"
#include "link/secure/gate.h"
#include "link/session/flow.h"
#include "proto/host_msg.h"
#include "proto/input.h"
#include "proto/problem.h"
#include "proto/quality.h"
#include "proto/relay.h"

namespace tessary::link::host {

// One shared media record as the video channel and the audio queue carry it: its u32 length,
// the 24-byte media header, then the payload.
using MediaRecord = std::shared_ptr<const std::vector<std::uint8_t>>;

// ---- Access gate ---------------------------------------------------------------------------

// What the savings of a pairing reset gave; the runner logs the failures.
struct PairingReset {
  Status paired;  // the (empty) paired-controller list
  Status code;    // the new pairing code with the lock cleared
};

class HostGateOps : public AccessGate {
 public:
  // Stores a new answer sender for `session_id` in the answer map (an earlier one for the
  // same id is replaced and so closed) and lists the request in the status's `requests` the
  // way the gate shows every request (the name cut to its display length); the local user's
  // answer arrives on the receiver.
  virtual rt::OneShotReceiver<bool> ask_local_user(std::uint64_t session_id, const proto::Peer& peer,
                                                   std::string safety) = 0;
  // Removes the session's answer sender and its entry in the status's `requests` list;
  // nothing when there is none.
  virtual void withdraw_request(std::uint64_t session_id) = 0;
  // On a new control code, under the gate's lock: forget every paired controller, draw a new
  // pairing code, clear the lock and both counts, advance the generation; then save the list
  // and the code, release the lock and publish the pairing status.
  virtual PairingReset reset_for_new_code() = 0;
};

// ---- Control code and status ---------------------------------------------------------------

class ControlCodeStore {
 public:
  virtual ~ControlCodeStore() = default;
  // Blocking. Writes the code and its protected secret into the configuration, or removes
  // both when given none.
  virtual Status save_control_code(const std::optional<proto::SavedCode>& code) = 0;
};

// An entry of the status's `controllers` or `requests` list.
struct ControllerEntry {
  std::uint64_t session_id = 0;
  proto::Peer peer;
  std::string safety;
  friend bool operator==(const ControllerEntry&, const ControllerEntry&) = default;
};

// The host status the desktop application watches. Every call takes the status's write lock
// briefly and wakes the watchers as stated.
class HostStatusSink {
 public:
  virtual ~HostStatusSink() = default;
  // Stores the state; wakes the watchers only when it differs from the one stored.
  virtual void publish_server_state(const proto::ServerState& state) = 0;
  // Sets the shown control code; always wakes.
  virtual void set_code(std::optional<std::uint32_t> code) = 0;
  // Appends to `controllers`; always wakes.
  virtual void publish_controller(const ControllerEntry& entry) = 0;
  // Removes every `controllers` entry of the session; always wakes.
  virtual void remove_controller(std::uint64_t session_id) = 0;
  // Replaces the session's entry in `requests` by this one; always wakes.
  virtual void add_request(const ControllerEntry& entry) = 0;
};

// ---- Desktop session -----------------------------------------------------------------------

// A display enumeration: the displays, primary first, then by left and top edge, and a notice
// about capture the enumeration wants the controller to see.
struct DisplayScan {
  std::vector<proto::DisplayInfo> displays;
  std::optional<proto::Notice> notice;
};

// Hands the controller's microphone packets to the session's microphone thread. Never waits.
class MicSink {
 public:
  virtual ~MicSink() = default;
  virtual void push(std::vector<std::uint8_t> packet) = 0;
};

// What the desktop of one session is made of, for the session link.
struct DesktopSessionParams {
  std::uint64_t session_id = 0;
  // The session's video flow control; the encoder thread obeys it.
  std::shared_ptr<FlowState> flow;
  // The session's cursor shapes, kept across pipeline restarts.
  std::shared_ptr<CursorCache> cursors;
  // Offers one finished video record to the session's video channel without waiting; the
  // record is moved from only when accepted.
  std::function<rt::SendResult(MediaRecord&)> video;
  // Offers one audio record to the session's audio queue without waiting.
  std::function<rt::SendResult(MediaRecord&)> audio;
  // Pushes one message on the session's send queue.
  PushHostMsg push;
  // The handshake agreed on the microphone feature: without it the session has no virtual
  // microphone, whatever the machine offers.
  bool mic_negotiated = false;
};

// The host engine's side of one session. Calls come from the session task only, one at a time.
class DesktopPort {
 public:
  // Blocking: ends whatever media threads the session's take-down left (joins them).
  virtual ~DesktopPort() = default;

  // Blocking. The displays as they are now, or an error.
  virtual Result<DisplayScan> enumerate_displays() = 0;
  // The session's hello: host name, version, codecs, platform, touch and actions filled in.
  virtual proto::HostHello host_hello(const std::vector<proto::DisplayInfo>& displays, std::uint8_t current) = 0;

  // Input: starts the session's `tessary-inject` thread; an error when it can't start (the
  // session then runs without input).
  virtual Status start_input() = 0;
  // One batch with the display shown (none: a 1x1 placeholder), bounded by the backlog.
  virtual void forward_input(std::vector<proto::InputEvent> events, const std::optional<proto::DisplayInfo>& display) = 0;
  // Sets the stop flag, then lets the inject thread go: nothing queued is injected any more.
  virtual void end_input() = 0;

  // Blocking. Lets go of held input, stops a running pipeline and waits for it, then starts
  // the encoder thread for this display and these settings.
  virtual void start_pipeline(const proto::DisplayInfo& display, std::uint8_t index,
                              const proto::QualitySettings& settings) = 0;
  // Blocking. Stops the pipeline and joins its thread; nothing when none runs.
  virtual void stop_pipeline() = 0;
  virtual bool pipeline_running() const = 0;
  // For a running pipeline: new settings (stored, then the generation raised).
  virtual void update_settings(const proto::QualitySettings& settings) = 0;
  // For a running pipeline: a keyframe, unless one later than `after` went out already
  // (none: always).
  virtual void request_keyframe(std::optional<std::uint32_t> after) = 0;

  // Subscribes the session's audio queue to the system sound. An error ends the session.
  virtual Status start_system_audio() = 0;
  virtual void stop_system_audio() = 0;
  // The subscription's status (a failure text, or none when sound works); null without one.
  virtual rt::Watch<std::optional<std::string>>* sound_status() = 0;
  // The status version that the subscription's start already told the controller about; a
  // change after it, even one before the session first looks, is still to be reported.
  virtual std::uint64_t sound_reported() const = 0;

  // Whether this host has a virtual microphone at all (fixed for the session).
  virtual bool mic_supported() const = 0;
  // The sink for the controller's microphone packets (valid while the session lives).
  virtual std::shared_ptr<MicSink> mic_sink() = 0;
  // Blocking. Busy when another session owns the microphone, else the device lookup's verdict.
  virtual proto::HostMsg::Mic find_virtual_mic() = 0;
  // Becomes the microphone's owner and starts the microphone thread when it is free; the state
  // to report (Busy when another session owns it). An error ends the session.
  virtual Result<proto::HostMsg::Mic> start_mic() = 0;
  // Blocking. Stops a running microphone and gives up the ownership.
  virtual void stop_mic() = 0;
  virtual bool mic_running() const = 0;
  // The running microphone's state; null when none runs.
  virtual rt::Watch<proto::HostMsg::Mic>* mic_state() = 0;
  // The process-wide owner of the virtual microphone (a session id, or none).
  virtual rt::Watch<std::optional<std::uint64_t>>& mic_owner() = 0;

  // Never waits: hands the text to the host clipboard's writer, which writes it in the
  // background.
  virtual void clipboard_write(std::string text) = 0;
  // Blocking. The host clipboard's text when it changed since the last look.
  virtual std::optional<std::string> clipboard_watch() = 0;
  // True once clipboard_watch() returns at once (the clipboard is open and reads run
  // elsewhere): the session's poll then looks in place, without a trip to the blocking pool
  // and back several times a second.
  virtual bool clipboard_watch_is_quick() const { return false; }
};

// Makes the desktop side of each session.
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  virtual std::unique_ptr<DesktopPort> open_session(DesktopSessionParams params) = 0;
};

}  // namespace tessary::link::host
