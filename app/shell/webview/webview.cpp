#include "app/shell/webview/webview.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string_view>

#include "app/shell/webview/backends.h"

namespace tessary::app::shell::webview {

Result<std::unique_ptr<Shell>> Shell::create(const context::Context& ctx, Handlers handlers) {
  const char* display = g_getenv("DISPLAY");
  if (!gtk_init_check(nullptr, nullptr))
    return (fail(fmt::format("can't open the display {}: the desktop application needs an X display",
                             display ? display : "(DISPLAY is not set)")));
  // WebKitGTK stays selectable, to compare the two engines on the same pages.
  const char* engine = std::getenv("TESSARY_WEBVIEW");
  if (engine && std::string_view(engine) == "webkit") return create_webkit_shell(ctx, std::move(handlers));
  return create_chromium_shell(ctx, std::move(handlers));
}

}  // namespace tessary::app::shell::webview
