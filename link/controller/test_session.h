#pragma once
// For tests, fuzzing and benchmarks: a session record without a session task or lanes, with
// what the receiver and the calls reach (queue, acknowledgements, downloads, recorder slot).

#include <memory>

#include "link/controller/engine.h"

namespace tessary::link::testing {

inline std::shared_ptr<ControllerSession> bare_session(ConsoleSink sink, AckState::Send send_ack = nullptr) {
  auto s = std::make_shared<ControllerSession>();
  s->queue = std::make_shared<CommandQueue>();
  s->acks = std::make_shared<AckRing>();
  s->ack_state = std::make_shared<AckState>(std::move(send_ack));
  s->downloads = std::make_shared<Downloads>(std::nullopt);
  s->recorder = std::make_shared<RecorderSlot>();
  s->sink = std::move(sink);
  return s;
}

}  // namespace tessary::link::testing
