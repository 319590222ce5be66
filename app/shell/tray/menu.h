#pragma once
// What the tray shows for a host status: the menu, the image and the tooltip, in the user's
// language, and the two small texts the console window shares with it.

#include <cstdint>
#include <string>
#include <vector>

#include "app/config/lang.h"
#include "app/shell/tray/tray.h"
#include "app/state/host_shared.h"
#include "proto/problem.h"

namespace tessary::app::shell::tray {

// "Being controlled by {n} controller(s)".
std::string controllers_text(std::uint64_t n, Lang lang);
// The console window's title.
std::string console_window_title(Lang lang);
// One line for a relay connection's state.
std::string server_line(const proto::ServerState& s, Lang lang);

TrayMenu build_tray_menu(const state::StatusView& v, Lang lang);

// Which status the tray reports: the console's relay, the host's, or the service's state.
enum class TrayView : std::uint8_t { Controller, Host, Service };
TrayView tray_view(const state::StatusView& v);
std::string tray_tooltip(const state::StatusView& v, Lang lang);
TrayImage tray_image(const state::StatusView& v);

// Menu, image and tooltip together: one pass of the status updater.
TrayLook tray_look(const state::StatusView& v, Lang lang);
// What the tray shows before the first pass: the greyed image, the product name alone.
TrayLook initial_tray_look(Lang lang);

struct TrayPixels {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // row by row, 8 bits per channel
  friend bool operator==(const TrayPixels&, const TrayPixels&) = default;
};

// The application's 32-px emblem (empty when the build carries no icons) and its greyed form.
// Made once, on first use.
const TrayPixels& tray_icon();
const TrayPixels& greyed_tray_icon();
// Per pixel: L = (30R + 59G + 11B) / 100, each colour (3L)/4 + 40, alpha scaled by
// 445655/2^19 (255 becomes 216), every division truncating.
TrayPixels grey_out(const TrayPixels& colour);

}  // namespace tessary::app::shell::tray
