#pragma once
// The X11 capture back end (DISPLAY names the server).

#include <memory>
#include <vector>

#include "app/host/capture/capture.h"
#include "app/host/capture/displays.h"

struct xcb_connection_t;

namespace tessary::app::host {

std::unique_ptr<CaptureBackend> make_x11_capture_backend();
// The monitors of a connection's first screen, in the server's order.
std::vector<Monitor> x11_monitors(xcb_connection_t* c);

}  // namespace tessary::app::host
