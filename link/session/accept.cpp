/*
 * Decides whether a sealed lane frame enters the reorder buffer. Length, order and duplicates come
 * first; then the frame is either opened and checked as video at once, or held sealed under the
 * path's ordering and size rules.
 */
#include "link/session/accept.h"

#include "proto/media/media.h"

namespace tessary::link {

Status accept_video_packet(LaneMergeState& st, bool direct, std::vector<std::uint8_t> frame,
                           std::uint64_t arrival) {
  if (frame.size() < kSealOverhead) return fail("a session frame is too short");
  const std::uint64_t c = sealed_counter(frame);
  // Order and duplicates first: neither costs a decryption.
  if (c < st.next || st.held.contains(c)) return {};
  bool keyframe = false;
  std::size_t held_len = frame.size();
  if (st.open_on_arrival) {
    if (!st.opener.would_accept(c)) return {};
    if (auto r = open_session_frame(st.opener, frame); !r) return r;
    if (!proto::valid_media_record(frame, proto::MediaKind::Video)) {
      wipe(frame);
      return fail("unexpected packet on the video stream");
    }
    keyframe = (frame[1] & proto::media_flags::kKeyframe) != 0;
    held_len = frame.size();
  } else if (c != st.next) {
    // Only a direct frame may run ahead of its turn; on the relay a gap in the counters means a
    // lost frame.
    if (!direct) return fail("a session frame was dropped or reordered");
    if (st.held_bytes + frame.size() > kMaxHeldBytes) return {};
  }
  st.held_bytes += held_len;
  st.held.emplace(c, PendingFrame{std::move(frame), arrival, direct, keyframe});
  return {};
}

}  // namespace tessary::link
