#pragma once
// The session loop of one console connection: a reader that hands every message from the web
// interface to the engine, a writer that moves the outgoing queue onto the WebSocket and pings,
// and a watch on the queue's overflow signal. The first of the three to finish ends it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/rt/asio.h"
#include "link/console/queue.h"

namespace tessary::link {

// One message read from the console, or how reading ended.
struct ConsoleRead {
  enum class Kind : std::uint8_t { Text, Binary, Closed, Failed };
  Kind kind = Kind::Closed;
  // The message, or the error's text for Failed: the socket's own bytes, good until its next
  // read (uploads pass through here, and a copy of each would cost more than handling it).
  std::string_view bytes;
};

// The upgraded WebSocket as the loop uses it. Read and write may be in progress together (one
// of each); control frames are answered by the socket itself.
class ConsoleSocket {
 public:
  virtual ~ConsoleSocket() = default;
  // The next text or binary message, held by the socket until the next read. Closed: a close
  // frame, the end of the stream or a connection already closed; Failed: anything else
  // (transport, protocol, size, UTF-8).
  virtual asio::awaitable<ConsoleRead> read() = 0;
  // Writes one message and flushes it.
  virtual asio::awaitable<Status> write(const ConsoleOut& out) = 0;
  virtual asio::awaitable<Status> ping() = 0;
  // When the last frame of any kind (control frames too) arrived; the silence limit counts from it.
  virtual std::chrono::steady_clock::time_point last_activity() const = 0;
  // Closes the transport at once, without a close frame: a read or write in progress ends, and
  // so does every later one. Idempotent; call it on the executor the reads and writes run on.
  virtual void close() = 0;
};

// Where the reader hands what it read; each call runs to completion before the next read.
class ConsoleInbound {
 public:
  virtual ~ConsoleInbound() = default;
  virtual void on_text(std::string_view text) = 0;
  virtual void on_video_ack(std::uint32_t sid, std::uint32_t seq) = 0;
  virtual void on_mic(std::uint32_t sid, std::span<const std::uint8_t> record) = 0;
  virtual void on_upload(std::uint32_t sid, std::uint32_t file, std::span<const std::uint8_t> chunk) = 0;
};

struct MicFrame {
  std::uint32_t sid;
  std::span<const std::uint8_t> record;
};
struct UploadFrame {
  std::uint32_t sid;
  std::uint32_t file;
  std::span<const std::uint8_t> chunk;
};
// [2][u32 sid][record...], at least 5 bytes.
std::optional<MicFrame> parse_mic_frame(std::span<const std::uint8_t> msg);
// [3][u32 sid][u32 file][chunk...], at least 9 bytes.
std::optional<UploadFrame> parse_upload_frame(std::span<const std::uint8_t> msg);
// Routes a binary message: an acknowledgement is exactly [1][u32 sid][u32 seq]; anything of
// another shape is ignored. Slices share the message's bytes.
void dispatch_console_binary(std::span<const std::uint8_t> msg, ConsoleInbound& in);

struct ConsoleTimers {
  std::chrono::steady_clock::duration ping = std::chrono::seconds(15);
  std::chrono::steady_clock::duration silence = std::chrono::seconds(45);
};

inline constexpr std::string_view kConsoleSilent = "the console stopped responding";
inline constexpr std::string_view kConsoleNotReceiving = "the console isn't receiving anymore";

// Runs until the session ends: success, or an error with one of the two texts above. Run it on
// a strand: its three activities share the socket and must not run in parallel. The socket is
// closed when the session ends, and also when the caller is cancelled.
asio::awaitable<Status> console_session(ConsoleSocket& socket, ConsoleInbound& inbound, ConsoleQueueRx& queue,
                                        ConsoleTimers timers = {});

}  // namespace tessary::link
