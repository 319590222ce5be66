// Any bytes as the controller's HandshakeInit: the host answers with a reply or fails with a
// text, never crashes.
#include <cstdint>
#include <cstdlib>

#include "link/secure/fuzz/fuzz_gate.h"
#include "link/secure/host_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary::link;
  fuzzing::Gate gate;
  HostHandshake h(gate, 654321);
  auto step = h.start({data, size});
  if (step.next == HostHandshake::Step::Next::Failed && step.error.empty()) std::abort();
  if (step.next != HostHandshake::Step::Next::Done && step.next != HostHandshake::Step::Next::Failed && !step.reply)
    std::abort();
  return 0;
}
