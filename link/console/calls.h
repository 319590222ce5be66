#pragma once
// The console's calls, commands and binary inputs, run against the connection's controller
// engine. Each is decided at once on the console connection's task; long work (session set-up,
// login) goes to tasks that reply later under the same request id.

#include <cstdint>
#include <span>

#include "link/console/context.h"
#include "link/console/request.h"
#include "link/controller/queue.h"

namespace tessary::link {

class ControllerCore;

// Runs one decoded request; every reply goes through the context's console sender.
void run_console_request(ConsoleContext& ctx, Request req);

// The three binary inputs. The bridge ignores what they return.
Outcome on_video_ack(ControllerCore& core, std::uint32_t sid, std::uint32_t seq);
Outcome on_mic_packet(ControllerCore& core, std::uint32_t sid, std::span<const std::uint8_t> record);
Outcome on_upload_chunk(ControllerCore& core, std::uint32_t sid, std::uint32_t file, std::span<const std::uint8_t> chunk);

inline constexpr std::size_t kMaxUploadChunk = 262144;
inline constexpr std::size_t kMaxMicRecord = 963;
inline constexpr std::size_t kMaxConnectTasks = 64;

}  // namespace tessary::link
