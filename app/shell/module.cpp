/*
 * Finds the desktop module beside the running executable and loads it, handing back its function
 * table only after the entry point, the run function and the build id have been checked. Each
 * refusal after a successful dlopen closes the handle first.
 */
#include "app/shell/module.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tessary::app::shell {

Result<std::filesystem::path> desktop_module_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::os("readlink /proc/self/exe", ec.value()));
  return exe.parent_path() / kDesktopModuleFile;
}

Result<const TessaryDesktopModule*> load_desktop_module(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail(Error(fmt::format("{}: not an absolute path", path.string())));
  // Local binding: the module's copy of the application library never meets the executable's.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(Error(why ? why : "dlopen failed"));
  }
  auto entry = reinterpret_cast<TessaryDesktopModuleEntry>(::dlsym(handle, kDesktopModuleEntry));
  const TessaryDesktopModule* table = entry ? entry() : nullptr;
  if (!table || !table->run) {
    ::dlclose(handle);
    return fail(Error(fmt::format("{}: no entry point {}", path.string(), kDesktopModuleEntry)));
  }
  if (table->build != build_id()) {
    // The table lives in the module's own memory, so the number needed for the message is copied
    // before dlclose can unmap it.
    std::uint32_t build = table->build;
    ::dlclose(handle);
    return fail(Error(fmt::format("{}: made for another build of the program (interface {}, this one {})",
                                  path.string(), build, build_id())));
  }
  // The handle is left open, because the table and its run function point into the module.
  return table;
}

}  // namespace tessary::app::shell
