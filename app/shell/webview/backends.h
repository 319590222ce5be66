#pragma once
// The two engines behind `Shell`; `Shell::create` picks one after GTK is initialised.

#include <memory>
#include <string>

#include "app/shell/webview/webview.h"

namespace tessary::app::shell::webview {

Result<std::unique_ptr<Shell>> create_webkit_shell(const context::Context& ctx, Handlers handlers);
// `browser`: the chromium program's path.
Result<std::unique_ptr<Shell>> create_chromium_shell(const context::Context& ctx, Handlers handlers,
                                                     std::string browser);

}  // namespace tessary::app::shell::webview
