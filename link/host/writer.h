#pragma once
// The host writer: the one task of a session that puts bytes on the wire towards the
// controller. Four branches (control row, bulk row, video, sound) run as coroutines on the
// task's strand, never at the same time, so the sealers, the cached direct video lane and the
// sound history need no locks; the first branch error ends the rest.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/rt/handles.h"
#include "link/host/limits.h"
#include "link/host/services.h"
#include "link/quic/quic.h"
#include "link/secure/frame.h"
#include "link/session/paths.h"
#include "link/session/send_queue.h"

namespace tessary::link::host {

struct WriterInputs {
  std::uint64_t session_id = 0;
  std::optional<FrameSealer> control_sealer, bulk_sealer, video_sealer, audio_sealer;
  std::unique_ptr<quic::SendStream> control_lane, bulk_lane, video_lane;  // on the relay, headers written
  std::shared_ptr<SendQueue> queue;
  rt::Receiver<MediaRecord> video;  // records with their u32 length
  rt::Receiver<MediaRecord> audio;
  std::shared_ptr<PathRegistry> paths;
  HostTimings timings;
};

// One row of the send queue onto its lane: seal, copy control frames to the direct path,
// write on the relay. Ends with the row (finishing the lane, and waiting until the relay has
// everything) or with the first error.
asio::awaitable<Status> pump_send_queue(SendQueue& queue, std::uint8_t row, quic::SendStream& lane,
                                        FrameSealer& sealer, PathRegistry* paths, std::chrono::milliseconds stall);

asio::awaitable<Status> run_host_writer(WriterInputs in);

}  // namespace tessary::link::host
