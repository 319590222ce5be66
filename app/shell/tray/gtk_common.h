#pragma once
// What both GTK back ends share: the native menu made from the menu data, the images as
// pixbufs, and running a job on the GTK main context from any thread.

#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "app/shell/tray/menu.h"
#include "app/shell/tray/tray.h"
#include "base/error.h"

namespace tessary::app::shell::tray {

// A new, shown GtkMenu (floating reference) whose items call `on_action` with their ids.
// Check marks are set before the handlers are connected, so building never fires them.
GtkWidget* native_menu(const TrayMenu& menu, const std::function<void(std::string_view)>& on_action);

// A new pixbuf holding a copy of the pixels; null for an empty image.
GdkPixbuf* pixbuf_of(const TrayPixels& p);
const TrayPixels& pixels_of(TrayImage image);

// Puts `text` on the CLIPBOARD selection, replacing what it held; on the GTK main thread. GTK
// answers other programs' requests for it from then on, while this process runs.
Status copy_to_clipboard(const std::string& text);

// Runs `job` on the default main context: at once when called on its owner, else queued.
void on_main_context(std::function<void()> job);

}  // namespace tessary::app::shell::tray
