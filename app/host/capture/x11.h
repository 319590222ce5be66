#pragma once
// The X11 capture back end (DISPLAY names the server).

#include <memory>
#include <vector>

#include "app/host/capture/capture.h"
#include "app/host/capture/displays.h"

struct xcb_connection_t;

namespace tessary::app::host {

// Which ways of reading the screen the back end may use; the best one the server offers is
// taken. Tests turn the better ones off to exercise the fall-backs.
struct X11CaptureOptions {
  bool fd_passing = true;  // memfd segments handed to the server
  bool shm = true;         // shared memory at all (else plain GetImage)
};

std::unique_ptr<CaptureBackend> make_x11_capture_backend(X11CaptureOptions options = {});
// The monitors of a connection's first screen, in the server's order.
std::vector<Monitor> x11_monitors(xcb_connection_t* c);

}  // namespace tessary::app::host
