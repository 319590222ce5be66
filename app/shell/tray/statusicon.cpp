// The tray over XEmbed: a GtkStatusIcon, for desktops whose tray manager has no StatusNotifier
// watcher. It has a real tooltip and reports button presses and releases, so clicks reach the
// shell as they happen.

#include <memory>
#include <string>

#include "app/shell/tray/gtk_common.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tessary::app::shell::tray {
namespace {

// The GTK side: touched only on the main context, and freed there, so a click already queued
// when the tray is dropped never reaches freed memory.
struct NativeIcon {
  TrayEvents events;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;

  void apply(const TrayLook& look) {
    if (menu) gtk_widget_destroy(menu);
    menu = native_menu(look.menu, events.on_action);
    g_object_ref_sink(menu);
    if (GdkPixbuf* pb = pixbuf_of(pixels_of(look.image))) {
      gtk_status_icon_set_from_pixbuf(icon, pb);
      g_object_unref(pb);
    }
    gtk_status_icon_set_tooltip_text(icon, look.tooltip.c_str());
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<NativeIcon*>(data);
    TrayIconEvent ev;
    switch (e->button) {
      case 1:
        ev.button = MouseButton::Left;
        break;
      case 2:
        ev.button = MouseButton::Middle;
        break;
      case 3:
        ev.button = MouseButton::Right;
        break;
      default:
        return FALSE;
    }
    if (e->type == GDK_BUTTON_RELEASE) {
      ev.phase = ClickPhase::Release;
    } else if (e->type == GDK_BUTTON_PRESS) {
      ev.phase = ClickPhase::Press;
    } else if (e->type == GDK_2BUTTON_PRESS) {
      ev.phase = ClickPhase::Double;
    } else {
      return FALSE;
    }
    if (self->events.on_icon_event) self->events.on_icon_event(ev);
    return FALSE;  // the right button still opens the menu through "popup-menu"
  }

  static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<NativeIcon*>(data);
    if (self->menu) gtk_menu_popup_at_pointer(GTK_MENU(self->menu), nullptr);
  }
};

class StatusIconTray final : public Tray, public std::enable_shared_from_this<StatusIconTray> {
 public:
  StatusIconTray(TrayEvents events, const TrayLook& initial) : n_(new NativeIcon{std::move(events)}) {
    n_->icon = gtk_status_icon_new();
    gtk_status_icon_set_name(n_->icon, std::string(kTrayId).c_str());
    gtk_status_icon_set_title(n_->icon, "Corvantis");
    g_signal_connect(n_->icon, "button-press-event", G_CALLBACK(&NativeIcon::on_button), n_);
    g_signal_connect(n_->icon, "button-release-event", G_CALLBACK(&NativeIcon::on_button), n_);
    g_signal_connect(n_->icon, "popup-menu", G_CALLBACK(&NativeIcon::on_popup), n_);
    n_->apply(initial);
    gtk_status_icon_set_visible(n_->icon, TRUE);
  }
  ~StatusIconTray() override {
    on_main_context([n = n_] {
      g_signal_handlers_disconnect_by_data(n->icon, n);
      gtk_status_icon_set_visible(n->icon, FALSE);
      if (n->menu) gtk_widget_destroy(n->menu);
      g_object_unref(n->icon);
      delete n;
    });
  }

  void show(TrayLook look) override {
    on_main_context([weak = weak_from_this(), look = std::move(look)] {
      if (auto self = weak.lock()) self->n_->apply(look);
    });
  }
  std::string_view kind() const override { return "statusicon"; }

 private:
  NativeIcon* n_;
};

}  // namespace

Result<std::shared_ptr<Tray>> make_statusicon_tray(TrayOptions opts) {
  if (!gdk_display_get_default()) return fail("the status icon needs a display");
  return std::make_shared<StatusIconTray>(std::move(opts.events), opts.initial);
}

}  // namespace tessary::app::shell::tray

G_GNUC_END_IGNORE_DEPRECATIONS
