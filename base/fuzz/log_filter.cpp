// Any text as a TESSARY_LOG value: a filter or nothing, never a crash; a parsed filter answers
// for any target.
#include <string_view>

#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto f = tessary::log::Filter::parse(text)) {
    (void)f->level_for(text);
    (void)f->level_for("tessary_lib::config");
    (void)f->max_level();
  }
  return 0;
}
