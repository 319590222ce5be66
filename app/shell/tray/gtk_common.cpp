/*
 * Turns the tray's plain menu and pixel data into GTK objects, and carries clipboard text and
 * queued jobs over to GTK. A click travels from an item's "activate" signal through a small heap
 * closure to one handler that the whole menu tree shares. The closures, the pixel copy and the
 * queued job are handed over together with a release callback, so GLib frees them when it lets go
 * of them.
 */
#include "app/shell/tray/gtk_common.h"

#include <cstring>
#include <memory>
#include <string>

namespace tessary::app::shell::tray {
namespace {

using ActionFn = std::function<void(std::string_view)>;

// Calls itself for submenus with the same shared handler, so an item at any depth reports its id
// the same way.
void fill(GtkMenuShell* shell, const TrayMenu& menu, const std::shared_ptr<ActionFn>& on_action) {
  for (const auto& item : menu) {
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case ItemKind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case ItemKind::Check:
        w = gtk_check_menu_item_new_with_label(item.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        break;
      case ItemKind::Submenu: {
        w = gtk_menu_item_new_with_label(item.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        fill(GTK_MENU_SHELL(sub), item.items, on_action);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        break;
      }
      case ItemKind::Text:
      case ItemKind::Action:
        w = gtk_menu_item_new_with_label(item.label.c_str());
        break;
    }
    gtk_widget_set_sensitive(w, item.enabled);
    // Text lines, separators and submenu parents stay without a handler, and so does an action or
    // check whose id is empty.
    if (!item.id.empty() && (item.kind == ItemKind::Action || item.kind == ItemKind::Check)) {
      // The closure owns a copy of the id and a share of the handler; GTK frees it with the item.
      struct Click {
        std::string id;
        std::shared_ptr<ActionFn> fn;
      };
      auto* click = new Click{item.id, on_action};
      g_signal_connect_data(
          w, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* c = static_cast<Click*>(data);
            if (*c->fn) (*c->fn)(c->id);
          }),
          click, +[](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags{});
    }
    gtk_menu_shell_append(shell, w);
  }
}

}  // namespace

GtkWidget* native_menu(const TrayMenu& menu, const std::function<void(std::string_view)>& on_action) {
  GtkWidget* m = gtk_menu_new();
  // The handler is copied into shared storage because clicks arrive long after this call has
  // returned, when the caller's function object may be gone.
  fill(GTK_MENU_SHELL(m), menu, std::make_shared<ActionFn>(on_action));
  gtk_widget_show_all(m);
  return m;
}

GdkPixbuf* pixbuf_of(const TrayPixels& p) {
  // The length must match exactly, since the pixbuf reads width * height * 4 bytes: a 32 by 32
  // image needs 4096. Widening to size_t first keeps the product from wrapping at 32 bits.
  if (p.width == 0 || p.height == 0 || p.rgba.size() != std::size_t{p.width} * p.height * 4) return nullptr;
  // gdk_pixbuf_new_from_data uses the buffer in place, so it needs one that outlives `p`; g_malloc
  // pairs with the g_free in the release callback.
  auto* copy = static_cast<guchar*>(g_malloc(p.rgba.size()));
  std::memcpy(copy, p.rgba.data(), p.rgba.size());
  return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(p.width),
                                  static_cast<int>(p.height), static_cast<int>(p.width * 4),
                                  +[](guchar* px, gpointer) { g_free(px); }, nullptr);
}

const TrayPixels& pixels_of(TrayImage image) { return image == TrayImage::Colour ? tray_icon() : greyed_tray_icon(); }

Status copy_to_clipboard(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display for the clipboard");
  GtkClipboard* clip = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clip) return fail("no clipboard on this display");
  gtk_clipboard_set_text(clip, text.data(), static_cast<gint>(text.size()));
  // Lets a clipboard manager keep the text after this process ends, where one runs.
  gtk_clipboard_set_can_store(clip, nullptr, 0);
  return {};
}

void on_main_context(std::function<void()> job) {
  // Lives on the heap because a queued job runs after this function has returned; the destroy
  // callback deletes it.
  auto* heap = new std::function<void()>(std::move(job));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the job run once instead of being repeated by the main loop.
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tessary::app::shell::tray
