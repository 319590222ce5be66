#pragma once
// Every time limit of the host session link in one record, with the protocol's values; tests
// pass shorter ones.

#include <chrono>

#include "link/secure/handshake.h"

namespace tessary::link::host {

using std::chrono::milliseconds;

struct HostTimings {
  // Runner.
  milliseconds registration{10000};     // the relay's answer to the registration
  milliseconds close_reason{2000};      // a close reason after the control stream ended
  milliseconds new_code_byes{800};      // sessions sending their Bye on a new code
  milliseconds new_code_close{2000};    // the relay closing after we gave up our code
  milliseconds sessions_end{10000};     // aborted sessions finishing at the end of a run
  // Session set-up and body.
  HandshakeTimers handshake;
  milliseconds lane_open{5000};         // opening one of our lanes
  milliseconds confirmation{10000};     // the controller's handshake confirmation
  milliseconds approval{60000};         // the local user's answer
  milliseconds liveness_tick{5000};
  milliseconds silence{30000};          // nothing heard from the controller
  milliseconds unacked_video{20000};    // the oldest video frame without an acknowledgement
  milliseconds writer_drain{1000};      // what is queued at the end of a session
  milliseconds port_end{5000};          // an aborted session's desktop port joining its media threads
  // Writer.
  milliseconds writer_stall{10000};     // one frame on a relay lane
  milliseconds direct_video{1000};      // one frame on the direct path before the relay takes it
  // Desktop session.
  milliseconds clipboard_poll{300};
  milliseconds display_check{2000};
  milliseconds mic_retry{5000};
};

}  // namespace tessary::link::host
