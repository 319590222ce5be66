#pragma once
// Asynchronous frame reading and writing over any Asio AsyncReadStream / AsyncWriteStream
// (a TCP or Unix socket, a QUIC stream adapter, an in-memory test stream). A stream reports
// its end as boost::asio::error::eof, as Asio's own streams do.
//
// Include this only where frames are read or written: it brings in Asio's coroutine support.

#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proto/frame.h"

namespace tessary::proto {

// Reads only the four-byte prefix. Absent: the stream ended cleanly before a frame.
template <class Stream>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
boost::asio::awaitable<std::expected<std::optional<std::uint32_t>, WireError>> read_frame_len(Stream& s,
                                                                                             std::uint32_t max) {
  std::uint8_t prefix[4];
  auto [ec, n] = co_await boost::asio::async_read(s, boost::asio::buffer(prefix, 4),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    if (ec == boost::asio::error::eof) {
      if (n == 0) co_return std::optional<std::uint32_t>{};
      co_return std::unexpected(WireError::unexpected_eof(""));
    }
    co_return std::unexpected(WireError::io(ec));
  }
  std::uint32_t len = frame_length(prefix);
  if (len > max) co_return std::unexpected(WireError::too_large(len));
  co_return std::optional<std::uint32_t>{len};
}

// Reads one frame into `buf`, which then holds exactly the body. False: a clean end before
// the first byte of a frame. A caller that abandons the read (on its time limit) must not
// read the stream again: its position is lost.
template <class Stream>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
boost::asio::awaitable<std::expected<bool, WireError>> read_frame(Stream& s, Bytes& buf, std::uint32_t max) {
  auto len = co_await read_frame_len(s, max);
  if (!len) co_return std::unexpected(std::move(len.error()));
  if (!*len) co_return false;
  buf.clear();
  buf.resize(**len);
  if (**len == 0) co_return true;
  auto [ec, n] = co_await boost::asio::async_read(s, boost::asio::buffer(buf),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  if (ec) {
    if (ec == boost::asio::error::eof) co_return std::unexpected(WireError::unexpected_eof("early eof"));
    co_return std::unexpected(WireError::io(ec));
  }
  co_return true;
}

// Writes a finished frame (or several frames in one buffer) whole.
template <class Stream>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
boost::asio::awaitable<std::expected<void, WireError>> write_frame(Stream& s, ByteView frame) {
  auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(frame.data(), frame.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(WireError::io(ec));
  co_return std::expected<void, WireError>{};
}

}  // namespace tessary::proto
