// Any bytes as a binary console message: the session loop's framing routes them to the
// engine's three binary inputs (acknowledgements, microphone records, upload chunks) for
// session 1, which exists with a microphone queue, or for sessions that don't. Every outcome
// is a value; nothing may crash.
#include "link/console/calls.h"
#include "link/console/dispatch.h"
#include "link/console/recording_tx.h"
#include "link/controller/engine.h"

#include <boost/asio/io_context.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary;
  using namespace tessary::link;
  static boost::asio::io_context io;
  auto core = std::make_shared<ControllerCore>(io.get_executor(), RelaySettings{}, ControllerIdentity{}, ConsoleHooks{});
  auto s = std::make_shared<ControllerSession>();
  s->queue = std::make_shared<CommandQueue>();
  s->acks = std::make_shared<AckRing>();
  s->ack_state = std::make_shared<AckState>(nullptr);
  auto [mtx, mrx] = rt::channel<proto::Bytes>(kMicQueue);
  s->mic = mtx;
  s->mic_enabled->store(true);
  auto [ftx, frx] = rt::channel<FileLaneMsg>(rt::kUnbounded);
  s->files = ftx;
  s->sink = ConsoleSink(std::make_shared<testing::RecordingConsole>(), 1);
  for (std::uint32_t seq = 0; seq < 8; ++seq) s->acks->forwarded(seq, seq);
  core->sessions[1] = s;
  ConsoleContext ctx;
  ctx.controller = std::make_shared<ControllerHandle>(core);
  EngineInbound in(ctx);
  dispatch_console_binary({data, size}, in);
  return 0;
}
