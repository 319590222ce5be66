#pragma once
// What sound and the microphone need of a host session: its id, its bounded audio queue, its
// send queue (one HostMsg pushed at a time) and the microphone's slots. The host session link
// owns the real session; until it takes these over, this is the session they run against.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/rt/channel.h"
#include "proto/host_msg.h"

namespace tessary::app::audio {
class AudioHandle;
}
namespace tessary::app::mic {
class MicHandle;
class MicSender;
}

namespace tessary::app::host {

// One media record (24-byte header, then the payload), shared by every queue it is offered to.
using MediaRecord = std::shared_ptr<const std::vector<std::uint8_t>>;
using AudioQueue = rt::Channel<MediaRecord>;
inline constexpr std::size_t kAudioQueueCapacity = 16;

// A sender of a session's audio queue. Copies share one sender count: the queue closes when
// the last copy goes, so the session writer sees the end of sound.
using AudioOffer = std::function<rt::SendResult(MediaRecord&)>;

class AudioQueueSender {
 public:
  AudioQueueSender() = default;
  explicit AudioQueueSender(std::shared_ptr<AudioQueue> queue);
  // A queue that the session keeps elsewhere, reached through its offer.
  explicit AudioQueueSender(AudioOffer offer);
  // Never waits.
  rt::SendResult offer(MediaRecord record) const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  struct Core {
    std::shared_ptr<AudioQueue> queue;
    AudioOffer offer;
    ~Core() {
      if (queue) queue->close();
    }
  };
  std::shared_ptr<Core> core_;
};

// The sink slot: the sender of the microphone channel while the microphone thread runs.
struct MicSinkSlot {
  std::mutex m;
  std::shared_ptr<mic::MicSender> sender;
};

struct HostSession {
  HostSession();
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  std::uint64_t session_id = 0;
  std::shared_ptr<AudioQueue> audio_queue = std::make_shared<AudioQueue>(kAudioQueueCapacity);
  // The session writer's end holds one sender; sound subscriptions clone it.
  AudioQueueSender audio_sender{audio_queue};
  // Encodes one message and pushes it on the session's send queue; an error when refused.
  std::function<Status(proto::HostMsg)> push_send_queue;

  std::unique_ptr<audio::AudioHandle> audio;  // the system-sound handle slot
  std::unique_ptr<mic::MicHandle> mic;        // the microphone handle slot
  std::shared_ptr<MicSinkSlot> sink_slot = std::make_shared<MicSinkSlot>();
  bool mic_wanted = false;                    // the controller switched its microphone on
  std::uint64_t mic_owner_seen = 0;           // the version of the owner slot last looked at

  // The last microphone state sent to this controller.
  std::optional<proto::HostMsg::Mic> last_mic_sent;
};

// Sends HostMsg Mic {state} unless it equals the last one sent to this controller; an error
// only when the send queue refuses the message.
Status send_mic_state(HostSession& session, const proto::HostMsg::Mic& state);

}  // namespace tessary::app::host
