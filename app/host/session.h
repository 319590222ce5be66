#pragma once
// The host engine's side of each controller session: the displays, the encoding pipeline, the
// input thread, system sound, the virtual microphone and the clipboard, over the real services.
// The session link drives them through its desktop port and names no back end.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/host/capture/capture.h"
#include "app/host/encoder/selection.h"
#include "app/host/input/input.h"
#include "base/error.h"
#include "link/host/services.h"
#include "proto/host_records.h"

namespace tessary::app::host {

inline constexpr std::string_view kHostVersion = "0.2.3";

// Where the sessions' desktops get their parts; empty members take the process's own.
struct DesktopBackends {
  std::function<Result<std::vector<proto::DisplayInfo>>()> list_displays;
  std::shared_ptr<CaptureRegistry> captures;
  std::optional<EncoderMakers> makers;
  // Where each session's injected input goes; null: the display server.
  std::function<std::unique_ptr<input::InjectorState>()> injector;
};

// This host's hello for a controller. On X11 the secure attention sequence does nothing, so no
// system action is offered: a listed one would be a menu entry that does nothing.
proto::HostHello make_host_hello(const std::vector<proto::DisplayInfo>& displays, std::uint8_t current,
                                 std::vector<proto::Codec> codecs);

class HostDesktop final : public link::host::DesktopServices {
 public:
  explicit HostDesktop(DesktopBackends backends = {});
  std::unique_ptr<link::host::DesktopPort> open_session(link::host::DesktopSessionParams params) override;

 private:
  DesktopBackends b_;
};

}  // namespace tessary::app::host
