// The tray over the StatusNotifier protocol, for desktops whose panel runs a watcher. The
// protocol takes images as files and shows no tooltip and no primary click: the images go
// into the private icon directory, the tooltip into the item's title, and the middle click
// (the protocol's secondary activation) stands for the left click of the status icon.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <libayatana-appindicator/app-indicator.h>

#include "app/shell/tray/gtk_common.h"
#include "base/log.h"

namespace tessary::app::shell::tray {
namespace {

constexpr const char* kTrayLog = "tessary_lib::tray";

std::string image_name(TrayImage image) {
  return std::string(kTrayId) + (image == TrayImage::Colour ? "-colour" : "-greyed");
}

// Writes one image as "<dir>/<name>.png", through a temporary file and a rename, so a panel
// never reads half a file.
Status write_image(const std::string& dir, TrayImage image) {
  GdkPixbuf* pb = pixbuf_of(pixels_of(image));
  if (!pb) return fail("no image to write");
  auto path = dir + "/" + image_name(image) + ".png";
  auto tmp = path + ".tmp";
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(pb, tmp.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string why = err ? err->message : "unknown error";
    g_clear_error(&err);
    std::remove(tmp.c_str());
    return std::unexpected(Error(why).context("saving " + path));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    return std::unexpected(Error::os("rename", e));
  }
  return {};
}

// The middle click arrives as the protocol's secondary activation. The library hands it only
// to an enabled, visible item of the menu, and the menu has no such item for it, so the call
// is seen on its way in by a filter of the bus connection (which runs on GDBus's own thread).
struct MiddleClick {
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

GDBusMessage* watch_secondary_activation(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return msg;
  if (g_strcmp0(g_dbus_message_get_interface(msg), "org.kde.StatusNotifierItem") != 0) return msg;
  const char* member = g_dbus_message_get_member(msg);
  if (g_strcmp0(member, "SecondaryActivate") != 0 && g_strcmp0(member, "XAyatanaSecondaryActivate") != 0) return msg;
  auto mc = *static_cast<std::shared_ptr<MiddleClick>*>(data);
  on_main_context([mc] {
    if (mc->on_icon_event) mc->on_icon_event({MouseButton::Left, ClickPhase::Release});
  });
  return msg;
}

// The GTK side, touched and freed only on the main context.
struct NativeIndicator {
  TrayEvents events;
  AppIndicator* ind = nullptr;
  GDBusConnection* bus = nullptr;
  guint filter = 0;
  bool images = false;

  void apply(const TrayLook& look) {
    // The indicator holds a reference to its menu and drops the previous one itself.
    app_indicator_set_menu(ind, GTK_MENU(native_menu(look.menu, events.on_action)));
    if (images) app_indicator_set_icon_full(ind, image_name(look.image).c_str(), "Corvantis");
    app_indicator_set_title(ind, look.tooltip.c_str());
  }
};

class IndicatorTray final : public Tray, public std::enable_shared_from_this<IndicatorTray> {
 public:
  IndicatorTray(TrayOptions opts) : n_(new NativeIndicator{std::move(opts.events)}) {
    Status written = opts.icon_dir.empty() ? fail("no icon directory") : Status{};
    for (auto image : {TrayImage::Greyed, TrayImage::Colour}) {
      if (written) written = write_image(opts.icon_dir, image);
    }
    if (!written) TLOG_WARN(kTrayLog, "the tray shows no image: {}", written.error().to_string());
    n_->images = written.has_value();
    n_->ind = app_indicator_new(std::string(kTrayId).c_str(), n_->images ? image_name(opts.initial.image).c_str() : "",
                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (n_->images) app_indicator_set_icon_theme_path(n_->ind, opts.icon_dir.c_str());
    n_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (n_->bus) {
      auto* mc = new std::shared_ptr<MiddleClick>(std::make_shared<MiddleClick>(MiddleClick{n_->events.on_icon_event}));
      n_->filter = g_dbus_connection_add_filter(n_->bus, &watch_secondary_activation, mc, +[](gpointer data) {
        delete static_cast<std::shared_ptr<MiddleClick>*>(data);
      });
    }
    n_->apply(opts.initial);
    app_indicator_set_status(n_->ind, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~IndicatorTray() override {
    on_main_context([n = n_] {
      if (n->bus) {
        g_dbus_connection_remove_filter(n->bus, n->filter);
        g_object_unref(n->bus);
      }
      app_indicator_set_status(n->ind, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(n->ind);
      delete n;
    });
  }

  void show(TrayLook look) override {
    on_main_context([weak = weak_from_this(), look = std::move(look)] {
      if (auto self = weak.lock()) self->n_->apply(look);
    });
  }
  std::string_view kind() const override { return "appindicator"; }

 private:
  NativeIndicator* n_;
};

}  // namespace

bool status_notifier_watcher_present() {
  // Without a bus address GIO would autolaunch a bus of its own: no bus, no watcher.
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!addr || !*addr) {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (!run || !*run || stat((std::string(run) + "/bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

Result<std::shared_ptr<Tray>> make_appindicator_tray(TrayOptions opts) {
  return std::make_shared<IndicatorTray>(std::move(opts));
}

Result<std::shared_ptr<Tray>> make_tray(TrayOptions opts) {
  auto tray = status_notifier_watcher_present() ? make_appindicator_tray(std::move(opts))
                                                : make_statusicon_tray(std::move(opts));
  if (tray) TLOG_DEBUG(kTrayLog, "tray icon shown", log::field("kind", (*tray)->kind()));
  return tray;
}

}  // namespace tessary::app::shell::tray
