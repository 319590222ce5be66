// The frame reader over a stream that delivers the input in pieces: the first byte picks
// the piece size and the maximum, then frames are read until the stream ends or fails, and
// each body goes through the relay message decoder as the host's reader does.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proto/frame_io.h"
#include "proto/fuzz/fuzz_util.h"
#include "proto/relay.h"
#include "proto/testing/memory_stream.h"

using namespace tessary::proto;
namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + (data[0] & 0x1F);
  std::uint32_t max = (data[0] & 0x20) ? kHandshakeFrameMax : (data[0] & 0x40) ? 64 : kRelayFrameMax;
  static asio::io_context io;  // one for all runs: setting one up costs more than a run
  io.restart();
  testing::MemoryStream stream(io.get_executor());
  for (std::size_t i = 1; i < size; i += piece) stream.feed(Bytes(data + i, data + std::min(size, i + piece)));
  stream.finish();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Bytes buf;
        for (;;) {
          auto r = co_await read_frame(stream, buf, max);
          if (!r) {
            (void)r.error().to_string();
            fuzz::require(r.error().kind == WireError::Kind::Io || r.error().is_too_large());
            break;
          }
          if (!*r) break;
          fuzz::require(buf.size() <= max);
          auto m = decode_server_msg(buf);
          if (!m) (void)is_newer_variant(buf, m.error());
        }
      },
      asio::detached);
  io.run();
  return 0;
}
