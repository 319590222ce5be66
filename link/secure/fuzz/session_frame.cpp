// Any bytes as a sealed session frame for the opener and the video acceptance step. The first
// byte picks the mode; with its top bit set the rest is sealed genuinely first, so that the
// media record check behind the authentication is reached too.
#include <cstdint>
#include <cstdlib>

#include "link/session/accept.h"
#include "link/secure/frame.h"

using namespace tessary::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const Secret32 key = [] {
    Secret32 k;
    for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(i);
    return k;
  }();
  const std::uint8_t sel = data[0];
  std::vector<std::uint8_t> buf(data + 1, data + size);
  if (sel & 0x80) {
    FrameSealer s(key, sel & 0x0f);
    if (!seal_session_frame(s, buf, 0)) std::abort();
  }
  const ReplayMode mode = (sel & 1) ? ReplayMode::Windowed : ReplayMode::Strict;
  {
    FrameOpener o(key, mode);
    std::vector<std::uint8_t> copy = buf;
    auto st = open_session_frame(o, copy);
    if (st && copy.size() + kSealOverhead != buf.size()) std::abort();
    if (!st && (o.expected() != 0 || o.next() != 0)) std::abort();  // a refusal changes nothing
  }
  LaneMergeState lane(FrameOpener(key, mode), (sel & 2) != 0);
  auto st = accept_video_packet(lane, (sel >> 2) & 1, buf, 0);
  if (!st && !lane.held.empty()) std::abort();
  return 0;
}
