// Modules that look like the desktop application's but aren't, for the loader's refusals:
// kind 1 answers with another build's id, kind 2 has no entry point.
#include "app/shell/module.h"

#if TESSARY_TEST_MODULE_KIND == 1
namespace {
int run() { return 0; }
constexpr TessaryDesktopModule kTable{0, &run};  // no build has the id 0
}  // namespace
extern "C" __attribute__((visibility("default"))) const TessaryDesktopModule* tessary_desktop_module() {
  return &kTable;
}
#else
extern "C" __attribute__((visibility("default"))) int tessary_desktop_other() { return 0; }
#endif
