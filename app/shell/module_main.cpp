// The desktop module's entry point. The module carries its own copy of the application library,
// bound inside the module alone (only the entry point is exported), so it sets up its own
// logging rather than relying on the executable's.
#include "app/shell/desktop.h"
#include "app/shell/module.h"
#include "base/log.h"

namespace {

int run_desktop_application() {
  tessary::log::init_desktop_logging();
  int code = 0;
  {
    tessary::app::shell::Desktop desktop(tessary::app::shell::system_desktop_options());
    code = desktop.run();
  }
  tessary::log::flush();
  return code;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const TessaryDesktopModule* tessary_desktop_module() {
  static const TessaryDesktopModule table{tessary::app::shell::build_id(), &run_desktop_application};
  return &table;
}
