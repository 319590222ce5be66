#pragma once
// The desktop application (windows, web views, tray) is a module of its own, installed beside
// the executable and loaded only in desktop mode: the host agent, the service and the
// maintenance switches then map none of the GTK, WebKit and indicator libraries it needs.
// Executable and module meet through one C entry point that returns a table.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

extern "C" {

struct TessaryDesktopModule {
  // build_id() of the build that made the module.
  std::uint32_t build;
  // Runs the desktop application and returns the process's exit code. The module keeps its
  // own copy of the application library (logging included) and sets it up itself.
  int (*run)();
};

// The entry point the module exports, under kDesktopModuleEntry.
using TessaryDesktopModuleEntry = const TessaryDesktopModule* (*)();
}

namespace tessary::app::shell {

// This build's id, drawn when the build tree was configured first: two builds never share it,
// so the loader needs no number kept by hand to refuse another build's module.
std::uint32_t build_id();
inline constexpr const char* kDesktopModuleEntry = "tessary_desktop_module";
inline constexpr std::string_view kDesktopModuleFile = "tessary-desktop.so";

// The module beside the running executable (/proc/self/exe). Neither the working directory nor
// the environment takes part: the service runs as root.
Result<std::filesystem::path> desktop_module_path();

// Loads the module at `path` (absolute) and returns its table. The module stays loaded for the
// rest of the process.
Result<const TessaryDesktopModule*> load_desktop_module(const std::filesystem::path& path);

}  // namespace tessary::app::shell
