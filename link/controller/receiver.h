#pragma once
// What the host sends during a session, taken in one message at a time: host messages become
// console events, video and cursor pictures become media records for the console, and the
// host's datagrams feed the round-trip time and the probe answers. No I/O in the receiver
// itself: `receive_host_stream` takes each item from the session's lanes and channels and hands
// it over, so every outcome can be tested and fuzzed.

#include <array>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "link/audio/datagram.h"
#include "link/controller/engine.h"
#include "base/rt/channel.h"
#include "link/secure/frame.h"
#include "link/session/lane_table.h"
#include "link/session/merge.h"
#include "proto/datagram.h"
#include "proto/handshake.h"
#include "proto/host_msg.h"

namespace tessary::link {

// The session's counters, read and reset by the loop once a second.
struct SessionStats {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::optional<float> rtt_ms;
  Clock::time_point last_heard = Clock::now();
  std::uint64_t tick_bytes = 0;
  std::uint64_t frames = 0;
  std::uint32_t tick_frames = 0;
  std::uint16_t width = 0, height = 0;
  bool direct = false;
};

inline constexpr std::size_t kCursorSlots = 32;

// A cursor media record for the console. `picture` carries a new shape; `reference_slot`
// points at one sent before; neither gives the visibility alone.
struct CursorPicture {
  std::uint8_t slot = 0;
  std::uint16_t width = 0, height = 0, hot_x = 0, hot_y = 0;
  const proto::Bytes* rgba = nullptr;
};
proto::Bytes cursor_record(proto::CursorVisibility visibility, const CursorPicture* picture,
                           std::optional<std::uint8_t> reference_slot = std::nullopt);

// Whether a cursor shape is whole: width × height × 4 counted in 64 bits, so a large shape
// can't wrap around to a small byte count.
bool cursor_shape_usable(const proto::CursorShape& shape);

struct ReceiverParts {
  std::uint32_t sid = 0;
  proto::Negotiated negotiated;
  std::shared_ptr<ControllerSession> session;  // sink, AckRing, AckState, recorder, queue, downloads
  std::shared_ptr<SessionStats> stats;
  std::shared_ptr<std::atomic<bool>> direct_video = std::make_shared<std::atomic<bool>>(false);
  ClipboardProvider* clipboard = nullptr;  // only in the installed console
  std::optional<FrameOpener> datagram_opener;  // host-to-controller control datagrams
  std::optional<FrameOpener> audio_opener;     // host-to-controller audio datagrams
  // Where a Probe's Echo goes: the datagram (sealed by the caller) and whether it came direct.
  std::function<void(const proto::ControllerDatagram&, bool direct)> answer_probe;
  // The direct-path attempt's offer channel; empty until that attempt exists.
  std::function<void(proto::DirectOffer)> offer;
};

class HostStreamReceiver {
 public:
  explicit HostStreamReceiver(ReceiverParts parts);

  // Each returns the Problem that ends the session, or nothing to go on.
  std::optional<proto::Problem> on_host_msg(proto::HostMsg msg);
  std::optional<proto::Problem> on_video(DeliveredFrame frame);
  std::optional<proto::Problem> on_audio_record(std::span<const std::uint8_t> record);
  // An audio datagram (session id and kind first): its records that are new go to `out`,
  // oldest first; the caller passes each on with on_audio_record.
  void on_audio_datagram(std::span<const std::uint8_t> bytes, std::deque<std::vector<std::uint8_t>>& out);
  void on_control_datagram(bool direct, std::span<const std::uint8_t> bytes);

  const ReceiverParts& parts() const { return p_; }
  // A FileClose from the host: the caller completes it with handle_file_close, whose flush and
  // move run off the session's strand.
  std::optional<proto::FileCloseMsg> take_file_close() { return std::exchange(file_close_, std::nullopt); }

 private:
  struct CacheEntry {
    proto::Bytes rgba;
    std::uint16_t width = 0, height = 0, hot_x = 0, hot_y = 0;
    std::uint64_t generation = 0;
    bool filled = false;
    bool sent = false;
  };
  std::optional<proto::Problem> send_media(const proto::Bytes& record);
  std::optional<proto::Problem> on_cursor(const proto::HostMsg::Cursor& c);
  std::optional<proto::Problem> on_cursor_image(proto::HostMsg::CursorImage img);
  std::optional<proto::Problem> send_cursor_picture(CacheEntry& e, std::uint8_t slot);
  void heard();

  ReceiverParts p_;
  std::array<CacheEntry, kCursorSlots> cache_{};
  std::optional<proto::CursorRef> current_;
  proto::CursorVisibility visibility_ = proto::CursorVisibility::Hidden;
  bool waiting_for_key_ = false;
  AudioReceiveState audio_;
  std::optional<proto::FileCloseMsg> file_close_;
};

// The Problem of a host's goodbye.
proto::Problem bye_problem(proto::ByeReason reason, std::uint32_t sid);

// Where the host's stream reaches a session: its three lanes and its two datagram channels.
struct HostStreamSources {
  LaneMerger* control = nullptr;
  LaneMerger* bulk = nullptr;
  LaneMerger* video = nullptr;
  rt::Receiver<ControlDatagramIn>* control_datagrams = nullptr;
  rt::Receiver<std::vector<std::uint8_t>>* audio = nullptr;
};

// Hands the host's stream to `r` until the session must end, and returns why. Every pass looks
// at the sources in one order (control lane, control datagrams, bulk lane, audio datagrams,
// video) and takes one item from the first that has one: a control message ready beside a
// backlog of video is handled before the next video frame. The records of an audio datagram go
// to the console before anything else is taken. A source that ends is no longer looked at;
// the control lane's end ends the session. Runs on the session's strand.
boost::asio::awaitable<proto::Problem> receive_host_stream(HostStreamSources src, HostStreamReceiver& r);

}  // namespace tessary::link
