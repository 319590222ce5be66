/*
 * Compares the default config text in each language with its golden file and with what a Python
 * TOML reader makes of it, then checks how a locale string becomes a language. The last test edits
 * the process's own environment, so it saves the locale variables first and puts them back at the
 * end.
 */
#include "app/config/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/config/test_support.h"

namespace tessary::app::config {
namespace {

using testing::ConfigDir;
using testing::python_toml;
using testing::python_toml_text;
using testing::testdata;

TEST(DefaultDocument, MatchesGoldenInBothLanguages) {
  EXPECT_EQ(default_config_text(Lang::En), testdata("default_en.toml"));
  EXPECT_EQ(default_config_text(Lang::Pt), testdata("default_pt.toml"));
  for (Lang l : {Lang::En, Lang::Pt}) {
    auto py = python_toml_text(default_config_text(l));
    ASSERT_TRUE(py);
    EXPECT_EQ(*py, nlohmann::json::parse(R"({"autostart": true, "code": {}})"));
  }
}

TEST(DefaultDocument, LanguageFromLocale) {
  EXPECT_EQ(lang_from_locale("en_US.UTF-8"), Lang::En);
  EXPECT_EQ(lang_from_locale("en"), Lang::En);
  // In a colon-separated list the first entry decides, so the Portuguese second choice has no
  // effect.
  EXPECT_EQ(lang_from_locale("en_GB:pt_BR"), Lang::En);
  EXPECT_EQ(lang_from_locale("pt_BR.UTF-8"), Lang::Pt);
  // The C locale's messages are English.
  for (auto c : {"C", "C.UTF-8", "POSIX"}) EXPECT_EQ(lang_from_locale(c), Lang::En) << c;
  // A language that is neither English nor Portuguese falls to Portuguese, not English.
  EXPECT_EQ(lang_from_locale("de_DE@euro"), Lang::Pt);
}

TEST(DefaultDocument, NoLocaleAtAllIsEnglish) {
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // The value is copied because unsetenv may invalidate the pointer from getenv; nullopt marks a
    // variable that wasn't set.
    saved.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(var);
  }
  EXPECT_EQ(system_lang(), Lang::En);
  ::setenv("LANG", "pt_BR.UTF-8", 1);
  EXPECT_EQ(system_lang(), Lang::Pt);
  ::unsetenv("LANG");
  for (auto& [var, v] : saved)
    if (v) ::setenv(var, v->c_str(), 1);
}

}  // namespace
}  // namespace tessary::app::config
