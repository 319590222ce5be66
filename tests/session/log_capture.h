#pragma once
// The session tests read every log line of every level.

#include "base/testing/log_capture.h"

namespace tessary::testing {

using SessionLogs = LogCapture;

}  // namespace tessary::testing
