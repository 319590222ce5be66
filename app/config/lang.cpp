#include "app/config/lang.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace tessary::app {
namespace {
std::atomic<Lang> g_lang{Lang::NotChosen};
}

Lang current_lang() { return g_lang.load(); }
void choose_lang(Lang l) { g_lang.store(l); }
Lang exchange_lang(Lang l) { return g_lang.exchange(l); }

Lang lang_from_locale(std::string_view locale) {
  // LANGUAGE may list several, separated by colons: the first one counts.
  locale = locale.substr(0, locale.find(':'));
  auto lang = locale.substr(0, locale.find_first_of("_.@"));
  // The C locale's messages are English.
  return lang == "en" || lang == "C" || lang == "POSIX" ? Lang::En : Lang::Pt;
}

Lang system_lang() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return lang_from_locale(v);
  }
  // No locale set at all is the C locale.
  return Lang::En;
}

Lang lang_or_system() {
  Lang expected = Lang::NotChosen;
  g_lang.compare_exchange_strong(expected, system_lang());
  return g_lang.load();
}

}  // namespace tessary::app
