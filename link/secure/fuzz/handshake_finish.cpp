// Any bytes as the body of the controller's HandshakeFinish, after a genuine first message of
// each of the two three-message patterns.
#include <cstdint>
#include <cstdlib>

#include "link/secure/fuzz/fuzz_gate.h"
#include "link/secure/host_handshake.h"
#include "link/secure/keys.h"
#include "link/secure/spake2.h"

using namespace tessary::link;
namespace proto = tessary::proto;

// Builds the controller's first message with a real Noise state, then drops that state along with
// its ephemeral key, so nothing here can finish these handshakes properly. The pairing form uses
// the same code and control code that the host gets below.
static proto::Bytes make_init(bool pairing) {
  proto::HandshakeInit init;
  init.pattern = proto::NoisePattern(pairing ? 2 : 1);
  if (pairing) {
    auto pw = pairing_password(654321, as_bytes("123456"));
    spake2::Exchange a(spake2::Side::A, pw.span(), as_bytes(labels::kSpakeIdController), as_bytes(labels::kSpakeIdHost));
    init.pairing = proto::Bytes(a.message().begin(), a.message().end());
  }
  noise::Config cfg;
  cfg.pattern = pairing ? noise::Pattern::XXpsk3 : noise::Pattern::XX;
  cfg.initiator = true;
  cfg.static_private.data()[0] = 9;
  // The host rebuilds this prologue from the pattern and pairing bytes it receives, so
  // init.pairing must be filled in before this line.
  cfg.prologue = noise_prologue(TrustState{init.pattern.value}, init.pairing);
  noise::HandshakeState hs(std::move(cfg));
  if (!hs.write_message({}, init.noise)) std::abort();
  return proto::encode_handshake_init(init);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process. The low bit of the first input byte picks one: 0x02 takes XX, 0x03
  // takes XXpsk3.
  static const proto::Bytes inits[2] = {make_init(false), make_init(true)};
  if (size == 0) return 0;
  fuzzing::Gate gate;
  HostHandshake h(gate, 654321);
  auto first = h.start(inits[data[0] & 1]);
  if (first.next != HostHandshake::Step::Next::AwaitFinish) std::abort();
  auto step = h.finish({data + 1, size - 1});
  if (step.next != HostHandshake::Step::Next::Failed || step.error.empty()) std::abort();  // can't forge
  return 0;
}
