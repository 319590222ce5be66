/*
 * Forwards sound records and microphone states into a host session: a record goes to a stored
 * callback if one was given, else to the queue, and a state equal to the last accepted one is
 * dropped.
 */
#include "app/host/audio/session_link.h"

#include "app/host/audio/audio.h"
#include "app/host/mic/mic.h"

namespace tessary::app::host {

AudioQueueSender::AudioQueueSender(std::shared_ptr<AudioQueue> queue) : core_(std::make_shared<Core>()) {
  core_->queue = std::move(queue);
}

AudioQueueSender::AudioQueueSender(AudioOffer offer) : core_(std::make_shared<Core>()) {
  core_->offer = std::move(offer);
}

rt::SendResult AudioQueueSender::offer(MediaRecord record) const {
  if (!core_) return rt::SendResult::Closed;
  if (core_->offer) return core_->offer(record);
  return core_->queue->try_send(std::move(record));
}

HostSession::HostSession() = default;
HostSession::~HostSession() = default;

Status send_mic_state(HostSession& session, const proto::HostMsg::Mic& state) {
  if (session.last_mic_sent && *session.last_mic_sent == state) return {};
  auto r = session.push_send_queue(proto::HostMsg{state});
  // Recorded only after an accepted push, so a refused state is tried again on the next call.
  if (r) session.last_mic_sent = state;
  return r;
}

}  // namespace tessary::app::host
