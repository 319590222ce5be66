#pragma once
// The host's reader of relay messages: a task that reads ServerMsg frames from the receive
// half of the relay control stream and hands them, in order, to the host's main loop through
// a bounded channel (capacity kServerMsgChannelCapacity).
//
// `Sender` is the channel the task owns the sending side of (tessary::rt::Channel<ServerMsg>
// or any type with `awaitable<bool> send(ServerMsg)` that answers false once the receiver is
// gone, and `close()`, after which what was queued can still be received).

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/log.h"
#include "proto/frame_io.h"
#include "proto/relay.h"

namespace tessary::link {

inline constexpr std::size_t kServerMsgChannelCapacity = 16;

// Runs until the stream ends, fails, carries an oversized or undecodable frame, or the
// receiver is gone; then releases the stream and closes the channel (the task holds it, so
// the main loop may drop its share at any time). Nothing but skipped
// messages of a newer relay is logged: the main loop learns of every ending the same way,
// from the closed channel.
template <class Stream, class Sender>
boost::asio::awaitable<void> host_server_messages(Stream rx, std::shared_ptr<Sender> tx) {
  proto::Bytes buf;
  for (;;) {
    auto got = co_await proto::read_frame(rx, buf, proto::kRelayFrameMax);
    if (!got || !*got) break;
    auto msg = proto::decode_server_msg(buf);
    if (!msg) {
      if (proto::is_newer_variant(buf, msg.error())) {
        TLOG_DEBUG("tessary_link::wire", "skipping a message from a newer version",
                   log::field("variant", msg.error().variant), log::field("len", buf.size()));
        continue;
      }
      break;
    }
    if (!co_await tx->send(std::move(*msg))) break;
  }
  tx->close();
}

}  // namespace tessary::link
