// The console's three binary inputs, as the bridge routes them: acknowledgements, microphone
// records and upload chunks for a session that exists (with a microphone queue) and one that
// doesn't. Every outcome is a value; nothing may crash.
#include "link/console/calls.h"
#include "link/console/recording_tx.h"
#include "link/controller/engine.h"

#include <boost/asio/io_context.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary;
  using namespace tessary::link;
  static boost::asio::io_context io;
  ControllerCore core(io.get_executor(), RelaySettings{}, ControllerIdentity{}, ConsoleHooks{});
  auto s = std::make_shared<ControllerSession>();
  s->queue = std::make_shared<CommandQueue>();
  s->acks = std::make_shared<AckRing>();
  s->ack_state = std::make_shared<AckState>(nullptr);
  auto [mtx, mrx] = rt::channel<proto::Bytes>(kMicQueue);
  s->mic = mtx;
  s->mic_enabled->store(true);
  auto [ftx, frx] = rt::channel<proto::ControllerMsg>(rt::kUnbounded);
  s->files = ftx;
  s->sink = ConsoleSink(std::make_shared<testing::RecordingConsole>(), 1);
  for (std::uint32_t seq = 0; seq < 8; ++seq) s->acks->forwarded(seq, seq);
  core.sessions[1] = s;
  auto u32 = [](const std::uint8_t* p) { return std::uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; };
  // As the bridge reads them: a type byte, the sid, then the rest.
  if (size < 5) return 0;
  std::uint32_t sid = u32(data + 1) % 3;  // 0 and 2 are unknown sessions
  std::span<const std::uint8_t> rest(data + 5, size - 5);
  switch (data[0] % 3) {
    case 0:
      if (rest.size() >= 4) (void)on_video_ack(core, sid, u32(rest.data()));
      break;
    case 1:
      (void)on_mic_packet(core, sid, rest);
      break;
    default:
      if (rest.size() >= 4) (void)on_upload_chunk(core, sid, u32(rest.data()), rest.subspan(4));
  }
  return 0;
}
