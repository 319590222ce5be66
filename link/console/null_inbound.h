#pragma once
// A session loop's inbound side that drops whatever the console sends, for tests and benchmarks
// that watch only what goes out.

#include "link/console/pump.h"

namespace tessary::link::testing {

class NullInbound final : public ConsoleInbound {
 public:
  void on_text(std::string_view) override {}
  void on_video_ack(std::uint32_t, std::uint32_t) override {}
  void on_mic(std::uint32_t, std::span<const std::uint8_t>) override {}
  void on_upload(std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) override {}
};

}  // namespace tessary::link::testing
