// A genuine XX handshake whose ControllerIntro (the encrypted payload of the last message) is
// the fuzz input: the intro decoder, negotiation and verdict behind the cryptography.
#include <cstdint>
#include <cstdlib>

#include "link/secure/fuzz/fuzz_gate.h"
#include "link/secure/host_handshake.h"
#include "link/secure/keys.h"

using namespace tessary::link;
namespace proto = tessary::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Noise caps a message at 65535 bytes, and the last one also carries the encrypted static key
  // and two tags, so a larger input could make write_message() fail and abort for no fault of the
  // host.
  if (size > 60000) return 0;
  noise::Config cfg;
  cfg.pattern = noise::Pattern::XX;
  cfg.initiator = true;
  // The parity of the size picks one of two fixed controller keys.
  cfg.static_private.data()[0] = size & 1 ? 0x11 : 0x22;
  cfg.prologue = noise_prologue(TrustState{TrustState::First}, std::nullopt);
  noise::HandshakeState hs(std::move(cfg));
  proto::HandshakeInit init{proto::NoisePattern(1), std::nullopt, {}};
  if (!hs.write_message({}, init.noise)) std::abort();

  fuzzing::Gate gate;
  HostHandshake h(gate, 654321);
  auto r1 = h.start(proto::encode_handshake_init(init));
  if (r1.next != HostHandshake::Step::Next::AwaitFinish) std::abort();
  // The reply is a whole frame, while the decoder takes only the body behind the u32 length.
  auto reply = proto::decode_handshake_reply(proto::ByteView(*r1.reply).subspan(4));
  std::vector<std::uint8_t> ignored;
  // The controller must read the host's message before it can write the last one.
  if (!reply || !reply->noise || !hs.read_message(*reply->noise, ignored)) std::abort();
  proto::HandshakeFinish fin;
  if (!hs.write_message({data, size}, fin.noise)) std::abort();
  proto::Bytes frame = proto::encode_handshake_finish(fin);
  auto step = h.finish(proto::ByteView(frame).subspan(4));
  if (step.next == HostHandshake::Step::Next::Done) {
    auto o = h.take_outcome();
    // The intro may ask for 0 fps; conclude() normalizes the settings before they reach the
    // outcome.
    if (o.negotiated.version != 1 || o.intro.settings.fps == 0) std::abort();
  } else if (step.error.empty()) {
    std::abort();
  }
  return 0;
}
