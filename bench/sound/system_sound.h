// The benchmarks' sound set-up: a sound server of their own, used by this process, and the
// host's system-sound capture started on it for `session`, whose records are left queued.
#pragma once

#include <cstdio>
#include <optional>

#include "app/host/audio/audio.h"
#include "tests/fixtures/pulse.h"

namespace tessary::bench {

inline std::optional<testing::PulseServer> start_system_sound(app::host::HostSession& session,
                                                             testing::PulseOptions options = {}) {
  auto pulse = testing::PulseServer::start(options);
  if (!pulse) {
    std::printf("no sound server: %s\n", pulse.error().c_str());
    return std::nullopt;
  }
  pulse->use_in_this_process();
  session.session_id = 1;
  session.push_send_queue = [](proto::HostMsg) -> Status { return {}; };
  if (!app::audio::start_system_audio(session)) return std::nullopt;
  return std::move(*pulse);
}

}  // namespace tessary::bench
