/*
 * Carries a console's text message through decoding to the code that runs it, and passes binary
 * inputs straight to the controller's core. A text that doesn't decode ends here with a log line
 * and, if a console is attached, a reply.
 */
#include "link/console/dispatch.h"

#include "base/log.h"
#include "link/console/calls.h"
#include "link/console/decode.h"
#include "link/controller/engine.h"

namespace tessary::link {

void dispatch_console_call(ConsoleContext& ctx, std::string_view text) {
  auto req = decode_console_request(text);
  if (!req) {
    // Logs the failure text and not the message itself, since a login message holds a password.
    TLOG_DEBUG("tessary_link::console", "bad message from the console: {}", req.error().text);
    if (ctx.console) send_console_reply(*ctx.console, req.error().reply, proto::Problem::failed(req.error().text));
    return;
  }
  run_console_request(ctx, std::move(*req));
}

void EngineInbound::on_text(std::string_view text) { dispatch_console_call(ctx_, text); }

// What the engine answers is dropped: binary inputs get no reply.
void EngineInbound::on_video_ack(std::uint32_t sid, std::uint32_t seq) {
  (void)link::on_video_ack(*ctx_.controller->core, sid, seq);
}
void EngineInbound::on_mic(std::uint32_t sid, std::span<const std::uint8_t> record) {
  (void)link::on_mic_packet(*ctx_.controller->core, sid, record);
}
void EngineInbound::on_upload(std::uint32_t sid, std::uint32_t file, std::span<const std::uint8_t> chunk) {
  (void)link::on_upload_chunk(*ctx_.controller->core, sid, file, chunk);
}

}  // namespace tessary::link
