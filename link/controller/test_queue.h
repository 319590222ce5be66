#pragma once
// For tests: everything a command queue would send now, decoded, as the session loop takes it.

#include <vector>

#include "link/controller/queue.h"

namespace tessary::link::testing {

inline std::vector<proto::ControllerMsg> drain(CommandQueue& q) {
  std::vector<proto::ControllerMsg> out;
  for (;;) {
    auto t = q.pop_command();
    if (t.what != CommandQueue::Taken::What::Frame) return out;
    auto m = proto::decode_controller_msg(proto::ByteView(t.frame).subspan(4));
    if (m) out.push_back(std::move(*m));
  }
}

}  // namespace tessary::link::testing
