#pragma once
// Putting one sealed frame on a lane, giving up when the peer stops reading; and the
// controller's receive of one lane's host messages from its merger.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "link/quic/quic.h"
#include "link/session/merge.h"
#include "proto/host_msg.h"

namespace tessary::link {

inline constexpr std::chrono::milliseconds kWriterStall{10000};

// Writes the whole session frame; "session writer stalled" when the stream hasn't taken its
// last byte within `stall` of the start, or the QUIC write error. Success means the QUIC layer
// holds every byte, not that the peer has read them.
boost::asio::awaitable<Status> write_session(quic::SendStream& stream, std::shared_ptr<const std::vector<std::uint8_t>> frame,
                                             std::chrono::milliseconds stall = kWriterStall);
inline boost::asio::awaitable<Status> controller_write_session(quic::SendStream& stream,
                                                               std::shared_ptr<const std::vector<std::uint8_t>> frame,
                                                               std::chrono::milliseconds stall = kWriterStall) {
  return write_session(stream, std::move(frame), stall);
}

// The next HostMsg of the merger's lane, nothing at the lane's end, or an error. Messages of a
// newer host are skipped; one that belongs on the other lane fails with
// "a message on the wrong lane".
boost::asio::awaitable<Result<std::optional<proto::HostMsg>>> receive_host_frame(LaneMerger& lane);

}  // namespace tessary::link
