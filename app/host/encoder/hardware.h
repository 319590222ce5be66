#pragma once
// Hardware video encoders. This platform offers none to us: the list is always empty and
// creation always fails, so H.264 comes from the software encoder.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host/encoder/encoder.h"

namespace tessary::app::host {

struct HardwareEncoderEntry {
  std::string name;
};

// The hardware encoders for a codec.
std::vector<HardwareEncoderEntry> list_hardware_encoders(proto::Codec codec);

// A hardware encoder for `codec` at the output size; `texture_source` is the picture's GPU part
// when pictures should go to it as textures.
Result<std::unique_ptr<VideoEncoder>> create_hardware_encoder(proto::Codec codec, std::uint32_t width,
                                                              std::uint32_t height, std::uint8_t fps,
                                                              std::uint32_t kbps, const GpuPart* texture_source);

}  // namespace tessary::app::host
