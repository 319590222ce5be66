#pragma once
// QUIC streams seen as Asio streams, so that the protocol's frame readers and writers
// (proto/frame_io.h) run on them. A QUIC failure reaches the reader as an error_code of the
// "quic" category whose value is the ErrorKind; the full error (codes, reason) stays in the
// adapter. The end of the stream is boost::asio::error::eof, as Asio's own streams report it.
//
// Include only where frames travel on QUIC streams: this brings in Asio's coroutine machinery.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <utility>

#include "link/quic/quic.h"

namespace tessary::link {

const boost::system::error_category& quic_category();
inline boost::system::error_code make_error_code(quic::ErrorKind k) {
  return {static_cast<int>(k), quic_category()};
}

class QuicReader {
 public:
  using executor_type = boost::asio::any_io_executor;
  QuicReader(boost::asio::any_io_executor ex, quic::RecvStream& s) : ex_(std::move(ex)), s_(&s) {}
  executor_type get_executor() const { return ex_; }
  // The QUIC error behind the last failed read.
  const std::optional<quic::QuicError>& last_error() const { return err_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(bufs);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          boost::asio::co_spawn(
              ex_, read_once(first),
              boost::asio::bind_cancellation_slot(
                  slot, [h = std::move(handler)](std::exception_ptr e, std::pair<boost::system::error_code, std::size_t> r) mutable {
                    // A QUIC wait that was cancelled throws operation_aborted.
                    if (e) r = {boost::asio::error::operation_aborted, 0};
                    std::move(h)(r.first, r.second);
                  }));
        },
        token, buffers);
  }

 private:
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_once(boost::asio::mutable_buffer b) {
    if (b.size() == 0) co_return std::pair{boost::system::error_code{}, std::size_t{0}};
    auto r = co_await s_->read_some({static_cast<std::uint8_t*>(b.data()), b.size()});
    if (!r) {
      err_ = r.error();
      co_return std::pair{make_error_code(r.error().kind), std::size_t{0}};
    }
    if (*r == 0) co_return std::pair{boost::system::error_code(boost::asio::error::eof), std::size_t{0}};
    co_return std::pair{boost::system::error_code{}, *r};
  }

  boost::asio::any_io_executor ex_;
  quic::RecvStream* s_;
  std::optional<quic::QuicError> err_;
};

}  // namespace tessary::link
