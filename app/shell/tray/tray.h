#pragma once
// The tray as the shell sees it: the menu as plain data, the look of the icon (image, tooltip,
// menu) that the status updater computes, and a back end that shows it. Two back ends exist:
// an indicator over the StatusNotifier protocol when a watcher owns its name on the session
// bus, and an XEmbed status icon otherwise. Both are driven from any thread; the change is
// carried out on the GTK main context, whose loop the shell runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessary::app::shell::tray {

enum class ItemKind : std::uint8_t { Text, Action, Check, Separator, Submenu };

struct TrayItem {
  ItemKind kind = ItemKind::Text;
  std::string id;  // what a click hands on_tray_action; empty for text lines and separators
  std::string label;
  bool enabled = true;
  bool checked = false;         // check items
  std::vector<TrayItem> items;  // submenus
  friend bool operator==(const TrayItem&, const TrayItem&) = default;
};
using TrayMenu = std::vector<TrayItem>;

enum class TrayImage : std::uint8_t { Colour, Greyed };

// Everything one pass of the status updater shows.
struct TrayLook {
  TrayMenu menu;
  TrayImage image = TrayImage::Greyed;
  std::string tooltip;
  friend bool operator==(const TrayLook&, const TrayLook&) = default;
};

enum class MouseButton : std::uint8_t { Left, Middle, Right };
enum class ClickPhase : std::uint8_t { Press, Release, Double };
struct TrayIconEvent {
  MouseButton button = MouseButton::Left;
  ClickPhase phase = ClickPhase::Release;
  friend bool operator==(const TrayIconEvent&, const TrayIconEvent&) = default;
};

// Called on the GTK main thread.
struct TrayEvents {
  std::function<void(std::string_view id)> on_action;          // a menu item with an id
  std::function<void(const TrayIconEvent&)> on_icon_event;     // clicks on the icon itself
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Replaces menu, image and tooltip. Safe from any thread; returns before it is shown.
  virtual void show(TrayLook look) = 0;
  // "appindicator", "statusicon" or "fake": for logs and tests.
  virtual std::string_view kind() const = 0;
};

struct TrayOptions {
  // A private directory (0700) for the image files the indicator protocol needs.
  std::string icon_dir;
  TrayEvents events;
  TrayLook initial;
};

// Whether some process owns org.kde.StatusNotifierWatcher on the session bus.
bool status_notifier_watcher_present();

// On the GTK main thread, after gtk_init. The indicator when a watcher is present, else the
// status icon.
Result<std::shared_ptr<Tray>> make_tray(TrayOptions opts);
Result<std::shared_ptr<Tray>> make_appindicator_tray(TrayOptions opts);
Result<std::shared_ptr<Tray>> make_statusicon_tray(TrayOptions opts);

// The tray's id; the indicator's D-Bus object and its image files carry it.
inline constexpr std::string_view kTrayId = "tessary";

}  // namespace tessary::app::shell::tray
