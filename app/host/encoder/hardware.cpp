/*
 * Neither function looks at its arguments; creation reports its refusal as an error in the Result,
 * so no null encoder comes back.
 */
#include "app/host/encoder/hardware.h"

namespace tessary::app::host {

std::vector<HardwareEncoderEntry> list_hardware_encoders(proto::Codec) { return {}; }

Result<std::unique_ptr<VideoEncoder>> create_hardware_encoder(proto::Codec, std::uint32_t, std::uint32_t, std::uint8_t,
                                                              std::uint32_t, const GpuPart*) {
  return fail("no hardware video encoder on this platform");
}

}  // namespace tessary::app::host
