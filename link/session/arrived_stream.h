#pragma once
// For tests, benchmarks and fuzzing of the lane readers: a lane stream whose bytes have all
// arrived. Reads copy out of one shared buffer, at most `chunk` bytes at a time, so that short
// reads can be had on purpose; the end of the buffer is the end of the stream.

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "link/quic/quic.h"

namespace tessary::link {

class ArrivedStream final : public quic::RecvStream {
 public:
  explicit ArrivedStream(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                         std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : bytes_(std::move(bytes)), chunk_(chunk == 0 ? 1 : chunk) {}
  std::uint64_t id() const override { return 0; }
  boost::asio::awaitable<quic::QResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), bytes_->size() - pos_, chunk_});
    if (n > 0) std::memcpy(buf.data(), bytes_->data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  void stop(std::uint64_t) override {}

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

}  // namespace tessary::link
