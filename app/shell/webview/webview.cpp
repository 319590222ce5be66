#include "app/shell/webview/webview.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string_view>

#include "app/shell/webview/backends.h"
#include "app/shell/webview/engine.h"
#include "base/log.h"

namespace tessary::app::shell::webview {

Result<std::unique_ptr<Shell>> Shell::create(const context::Context& ctx, Handlers handlers) {
  const char* display = g_getenv("DISPLAY");
  if (!gtk_init_check(nullptr, nullptr))
    return (fail(fmt::format("can't open the display {}: the desktop application needs an X display",
                             display ? display : "(DISPLAY is not set)")));
  // WebKitGTK stays selectable, to compare the two engines on the same pages.
  const char* engine = std::getenv("TESSARY_WEBVIEW");
  if (engine && std::string_view(engine) == "webkit") return create_webkit_shell(ctx, std::move(handlers));
  gchar* found = g_find_program_in_path("chromium");
  if (!found) {
    // The windows still work, only slower (docs/shell.md): better than no tray and no prompts.
    TLOG_WARN(kWebviewLog, "chromium is not on PATH: the windows use WebKitGTK instead (install the chromium package)");
    return create_webkit_shell(ctx, std::move(handlers));
  }
  std::string browser(found);
  g_free(found);
  return create_chromium_shell(ctx, std::move(handlers), std::move(browser));
}

}  // namespace tessary::app::shell::webview
