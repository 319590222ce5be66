#pragma once
// Where a console connection's messages go: text messages are decoded and run against the
// connection's engine, binary ones go to the engine's three binary inputs.

#include <string_view>

#include "link/console/context.h"
#include "link/console/pump.h"

namespace tessary::link {

// Decodes one text message and runs it; a message that doesn't decode is logged and answered
// with `failed` when its id could be read.
void dispatch_console_call(ConsoleContext& ctx, std::string_view text);

// The session loop's inbound side for a real engine.
class EngineInbound final : public ConsoleInbound {
 public:
  explicit EngineInbound(ConsoleContext& ctx) : ctx_(ctx) {}
  void on_text(std::string_view text) override;
  void on_video_ack(std::uint32_t sid, std::uint32_t seq) override;
  void on_mic(std::uint32_t sid, std::span<const std::uint8_t> record) override;
  void on_upload(std::uint32_t sid, std::uint32_t file, std::span<const std::uint8_t> chunk) override;

 private:
  ConsoleContext& ctx_;
};

}  // namespace tessary::link
