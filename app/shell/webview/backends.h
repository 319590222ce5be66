#pragma once
// The two engines behind `Shell`; `Shell::create` picks one after GTK is initialised.

#include <memory>

#include "app/shell/webview/webview.h"

namespace tessary::app::shell::webview {

Result<std::unique_ptr<Shell>> create_webkit_shell(const context::Context& ctx, Handlers handlers);
Result<std::unique_ptr<Shell>> create_chromium_shell(const context::Context& ctx, Handlers handlers);

}  // namespace tessary::app::shell::webview
