#pragma once
// The process-wide user-interface language. It starts as "not chosen"; the user's choice sets
// it, and the first reader that needs a language takes the system's (a concurrent choice wins).

#include <string_view>

namespace tessary::app {

enum class Lang { NotChosen, Pt, En };

// The current value, possibly NotChosen.
Lang current_lang();
// The user's choice.
void choose_lang(Lang l);
// The user's choice, giving the value it replaced.
Lang exchange_lang(Lang l);
// The current language, choosing the system's when none is chosen yet.
Lang lang_or_system();
// The system's language from the locale variables (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, the
// first that is set): English when its language part is "en" or names the C locale ("C",
// "C.UTF-8", "POSIX", or no variable set), Portuguese otherwise.
Lang system_lang();
Lang lang_from_locale(std::string_view locale);

}  // namespace tessary::app
