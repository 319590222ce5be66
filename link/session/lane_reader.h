#pragma once
// The host's reader of one lane of controller messages: it takes frame bodies of the lane
// from a lane source (the session's receive merger) in order, skips messages of a newer
// peer, checks the lane and yields each ControllerMsg, or the end of the lane, or an error.
//
// `Source` has `awaitable<Result<std::optional<Bytes>>> next()`: the next body of the lane,
// nothing once the lane has closed and its last body was delivered, or the lane's error.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "proto/controller_msg.h"

namespace tessary::link {

template <class Source>
class ControllerMsgReader {
 public:
  ControllerMsgReader(Source& source, proto::LaneKind lane) : source_(source), lane_(lane) {}

  // The next message of the lane; nothing at its end. A decode error is returned with its
  // text (the wrong lane as "a message on the wrong lane"); the frame is dropped either way.
  boost::asio::awaitable<Result<std::optional<proto::ControllerMsg>>> next() {
    for (;;) {
      auto body = co_await source_.next();
      if (!body) co_return std::unexpected(std::move(body.error()));
      if (!*body) co_return std::optional<proto::ControllerMsg>{};
      auto got = proto::read_controller_body(**body, lane_, msg_);
      if (!got) co_return std::unexpected(Error(got.error().to_string()));
      if (*got) co_return std::optional<proto::ControllerMsg>{msg_};
    }
  }

 private:
  Source& source_;
  proto::LaneKind lane_;
  proto::ControllerMsg msg_;  // reused between frames
};

}  // namespace tessary::link
