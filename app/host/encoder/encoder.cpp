#include "app/host/encoder/encoder.h"

#include <fmt/format.h>

#include "app/host/encoder/swscale.h"

namespace tessary::app::host {

// These are defined out of line because the header only forward-declares Scaler, and destroying
// the scalers needs its complete type.
ActiveEncoder::ActiveEncoder() = default;
ActiveEncoder::ActiveEncoder(ActiveEncoder&&) noexcept = default;
ActiveEncoder& ActiveEncoder::operator=(ActiveEncoder&&) noexcept = default;
ActiveEncoder::~ActiveEncoder() = default;

// Doubled braces in the format string print as single ones.
std::string debug_string(const proto::QualitySettings& q) {
  return fmt::format(
      "QualitySettings {{ fps: {}, bitrate_kbps: {}, max_short: {}, adaptive: {}, codec: {}, priority: {} }}", q.fps,
      q.bitrate_kbps, q.max_short, q.adaptive, proto::debug_string(q.codec), proto::debug_string(q.priority));
}

}  // namespace tessary::app::host
