#pragma once
// Test helpers: hex byte strings and an in-memory async byte stream that delivers what the
// test feeds it, chunk by chunk, then a clean end or an error. It models the Asio
// AsyncReadStream concept, so the frame readers run over it unchanged.

#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "proto/cbor.h"

namespace tessary::proto::testing {

// "82 01 F5" -> {0x82, 0x01, 0xF5}; spaces and line breaks are ignored.
inline Bytes hex_bytes(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A length-prefixed frame around `body`.
inline Bytes frame_of(const Bytes& body) {
  // The body's size is read once, into a local, and the vector sized with it: after byte stores
  // GCC reads the size again (they may alias it) and, growing or copying with the second reading,
  // saw writes past the end.
  const std::size_t len = body.size();
  const auto n = static_cast<std::uint32_t>(len);
  Bytes out(4 + len);
  out[0] = static_cast<std::uint8_t>(n);
  out[1] = static_cast<std::uint8_t>(n >> 8);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 24);
  if (len > 0) std::memcpy(out.data() + 4, body.data(), len);
  return out;
}

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit MemoryStream(executor_type ex) : ex_(std::move(ex)) {}
  MemoryStream(MemoryStream&&) = default;
  MemoryStream& operator=(MemoryStream&&) = default;
  executor_type get_executor() const { return ex_; }

  // Each feed is delivered by reads of at most its own size.
  void feed(Bytes chunk) {
    if (!chunk.empty()) chunks_.push_back(std::move(chunk));
    service();
  }
  void finish() {
    ended_ = true;
    service();
  }
  void fail(boost::system::error_code ec) {
    error_ = ec;
    service();
  }
  std::size_t consumed() const { return consumed_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          pending_.emplace(std::move(handler));
          target_.assign(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
          service();
        },
        token);
  }

 private:
  void service() {
    if (!pending_) return;
    boost::system::error_code ec;
    std::size_t n = 0;
    std::size_t want = boost::asio::buffer_size(target_);
    if (want == 0) {
    } else if (!chunks_.empty()) {
      auto& c = chunks_.front();
      n = boost::asio::buffer_copy(target_, boost::asio::buffer(c.data() + offset_, c.size() - offset_));
      offset_ += n;
      consumed_ += n;
      if (offset_ == c.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
    } else if (error_) {
      ec = *error_;
    } else if (ended_) {
      ec = boost::asio::error::eof;
    } else {
      return;  // wait for more
    }
    auto h = std::move(*pending_);
    pending_.reset();
    boost::asio::post(ex_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  executor_type ex_;
  std::deque<Bytes> chunks_;
  std::size_t offset_ = 0;
  std::size_t consumed_ = 0;
  bool ended_ = false;
  std::optional<boost::system::error_code> error_;
  std::optional<boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>> pending_;
  std::vector<boost::asio::mutable_buffer> target_;
};

}  // namespace tessary::proto::testing
